import os

import pytest
from sqlalchemy import update

from Tessaril import signing
from Tessaril.config import settings
from Tessaril.constants import MTYPE
from Tessaril.db import models

NOT_BUILT_IN = ("not in", [MTYPE.CUSTOM, MTYPE.NON_CUSTOM])


@pytest.fixture
def modules(db):
    # Inserted out of id order, so that primary-key order differs from insertion order.
    rows = [
        dict(id=5, name="Lgb", cls_name="MyLgb", mtype=MTYPE.INNER_CUSTOM, level=2, parent_id=2, code="x = 1"),
        dict(id=1, name="Transformer", cls_name="Transformer", mtype=MTYPE.CUSTOM, level=1),
        dict(id=9, name="Lags", cls_name="LagFeatures", mtype=MTYPE.INNER_NON_CUSTOM, level=2, parent_id=1),
        dict(id=2, name="Estimator", cls_name="Estimator", mtype=MTYPE.NON_CUSTOM, level=1, available=0),
        dict(id=7, name="Old lgb", cls_name="MyLgb", mtype=MTYPE.INNER_CUSTOM, level=2, available=0),
    ]
    for row in rows:
        db.ModulesTB.insert(**row)
    return db.ModulesTB


@pytest.mark.parametrize(
    "filters, ids",
    [
        ({}, [1, 2, 5, 7, 9]),
        ({"level": 2, "available": 1}, [5, 9]),
        ({"mtype": NOT_BUILT_IN}, [5, 7, 9]),
        ({"cls_name": "MyLgb", "mtype": NOT_BUILT_IN, "available": 1}, [5]),
        ({"mtype": ("not in", [])}, [1, 2, 5, 7, 9]),
        ({"version": None}, [1, 2, 5, 7, 9]),
        ({"code": ("not in", ["x = 1"])}, [1, 2, 7, 9]),  # NULL is none of the listed values
        ({"code": ("not in", [None])}, [5]),
        ({"name": "Lgb' OR '1'='1"}, []),
        ({"cls_name": "Nothing"}, []),
    ],
)
def test_find_filters_in_primary_key_order(modules, filters, ids):
    assert [row["id"] for row in modules.find(**filters)] == ids


def test_find_one_returns_a_plain_row_or_none(modules):
    row = modules.find_one(cls_name="MyLgb", mtype=NOT_BUILT_IN)
    assert type(row) is dict
    # Every column but the retirement mark, which Tessaril.retirement reads.
    assert list(row) == list(modules.columns) == [c.name for c in modules.table.c if c.name != "retired_at"]
    assert row == {
        "id": 5, "name": "Lgb", "cls_name": "MyLgb", "mtype": MTYPE.INNER_CUSTOM, "level": 2, "available": 1,
        "parent_id": 2, "parent_cls_name": "", "code": "x = 1", "version": None, "algo_type_id": None,
        "mac": signing.component_mac(row),
    }
    assert modules.find_one(cls_name="Transformer", mtype=NOT_BUILT_IN) is None


def test_insert_returns_the_new_id(db):
    first = db.AlgoModTypeTB.insert(mod_name="lightgbm")
    second = db.AlgoModTypeTB.insert(mod_name="xgboost")
    assert second == first + 1
    assert db.AlgoModTypeTB.find_one(id=second) == {"id": second, "mod_name": "xgboost"}


def test_set_where_updates_only_matching_rows(db):
    graphs = db.GraphsTB
    ids = [graphs.insert(name=n, userid="u1", biz_id="farm", status="success", category="train") for n in "abc"]
    assert graphs.set(score=0.5, e_status="success", evaluate_time="2024-01-01 08:00:00").where(id=ids[1]) == 1
    rows = {row["name"]: row for row in graphs.find(biz_id="farm")}
    assert (rows["b"]["score"], rows["b"]["e_status"], rows["b"]["evaluate_time"]) == (0.5, "success", "2024-01-01 08:00:00")
    assert rows["a"]["score"] is None and rows["c"]["e_status"] is None
    assert graphs.set(available=0).where(id=("not in", [ids[0]])) == 2
    assert [row["name"] for row in graphs.find(available=1)] == ["a"]


