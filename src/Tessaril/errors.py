"""The package's errors.

Every error the API raises on purpose is a ``TessarilError``:

- ``BadInputError`` (also a ``ValueError``): what was given cannot be used; the
  message says what and why, in one line a person can act on;
- ``NotFoundError`` (also a ``LookupError``): what was named does not exist;
  bad input too.

Any other ``TessarilError`` is a failure of the work itself. The values an
error's message names (a farm's id, a graph's id, a path) are its attributes
too, so that a caller reads them instead of parsing the text. Errors keep their
class and attributes when pickled, so that a failure coming back from a Dask
worker is the error the worker raised.
"""

__all__ = ["TessarilError", "BadInputError", "NotFoundError", "BAD_INPUT", "is_bad_input", "first_line", "last_line", "summary_line", "database_failure"]


def _rebuild(cls, args, fields):
    error = cls.__new__(cls, *args)
    error.args = args
    error.__dict__.update(fields)
    return error


class TessarilError(Exception):
    """An error of the package: ``message`` its text, each keyword an attribute."""

    def __init__(self, message="", **fields):
        super(TessarilError, self).__init__(message)
        self.__dict__.update(fields)

    @property
    def message(self):
        return self.args[0] if self.args else ""

    def __reduce__(self):
        # Subclasses whose constructor takes other arguments than the message
        # (FleetError) come back whole too.
        return (_rebuild, (type(self), self.args, dict(self.__dict__)))


class BadInputError(TessarilError, ValueError):
    """What was given cannot be used; the message says what and why."""


class NotFoundError(TessarilError, LookupError):
    """What was named (a farm, a graph, a component) does not exist."""


# The kinds of error that are the user's input, not a failure of the work.
BAD_INPUT = (BadInputError, NotFoundError)


def first_line(text):
    """The line that says what failed: the first of ``text``; of a wrapped
    traceback's text its last line, with the cause before it."""
    lines = [line.strip() for line in str(text).strip().splitlines() if line.strip()]
    if not lines:
        return ""
    if lines[0].startswith("Traceback"):
        causes = [line for line in lines[:-1] if not line.startswith(("Traceback", "File ", "^", "~"))]
        return ("%s (%s)" % (lines[-1], causes[-1])) if causes else lines[-1]
    return lines[0]


def last_line(text):
    """The last line of ``text`` that is not blank, stripped ("" when none)."""
    lines = [line.strip() for line in str(text).splitlines() if line.strip()]
    return lines[-1] if lines else ""


def summary_line(exc):
    """``exc`` in one line: its class and the last line of its text (where a
    traceback's text says what failed), or its class alone."""
    line = last_line(exc)
    return "%s: %s" % (type(exc).__name__, line) if line else type(exc).__name__


# The driver modules whose errors say that the database failed, not the work.
_DRIVER_MODULES = ("sqlite3", "psycopg", "psycopg2", "pg8000", "asyncpg", "pymysql", "MySQLdb", "mysql", "oracledb", "cx_Oracle", "pyodbc")


def database_failure(error):
    """The database's own failure behind ``error`` (a connection refused or lost,
    SQLAlchemy's or the driver's error, itself or what it was raised from or
    while handling), or None: a database that cannot be used is that, whatever
    call met it, and not a fault of what was being read."""
    from sqlalchemy import exc as sa_exc

    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, (sa_exc.OperationalError, sa_exc.InterfaceError)):
            return error
        kind = type(error)
        if kind.__name__ in ("OperationalError", "InterfaceError") and kind.__module__.split(".")[0] in _DRIVER_MODULES:
            return error
        error = error.__cause__ or error.__context__
    return None


def is_bad_input(error):
    """Whether ``error`` is bad input whose message says it all (one line)."""
    return isinstance(error, BAD_INPUT) and bool(first_line(error.message))
