"""Table models of the package database.

Each model wraps one table and answers with plain dicts whose keys are the
column names, in table order. Filters are keyword arguments naming columns: a
plain value asks for equality (None for NULL), ``("not in", [a, b])`` for a
value that is none of those listed; all filters of one call must hold.
Values always travel as bound parameters.

The engine is made on first use from ``settings.DATABASE_URL`` and made again
when the setting changes, so any SQLAlchemy URL (SQLite, PostgreSQL, MySQL)
works without a code change. Making it brings the database to the newest
schema (``Tessaril.db.schema``), so a new database needs no setup step.
Reads run as statements prepared once per filter shape, on the driver's cursor
of connections kept for reading (``Tessaril.db.reads``, which gives the figures
for not running them through SQLAlchemy's execution); writes run through the
engine, one transaction each.
"""
import atexit
import contextlib
import os
import threading

from sqlalchemy import (
    Column,
    Float,
    Index,
    Integer,
    String,
    Table,
    Text,
    and_,
    bindparam,
    insert,
    or_,
    select,
    true,
    update,
)

from Tessaril.config import settings
from Tessaril.db.engine import WAL_SWITCH_SECONDS, make_engine, metadata  # noqa: F401  (the models' names for them)
from Tessaril.db.reads import Prepared, Reader

__all__ = [
    "ModulesTB",
    "OnlineGraphsModulesTB",
    "AlgoModTypeTB",
    "GraphsTB",
    "TableModel",
    "metadata",
    "make_engine",
    "get_engine",
    "ensure_tables",
    "database_key",
    "dispose_engine",
    "rows_by_key",
]

NOT_IN = "not in"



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
        # HMAC-SHA256 with the workspace key of what the record makes a process run
        # (Tessaril.signing); rows of the package's own classes need none.
        Column("mac", String(64), nullable=True),
    ]


modules = Table(
    "modules",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    *_component_columns(),
    # UTC when the component was retired (it is then unavailable for good); NULL otherwise.
    Column("retired_at", String(32), nullable=True),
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
    # UTC when the graph was retired (it is then unavailable); NULL otherwise.
    Column("retired_at", String(32), nullable=True),
    # The evaluation node's lookup of the trained graphs of one farm.
    Index("ix_graphs_lookup", "userid", "biz_id", "biz_type_code", "status", "available", "category"),
)


class _EngineHolder(object):
    def __init__(self):
        self.lock = threading.Lock()
        self.engine = None
        self.url = None
        # The Reader of the engine; it carries its URL, so one attribute read
        # tells a reading thread whether the setting has moved on.
        self.reader = None


_holder = _EngineHolder()


def get_engine():
    """The engine for ``settings.DATABASE_URL``, made on first use and again
    whenever the setting has changed; a new engine first brings its database to
    the newest schema."""
    url = settings.DATABASE_URL
    holder = _holder
    if holder.engine is not None and holder.url == url:
        return holder.engine
    with holder.lock:
        if holder.engine is None or holder.url != url:
            # The schema module builds on the tables of this one.
            from Tessaril.db import schema

            engine = make_engine(url)
            try:
                schema.prepare_engine(engine)
            except BaseException:
                engine.dispose()
                raise
            _close(holder)
            holder.engine, holder.url = engine, url
            holder.reader = Reader(url, engine)
        return holder.engine


def ensure_tables():
    """Create every table that is missing in the database of ``settings.DATABASE_URL``
    and bring it to the newest revision.

    Idempotent, and safe when several processes call it at once. The engine
    already does this when it is first made for a URL; call it after tables
    were dropped, or to check a database up front."""
    from Tessaril.db import schema

    schema.prepare_engine(get_engine())


def database_key():
    """The database the engine is on, as the first part of the key of anything a
    process keeps in memory of it: the same ids in two databases stay apart."""
    return get_engine().url.render_as_string(hide_password=False)


def _reader():
    reader = _holder.reader
    if reader is not None and reader.url == settings.DATABASE_URL:
        return reader
    get_engine()
    return _holder.reader


def _close(holder):
    if holder.reader is not None:
        holder.reader.close()
    if holder.engine is not None:
        holder.engine.dispose()
    holder.engine = holder.url = holder.reader = None


