"""The package logger ``rlog``."""
import logging
import sys

__all__ = ["rlog"]

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever ``sys.stderr`` is at the time of the record, so a
    redirected stderr (a test capture, a daemon's log file) is honoured."""

    _tessaril_default = True

    def __init__(self):
        logging.Handler.__init__(self)

    @property
    def stream(self):
        return sys.stderr


rlog = logging.getLogger("Tessaril")

if not any(getattr(h, "_tessaril_default", False) for h in rlog.handlers):
    _handler = _StderrHandler()
    _handler.setFormatter(logging.Formatter(_FORMAT))
    rlog.addHandler(_handler)
    if rlog.level == logging.NOTSET:
        # Progress is reported with info(); the root's WARNING would drop it.
        rlog.setLevel(logging.INFO)
