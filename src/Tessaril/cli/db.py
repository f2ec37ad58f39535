"""``tessaril db``: the revision of the database's schema, and its upgrade."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_setup
from Tessaril.cli.output import emit_document


@main.group()
def db():
    """Show or upgrade the revision of the database's tables.

    A new workspace is made at the newest revision, and an older one is
    upgraded by the first command that opens it; these commands do it on
    their own, to check or upgrade a database ahead of its use.
    """


@db.command("current")
@home_option
@output_option
@pass_setup
def db_current(setup, output):
    """Show the revision the database is at (without upgrading it)."""

    revision = api.current_revision()
    newest = api.newest_revision()
    if output != "table":
        emit_document(output, {"revision": revision, "newest": newest, "up_to_date": revision == newest})
        return
    if revision is None:
        click.echo("none: a new database, or one made before revisions (`tessaril db upgrade` upgrades it)")
    elif revision == newest:
        click.echo("%s (the newest)" % revision)
    else:
        click.echo("%s (the newest is %s: `tessaril db upgrade` upgrades it)" % (revision, newest))


@db.command("upgrade")
@home_option
@output_option
@pass_setup
def db_upgrade(setup, output):
    """Upgrade the database to the newest revision, keeping every row."""

    before, after = api.upgrade_schema()
    if output != "table":
        emit_document(output, {"before": before, "after": after, "upgraded": before != after})
        return
    if before == after:
        click.echo("The database is at %s, the newest revision." % after)
    else:
        click.echo("Upgraded the database from %s to %s." % (before or "none", after))