def dispose_engine():
    """Close the pooled connections and forget the engine; the next operation makes a new one."""
    with _holder.lock:
        _close(_holder)


def _after_fork_in_child():
    # Pooled connections belong to the parent process: drop them without closing.
    _holder.lock = threading.Lock()
    if _holder.reader is not None:
        _holder.reader.forget_after_fork()
    if _holder.engine is not None:
        _holder.engine.dispose(close=False)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


@atexit.register
def _close_reader_at_exit():
    # End the reading sessions politely rather than leave it to the collector.
    if _holder.reader is not None:
        _holder.reader.close()


_NOT_SCALAR = (tuple, list, set, frozenset, dict)
# The range of the databases' integers (64 bits, signed).
_INTEGER_RANGE = (-(2**63), 2**63 - 1)


def _big(value):
    return isinstance(value, int) and not isinstance(value, bool) and not _INTEGER_RANGE[0] <= value <= _INTEGER_RANGE[1]


def _in_range_only(value):
    # Of a "not in" list, a value no row can hold excludes nothing.
    if isinstance(value, tuple) and len(value) == 2 and value[0] == NOT_IN and isinstance(value[1], (list, tuple)):
        return (NOT_IN, [v for v in value[1] if not _big(v)])
    return value


def _is_scalar(value):
    return not isinstance(value, _NOT_SCALAR)


def _literal(column, value):
    # Values of a write: the engine binds them.
    return value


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
        try:
            with get_engine().begin() as connection:
                return connection.execute(statement).rowcount
        finally:
            forget_held(self._model.table)


