"""How the table models read: each SELECT shape compiled once, run with bound
values on the driver's cursor of connections kept for reading, not through
SQLAlchemy's execution, which costs several times the driver's own work for
the table models' small reads (the figures are at ``Reader``).

A read is one round trip to a server. The reading connections are in the
driver's autocommit mode where it has one, so no transaction is begun or rolled
back around a SELECT, and none is pinged before use: a connection that the
server has closed shows as a disconnect when a read fails on it, and that read
runs once more on a new connection. Each SELECT sees what was committed before
it began; nothing is cached but statements.

The statements are SQLAlchemy constructs compiled for the engine's dialect, so
any URL works; a shape that the dialect can only render at execution time
(expanding parameters, literal-execute values) is run through the engine instead.
"""
from sqlalchemy import LargeBinary
from sqlalchemy import exc as sa_exc
from sqlalchemy.pool import SingletonThreadPool, StaticPool

__all__ = ["Prepared", "Reader"]

# Idle reading connections kept per process; a thread that finds none opens one.
MAX_IDLE = 8
# Statement shapes kept per engine; "not in" lists of many lengths could grow it.
MAX_STATEMENTS = 1024

# Connections of a parent process, kept in a forked child so that they are never
# closed (and the parent's sessions ended) from there.
_inherited = []


class Prepared(object):
    """One compiled SELECT: its text in the driver's parameter style, the driver's
    parameters with the statement's own constants (LIMIT) in place, and the slots
    that the caller's values fill, in the order the values come."""

    __slots__ = ("select", "names", "sql", "direct", "template", "slots", "bind_processors",
                 "columns", "types", "row_processors", "binary")

    def __init__(self, select, binds, columns, dialect):
        """``binds``: (name, type) of the caller's values, in order."""
        self.select = select
        self.names = [name for name, _ in binds]
        self.columns = columns
        self.types = [column.type for column in select.selected_columns]
        # psycopg sends bytea as hex text unless asked for binary results: a stored
        # graph of megabytes comes several times faster in binary.
        self.binary = getattr(dialect, "driver", None) == "psycopg" and any(
            isinstance(type_, LargeBinary) for type_ in self.types
        )
        # From the driver's column types, at the first run; rows that come through
        # the engine are finished already.
        self.row_processors = None
        compiled = select.compile(dialect=dialect)
        self.sql = compiled.string
        self.direct = not (compiled.post_compile_params or compiled.literal_execute_params
                           or compiled.escaped_bind_names)
        self.bind_processors = []
        for index, (_, type_) in enumerate(binds):
            processor = type_.dialect_impl(dialect).bind_processor(dialect)
            if processor is not None:
                self.bind_processors.append((index, processor))
        if not self.direct:
            self.row_processors = []
            return
        mine = dict((name, index) for index, name in enumerate(self.names))
        constants = compiled.construct_params(dict((name, None) for name in mine))
        types = dict((name, bind.type) for bind, name in compiled.bind_names.items())
        for name, value in constants.items():
            if name not in mine and name in types:
                processor = types[name].dialect_impl(dialect).bind_processor(dialect)
                if processor is not None:
                    constants[name] = processor(value)
        if compiled.positional:
            order = compiled.positiontup
            self.template = [None if name in mine else constants[name] for name in order]
            self.slots = [(position, mine[name]) for position, name in enumerate(order) if name in mine]
        else:
            self.template = dict((name, None if name in mine else value) for name, value in constants.items())
            self.slots = [(name, index) for name, index in mine.items()]

    def learn_row_processors(self, description, dialect):
        processors = []
        for index, type_ in enumerate(self.types):
            code = description[index][1] if description and index < len(description) else None
            processor = type_.dialect_impl(dialect).result_processor(dialect, code)
            if processor is not None:
                processors.append((index, processor))
        self.row_processors = processors

    def dicts(self, rows):
        columns = self.columns
        if not self.row_processors:
            return [dict(zip(columns, row)) for row in rows]
        return [self._dict(row) for row in rows]

    def first(self, rows):
        if not rows:
            return None
        if not self.row_processors:
            return dict(zip(self.columns, rows[0]))
        return self._dict(rows[0])

    def _dict(self, row):
        row = list(row)
        for index, processor in self.row_processors:
            row[index] = processor(row[index])
        return dict(zip(self.columns, row))


