"""Reads of the table models on a long-running process's kept connections: what
other processes commit is seen, sessions that the server ended are replaced
without an error, and the connections are safe across threads and fork."""
import datetime
import multiprocessing
import os
import subprocess
import sys
import threading

import pytest
from sqlalchemy import Column, DateTime, Integer, LargeBinary, MetaData, String, Table, text
from sqlalchemy import exc as sa_exc
from sqlalchemy.engine import make_url

import Tessaril
from Tessaril.constants import MTYPE
from Tessaril.db import schema

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
ONLY_POSTGRESQL = pytest.mark.parametrize("database", ["postgresql"], indirect=True)
HOT = "class Hot(object):\n    def value(self):\n        return %d\n"


def add_hot_component(models):
    """A stored-code component under a stored parent record: two lookups per handle."""
    parent = models.ModulesTB.insert(name="Transformer", cls_name="Transformer", mtype=MTYPE.CUSTOM, level=1)
    return models.ModulesTB.insert(name="Hot", cls_name="Hot", mtype=MTYPE.INNER_CUSTOM, level=2,
                                   parent_id=parent, code=HOT % 1, version="1")


def in_another_process(url, source):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_DATABASE_URL=url)
    subprocess.run([sys.executable, "-c", source], env=env, check=True, timeout=120)


def admin_connection(url):
    import psycopg

    return psycopg.connect(make_url(url).set(drivername="postgresql").render_as_string(hide_password=False),
                           autocommit=True)


def reading_session(models):
    """A function giving the backend pid of the session that the table models read on:
    a view read through a TableModel."""
    with models.get_engine().begin() as connection:
        connection.execute(text("CREATE OR REPLACE VIEW reading_session AS SELECT pg_backend_pid() AS id"))
    model = models.TableModel(Table("reading_session", MetaData(), Column("id", Integer, primary_key=True)))
    return lambda: model.find_one()["id"]


def sessions(admin):
    """Backend pids of every other session on the test database."""
    rows = admin.execute(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
    ).fetchall()
    return set(pid for pid, in rows)


def test_a_change_committed_by_another_process_is_seen_by_the_next_handle(database):
    from Tessaril.core.module import Module
    from Tessaril.db import models

    mod_id = add_hot_component(models)
    for _ in range(7):  # past the driver's threshold for preparing a statement on the server
        handle = Module(mod_id)
    assert handle.cls().value() == 1 and handle.info["version"] == "1"

    in_another_process(database, "from Tessaril.db.models import ModulesTB\n"
                                 "ModulesTB.set(code=%r, version='2').where(id=%d)" % (HOT % 2, mod_id))
    handle = Module(mod_id)
    assert handle.cls().value() == 2 and handle.info["version"] == "2"
    # and a component that another process inserted
    in_another_process(database, "from Tessaril.db.models import ModulesTB\n"
                                 "ModulesTB.insert(id=%d, name='Cold', cls_name='Cold', mtype='inner_custom', level=2,"
                                 " parent_id=%d, code='class Cold(object):\\n    pass\\n')"
                                 % (mod_id + 1, handle.info["parent_id"]))
    assert Module(mod_id + 1).cls.__name__ == "Cold"


@ONLY_POSTGRESQL
def test_reads_leave_no_transaction_open(database):
    """An open transaction would hold its locks (another process's ALTER TABLE waits)
    and, at REPEATABLE READ, its snapshot."""
    from Tessaril.db import models

    models.ModulesTB.find_one(id=1)
    pid = reading_session(models)()
    admin = admin_connection(database)
    try:
        state = admin.execute("SELECT state, xact_start FROM pg_stat_activity WHERE pid = %s", (pid,)).fetchone()
        assert state == ("idle", None)
    finally:
        admin.close()