class TableModel(object):
    """Operations on one table.

    ``aliases`` maps an extra key of the returned rows to the column whose value
    it carries; the alias comes first in every row and may be used wherever a
    column name may.
    """

    def __init__(self, table, aliases=None, only=None):
        """``only``: the columns its rows carry (default: all), for a table whose
        other columns are large."""
        self.table = table
        self._aliases = dict(aliases or {})
        self._order = list(table.primary_key.columns)
        self._selected = [table.c[column].label(alias) for alias, column in self._aliases.items()]
        self._selected.extend(table.c if only is None else [table.c[name] for name in only])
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

    def _not_in_values(self, key, value):
        if len(value) != 2 or value[0] != NOT_IN or not isinstance(value[1], (list, tuple)):
            raise ValueError(
                "malformed filter %s=%r on %s: expected a plain value or (%r, [values])"
                % (key, value, self.name, NOT_IN)
            )
        listed = list(value[1])
        if not all(_is_scalar(v) for v in listed):
            raise ValueError(
                "malformed filter %s=%r on %s: the listed values must be plain values" % (key, value, self.name)
            )
        return listed

    def _not_scalar(self, key, value):
        return ValueError(
            "malformed filter %s=%r on %s: expected a plain value or (%r, [values])" % (key, value, self.name, NOT_IN)
        )

    def _clause(self, key, value, place):
        """The condition of one filter; ``place(column, value)`` gives what stands
        for a value in it (a bound parameter)."""
        column = self._column(key, "filter on")
        if isinstance(value, tuple):
            listed = self._not_in_values(key, value)
            others = [v for v in listed if v is not None]
            if not others:
                # Nothing but NULL is listed, or nothing at all.
                return column.is_not(None) if listed else true()
            clause = column.not_in([place(column, v) for v in others])
            if len(others) < len(listed):
                return and_(column.is_not(None), clause)
            if column.nullable:
                # NULL is none of the listed values, but SQL's NOT IN would drop it.
                return or_(column.is_(None), clause)
            return clause
        if not _is_scalar(value):
            raise self._not_scalar(key, value)
        return column.is_(None) if value is None else column == place(column, value)

    def _condition(self, filters, place=_literal):
        return and_(true(), *[self._clause(key, value, place) for key, value in filters.items()])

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

    def _read(self, filters, first):
        """The rows matching ``filters`` as dicts; with ``first`` the first one or None."""
        if any(_big(value) for value in filters.values()):
            # No stored integer equals it; the drivers would fail to bind it (OverflowError).
            return None if first else []
        filters = {key: _in_range_only(value) for key, value in filters.items()}
        reader = _holder.reader
        if reader is None or reader.url != settings.DATABASE_URL:
            reader = _reader()
        values = list(filters.values())
        for value in values:
            if value is None or isinstance(value, _NOT_SCALAR):
                shape, values = self._shape(filters, first)
                break
        else:
            # Equality on every column named: the shape is the names.
            shape = (self, first, tuple(filters))
        statement = reader.statements.get(shape)
        if statement is None:
            statement = reader.statement(shape, lambda: self._prepare(filters, first, reader.dialect))
        rows = reader.fetch(statement, values)
        return statement.first(rows) if first else statement.dicts(rows)

    def _shape(self, filters, first):
        """What the SQL of ``filters`` depends on: the columns filtered on, in order,
        and for each whether it asks for NULL or how many values a "not in" lists;
        and the values to bind, in order."""
        kinds = []
        values = []
        for key, value in filters.items():
            self._column(key, "filter on")  # an unknown column is the first error, as in _clause
            if value is None:
                kinds.append(None)
            elif isinstance(value, _NOT_SCALAR):
                if not isinstance(value, tuple):
                    raise self._not_scalar(key, value)
                listed = self._not_in_values(key, value)
                others = [v for v in listed if v is not None]
                kinds.append((len(others), len(others) < len(listed)))
                values.extend(others)
            else:
                kinds.append("=")
                values.append(value)
        return (self, first, tuple(filters), tuple(kinds)), values

    def _prepare(self, filters, first, dialect):
        binds = []

        def place(column, value):
            name = "p%d" % len(binds)
            binds.append((name, column.type))
            return bindparam(name, type_=column.type)

        statement = select(*self._selected).where(self._condition(filters, place)).order_by(*self._order)
        if first:
            statement = statement.limit(1)
        return Prepared(statement, binds, self.columns, dialect)

    def find(self, **filters):
        """All rows matching ``filters``, as dicts, in primary-key order."""
        return self._read(filters, False)

    def find_one(self, **filters):
        """The first row matching ``filters`` in primary-key order, as a dict, or None."""
        if len(filters) == 1:
            held = getattr(_held, "rows", None)
            if held is not None and self in held and held[self].url == settings.DATABASE_URL and held[self].key in filters:
                return held[self].row(filters[held[self].key])
        return self._read(filters, True)

    def _first_rows(self, count):
        """The first ``count`` rows in primary-key order, as dicts."""
        reader = _reader()
        shape = (self, "first rows", count)

        def prepare():
            statement = select(*self._selected).order_by(*self._order).limit(count)
            return Prepared(statement, [], self.columns, reader.dialect)

        statement = reader.statement(shape, prepare)
        return statement.dicts(reader.fetch(statement, []))

    def set(self, **fields):
        """Start an UPDATE of ``fields``; ``.where(**filters)`` runs it."""
        if not fields:
            raise ValueError("%s.set() needs at least one field" % self.name)
        return _Update(self, self._values(fields, "update of"))

    def insert(self, **row):
        """Insert one row and return its id."""
        values = self._values(row, "insert into")
        try:
            with get_engine().begin() as connection:
                key = connection.execute(insert(self.table).values(values)).inserted_primary_key
        finally:
            forget_held(self.table)
        names = [column.name for column in self._order]
        id_column = self._aliases.get("id", "id")
        return key[names.index(id_column)]


# Rows by primary key that a block reads many times over (``rows_by_key``), per thread.
_held = threading.local()
# A held table with at most this many rows is read whole at its first lookup.
HELD_ROWS = 256
# (database URL, table name) of the tables found larger than that.
_large_tables = set()


class _HeldRows(object):
    def __init__(self, model):
        (column,) = model.table.primary_key.columns
        self.model = model
        self.key = column.name
        # A value of another type is compared as the database converts it: read, never held.
        self.kind = str if isinstance(column.type, String) else int
        self.url = settings.DATABASE_URL
        self.rows = None
        self.whole = False

    def row(self, value):
        if self.rows is None:
            large = (self.url, self.model.name)
            rows = [] if large in _large_tables else self.model._first_rows(HELD_ROWS + 1)
            self.whole = len(rows) <= HELD_ROWS and large not in _large_tables
            if not self.whole:
                _large_tables.add(large)  # later blocks read it key by key without trying
            self.rows = dict((row[self.key], row) for row in rows) if self.whole else {}
        if type(value) is not self.kind:
            return self.model._read({self.key: value}, True)
        if value not in self.rows and not self.whole:
            self.rows[value] = self.model._read({self.key: value}, True)
        row = self.rows.get(value)
        return None if row is None else dict(row)


