"""The workspace: the database at the newest schema and the shipped catalogue,
made ready on first use.

The database is brought to the newest schema the first time an engine is made
for a database URL (``Tessaril.db.models.get_engine``, through
``Tessaril.db.schema``), so a new workspace needs no setup step: the first
command, API call or ``Module.show_all()`` finds its tables. ``prepare()``
additionally registers the shipped catalogue, which the product's functions
and the commands rely on. The demo farm is not registered here: it belongs to
the workspaces where the demo ran (or where it was named, ``farms.get_farm``).
"""
import os
import threading

from Tessaril import catalogue
from Tessaril.config import settings
from Tessaril.db import models
from Tessaril.db.models import ensure_tables

__all__ = ["ensure_tables", "prepare", "open_workspace"]

_lock = threading.RLock()
_prepared = {"engine": None}


def prepare():
    """Make the workspace ready for the product's functions: its tables and the
    shipped catalogue (registered or brought up to date).

    Done once per process and database engine; cheap afterwards."""
    engine = models.get_engine()
    if _prepared["engine"] is engine:
        return
    with _lock:
        if _prepared["engine"] is engine:
            return
        catalogue.register()
        _prepared["engine"] = engine


def open_workspace(home=None, url=None):
    """Open the workspace of the folder ``home`` on the database ``url`` (each,
    when None, as the settings have it): the settings pointed at them, then
    ``prepare()``. A program opens its workspace once, at its start, as the
    command line's set-up does; an unreachable database fails here."""
    if home is not None:
        settings.HOME = os.fspath(home)
    if url is not None:
        settings.DATABASE_URL = url
    prepare()
