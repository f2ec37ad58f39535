"""What a failure of a command prints, and its exit status: decided here, once,
for every command (``TessarilGroup.invoke`` calls ``click_error``).

The exit statuses of every command (the user guide's table):
"""
import click

from Tessaril import api
from Tessaril.api import database_failure, first_line, is_bad_input

__all__ = [
    "EXIT_DONE",
    "EXIT_BAD_INPUT",
    "EXIT_USAGE",
    "EXIT_ALERT",
    "EXIT_INTERRUPTED",
    "CliError",
    "CliUsageError",
    "AlertRaised",
    "click_error",
    "error_line",
    "first_line",
    "safe_url",
]

EXIT_DONE = 0  # done
EXIT_BAD_INPUT = 1  # bad input, something not found, or a failure: one line on standard error
EXIT_USAGE = 2  # the command line itself is wrong (click's usage errors)
EXIT_ALERT = 3  # done, and a monitoring check found what it alerts on (monitor; daily when nothing failed)
EXIT_INTERRUPTED = 130  # Ctrl-C: what was written is whole


class CliError(click.ClickException):
    """Bad input: shown as one line, exit status 1."""

    exit_code = EXIT_BAD_INPUT


class CliUsageError(CliError):
    """A command line whose options do not go together (or miss one that it
    needs): shown as one line as bad input is, exit status 2 as click's own
    usage errors."""

    exit_code = EXIT_USAGE


class AlertRaised(click.ClickException):
    """A check that ran and found what it alerts on: its line, exit status 3."""

    exit_code = EXIT_ALERT


def safe_url(url):
    try:
        from sqlalchemy.engine import make_url

        return make_url(url).render_as_string(hide_password=True)
    except Exception:
        return "<unreadable database URL>"


# Database drivers that SQLAlchemy imports when it makes the engine.
_DRIVERS = ("psycopg", "psycopg2", "asyncpg", "pg8000", "pymysql", "MySQLdb", "mysql", "cx_Oracle", "oracledb", "pyodbc")


def _database_errors():
    from sqlalchemy import exc as sa_exc

    return (sa_exc.OperationalError, sa_exc.InterfaceError, sa_exc.ArgumentError, sa_exc.NoSuchModuleError)


def error_line(exc):
    """The one line that ``exc``, raised by a command's work, prints after "Error: "."""

    # The database's failure, however deep in what was being done it was met.
    failure = exc if isinstance(exc, _database_errors()) else None if is_bad_input(exc) else database_failure(exc)
    if failure is not None:
        orig = getattr(failure, "orig", None)
        reason = first_line(orig if orig is not None else failure) or "it does not answer (%s)" % type(orig or failure).__name__
        return "cannot use the database %s: %s" % (safe_url(api.settings.DATABASE_URL), reason)
    if isinstance(exc, ImportError) and (exc.name or "").split(".")[0] in _DRIVERS:
        return "the database %s needs the driver %s, which is not installed; for PostgreSQL install \"Tessaril[postgres]\"" % (
            safe_url(api.settings.DATABASE_URL),
            exc.name,
        )
    if is_bad_input(exc):
        # The package's errors for bad input say everything in their message.
        return first_line(exc.message)
    return "%s: %s" % (type(exc).__name__, first_line(exc))


def click_error(exc):
    """``exc`` as click shows and exits with it: click's own exceptions as they
    are, Ctrl-C as "Interrupted." and 130, anything else its line and 1."""
    if isinstance(exc, (click.ClickException, click.exceptions.Exit, click.exceptions.Abort)):
        return exc
    if isinstance(exc, KeyboardInterrupt):
        # What was written is whole (files replaced atomically, scores written together).
        click.echo("Interrupted.", err=True)
        return click.exceptions.Exit(EXIT_INTERRUPTED)
    return CliError(error_line(exc))
