"""The ``tessaril`` command group; the commands register themselves on it.

The options that concern the whole run, ``-v``/``-q``, ``--no-progress``,
``--home`` and ``--database-url``, are taken before the command's name
(``tessaril -v farm list``) and after it (``tessaril farm list -v``), in every
sub-group too.
"""
import logging
import sys

import click

from Tessaril import api
from Tessaril.cli.errors import EXIT_DONE, EXIT_INTERRUPTED, click_error
from Tessaril.cli.options import database_url_option, no_progress_option, root_meta, run_setup
from Tessaril.cli.output import FORMATS, OUTPUT_HELP

__all__ = ["main", "TessarilGroup"]


def _apply_log_level(ctx):
    meta = root_meta(ctx)
    if meta.get("quiet"):
        level = logging.ERROR
    else:
        level = {0: logging.WARNING, 1: logging.INFO}.get(meta.get("verbose", 0), logging.DEBUG)
    # Tracebacks with -v: without it a failure is its one-line error (and any warnings).
    api.show_log(level, tracebacks=level <= logging.INFO)


def _count_verbose(ctx, param, value):
    meta = root_meta(ctx)
    meta["verbose"] = meta.get("verbose", 0) + (value or 0)
    _apply_log_level(ctx)


def _set_quiet(ctx, param, value):
    if value:
        root_meta(ctx)["quiet"] = True
    _apply_log_level(ctx)


def _verbose_option():
    return click.Option(
        ["-v", "--verbose"],
        count=True,
        expose_value=False,
        callback=_count_verbose,
        help="Show the package log on standard error: -v what happens (INFO: each graph trained or evaluated with its time, "
        "days that failed, claims waited for, weather runs used; without a terminal, progress every few seconds), "
        "-vv everything (DEBUG), with full tracebacks. Without it, warnings and errors only.",
    )


def _quiet_option():
    return click.Option(
        ["-q", "--quiet"],
        is_flag=True,
        expose_value=False,
        callback=_set_quiet,
        help="Show only the package log's errors on standard error.",
    )


def _has(cmd, flag):
    return any(isinstance(p, click.Option) and flag in p.opts for p in cmd.params)


class TessarilGroup(click.Group):
    """A group whose commands, and sub-groups' commands, all take the run's options."""

    # Sub-groups made with @group.group() are of this class too.
    group_class = type

    def add_command(self, cmd, name=None):
        for flag, make in (("-v", _verbose_option), ("-q", _quiet_option), ("--no-progress", no_progress_option)):
            if not _has(cmd, flag):
                cmd.params.append(make())
        if not isinstance(cmd, click.Group) and not _has(cmd, "--database-url"):
            cmd.params.append(database_url_option())
        super().add_command(cmd, name)

    def invoke(self, ctx):
        if ctx.parent is not None:
            return super().invoke(ctx)
        # The one place where a command's failure becomes its line and exit status.
        try:
            return super().invoke(ctx)
        except (Exception, KeyboardInterrupt) as exc:
            mapped = click_error(exc)
            if mapped is exc:
                raise
            raise mapped from None

    def main(self, args=None, prog_name=None, complete_var=None, standalone_mode=True, **extra):
        if not standalone_mode:
            return super().main(args, prog_name, complete_var, standalone_mode, **extra)
        try:
            # Not standalone, click answers an exit status (Exit) by returning it.
            status = super().main(args, prog_name, complete_var, standalone_mode=False, **extra)
        except click.exceptions.Abort:
            # Ctrl-C outside a command's own work (while parsing, importing): 130 all the same.
            click.echo("Interrupted.", err=True)
            sys.exit(EXIT_INTERRUPTED)
        except click.ClickException as exc:
            exc.show()
            sys.exit(exc.exit_code)
        except click.exceptions.Exit as exc:
            sys.exit(exc.exit_code)
        sys.exit(status if isinstance(status, int) and not isinstance(status, bool) else EXIT_DONE)


@click.group(cls=TessarilGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.option(
    "--home",
    type=click.Path(file_okay=False),
    metavar="DIR",
    help="Workspace folder for the command (the same as the command's own --home).",
)
@click.option("-o", "--output", type=click.Choice(FORMATS), default=None, help="For every command that reports something (the same as its own -o): " + OUTPUT_HELP)
@click.version_option(api.__version__, "--version", prog_name="tessaril", message="%(prog)s %(version)s")
@click.pass_context
def main(ctx, home, output):
    """Train, evaluate and rank the power-forecasting graphs of energy farms.

    Every command works in a workspace folder (--home) and on the database
    that --database-url or the environment variable TESSARIL_DATABASE_URL
    names (any SQLAlchemy URL, for instance postgresql://user:password@host/dbname;
    default: an SQLite file in the workspace). A new workspace needs no
    setup: the first command creates its tables.

    Bring a farm with `tessaril farm add`, components with `tessaril
    component add`; or start with `tessaril demo`. `tessaril COMMAND --help`
    explains each command.
    """
    # Where the command works, resolved once for it (its own --home wins).
    run_setup(ctx).group_home = home


# The root's own -v, -q, --no-progress and --database-url, as every command has them.
for _make in (_verbose_option, _quiet_option, no_progress_option, database_url_option):
    main.params.insert(0, _make())
del _make
