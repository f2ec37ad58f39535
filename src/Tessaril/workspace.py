"""The workspace: the database at the newest schema, the shipped catalogue and
the demo farm, made ready on first use.

The database is brought to the newest schema the first time an engine is made
for a database URL (``Tessaril.db.models.get_engine``, through
``Tessaril.db.schema``), so a new workspace needs no setup step: the first
command, API call or ``Module.show_all()`` finds its tables. ``prepare()``
additionally registers the shipped catalogue and the demo farm, which the
product's functions and the commands rely on.
"""
import threading

from Tessaril import catalogue, farms
from Tessaril.db import models
from Tessaril.db.schema import ensure_tables

__all__ = ["ensure_tables", "prepare"]

_lock = threading.RLock()
_prepared = {"engine": None}


def prepare():
    """Make the workspace ready for the product's functions: its tables, the
    shipped catalogue (registered or brought up to date) and the demo farm.

    Done once per process and database engine; cheap afterwards."""
    engine = models.get_engine()
    if _prepared["engine"] is engine:
        return
    with _lock:
        if _prepared["engine"] is engine:
            return
        catalogue.register()
        farms.register_demo_farm()
        _prepared["engine"] = engine
