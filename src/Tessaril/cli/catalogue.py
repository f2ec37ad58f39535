"""``tessaril catalogue``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import friendly_errors
from Tessaril.cli.options import home_option, open_database, use_home


@main.command()
@home_option
@friendly_errors
def catalogue(home):
    """List the available components by node class."""
    from Tessaril.catalogue import show_catalogue

    use_home(home)
    open_database()
    families, count, table = show_catalogue()
    if not count:
        click.echo("The catalogue is empty: `tessaril demo` registers one.")
        return
    click.echo("%d components under %d node classes" % (count, families))
    click.echo(table)
