"""Options and workspace steps shared by the commands."""
import os
import sys

import click

__all__ = [
    "DEFAULT_HOME",
    "home_option",
    "use_home",
    "open_database",
    "root_meta",
    "database_url_option",
    "no_progress_option",
    "show_progress",
]

DEFAULT_HOME = "./tessaril-demo"


def root_meta(ctx):
    """What the run's options say, shared by the group and the command."""
    return ctx.find_root().meta.setdefault("tessaril", {})


def _resolve_home(ctx, param, value):
    # The command's own --home, else the one before the command's name, else the environment's.
    if value is None:
        value = ctx.find_root().params.get("home")
    if value is None:
        value = os.environ.get("TESSARIL_HOME") or DEFAULT_HOME
    return value


def home_option(command):
    return click.option(
        "--home",
        type=click.Path(file_okay=False),
        default=None,
        callback=_resolve_home,
        metavar="DIR",
        help="Workspace folder: the SQLite database (unless --database-url or TESSARIL_DATABASE_URL names another), "
        "the code cache of stored components and the graph store. [default: $TESSARIL_HOME, else %s]" % DEFAULT_HOME,
    )(command)


def _set_database_url(ctx, param, value):
    if value:
        from Tessaril.config import settings

        settings.DATABASE_URL = value


def database_url_option():
    return click.Option(
        ["--database-url"],
        metavar="URL",
        expose_value=False,
        callback=_set_database_url,
        help="The database, any SQLAlchemy URL (postgres:// is taken as postgresql://) "
        "[default: $TESSARIL_DATABASE_URL, else an SQLite file in the workspace].",
    )


def _set_no_progress(ctx, param, value):
    if value:
        root_meta(ctx)["no_progress"] = True


def no_progress_option():
    return click.Option(
        ["--no-progress"],
        is_flag=True,
        expose_value=False,
        callback=_set_no_progress,
        help="No progress bars (they are shown only when standard error is a terminal, and TQDM_DISABLE=1 hides them too).",
    )


def show_progress():
    """Whether the running command draws progress bars: asked for, and standard
    error a terminal (a log file gets no frames)."""
    from Tessaril.utils.progress import progress_allowed

    ctx = click.get_current_context(silent=True)
    if ctx is not None and root_meta(ctx).get("no_progress"):
        return False
    return progress_allowed(sys.stderr)


def use_home(home):
    from Tessaril.config import settings

    settings.HOME = home


def open_database():
    """Make the workspace ready: the database with every table (created when
    missing, so a new workspace just works), the shipped catalogue and the demo
    farm. An unreachable database fails here, as a one-line error."""
    from Tessaril import workspace

    workspace.prepare()
