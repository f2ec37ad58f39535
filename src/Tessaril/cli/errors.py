"""One-line errors of the commands: bad input and failures become a short message and exit status 1.

The exit statuses of every command (the user guide's table):
"""
import functools

import click

__all__ = [
    "EXIT_DONE",
    "EXIT_BAD_INPUT",
    "EXIT_USAGE",
    "EXIT_ALERT",
    "EXIT_INTERRUPTED",
    "CliError",
    "AlertRaised",
    "friendly_errors",
    "first_line",
    "safe_url",
]

EXIT_DONE = 0  # done
EXIT_BAD_INPUT = 1  # bad input, something not found, or a failure: one line on standard error
EXIT_USAGE = 2  # the command line itself is wrong (click's usage errors)
EXIT_ALERT = 3  # done, and a monitor found what it alerts on
EXIT_INTERRUPTED = 130  # Ctrl-C: what was written is whole


class CliError(click.ClickException):
    """Bad input: shown as one line, exit status 1."""

    exit_code = EXIT_BAD_INPUT


class AlertRaised(click.ClickException):
    """A check that ran and found what it alerts on: its line, exit status 3."""

    exit_code = EXIT_ALERT


def first_line(text):
    lines = [line.strip() for line in str(text).strip().splitlines() if line.strip()]
    if not lines:
        return ""
    if lines[0].startswith("Traceback"):
        # A wrapped failure (the traceback text, then what failed): the cause and the summary.
        causes = [line for line in lines[:-1] if not line.startswith(("Traceback", "File ", "^", "~"))]
        return ("%s (%s)" % (lines[-1], causes[-1])) if causes else lines[-1]
    return lines[0]


def safe_url(url):
    try:
        from sqlalchemy.engine import make_url

        return make_url(url).render_as_string(hide_password=True)
    except Exception:
        return "<unreadable database URL>"


def _database_error(exc):
    from Tessaril.config import settings

    orig = getattr(exc, "orig", None)
    reason = first_line(orig if orig is not None else exc) or type(exc).__name__
    return CliError("cannot use the database %s: %s" % (safe_url(settings.DATABASE_URL), reason))


# Database drivers that SQLAlchemy imports when it makes the engine.
_DRIVERS = ("psycopg", "psycopg2", "asyncpg", "pg8000", "pymysql", "MySQLdb", "mysql", "cx_Oracle", "oracledb", "pyodbc")


def friendly_errors(command):
    """Turn every failure of ``command`` into a one-line error and exit status 1."""

    @functools.wraps(command)
    def wrapper(*args, **kwargs):
        from sqlalchemy import exc as sa_exc

        try:
            return command(*args, **kwargs)
        except (click.ClickException, click.exceptions.Exit, click.Abort):
            raise
        except KeyboardInterrupt:
            # Ctrl-C: what was written is whole (files replaced atomically, scores written together).
            click.echo("Interrupted.", err=True)
            raise click.exceptions.Exit(EXIT_INTERRUPTED) from None
        except (sa_exc.OperationalError, sa_exc.InterfaceError, sa_exc.ArgumentError, sa_exc.NoSuchModuleError) as exc:
            raise _database_error(exc) from None
        except ImportError as exc:
            from Tessaril.config import settings

            if (exc.name or "").split(".")[0] in _DRIVERS:
                raise CliError(
                    "the database %s needs the driver %s, which is not installed; for PostgreSQL install "
                    "\"Tessaril[postgres]\""
                    % (safe_url(settings.DATABASE_URL), exc.name)
                ) from None
            raise CliError("%s: %s" % (type(exc).__name__, first_line(exc))) from None
        except (ValueError, LookupError) as exc:
            if _is_bad_input(exc):
                raise CliError(first_line(exc.args[0])) from None
            raise CliError("%s: %s" % (type(exc).__name__, first_line(exc))) from None
        except Exception as exc:
            raise CliError("%s: %s" % (type(exc).__name__, first_line(exc))) from None

    return wrapper


def _is_bad_input(exc):
    # The API's own errors for bad input say everything in their message.
    return (
        type(exc).__module__.split(".")[0] == "Tessaril"
        and len(exc.args) == 1
        and isinstance(exc.args[0], str)
        and bool(exc.args[0].strip())
    )