@ONLY_POSTGRESQL
def test_after_the_server_ends_every_session_reads_succeed_and_a_write_happens_once(database):
    from Tessaril.core.module import Module
    from Tessaril.db import models

    mod_id = add_hot_component(models)
    graph_id = models.GraphsTB.insert(name="g", biz_id="farm", status="success", category="train")
    session = reading_session(models)
    for _ in range(7):
        Module(mod_id)
        models.GraphsTB.find(biz_id="farm", status="success")
    models.GraphsTB.set(e_status="running").where(id=graph_id)  # leaves the engine's pool a session
    reading = session()
    admin = admin_connection(database)
    try:
        ended = sessions(admin)
        assert reading in ended and len(ended) >= 2  # and the engine's pool
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                      "WHERE datname = current_database() AND pid <> pg_backend_pid()")
        while sessions(admin) & ended:
            pass

        assert models.ModulesTB.find_one(id=mod_id)["name"] == "Hot"
        assert Module(mod_id).cls().value() == 1
        assert [row["id"] for row in models.GraphsTB.find(biz_id="farm", status="success")] == [graph_id]
        assert session() not in ended

        # Again for the writes: end the sessions, then insert and update once each.
        ended = sessions(admin)
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                      "WHERE datname = current_database() AND pid <> pg_backend_pid()")
        while sessions(admin) & ended:
            pass
        try:
            models.GraphsTB.insert(name="after", biz_id="farm")
            inserted = 1
        except sa_exc.DBAPIError:
            inserted = 0
        assert admin.execute("SELECT count(*) FROM graphs WHERE name = 'after'").fetchone()[0] == inserted
        try:
            models.GraphsTB.set(score=0.5).where(id=graph_id)
        except sa_exc.DBAPIError:
            pass
        assert models.GraphsTB.find_one(id=graph_id)["score"] in (None, 0.5)
        models.GraphsTB.set(score=0.75).where(id=graph_id)
        assert models.GraphsTB.find_one(id=graph_id)["score"] == 0.75
    finally:
        admin.close()


def test_a_failing_read_raises_the_engine_error_and_the_next_read_works(database):
    from Tessaril.db import models

    type_id = models.AlgoModTypeTB.insert(mod_name="regression")
    models.AlgoModTypeTB.find_one(id=type_id)
    with models.get_engine().begin() as connection:
        if connection.dialect.name == "postgresql":
            # A read that left its transaction open would make this wait for ever.
            connection.execute(text("SET LOCAL lock_timeout = '20s'"))
        models.algo_mod_types.drop(connection)
    with pytest.raises(sa_exc.DBAPIError, match="algo_mod_types"):
        models.AlgoModTypeTB.find_one(id=type_id)
    models.ensure_tables()
    assert models.AlgoModTypeTB.find_one(id=type_id) is None
    assert models.ModulesTB.find() == []


def test_one_model_answers_every_filter_shape_in_turn(database):
    """Statements are kept by filter shape: shapes that differ only in NULLs, in the
    length of a "not in" list or in the order of the keywords must not meet."""
    from Tessaril.db import models

    for row in [
        dict(id=1, name="a", cls_name="A", mtype=MTYPE.CUSTOM, level=1, code=None),
        dict(id=2, name="b", cls_name="B", mtype=MTYPE.OUTER, level=2, code="x"),
        dict(id=3, name="c", cls_name="C", mtype=MTYPE.INNER_CUSTOM, level=2, code="y", available=0),
    ]:
        models.ModulesTB.insert(**row)
    cases = [
        ({"code": None}, [1]),
        ({"code": "x"}, [2]),
        ({"code": ("not in", [None])}, [2, 3]),
        ({"code": ("not in", ["x"])}, [1, 3]),
        ({"code": ("not in", ["x", "y"])}, [1]),
        ({"code": ("not in", ["x", None])}, [3]),
        ({"code": ("not in", [])}, [1, 2, 3]),
        ({"level": 2, "available": 1}, [2]),
        ({"available": 1, "level": 2}, [2]),
        ({"available": 0, "level": 2}, [3]),
        ({"mtype": ("not in", [MTYPE.CUSTOM, MTYPE.NON_CUSTOM]), "code": "y"}, [3]),
        ({}, [1, 2, 3]),
    ]
    for _ in range(2):
        for filters, ids in cases:
            assert [row["id"] for row in models.ModulesTB.find(**filters)] == ids, filters
            first = models.ModulesTB.find_one(**filters)
            assert (first and first["id"]) == (ids[0] if ids else None), filters


