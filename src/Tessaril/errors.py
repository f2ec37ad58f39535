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

__all__ = ["TessarilError", "BadInputError", "NotFoundError", "BAD_INPUT", "is_bad_input", "first_line", "last_line", "summary_line"]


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


def is_bad_input(error):
    """Whether ``error`` is bad input whose message says it all (one line)."""
    return isinstance(error, BAD_INPUT) and bool(first_line(error.message))
