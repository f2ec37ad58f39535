"""``tessaril catalogue``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import friendly_errors
from Tessaril.cli.options import home_option, open_database, use_home
from Tessaril.cli.output import Column, emit, output_option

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
@friendly_errors
def catalogue(home, output):
    """List the available components by node class.

    \b
    Example:
      tessaril catalogue --output csv
    """
    from Tessaril import catalogue as catalogue_module

    use_home(home)
    open_database()

    def table():
        families, count, text = catalogue_module.show_catalogue()
        if not count:
            click.echo("The catalogue is empty: `tessaril demo` registers one.")
            return
        click.echo("%d components under %d node classes" % (count, families))
        click.echo(text)

    rows = catalogue_module.catalogue_entries() if output != "table" else []
    emit(output, COLUMNS, rows, table=table)
