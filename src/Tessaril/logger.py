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


class _Formatter(logging.Formatter):
    """The log line; its traceback only when ``tracebacks`` (the command line's -v)."""

    tracebacks = True

    def format(self, record):
        if not self.tracebacks and (record.exc_info or record.exc_text or record.stack_info):
            record = logging.makeLogRecord(dict(record.__dict__, exc_info=None, exc_text=None, stack_info=None))
        return super(_Formatter, self).format(record)


rlog = logging.getLogger("Tessaril")

if not any(isinstance(h, logging.NullHandler) for h in rlog.handlers):
    rlog.addHandler(logging.NullHandler())


def show_log(level, tracebacks=True):
    """Write the package's records at ``level`` and above to standard error
    (one handler, however often this is called) and none below it; their
    tracebacks too when ``tracebacks``."""
    handlers = [h for h in rlog.handlers if getattr(h, "_tessaril_stderr", False)]
    if not handlers:
        handlers = [_StderrHandler()]
        handlers[0].setFormatter(_Formatter(_FORMAT))
        rlog.addHandler(handlers[0])
    handlers[0].formatter.tracebacks = tracebacks
    rlog.setLevel(level)


def shows_log():
    """Whether ``show_log`` has put the package's records on standard error."""
    return any(getattr(h, "_tessaril_stderr", False) for h in rlog.handlers)
