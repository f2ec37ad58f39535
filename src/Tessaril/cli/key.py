"""``tessaril key``: the workspace key that signs stored graphs and component code."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_setup
from Tessaril.cli.output import emit_document


@main.group()
def key():
    """Show or rotate the workspace key.

    Stored graphs and component records carry a MAC made with this key; what
    does not verify is refused. The key is kept outside the database: in
    TESSARIL_KEY when it is set (give it to a fleet's workers on other
    machines), else in the file workspace.key of the workspace folder.
    """


@key.command("show")
@home_option
@click.option("--reveal", is_flag=True, help="Print the key itself (64 hex digits), to set TESSARIL_KEY on workers.")
@output_option
@pass_setup
def key_show(setup, reveal, output):
    """Print the key's fingerprint and where it is kept (never the key, unless --reveal)."""

    value = api.workspace_key()
    if output != "table":
        emit_document(output, {"fingerprint": api.key_fingerprint(value), "source": api.key_source(note=False), "key": value.hex() if reveal else None})
        return
    click.echo("Workspace key %s, from %s." % (api.key_fingerprint(value), api.key_source(note=False)))
    if reveal:
        click.echo(value.hex())


@key.command("rotate")
@home_option
@output_option
@pass_setup
def key_rotate(setup, output):
    """Make a new key and sign every stored graph and component record with
    it, after verifying each with the old key; what does not verify stays
    refused. Processes that run meanwhile, and workers given TESSARIL_KEY,
    need the new key (restart them)."""

    setup.open()
    signed, left, old, new = api.rotate_key()
    if output != "table":
        emit_document(output, {"signed": signed, "refused": left, "old": old, "new": new})
        return
    click.echo("Signed %d stored graphs and component records with the new key %s (the old: %s)." % (signed, new, old))
    if left:
        click.echo("%d did not verify with the old key and stay refused." % left)
