"""The options the commands share, and the set-up of the run they give: where
the workspace is, which database, and the workspace made ready when a command
works in it."""
import functools
import os
import sys

import click

from Tessaril import api
from Tessaril.cli.errors import CliUsageError
from Tessaril.cli.output import FORMATS, OUTPUT_HELP
from Tessaril.api import DEFAULT_HOME

__all__ = [
    "DEFAULT_HOME",
    "DEMO_HOME",
    "OLD_DEFAULT_HOME",
    "Setup",
    "run_setup",
    "pass_setup",
    "pass_workspace",
    "home_option",
    "demo_home_option",
    "output_option",
    "cluster_options",
    "check_cluster",
    "root_meta",
    "database_url_option",
    "no_progress_option",
    "show_progress",
]

# The demo's own folder; the command line's default before it shared the library's.
DEMO_HOME = "./tessaril-demo"
OLD_DEFAULT_HOME = DEMO_HOME
_OLD_HOME_NOTE = (
    "Note: the default workspace is %s; %s, the default of earlier versions, is there and not used: "
    "give --home %s (or set TESSARIL_HOME) to work in it"
)


class Setup(object):
    """The run's workspace folder and database, from the options before the
    command's name (``group_home``) and the command's own; the command's own win."""

    def __init__(self):
        self.group_home = None
        self.command_home = None
        self.database_url = None
        self.opened = False
        # The demo works in its own folder unless --home names another.
        self.demo = False
        self.noted = False

    @property
    def home(self):
        for home in (self.command_home, self.group_home):
            if home is not None:
                return home
        if self.demo:
            return DEMO_HOME
        return os.environ.get("TESSARIL_HOME") or DEFAULT_HOME

    def _note_old_home(self):
        """One line on standard error when the default workspace is used, does
        not exist yet, and the old default folder does: nothing is moved."""
        if self.noted or self.demo or self.home != DEFAULT_HOME:
            return
        self.noted = True
        new = os.path.expanduser(DEFAULT_HOME)
        if not os.path.exists(new) and os.path.isdir(OLD_DEFAULT_HOME):
            click.echo(_OLD_HOME_NOTE % (DEFAULT_HOME, OLD_DEFAULT_HOME, OLD_DEFAULT_HOME), err=True)

    def apply(self):
        """The settings pointed at the run's database and workspace folder."""

        if self.database_url:
            api.settings.DATABASE_URL = self.database_url
        self._note_old_home()
        api.settings.HOME = self.home
        return self

    def open(self):
        """Make the workspace ready: the database with every table (created when
        missing, so a new workspace just works), the shipped catalogue and the
        demo farm. An unreachable database fails here, as a one-line error."""

        self.apply()
        if not self.opened:
            api.prepare()
            self.opened = True
        return self


def run_setup(ctx):
    """The run's ``Setup``, kept on the root context for the group and every command."""
    root = ctx.find_root()
    if not isinstance(root.obj, Setup):
        root.obj = Setup()
    return root.obj


def pass_setup(command):
    """Call ``command`` with the run's ``Setup`` first, the settings pointed at
    its workspace folder and database (the workspace not opened: commands that
    must not touch the database, or that check their options first, open it)."""

    @functools.wraps(command)
    def run(*args, **kwargs):
        return command(run_setup(click.get_current_context()).apply(), *args, **kwargs)

    return run


def pass_workspace(command):
    """As ``pass_setup``, with the workspace opened before the command runs."""

    @functools.wraps(command)
    def run(*args, **kwargs):
        return command(run_setup(click.get_current_context()).open(), *args, **kwargs)

    return run


def root_meta(ctx):
    """What the run's options say, shared by the group and the command."""
    return ctx.find_root().meta.setdefault("tessaril", {})


def _set_command_home(ctx, param, value):
    if value is not None:
        run_setup(ctx).command_home = value


def home_option(command):
    return click.option(
        "--home",
        type=click.Path(file_okay=False),
        default=None,
        expose_value=False,
        callback=_set_command_home,
        metavar="DIR",
        help="Workspace folder: the SQLite database (unless --database-url or TESSARIL_DATABASE_URL names another), "
        "the code cache of stored components and the graph store. [default: $TESSARIL_HOME, else %s]" % DEFAULT_HOME,
    )(command)


def _set_demo_home(ctx, param, value):
    setup = run_setup(ctx)
    setup.demo = True
    if value is not None:
        setup.command_home = value


def demo_home_option(command):
    return click.option(
        "--home",
        type=click.Path(file_okay=False),
        default=None,
        expose_value=False,
        callback=_set_demo_home,
        is_eager=True,
        metavar="DIR",
        help="The demo's workspace folder [default: %s, its own; $TESSARIL_HOME does not apply]." % DEMO_HOME,
    )(command)


def _set_database_url(ctx, param, value):
    if value:
        run_setup(ctx).database_url = value


def database_url_option():
    return click.Option(
        ["--database-url"],
        metavar="URL",
        expose_value=False,
        callback=_set_database_url,
        help="The database, any SQLAlchemy URL (postgres:// is taken as postgresql://) "
        "[default: $TESSARIL_DATABASE_URL, else an SQLite file in the workspace].",
    )


def _resolve_output(ctx, param, value):
    # The command's own -o, else the one before the command's name.
    return value or ctx.find_root().params.get("output") or "table"


def output_option(command):
    return click.option(
        "-o",
        "--output",
        "output",
        type=click.Choice(FORMATS),
        default=None,
        callback=_resolve_output,
        help=OUTPUT_HELP + " [default: table]",
    )(command)


def cluster_options(command):
    """--farm (repeated), --workers and --scheduler of the commands that run on a Dask cluster."""
    command = click.option(
        "--scheduler",
        metavar="ADDRESS",
        help="Send the tasks to the running cluster whose scheduler is at ADDRESS (tcp://host:8786) "
        "instead of starting a local one.",
    )(command)
    command = click.option(
        "--workers",
        type=click.IntRange(min=1),
        metavar="N",
        help="Worker processes of the local cluster (default: one per core, fewer if the available memory holds fewer at 384 MiB each).",
    )(command)
    command = click.option(
        "--farm",
        "farm_ids",
        multiple=True,
        metavar="FARM",
        help="A farm to run; repeat for several (default: every farm).",
    )(command)
    return command


def check_cluster(workers, scheduler):
    if workers is not None and scheduler:
        raise CliUsageError("--workers sizes a local cluster; a cluster at --scheduler has the workers it has")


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

    ctx = click.get_current_context(silent=True)
    if ctx is not None and root_meta(ctx).get("no_progress"):
        return False
    return api.progress_allowed(sys.stderr)
