"""Options and workspace steps shared by the commands."""
import os

import click

from Tessaril.cli.errors import CliError, safe_url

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
    """Connect, and check that the package's tables are there."""
    from sqlalchemy import inspect
    from sqlalchemy.engine import make_url

    from Tessaril.config import settings
    from Tessaril.db import models

    url = make_url(settings.DATABASE_URL)
    if url.get_backend_name() == "sqlite" and url.database not in (None, "", ":memory:"):
        if not url.database.startswith("file:") and not os.path.exists(url.database):
            raise CliError(
                "no database at %s: run `tessaril demo` first, or point --home or TESSARIL_DATABASE_URL at one" % url.database
            )
    with models.get_engine().connect() as connection:
        present = set(inspect(connection).get_table_names())
    missing = [t for t in ("modules", "graphs") if t not in present]
    if missing:
        raise CliError(
            "the database %s has no Tessaril tables (%s): run `tessaril demo` to create them"
            % (safe_url(settings.DATABASE_URL), ", ".join(missing))
        )
