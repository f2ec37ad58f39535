"""The ``tessaril`` command group; the commands register themselves on it.

Every command, in every sub-group, also takes ``-v`` after its own name
(``tessaril farm list -v``), not only before it (``tessaril -v farm list``).
"""
import logging

import click

import Tessaril

__all__ = ["main", "TessarilGroup"]


def _show_log(verbose):
    from Tessaril.logger import rlog

    # The log carries full tracebacks; without -v a failure is the one-line error alone.
    rlog.setLevel(logging.INFO if verbose else logging.CRITICAL + 1)


def _verbose_after_command(ctx, param, value):
    if value:
        _show_log(True)
    return value


def _verbose_option():
    return click.Option(
        ["-v", "--verbose"],
        is_flag=True,
        expose_value=False,
        callback=_verbose_after_command,
        help="Show the package log (with full tracebacks) on standard error.",
    )


class TessarilGroup(click.Group):
    """A group whose commands, and sub-groups' commands, all accept -v."""

    # Sub-groups made with @group.group() are of this class too.
    group_class = type

    def add_command(self, cmd, name=None):
        if not any(isinstance(p, click.Option) and "-v" in p.opts for p in cmd.params):
            cmd.params.append(_verbose_option())
        super().add_command(cmd, name)


@click.group(cls=TessarilGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.option("-v", "--verbose", is_flag=True, help="Show the package log on standard error.")
@click.version_option(Tessaril.__version__, "--version", prog_name="tessaril", message="%(prog)s %(version)s")
def main(verbose):
    """Train, evaluate and rank the power-forecasting graphs of energy farms.

    Every command works in a workspace folder (--home) and on the database
    that the environment variable TESSARIL_DATABASE_URL names (any
    SQLAlchemy URL, for instance postgresql://user:password@host/dbname;
    default: an SQLite file in the workspace). A new workspace needs no
    setup: the first command creates its tables.

    Bring a farm with `tessaril farm add`, components with `tessaril
    component add`; or start with `tessaril demo`. `tessaril COMMAND --help`
    explains each command.
    """
    _show_log(verbose)