def test_online_rows_carry_the_component_id(db):
    online = db.OnlineGraphsModulesTB
    for graph_id, version in ((20, "v2"), (10, "v1")):
        assert online.insert(mod_id=5, graph_id=graph_id, name="Lgb", cls_name="MyLgb", mtype=MTYPE.INNER_CUSTOM,
                             level=2, parent_id=2, version=version) == 5
    row = online.find_one(mod_id=5, mtype=NOT_BUILT_IN, graph_id=20)
    assert row["id"] == row["mod_id"] == 5 and row["version"] == "v2"
    assert set(db.ModulesTB.columns) <= set(row)
    assert [(r["graph_id"], r["version"]) for r in online.find(id=5)] == [(10, "v1"), (20, "v2")]
    assert online.find_one(mod_id=5, mtype=NOT_BUILT_IN, graph_id=30) is None
    with pytest.raises(ValueError, match="conflicting values for 'mod_id'"):
        online.insert(id=6, mod_id=7, graph_id=10, cls_name="X", mtype=MTYPE.OUTER, level=2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.find(colour="red"), "unknown column 'colour'"),
        (lambda t: t.find_one(id=1, colour="red"), "unknown column 'colour'"),
        (lambda t: t.set(colour="red"), "unknown column 'colour'"),
        (lambda t: t.set(name="x").where(colour="red"), "unknown column 'colour'"),
        (lambda t: t.insert(colour="red"), "unknown column 'colour'"),
        (lambda t: t.find(mtype=("in", ["custom"])), "malformed filter mtype="),
        (lambda t: t.find(mtype=("not in", "custom")), "malformed filter mtype="),
        (lambda t: t.find(mtype=("not in",)), "malformed filter mtype="),
        (lambda t: t.find(mtype=("not in", [["custom"]])), "malformed filter mtype="),
        (lambda t: t.find(mtype=["custom"]), "malformed filter mtype="),
        (lambda t: t.find(mtype={"custom"}), "malformed filter mtype="),
        (lambda t: t.set(name=("x",)), "malformed value name="),
        (lambda t: t.set(), "needs at least one field"),
        (lambda t: t.set(name="x").where(), "needs at least one filter"),
    ],
)
def test_bad_columns_filters_and_fields_are_value_errors(modules, call, message):
    with pytest.raises(ValueError, match=message):
        call(modules)
    assert modules.find_one(id=5)["name"] == "Lgb"


def test_ensure_tables_is_idempotent_and_the_engine_follows_the_url(db, tmp_path):
    models.ensure_tables()
    db.ModulesTB.insert(name="T", cls_name="Transformer", mtype=MTYPE.CUSTOM, level=1)

    other = tmp_path / "elsewhere" / "nested" / "other.db"
    settings.DATABASE_URL = "sqlite:///" + str(other)
    models.ensure_tables()
    assert os.path.isfile(str(other))
    assert db.ModulesTB.find() == []


def _journal(connection):
    cursor = connection.cursor()
    try:
        return tuple(cursor.execute("PRAGMA %s" % name).fetchone()[0] for name in ("journal_mode", "synchronous"))
    finally:
        cursor.close()


# synchronous: 1 is NORMAL, 2 FULL (the driver's default).
@pytest.mark.parametrize("wal, expected", [(None, ("wal", 1)), ("1", ("wal", 1)), ("0", ("delete", 2))])
def test_a_new_sqlite_workspace_journals_as_the_setting_says(tmp_home, wal, expected):
    from Tessaril.db import models

    settings.SQLITE_WAL = wal
    models.ModulesTB.insert(name="T", cls_name="Transformer", mtype=MTYPE.CUSTOM, level=1)
    engine_connection = models.get_engine().raw_connection()
    reader = models._reader()
    read_connection = reader._connect()  # the driver-level autocommit connection of the reads
    try:
        assert _journal(engine_connection) == expected
        assert _journal(read_connection) == expected
    finally:
        engine_connection.close()
        read_connection.close()
    assert models.ModulesTB.find_one(name="T")["cls_name"] == "Transformer"