def forget_held(table):
    # What this thread writes into a held table is read afresh at the next lookup.
    held = getattr(_held, "rows", None)
    if held:
        for model, rows in held.items():
            if model.table is table:
                rows.rows = None


@contextlib.contextmanager
def rows_by_key(*table_models):
    """Within the block, this thread's ``find_one`` by the primary key alone
    (``id=...``, ``farm_id=...``) of each of ``table_models`` reads the table
    once (each key once, in a table of more than ``HELD_ROWS`` rows) and then
    answers from what it read: the rows as they were when the block first
    asked, for work that reads the same few records many times over, such as
    the component handles of a graph being loaded. A block inside another
    holds nothing of its own; a write through a table model into a held table
    makes the next lookup read it again."""
    if getattr(_held, "rows", None) is not None:
        yield
        return
    _held.rows = dict((model, _HeldRows(model)) for model in table_models)
    try:
        yield
    finally:
        _held.rows = None


class _SignedUpdate(_Update):
    """An UPDATE of component records that signs again every row it changed."""

    def where(self, **filters):
        if not filters:
            raise ValueError("%s.set(...).where() needs at least one filter" % self._model.name)
        table = self._model.table
        keys = list(table.primary_key.columns)
        try:
            with get_engine().begin() as connection:
                matched = [tuple(row) for row in connection.execute(select(*keys).where(self._model._condition(filters)))]
                count = connection.execute(update(table).where(self._model._condition(filters)).values(self._values)).rowcount
                sign_rows(connection, table, matched)
                return count
        finally:
            forget_held(table)


def sign_rows(connection, table, primary_keys):
    from Tessaril import signing

    keys = list(table.primary_key.columns)
    for values in primary_keys:
        condition = and_(*[column == value for column, value in zip(keys, values)])
        row = connection.execute(select(table).where(condition)).mappings().first()
        if row is None:
            continue
        mac = signing.signed_component(dict(row))["mac"]
        if mac != row["mac"]:
            connection.execute(update(table).where(condition).values(mac=mac))


class SignedComponentsModel(TableModel):
    """The component table's model: every record it returns that names code to
    run (stored code, an import path) has been verified with the workspace key
    (``Tessaril.signing``), and a record that does not verify is refused with
    ``SignatureError`` before any caller can load it. What it writes, it signs.
    ``stored`` reads the same rows unverified, for listings that only show them."""

    def __init__(self, table, aliases=None, only=None):
        super().__init__(table, aliases=aliases, only=only)
        self.stored = TableModel(table, aliases=aliases, only=only)

    def find(self, **filters):
        from Tessaril.signing import check_component

        rows = super().find(**filters)
        for row in rows:
            check_component(row)
        return rows

    def find_one(self, **filters):
        from Tessaril.signing import check_component

        row = super().find_one(**filters)
        if row is not None:
            check_component(row)
        return row

    def set(self, **fields):
        if not fields:
            raise ValueError("%s.set() needs at least one field" % self.name)
        return _SignedUpdate(self, self._values(fields, "update of"))

    def insert(self, **row):
        """Insert one row, signed, and return its id."""
        values = self._values(row, "insert into")
        keys = [column.name for column in self._order]
        try:
            with get_engine().begin() as connection:
                key = connection.execute(insert(self.table).values(values)).inserted_primary_key
                sign_rows(connection, self.table, [tuple(key)])
        finally:
            forget_held(self.table)
        id_column = self._aliases.get("id", "id")
        return key[keys.index(id_column)]


def _in_use_columns(table):
    # Retirement is read where it is decided (Tessaril.retirement): the rows the
    # rest of the package reads keep their shape.
    return tuple(column.name for column in table.c if column.name != "retired_at")


ModulesTB = SignedComponentsModel(modules, only=_in_use_columns(modules))
OnlineGraphsModulesTB = SignedComponentsModel(online_graph_modules, aliases={"id": "mod_id"})
AlgoModTypeTB = TableModel(algo_mod_types)
GraphsTB = TableModel(graphs, only=_in_use_columns(graphs))
