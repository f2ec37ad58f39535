"""Table models of the package database.

Each model wraps one table and answers with plain dicts whose keys are the
column names, in table order. Filters are keyword arguments naming columns: a
plain value asks for equality (None for NULL), ``("not in", [a, b])`` for a
value that is none of those listed; all filters of one call must hold.
Values always travel as bound parameters.

The engine is made on first use from ``settings.DATABASE_URL`` and made again
when the setting changes, so any SQLAlchemy URL (SQLite, PostgreSQL, MySQL)
works without a code change. Making it creates the tables that are missing
(``Tessaril.workspace.ensure_tables``), so a new database needs no setup step.
"""
import os
import threading

from sqlalchemy import (
    Column,
    Float,
    Index,
    Integer,
    MetaData,
    String,
    Table,
    Text,
    and_,
    create_engine,
    insert,
    or_,
    select,
    true,
    update,
)
from sqlalchemy.engine import make_url

from Tessaril.config import settings

__all__ = [
    "ModulesTB",
    "OnlineGraphsModulesTB",
    "AlgoModTypeTB",
    "GraphsTB",
    "TableModel",
    "metadata",
    "create_all",
    "get_engine",
    "dispose_engine",
]

NOT_IN = "not in"

metadata = MetaData()


def _component_columns():
    # Shared by the component table and the online copy of it.
    return [
        Column("name", String(255), nullable=False, default=""),
        Column("cls_name", String(255), nullable=False),
        Column("mtype", String(32), nullable=False),
        Column("level", Integer, nullable=False),
        Column("available", Integer, nullable=False, default=1),
        Column("parent_id", Integer, nullable=False, default=0),
        Column("parent_cls_name", String(255), nullable=False, default=""),
        Column("code", Text, nullable=True),
        Column("version", String(64), nullable=True),
        Column("algo_type_id", Integer, nullable=True),
    ]


modules = Table(
    "modules",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    *_component_columns(),
    Index("ix_modules_cls_name", "cls_name"),
    Index("ix_modules_level_available", "level", "available"),
)

# The components of online graphs: one copy per graph, so the same component id
# appears once in every graph that uses it.
online_graph_modules = Table(
    "online_graph_modules",
    metadata,
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("mod_id", Integer, primary_key=True, autoincrement=False),
    *_component_columns(),
)

algo_mod_types = Table(
    "algo_mod_types",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("mod_name", String(255), nullable=False),
)

graphs = Table(
    "graphs",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("name", String(255), nullable=False, default=""),
    Column("userid", String(64), nullable=True),
    Column("biz_id", String(64), nullable=True),
    Column("biz_type_code", String(32), nullable=True),
    Column("status", String(32), nullable=True),
    Column("available", Integer, nullable=False, default=1),
    Column("category", String(32), nullable=True),
    Column("score", Float, nullable=True),
    Column("e_status", String(32), nullable=True),
    Column("evaluate_time", String(32), nullable=True),
    # The evaluation node's lookup of the trained graphs of one farm.
    Index("ix_graphs_lookup", "userid", "biz_id", "biz_type_code", "status", "available", "category"),
)


