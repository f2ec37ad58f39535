"""The package logger ``rlog``.

A library stays quiet: the logger has only a ``NullHandler``, and what its
records become is the program's choice (``logging.basicConfig``, say). The
``tessaril`` command calls ``show_log`` to write them to standard error.
"""
import logging
import sys

__all__ = ["rlog", "show_log"]

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever ``sys.stderr`` is at the time of the record, so a
    redirected stderr (a test capture, a daemon's log file) is honoured."""

    _tessaril_stderr = True

    def __init__(self):
        logging.Handler.__init__(self)

    @property
    def stream(self):
        return sys.stderr


rlog = logging.getLogger("Tessaril")

if not any(isinstance(h, logging.NullHandler) for h in rlog.handlers):
    rlog.addHandler(logging.NullHandler())


def show_log(level):
    """Write the package's records at ``level`` and above to standard error
    (one handler, however often this is called) and none below it."""
    if not any(getattr(h, "_tessaril_stderr", False) for h in rlog.handlers):
        handler = _StderrHandler()
        handler.setFormatter(logging.Formatter(_FORMAT))
        rlog.addHandler(handler)
    rlog.setLevel(level)


def shows_log():
    """Whether ``show_log`` has put the package's records on standard error."""
    return any(getattr(h, "_tessaril_stderr", False) for h in rlog.handlers)
