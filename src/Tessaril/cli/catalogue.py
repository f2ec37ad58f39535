"""``tessaril catalogue``."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_workspace
from Tessaril.cli.output import Column, emit

COLUMNS = [
    Column("family", "node class"),
    Column("node_class"),
    Column("id", kind="int"),
    Column("name", "component"),
    Column("cls_name", "class"),
    Column("kind"),
]


@main.command()
@home_option
@output_option
@pass_workspace
def catalogue(setup, output):
    """List the available components by node class.

    \b
    Example:
      tessaril catalogue --output csv
    """


    def table():
        families, count, text = api.show_catalogue()
        if not count:
            click.echo("The catalogue is empty: `tessaril demo` registers one.")
            return
        click.echo("%d components under %d node classes" % (count, families))
        click.echo(text)

    rows = api.catalogue_entries() if output != "table" else []
    emit(output, COLUMNS, rows, table=table)
