"""Options and workspace steps shared by the commands."""
import click

__all__ = ["DEFAULT_HOME", "home_option", "use_home", "open_database"]

DEFAULT_HOME = "./tessaril-demo"


def home_option(command):
    return click.option(
        "--home",
        type=click.Path(file_okay=False),
        default=DEFAULT_HOME,
        show_default=True,
        envvar="TESSARIL_HOME",
        show_envvar=True,
        help="Workspace folder: the SQLite database (unless TESSARIL_DATABASE_URL names another), "
        "the code cache of stored components and the graph store.",
    )(command)


def use_home(home):
    from Tessaril.config import settings

    settings.HOME = home


def open_database():
    """Make the workspace ready: the database with every table (created when
    missing, so a new workspace just works), the shipped catalogue and the demo
    farm. An unreachable database fails here, as a one-line error."""
    from Tessaril import workspace

    workspace.prepare()
