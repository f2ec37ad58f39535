"""The workspace: the database tables, the shipped catalogue and the demo farm,
made ready on first use.

Every table of the package is created the first time an engine is made for a
database URL (``Tessaril.db.models.get_engine`` calls ``ensure_tables``), so a
new workspace needs no setup step: the first command, API call or
``Module.show_all()`` finds its tables. ``prepare()`` additionally registers
the shipped catalogue and the demo farm, which the product's functions and the
commands rely on.
"""
import threading
import time

from sqlalchemy import exc as sa_exc
from sqlalchemy import inspect

__all__ = ["ensure_tables", "prepare"]

# Concurrent creators on a fresh database: each attempt creates what is still
# missing; losing a race to another process just means trying again.
_ATTEMPTS = 5

_lock = threading.RLock()
_prepared = {"engine": None}


def _missing(connection, metadata):
    present = set(inspect(connection).get_table_names())
    return [table for table in metadata.sorted_tables if table.name not in present]


def create_missing_tables(engine):
    """Create on ``engine`` every table of the package that does not exist yet.

    Safe when several processes do it at once: a CREATE that fails because
    another process created the same table meanwhile is retried against the
    tables that are then still missing."""
    from Tessaril.db import models

    for attempt in range(_ATTEMPTS):
        try:
            with engine.begin() as connection:
                missing = _missing(connection, models.metadata)
                if not missing:
                    return
                models.metadata.create_all(connection, tables=missing, checkfirst=True)
            return
        except (sa_exc.ProgrammingError, sa_exc.IntegrityError, sa_exc.OperationalError) as exc:
            # "already exists" from PostgreSQL (duplicate table or type) or SQLite; a
            # locked SQLite file. Anything else (an unreachable server) is raised at once.
            text = str(getattr(exc, "orig", exc)).lower()
            if attempt == _ATTEMPTS - 1 or not ("already exists" in text or "duplicate" in text or "locked" in text):
                raise
            time.sleep(0.05 * (attempt + 1))


def ensure_tables():
    """Create every table that is missing in the database of ``settings.DATABASE_URL``.

    Idempotent, and safe when several processes call it at once on a fresh
    database. The engine already does this when it is first made for a URL;
    call it after tables were dropped, or to check a database up front."""
    from Tessaril.db import models

    create_missing_tables(models.get_engine())


def prepare():
    """Make the workspace ready for the product's functions: its tables, the
    shipped catalogue (registered or brought up to date) and the demo farm.

    Done once per process and database engine; cheap afterwards."""
    from Tessaril.db import models

    engine = models.get_engine()
    if _prepared["engine"] is engine:
        return
    with _lock:
        if _prepared["engine"] is engine:
            return
        from Tessaril import catalogue, farms

        create_missing_tables(engine)
        catalogue.register()
        farms.register_demo_farm()
        _prepared["engine"] = engine
