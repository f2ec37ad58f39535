"""The engine of a database URL, with the options the package relies on, and
the metadata that every table of the package is defined on. Below the table
models and the schema, which both build on these."""
import os

from sqlalchemy import MetaData, create_engine, event
from sqlalchemy.engine import make_url

from Tessaril.config import settings
from Tessaril.db import retry

__all__ = ["metadata", "make_engine", "WAL_SWITCH_SECONDS"]

metadata = MetaData()


def make_engine(url):
    """A new engine for ``url``, with the options the package relies on; its
    database is used as it is (``get_engine`` also brings it up to date)."""
    parsed = make_url(url)
    kwargs = {}
    if parsed.get_backend_name() == "sqlite":
        database = parsed.database
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = os.path.dirname(os.path.abspath(database))
            os.makedirs(folder, exist_ok=True)
        if parsed.get_driver_name() == "pysqlite":
            # Wait for another process's write lock instead of failing at once.
            kwargs["connect_args"] = {"timeout": 30}
        wal = _sqlite_wal_setting()
    else:
        # Servers drop idle connections; test a pooled one before a write (or any
        # other user of the engine) gets it. Reads do not use this pool.
        kwargs["pool_pre_ping"] = True
    if parsed.get_backend_name() == "postgresql":
        if parsed.drivername == "postgresql":
            # A plain postgresql:// URL uses the driver that the postgres extra installs,
            # whatever SQLAlchemy's own default is.
            parsed = parsed.set(drivername="postgresql+psycopg")
        if parsed.get_driver_name() in ("psycopg", "psycopg2"):
            # An unreachable server is an error after a while, not a hang.
            kwargs["connect_args"] = {"connect_timeout": 10}
    engine = create_engine(parsed, **kwargs)
    if parsed.get_backend_name() == "sqlite":
        event.listen(engine, "connect", _sqlite_journal(wal))
    return engine


_WAL_VALUES = {"1": True, "0": False}


def _sqlite_wal_setting():
    value = settings.SQLITE_WAL
    if value not in _WAL_VALUES:
        raise ValueError("settings.SQLITE_WAL is %r: use '1' (WAL, the default) or '0' (the rollback journal)" % (value,))
    return _WAL_VALUES[value]


# How long a new connection keeps trying to switch a busy database to WAL.
WAL_SWITCH_SECONDS = 10.0


def _switch_to_wal(dbapi_connection, cursor, mode):
    """Switch the file to WAL; returns the journal mode it then has.

    The switch needs the file to itself for a moment: processes opening a new
    workspace at once find it busy (SQLite answers at once, without waiting).
    Each tries again for a while; one that still finds it busy goes on in the
    mode the file has, and a later connection switches it."""

    def switch():
        cursor.execute("PRAGMA journal_mode=WAL")
        return str(cursor.fetchone()[0]).lower()

    try:
        return retry.retried(switch, attempts=None, when=retry.is_busy, pause=0.01, max_pause=0.2, seconds=WAL_SWITCH_SECONDS)
    except dbapi_connection.OperationalError as exc:
        if not retry.is_busy(exc):
            raise
        return mode


def _sqlite_journal(wal):
    """The set-up of every new SQLite connection, the read connections included.

    In WAL mode a commit is one append to the log, readers never wait for a
    writer, and synchronous=NORMAL syncs at checkpoints only: a power loss may
    lose the last commits, never the file's consistency. The journal mode is
    kept in the file; synchronous is per connection."""

    def set_up(dbapi_connection, connection_record):
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute("PRAGMA journal_mode")
            mode = str(cursor.fetchone()[0]).lower()
            if wal and mode not in ("wal", "memory"):
                mode = _switch_to_wal(dbapi_connection, cursor, mode)
            elif not wal and mode == "wal":
                # Back to the rollback journal; while other processes still hold the
                # file open in WAL mode it stays so, and a later connection tries again.
                try:
                    cursor.execute("PRAGMA journal_mode=DELETE")
                    mode = str(cursor.fetchone()[0]).lower()
                except dbapi_connection.OperationalError:
                    pass
            if mode == "wal":
                cursor.execute("PRAGMA synchronous=NORMAL")
        finally:
            cursor.close()

    return set_up