def test_the_rollback_journal_comes_back_when_wal_is_turned_off(tmp_home):
    from Tessaril.db import models

    assert models.ModulesTB.find() == []  # a workspace made in WAL mode
    models.dispose_engine()
    settings.SQLITE_WAL = "0"
    connection = models.get_engine().raw_connection()
    try:
        assert _journal(connection) == ("delete", 2)
    finally:
        connection.close()


def test_a_bad_wal_setting_is_a_clear_error(tmp_home):
    from Tessaril.db import models

    settings.SQLITE_WAL = "yes"
    with pytest.raises(ValueError, match=r"settings.SQLITE_WAL is 'yes': use '1' .* or '0'"):
        models.get_engine()
    settings.SQLITE_WAL = None
    assert models.ModulesTB.find() == []


@pytest.mark.parametrize("held_rows", [256, 2])  # the table read whole, or id by id
def test_rows_held_by_id_are_read_once_in_a_block_and_afresh_after_it(modules, monkeypatch, held_rows):
    from Tessaril.db import models
    from Tessaril.db.reads import Reader

    monkeypatch.setattr(models, "HELD_ROWS", held_rows)
    monkeypatch.setattr(models, "_large_tables", set())
    reads = []
    fetch = Reader.fetch
    monkeypatch.setattr(Reader, "fetch", lambda self, statement, values: reads.append(statement.sql) or fetch(self, statement, values))
    expected = {key: modules.find_one(id=key) for key in (5, 9, 4)}
    del reads[:]
    with models.rows_by_key(models.ModulesTB):
        with models.rows_by_key(models.ModulesTB):  # an inner block holds nothing of its own
            assert modules.find_one(id=5) == expected[5]
        with models.get_engine().begin() as connection:  # another writer
            connection.execute(update(models.modules).where(models.modules.c.id == 5).values(name="Renamed"))
        rows = {key: modules.find_one(id=key) for key in (5, 9, 4, 5, 9)}
        rows[5]["name"] = "changed by the caller"
        assert modules.find_one(id=5) == expected[5]  # as the block first read it, and a copy
        assert rows[9] == expected[9] and rows[4] is None
        assert modules.find_one(id="5")["name"] == "Renamed"  # not an int: read as the database compares it
        assert [r["id"] for r in modules.find(level=2, available=1)] == [5, 9]  # other reads are not held
        # Whole: one read; id by id: the probe, then one read per id; and the two reads not held.
        assert len(reads) == (1 if held_rows == 256 else 4) + 2
        modules.set(available=0).where(id=9)  # its own write is read afresh
        assert modules.find_one(id=5)["name"] == "Renamed" and modules.find_one(id=9)["available"] == 0
    assert modules.find_one(id=5)["name"] == "Renamed"


@pytest.mark.parametrize(
    "error, failures, expected",
    [("database is locked", 2, "wal"), ("database is locked", 1000, "delete"), ("disk I/O error", 1, "raises")],
)
def test_a_busy_file_is_switched_to_wal_when_it_frees_or_left_as_it_is(monkeypatch, error, failures, expected):
    # Processes opening a new workspace at once find the switch busy: SQLite answers at once.
    import sqlite3

    from Tessaril.db import engine

    from Tessaril.db import models

    class Cursor(object):
        calls = 0

        def execute(self, statement):
            Cursor.calls += 1
            if Cursor.calls <= failures:
                raise sqlite3.OperationalError(error)

        def fetchone(self):
            return ("wal",)

    monkeypatch.setattr(models, "WAL_SWITCH_SECONDS", 0.3)
    if expected == "raises":
        with pytest.raises(sqlite3.OperationalError, match=error):
            engine._switch_to_wal(sqlite3, Cursor(), "delete")
    else:
        assert engine._switch_to_wal(sqlite3, Cursor(), "delete") == expected