# Why not SQLAlchemy's Connection.execute: the same SELECTs built once with bindparam,
# run on an engine in autocommit mode that neither pings nor rolls back, compiled
# cache warm, rows read with Result.all, cost 96-126 µs a primary-key read with a
# pool checkout and 50-57 µs on one kept connection, against 17-20 µs here and
# 10-11 µs for the driver alone on a SQLite file; on PostgreSQL 350-440 and 280-420
# µs against 170-210 µs here (benchmarks/bench_tables.py, load 5 to 8 on 15 cores).
# Each call there builds the statement's cache key, an execution context and a
# result. Only a read of megabytes (a 2.8 MB stored graph) costs the same either
# way, within 10 %, and that alone would not pay for a second set of connections.
class Reader(object):
    """Runs prepared SELECTs for one engine. Its connections are its own (taken
    out of the engine's pool once, so they carry the engine's connect arguments
    and set-up); an engine whose pool shares one connection (an in-memory SQLite
    database) lends it for each read instead."""

    def __init__(self, url, engine):
        self.url = url
        self.engine = engine
        self.dialect = engine.dialect
        self.statements = {}
        self._dbapi_error = engine.dialect.loaded_dbapi.Error
        self._shared = isinstance(engine.pool, (SingletonThreadPool, StaticPool))
        self._idle = []
        self._closed = False
        # Decided at the first connection: without autocommit, a read ends with a
        # rollback so that the next one starts from the latest commit.
        self._rollback = True

    def statement(self, key, prepare):
        statement = self.statements.get(key)
        if statement is None:
            statement = prepare()
            if len(self.statements) >= MAX_STATEMENTS:
                self.statements.clear()
            self.statements[key] = statement
        return statement

    # Connections.

    def _connect(self):
        try:
            proxied = self.engine.raw_connection()
        except self._dbapi_error as error:
            # The pool gives the driver's own error: wrapped as the engine wraps it, a
            # database that cannot be reached reads as that wherever it is met.
            raise sa_exc.DBAPIError.instance(None, None, error, self._dbapi_error, dialect=self.dialect) from error
        if self._shared:
            self._rollback = False  # the pool resets a lent connection when it comes back
            return proxied
        try:
            proxied.detach()
            connection = proxied.dbapi_connection
            try:
                levels = self.dialect.get_isolation_level_values(connection)
            except NotImplementedError:
                levels = ()
            if "AUTOCOMMIT" in levels:
                self.dialect.set_isolation_level(connection, "AUTOCOMMIT")
                self._rollback = False
        except BaseException:
            proxied.close()
            raise
        return connection

    def _checkin(self, connection):
        if self._shared:
            connection.close()
        elif len(self._idle) >= MAX_IDLE:
            _close_quietly(connection)
        else:
            self._idle.append(connection)
            if self._closed:  # by dispose_engine, possibly in another thread meanwhile
                self.close_idle()

    def _discard(self, connection):
        if self._shared:
            connection.invalidate()
            connection.close()
        else:
            _close_quietly(connection)

    def close(self):
        """Close the idle connections; one in use is closed when it comes back."""
        self._closed = True
        self.close_idle()

    def forget_after_fork(self):
        """In a forked child: leave the parent's connections to the parent."""
        _inherited.extend(self._idle)
        self._idle = []

    # Reads.

    def fetch(self, statement, values):
        """The rows of ``statement`` for ``values``, as the driver gives them;
        ``statement.row_processors`` finish them (``Prepared.dicts``)."""
        if not statement.direct:
            return self._fetch_through_engine(statement, values)
        if statement.bind_processors:
            for index, processor in statement.bind_processors:
                values[index] = processor(values[index])
        params = statement.template.copy()
        for slot, index in statement.slots:
            params[slot] = values[index]
        idle = self._idle
        try:
            connection = idle.pop()
        except IndexError:
            connection = self._connect()
        try:
            rows = self._run(connection, statement, params)
        except self._dbapi_error as error:
            return self._failed(error, connection, statement, params)
        except BaseException:
            self._discard(connection)
            raise
        if self._shared or len(idle) >= MAX_IDLE:
            self._checkin(connection)
        else:
            # What _checkin does in the usual case, without the call.
            idle.append(connection)
            if self._closed:
                self.close_idle()
        return rows

    def _failed(self, error, connection, statement, params):
        if not self._is_disconnect(error, connection):
            self._recover(connection)
            raise self._wrapped(error, statement, params, False) from error
        # The server closed it (or is gone): once more on a new connection.
        self._discard(connection)
        self.close_idle()
        connection = self._connect()
        try:
            rows = self._run(connection, statement, params)
        except self._dbapi_error as error:
            lost = self._is_disconnect(error, connection)
            if lost:
                self._discard(connection)
            else:
                self._recover(connection)
            raise self._wrapped(error, statement, params, lost) from error
        except BaseException:
            self._discard(connection)
            raise
        self._checkin(connection)
        return rows

    def _run(self, connection, statement, params):
        cursor = connection.cursor(binary=True) if statement.binary else connection.cursor()
        cursor.execute(statement.sql, params)
        rows = cursor.fetchall()
        if statement.row_processors is None:
            statement.learn_row_processors(cursor.description, self.dialect)
        cursor.close()
        if self._rollback:
            connection.rollback()
        return rows

    def _wrapped(self, error, statement, params, lost):
        return sa_exc.DBAPIError.instance(
            statement.sql, params, error, self._dbapi_error, dialect=self.dialect, connection_invalidated=lost
        )

    def close_idle(self):
        # After a disconnect the other idle connections are likely gone as well.
        while self._idle:
            try:
                _close_quietly(self._idle.pop())
            except IndexError:
                break

    def _is_disconnect(self, error, connection):
        raw = connection.dbapi_connection if self._shared else connection
        try:
            return bool(self.dialect.is_disconnect(error, raw, None))
        except Exception:
            return False

    def _recover(self, connection):
        # A failed statement may leave a transaction aborted: end it, or drop the connection.
        try:
            if self._rollback or self._shared:
                connection.rollback()
        except Exception:
            self._discard(connection)
        else:
            self._checkin(connection)

    def _fetch_through_engine(self, statement, values):
        with self.engine.connect() as connection:
            return list(connection.execute(statement.select, dict(zip(statement.names, values))))


def _close_quietly(connection):
    try:
        connection.close()
    except Exception:
        pass