class _EngineHolder(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.engine = None
        self.url = None


_holder = _EngineHolder()


def _make_engine(url):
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
    else:
        # Servers drop idle connections; test a pooled one before handing it out.
        kwargs["pool_pre_ping"] = True
    if parsed.get_backend_name() == "postgresql":
        if parsed.drivername == "postgresql":
            # A plain postgresql:// URL uses the driver that the postgres extra installs,
            # whatever SQLAlchemy's own default is.
            parsed = parsed.set(drivername="postgresql+psycopg")
        if parsed.get_driver_name() in ("psycopg", "psycopg2"):
            # An unreachable server is an error after a while, not a hang.
            kwargs["connect_args"] = {"connect_timeout": 10}
    return create_engine(parsed, **kwargs)


def get_engine():
    """The engine for ``settings.DATABASE_URL``, made on first use and again
    whenever the setting has changed; a new engine first creates the missing tables."""
    url = settings.DATABASE_URL
    holder = _holder
    if holder.engine is not None and holder.url == url:
        return holder.engine
    with holder.lock:
        if holder.engine is None or holder.url != url:
            from Tessaril.workspace import create_missing_tables

            engine = _make_engine(url)
            try:
                create_missing_tables(engine)
            except BaseException:
                engine.dispose()
                raise
            if holder.engine is not None:
                holder.engine.dispose()
            holder.engine, holder.url = engine, url
        return holder.engine


def dispose_engine():
    """Close the pooled connections and forget the engine; the next operation makes a new one."""
    with _holder.lock:
        if _holder.engine is not None:
            _holder.engine.dispose()
        _holder.engine = _holder.url = None


def _after_fork_in_child():
    # Pooled connections belong to the parent process: drop them without closing.
    _holder.lock = threading.Lock()
    if _holder.engine is not None:
        _holder.engine.dispose(close=False)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def create_all():
    """Create every table and index that does not exist yet, including the
    indexes added to a table after an older database made it."""
    engine = get_engine()
    metadata.create_all(engine, checkfirst=True)
    create_missing_indexes(engine)


def create_missing_indexes(engine):
    """Create the indexes of the package's tables that a table made by an
    older version lacks (once per engine). A unique index that stored rows
    break is left out with a warning: the rows stay as they are."""
    if getattr(engine, "_tessaril_indexes_checked", False):
        return
    from sqlalchemy import exc as sa_exc
    from sqlalchemy import inspect
    from sqlalchemy.schema import CreateIndex

    inspector = inspect(engine)
    present_tables = set(inspector.get_table_names())
    for table in metadata.sorted_tables:
        if table.name not in present_tables:
            continue
        present = {index["name"] for index in inspector.get_indexes(table.name)}
        for index in table.indexes:
            if index.name in present or not _ddl_applies(index, engine):
                continue
            try:
                with engine.begin() as connection:
                    connection.execute(CreateIndex(index, if_not_exists=True))
            except sa_exc.IntegrityError as exc:
                # Rows that break a new unique index are the user's data: keep them, say so.
                from Tessaril.logger import rlog

                rlog.warning("index %s of table %s not created, rows break it: %s", index.name, table.name, exc.orig)
            except (sa_exc.ProgrammingError, sa_exc.OperationalError):
                # Another process created it at the same moment.
                if index.name not in {i["name"] for i in inspect(engine).get_indexes(table.name)}:
                    raise
    engine._tessaril_indexes_checked = True


def _ddl_applies(index, engine):
    condition = getattr(index, "_ddl_if", None)
    if condition is None or condition.dialect is None:
        return True
    dialects = (condition.dialect,) if isinstance(condition.dialect, str) else tuple(condition.dialect)
    return engine.dialect.name in dialects


def _is_scalar(value):
    return not isinstance(value, (tuple, list, set, frozenset, dict))


class _Update(object):
    """The pending UPDATE of ``TableModel.set``; ``where`` runs it."""

    def __init__(self, model, values):
        self._model = model
        self._values = values

    def where(self, **filters):
        """Write the fields into every row matching ``filters``, in one transaction,
        and return the number of rows matched."""
        if not filters:
            raise ValueError("%s.set(...).where() needs at least one filter" % self._model.name)
        statement = update(self._model.table).where(self._model._condition(filters)).values(self._values)
        with get_engine().begin() as connection:
            return connection.execute(statement).rowcount


class TableModel(object):
    """Operations on one table.

    ``aliases`` maps an extra key of the returned rows to the column whose value
    it carries; the alias comes first in every row and may be used wherever a
    column name may.
    """

    def __init__(self, table, aliases=None):
        self.table = table
        self._aliases = dict(aliases or {})
        self._order = list(table.primary_key.columns)
        self._selected = [table.c[column].label(alias) for alias, column in self._aliases.items()]
        self._selected.extend(table.c)
        self.columns = tuple(column.name for column in self._selected)

    @property
    def name(self):
        return self.table.name

    def __repr__(self):
        return "TableModel(%r)" % self.name

    def _column(self, key, role):
        name = self._aliases.get(key, key)
        if name not in self.table.c:
            raise ValueError("unknown column %r in %s %s" % (key, role, self.name))
        return self.table.c[name]

    def _clause(self, key, value):
        column = self._column(key, "filter on")
        if isinstance(value, tuple):
            if len(value) != 2 or value[0] != NOT_IN or not isinstance(value[1], (list, tuple)):
                raise ValueError(
                    "malformed filter %s=%r on %s: expected a plain value or (%r, [values])"
                    % (key, value, self.name, NOT_IN)
                )
            listed = list(value[1])
            if not all(_is_scalar(v) for v in listed):
                raise ValueError("malformed filter %s=%r on %s: the listed values must be plain values" % (key, value, self.name))
            others = [v for v in listed if v is not None]
            clause = column.not_in(others)
            if len(others) < len(listed):
                return and_(column.is_not(None), clause)
            if column.nullable:
                # NULL is none of the listed values, but SQL's NOT IN would drop it.
                return or_(column.is_(None), clause)
            return clause
        if not _is_scalar(value):
            raise ValueError(
                "malformed filter %s=%r on %s: expected a plain value or (%r, [values])" % (key, value, self.name, NOT_IN)
            )
        return column.is_(None) if value is None else column == value

    def _condition(self, filters):
        return and_(true(), *[self._clause(key, value) for key, value in filters.items()])

    def _values(self, fields, role):
        values = {}
        for key, value in fields.items():
            column = self._column(key, role)
            if not _is_scalar(value):
                raise ValueError("malformed value %s=%r for %s: expected a plain value" % (key, value, self.name))
            if column.name in values and values[column.name] != value:
                raise ValueError("conflicting values for %r in %s %s" % (column.name, role, self.name))
            values[column.name] = value
        return values

    def _select(self, filters):
        return select(*self._selected).where(self._condition(filters)).order_by(*self._order)

    def find(self, **filters):
        """All rows matching ``filters``, as dicts, in primary-key order."""
        statement = self._select(filters)
        with get_engine().connect() as connection:
            return [dict(row._mapping) for row in connection.execute(statement)]

    def find_one(self, **filters):
        """The first row matching ``filters`` in primary-key order, as a dict, or None."""
        statement = self._select(filters).limit(1)
        with get_engine().connect() as connection:
            row = connection.execute(statement).first()
        return None if row is None else dict(row._mapping)

    def set(self, **fields):
        """Start an UPDATE of ``fields``; ``.where(**filters)`` runs it."""
        if not fields:
            raise ValueError("%s.set() needs at least one field" % self.name)
        return _Update(self, self._values(fields, "update of"))

    def insert(self, **row):
        """Insert one row and return its id."""
        values = self._values(row, "insert into")
        with get_engine().begin() as connection:
            key = connection.execute(insert(self.table).values(values)).inserted_primary_key
        names = [column.name for column in self._order]
        id_column = self._aliases.get("id", "id")
        return key[names.index(id_column)]


ModulesTB = TableModel(modules)
OnlineGraphsModulesTB = TableModel(online_graph_modules, aliases={"id": "mod_id"})
AlgoModTypeTB = TableModel(algo_mod_types)
GraphsTB = TableModel(graphs)
