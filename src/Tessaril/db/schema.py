"""The schema of the package database: every table, made and upgraded here.

The tables are those of ``Tessaril.db.models`` and the table modules beside it;
how a database gets from one release's tables to the next is the chain of
migration scripts in ``Tessaril/db/migrations/versions``, run by Alembic and
recorded in the database's ``alembic_version`` table.

``Tessaril.db.models.get_engine`` brings every new engine's database to the
newest revision before first use, so a new workspace needs no setup step and an
older one is upgraded by the first command that opens it:

- a new database gets the tables of the models and is recorded at the newest
  revision (the models are the newest revision: a test holds them to it);
- a database of a release before migrations (tables but no ``alembic_version``)
  runs every revision from the first, which creates only what it lacks;
- a database at an older revision runs the revisions after it.

The upgrade runs under a lock that the database holds (SQLite's write lock, a
PostgreSQL advisory lock), so of many processes opening one database at once
exactly one upgrades it and the others then find it up to date.
"""
import contextlib
import os
import re
import threading

from sqlalchemy import inspect, text

from Tessaril.config import settings
from Tessaril.db.engine import make_engine, metadata
from Tessaril.logger import rlog

__all__ = ["alembic_config", "head", "current", "upgrade", "prepare_engine"]

MIGRATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "migrations")

# Any constant will do: it names the server-wide lock that an upgrade takes.
_UPGRADE_LOCK_KEY = 0x7E55A811

_scripts = {"directory": None}
_scripts_lock = threading.Lock()


def alembic_config(connection=None):
    """Alembic's configuration for the package's migrations, with no ini file:
    Alembic's own commands (``alembic.command.revision``, ``history``) take it.
    With ``connection`` the migrations run on it, in its transaction; without,
    on the database of ``settings.DATABASE_URL``."""
    from alembic.config import Config

    config = Config()
    config.set_main_option("script_location", MIGRATIONS)
    if connection is not None:
        config.attributes["connection"] = connection
    return config


def _script_directory():
    from alembic.script import ScriptDirectory

    if _scripts["directory"] is None:
        with _scripts_lock:
            if _scripts["directory"] is None:
                _scripts["directory"] = ScriptDirectory.from_config(alembic_config())
    return _scripts["directory"]


def head():
    """The newest revision of the schema."""
    return _script_directory().get_current_head()


_REVISION_LINE = re.compile(r"""^(down_revision|revision)\s*=\s*(None|"([^"]*)"|'([^']*)')\s*$""", re.M)


def _newest_revision():
    """The newest revision read from the scripts' own lines, without Alembic
    (whose import costs a command more than the rest of its start-up): the
    revision that no other names as its down revision; None when the chain is
    not a single line, and Alembic decides."""
    folder = os.path.join(MIGRATIONS, "versions")
    revisions, parents = set(), set()
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as handle:
            found = dict((m.group(1), m.group(3) or m.group(4)) for m in _REVISION_LINE.finditer(handle.read()))
        if "revision" not in found or "down_revision" not in found:
            return None
        revisions.add(found["revision"])
        if found["down_revision"]:
            parents.add(found["down_revision"])
    heads = revisions - parents
    return heads.pop() if len(heads) == 1 and parents <= revisions else None


def _revision(connection):
    from alembic.runtime.migration import MigrationContext

    heads = MigrationContext.configure(connection).get_current_heads()
    return heads[0] if len(heads) == 1 else (None if not heads else ",".join(sorted(heads)))


def _up_to_date(connection):
    present = set(inspect(connection).get_table_names())
    if not set(metadata.tables) <= present:
        return False
    newest = _newest_revision()
    if newest is not None and "alembic_version" in present:
        # The common case, a database at the newest revision, in plain SQL.
        rows = connection.execute(text("SELECT version_num FROM alembic_version")).fetchall()
        return len(rows) == 1 and rows[0][0] == newest
    return _revision(connection) == head()


@contextlib.contextmanager
def _locked(engine):
    """A connection in a transaction that holds the database's upgrade lock;
    committed at the end."""
    with engine.connect() as connection:
        backend = connection.dialect.name
        if backend == "sqlite":
            # The write lock before the first look; DDL is transactional in SQLite.
            connection.exec_driver_sql("BEGIN IMMEDIATE")
        elif backend == "postgresql":
            # Released when the transaction ends, with the DDL it guarded committed.
            connection.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": _UPGRADE_LOCK_KEY})
        yield connection
        connection.commit()


def _bring_to_head(connection):
    """Upgrade the database of ``connection`` (holding the lock) to the newest
    revision; returns the revision it was at (None for none)."""
    present = set(inspect(connection).get_table_names())
    before = _revision(connection)
    newest = head()
    if before is None and not present & set(metadata.tables):
        from alembic.runtime.migration import MigrationContext

        metadata.create_all(connection)
        MigrationContext.configure(connection).stamp(_script_directory(), newest)
        return None
    if before == newest:
        # Tables dropped from an upgraded database: they are made as the models have them.
        missing = [t for t in metadata.sorted_tables if t.name not in present]
        metadata.create_all(connection, tables=missing)
        return before
    from alembic import command

    unsigned = "graph_store" not in present or "mac" not in {c["name"] for c in inspect(connection).get_columns("graph_store")}
    command.upgrade(alembic_config(connection), "head")
    if unsigned:
        from Tessaril import signing
        from Tessaril.db import signatures

        # A database from before signatures: what it holds is its owner's, signed
        # here by the machine that upgrades it, which holds the key.
        signed = signatures.sign_unsigned(connection)
        rlog.info("signed %d stored graphs and component records with the workspace key (%s)", signed, signing.fingerprint())
    rlog.info("database upgraded from revision %s to %s", before or "(none)", newest)
    return before


def prepare_engine(engine):
    """Bring the database of ``engine`` to the newest revision, creating its
    tables when it has none; cheap when it is already there. Returns
    (revision before, revision after)."""
    with engine.connect() as connection:
        if _up_to_date(connection):
            revision = _newest_revision() or head()
            return revision, revision
    with _locked(engine) as connection:
        before = _bring_to_head(connection)
    return before, head()


def _own_engine(url):
    return make_engine(url or settings.DATABASE_URL)


def current(url=None):
    """The revision the database of ``url`` (default ``settings.DATABASE_URL``)
    is at, without upgrading it; None for a database without one (new, or made
    by a release before migrations)."""
    engine = _own_engine(url)
    try:
        with engine.connect() as connection:
            return _revision(connection)
    finally:
        engine.dispose()


def upgrade(url=None):
    """Upgrade the database of ``url`` (default ``settings.DATABASE_URL``) to the
    newest revision, as its first use would; returns (revision before, after)."""
    engine = _own_engine(url)
    try:
        return prepare_engine(engine)
    finally:
        engine.dispose()
