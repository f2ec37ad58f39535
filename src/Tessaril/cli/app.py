"""The ``tessaril`` command group; the commands register themselves on it."""
import logging

import click

__all__ = ["main"]


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.option("-v", "--verbose", is_flag=True, help="Show the package log on standard error.")
def main(verbose):
    """Train, evaluate and rank the power-forecasting graphs of energy farms.

    Every command works in a workspace folder (--home) and on the database
    that the environment variable TESSARIL_DATABASE_URL names (any
    SQLAlchemy URL, for instance postgresql://user:password@host/dbname;
    default: an SQLite file in the workspace).

    Start with `tessaril demo`.
    """
    from Tessaril.logger import rlog

    # The log carries full tracebacks; without -v a failure is the one-line error alone.
    rlog.setLevel(logging.INFO if verbose else logging.CRITICAL + 1)