def test_any_table_model_reads_its_column_types_back(database):
    """New tables wrapped by TableModel: values that the dialect converts both ways."""
    from Tessaril.db import models

    table = Table(
        "read_types",
        MetaData(),
        Column("id", Integer, primary_key=True),
        Column("made", DateTime, nullable=False),
        Column("blob", LargeBinary, nullable=True),
        Column("label", String(32), nullable=True),
    )
    table.drop(models.get_engine(), checkfirst=True)
    table.create(models.get_engine())
    try:
        model = models.TableModel(table)
        made = datetime.datetime(2024, 5, 1, 8, 30, 15)
        blob = bytes(range(256)) * 4
        new_id = model.insert(made=made, blob=blob, label="x")
        model.insert(made=made + datetime.timedelta(days=1), blob=None)
        for _ in range(7):
            assert model.find_one(made=made) == {"id": new_id, "made": made, "blob": blob, "label": "x"}
        assert [row["blob"] for row in model.find(label=("not in", ["x"]))] == [None]
    finally:
        table.drop(models.get_engine())


def test_in_memory_sqlite_reads_what_was_written(tmp_home):
    from Tessaril.config import settings
    from Tessaril.db import models

    settings.DATABASE_URL = "sqlite://"
    models.ensure_tables()
    new_id = models.AlgoModTypeTB.insert(mod_name="evaluation")
    assert models.AlgoModTypeTB.find() == [{"id": new_id, "mod_name": "evaluation"}]
    with models.get_engine().begin() as connection:
        connection.execute(models.algo_mod_types.insert().values(mod_name="direct"))
    assert [row["mod_name"] for row in models.AlgoModTypeTB.find()] == ["evaluation", "direct"]


def test_threads_read_at_once(database):
    from Tessaril.db import models

    ids = [models.AlgoModTypeTB.insert(mod_name="type %d" % n) for n in range(20)]
    failures = []

    def read(offset):
        try:
            for n in range(60):
                mod_id = ids[(n + offset) % len(ids)]
                assert models.AlgoModTypeTB.find_one(id=mod_id)["mod_name"] == "type %d" % ids.index(mod_id)
                assert len(models.AlgoModTypeTB.find()) == len(ids)
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=read, args=(offset,)) for offset in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def _read_in_child(queue, mod_id, with_session):
    from Tessaril.db import models

    queue.put(models.ModulesTB.find_one(id=mod_id)["name"])
    queue.put(reading_session(models)() if with_session else None)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_a_forked_child_reads_on_its_own_connections_and_leaves_the_parents_alone(database):
    from Tessaril.db import models

    on_server = database.startswith("postgresql")
    mod_id = add_hot_component(models)
    assert models.ModulesTB.find_one(id=mod_id)["name"] == "Hot"
    session = reading_session(models) if on_server else None
    parents = session() if on_server else None
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_read_in_child, args=(queue, mod_id, on_server))
    child.start()
    assert queue.get(timeout=60) == "Hot"
    childs = queue.get(timeout=60)
    child.join(60)
    assert child.exitcode == 0
    if on_server:
        # The child read on a session of its own; the parent's is still there and usable.
        assert childs != parents
        assert session() == parents
    models.ModulesTB.set(name="Hotter").where(id=mod_id)
    assert models.ModulesTB.find_one(id=mod_id)["name"] == "Hotter"


def test_a_statement_that_the_dialect_renders_at_execution_runs_through_the_engine(database):
    """Expanding and literal-execute parameters (some dialects render LIMIT so) have no
    text until they have values: such a statement runs through the engine."""
    from sqlalchemy import bindparam, select

    from Tessaril.db import models, reads

    for name in ("a", "b", "c"):
        models.AlgoModTypeTB.insert(mod_name=name)
    types = models.algo_mod_types
    select_in = select(types.c.id, types.c.mod_name).where(types.c.mod_name.in_(bindparam("p0", expanding=True)))
    statement = reads.Prepared(select_in.order_by(types.c.id), [("p0", types.c.mod_name.type)], ("id", "mod_name"),
                               models.get_engine().dialect)
    assert not statement.direct
    reader = reads.Reader(database, models.get_engine())
    assert [row["mod_name"] for row in statement.dicts(reader.fetch(statement, [["c", "a"]]))] == ["a", "c"]
