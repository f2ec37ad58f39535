"""Running a unit of database work again when it loses a race.

Two processes that write the same rows at once do not both fail: the one whose
transaction the database refuses (a unique key the other inserted first, a
deadlock or serialization failure the server broke, a compare-and-set that
found the row changed) runs its unit again, which reads what the winner wrote.
``retried`` is that loop, once: the unit is normally one whole transaction,
so a refused attempt has left nothing behind.
"""
import sqlite3
import time
from typing import Callable, Optional, TypeVar

from sqlalchemy import exc as sa_exc

from Tessaril.errors import TessarilError

__all__ = ["Conflict", "is_conflict", "is_busy", "retried"]

T = TypeVar("T")

# PostgreSQL: a deadlock broken by the server, a serialization failure.
_RETRIED_STATES = ("40P01", "40001")


class Conflict(TessarilError):
    """Raised by a unit of work that found itself it lost a race (an update over
    a version another writer changed in between): run it again."""


def is_conflict(exc: BaseException) -> bool:
    """Whether ``exc`` is the database refusing a transaction because another
    one wrote first: an integrity error (the unique key another writer inserted),
    or PostgreSQL ending it for a deadlock or a serialization failure."""
    if isinstance(exc, sa_exc.IntegrityError):
        return True
    if not isinstance(exc, sa_exc.DBAPIError):
        return False
    state = getattr(exc.orig, "sqlstate", None) or getattr(exc.orig, "pgcode", None)
    return state in _RETRIED_STATES


def is_busy(exc: BaseException) -> bool:
    """Whether ``exc`` is SQLite answering that another connection holds the
    file ("database is locked", "busy"), from the driver or through SQLAlchemy."""
    error = exc.orig if isinstance(exc, sa_exc.DBAPIError) else exc
    if not isinstance(error, sqlite3.OperationalError):
        return False
    text = str(error).lower()
    return "locked" in text or "busy" in text


def retried(
    work: Callable[[], T],
    attempts: Optional[int] = 5,
    *,
    when: Optional[Callable[[BaseException], bool]] = is_conflict,
    pause: float = 0.0,
    max_pause: float = 0.2,
    seconds: Optional[float] = None,
) -> T:
    """Call ``work()`` and return its result; when it raises a conflict, call it
    again, up to ``attempts`` calls in all, then raise the last error as it was.

    A conflict is a ``Conflict`` the unit raised, or an error for which
    ``when`` (default ``is_conflict``) is true; None counts only ``Conflict``.
    Every other error, and anything that is not an ``Exception`` (an
    interrupt, an exit), goes to the caller at once. Between attempts it sleeps
    ``pause`` seconds, doubled after each up to ``max_pause`` (0: none).
    With ``seconds``, it also gives up on a conflict once that long has passed
    since the first call; ``attempts`` None leaves the count unlimited. A
    caller with its own error for giving up catches the last one and raises it.
    """
    if attempts is not None and attempts < 1:
        raise ValueError("attempts is %r: at least 1 is needed" % (attempts,))
    if attempts is None and seconds is None:
        raise ValueError("attempts and seconds are both None: one of them has to end the retries")
    started = time.monotonic()
    attempt = 0
    while True:
        attempt += 1
        try:
            return work()
        except Exception as exc:
            if not isinstance(exc, Conflict) and (when is None or not when(exc)):
                raise
            if attempts is not None and attempt >= attempts:
                raise
            if seconds is not None and time.monotonic() - started > seconds:
                raise
        if pause > 0:
            time.sleep(pause)
            pause = min(pause * 2, max_pause)
