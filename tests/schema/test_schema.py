"""The schema under revisions: a workspace of the release before revisions is
upgraded with every row kept, on SQLite and PostgreSQL; the revisions make the
tables the models describe; many processes opening one database upgrade it once."""
import os
import sqlite3
import subprocess
import sys
import time

import pytest
from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.runtime.migration import MigrationContext
from click.testing import CliRunner
from sqlalchemy import MetaData, select

import Tessaril
from Tessaril.cli import main
from Tessaril.config import settings
from Tessaril.db import models, schema
from postgres_support import drop_every_table, postgres_url

PREVIOUS_RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "previous_release")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_home, monkeypatch):
    """An empty database of each backend, as settings.DATABASE_URL; yields its URL."""
    if request.param == "sqlite":
        url = "sqlite:///" + str(tmp_home / "workspace.db")
        os.makedirs(str(tmp_home), exist_ok=True)
    else:
        url = postgres_url()
    monkeypatch.setenv("TESSARIL_DATABASE_URL", url)
    settings.reset()
    engine = models.make_engine(url)
    if request.param == "postgresql":
        drop_every_table(engine)
    engine.dispose()
    yield url
    models.dispose_engine()
    if request.param == "postgresql":
        engine = models.make_engine(url)
        drop_every_table(engine)
        engine.dispose()


def load_previous_release(url):
    engine = models.make_engine(url)
    try:
        name = engine.dialect.name
        with open(os.path.join(PREVIOUS_RELEASE, "%s.sql" % name), encoding="utf-8") as handle:
            script = handle.read()
        if name == "sqlite":
            with sqlite3.connect(engine.url.database) as connection:
                connection.executescript(script)
        else:
            with engine.begin() as connection:
                connection.exec_driver_sql(script)
    finally:
        engine.dispose()


def revision_module(name):
    """A revision's module, loaded from its file (its name starts with a digit)."""
    import importlib.util

    path = os.path.join(os.path.dirname(schema.__file__), "migrations", "versions", name + ".py")
    spec = importlib.util.spec_from_file_location("revision_" + name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def every_row(url):
    """Every row of every table but the revision's, read through the tables the database has."""
    engine = models.make_engine(url)
    try:
        with engine.connect() as connection:
            tables = MetaData()
            tables.reflect(connection)
            return {
                name: [dict(row._mapping) for row in connection.execute(select(table).order_by(*table.primary_key.columns))]
                for name, table in tables.tables.items()
                if name != "alembic_version"
            }
    finally:
        engine.dispose()


def assert_kept(before, after):
    """Every row of ``before`` is in ``after`` as it was; columns added since are
    empty (but for the MAC that the upgrade signs with), and so are the tables added since."""
    for name, rows in before.items():
        assert [{key: row[key] for key in rows[0]} for row in after[name]] == rows if rows else after[name] == [], name
        added = set(after[name][0]) - set(rows[0]) - {"mac"} if rows else ()
        assert all(row[key] is None for row in after[name] for key in added), name
    assert all(not after[name] for name in set(after) - set(before))


def assert_signed(after):
    """The upgrade signed what a process would run, and only what was intact."""
    from Tessaril import signing

    for name in ("modules", "online_graph_modules"):
        for row in after[name]:
            assert bool(row["mac"]) == signing.component_needs_mac(row), (name, row["id"] if "id" in row else row["mod_id"])
            assert not row["mac"] or signing.component_verifies(row), name
    # The fixture's one stored graph has a checksum that differs: left unsigned, refused when loaded.
    assert [row["mac"] for row in after["graph_store"]] == [None]


def differences(url):
    """What the database's tables lack or have beyond the models."""
    engine = models.make_engine(url)
    try:
        with engine.connect() as connection:
            return compare_metadata(MigrationContext.configure(connection), models.metadata)
    finally:
        engine.dispose()


def upgraded(before):
    """The rows of the previous release as the upgrade leaves them: the forecasts'
    times from their farm's local time (farm-a: Europe/Berlin, in summer time) to
    UTC, and, as nothing says they were made before their day began, among the
    replays (on measured weather, made at their issue time at the earliest)."""
    import datetime

    rows = dict(before)
    moved = [dict(row, dtime=row["dtime"] - datetime.timedelta(hours=2)) for row in before["forecasts"]]
    rows["forecasts"] = []
    rows["forecast_replays"] = sorted(
        (dict(row, weather="measured, as if forecast perfectly", weather_run_id=None, created=row["issued_at"]) for row in moved),
        key=lambda row: (row["farm_id"], row["graph_id"], row["dtime"], row["issued_at"], row["weather"]),
    )
    return rows


def test_a_workspace_of_the_previous_release_is_upgraded_on_first_use_with_every_row_kept(database):
    load_previous_release(database)
    baseline = revision_module("0001_baseline")
    before = every_row(database)
    assert sorted(before) == sorted(baseline.metadata.tables) and all(before.values())
    assert schema.current() is None

    models.GraphsTB.find()  # the first use
    assert schema.current() == schema.head()
    after = every_row(database)
    assert_kept(upgraded(before), after)
    assert_signed(after)
    assert differences(database) == []
    # The serial ids go on after the stored ones, and the stored rules still hold.
    new_id = models.GraphsTB.insert(name="next", userid="u1", biz_id="farm-a", biz_type_code="pv", available=1, category="train")
    assert new_id > max(row["id"] for row in before["graphs"])
    with pytest.raises(Exception, match="(?i)unique"):
        models.GraphsTB.insert(name="other", userid="u1", biz_id="farm-a", biz_type_code="pv", available=1, category="online")


def test_the_revisions_make_the_tables_of_the_models(database):
    # A new workspace gets the models' tables directly; every revision run in
    # turn from nothing must give the same, or a later upgrade would not fit.
    engine = models.make_engine(database)
    try:
        with engine.begin() as connection:
            command.upgrade(schema.alembic_config(connection), "head")
    finally:
        engine.dispose()
    assert differences(database) == []
    assert schema.current() == schema.head()


def test_a_new_database_is_made_at_the_newest_revision_and_kept_there(database):
    assert schema.upgrade() == (None, schema.head())
    assert differences(database) == []
    assert schema.upgrade() == (schema.head(), schema.head())


UPGRADE_AT = """
import sys, time
from Tessaril.db import schema
start = float(sys.argv[1])
while time.time() < start:
    time.sleep(0.001)
print(schema.upgrade()[0])
"""


def test_processes_opening_an_older_database_at_once_upgrade_it_once(database):
    load_previous_release(database)
    before = every_row(database)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_DATABASE_URL=database)
    start = repr(time.time() + 3)
    runs = [
        subprocess.Popen([sys.executable, "-c", UPGRADE_AT, start], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(4)
    ]
    results = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0] * 4, [err for _, err in results]
    # Each tells the revision it found: none for the one that upgraded.
    assert sorted(out.strip() for out, _ in results) == sorted(["None"] + [schema.head()] * 3)
    assert_kept(upgraded(before), every_row(database))


def test_db_current_and_upgrade_commands(tmp_home, tmp_path):
    def run(*args):
        result = CliRunner().invoke(main, list(args) + ["--home", str(tmp_path / "ws")])
        assert result.exit_code == 0, result.output
        return result.output

    os.makedirs(str(tmp_path / "ws"))
    load_previous_release("sqlite:///" + str(tmp_path / "ws" / "tessaril.db"))
    assert run("db", "current").startswith("none: ")
    assert run("db", "upgrade") == "Upgraded the database from none to %s.\n" % schema.head()
    assert run("db", "current") == "%s (the newest)\n" % schema.head()
    assert run("db", "upgrade") == "The database is at %s, the newest revision.\n" % schema.head()


def test_the_newest_revision_read_from_the_scripts_is_alembics_head():
    # A command finds an up-to-date database without importing Alembic; the scripts' own lines must agree with it.
    assert schema._newest_revision() == schema.head()


def test_the_step_label_revision_labels_the_shipped_series_by_their_start_and_leaves_other_farms_as_they_were(tmp_home):
    url = "sqlite:///" + str(tmp_home / "labels.db")
    os.makedirs(str(tmp_home), exist_ok=True)
    engine = models.make_engine(url)
    try:
        with engine.begin() as connection:
            command.upgrade(schema.alembic_config(connection), "0004_forecast_tomorrow")
            for farm_id, source in [("pv-denver", "/opt/x/Tessaril/data/pv_hourly.csv"), ("roof", "/home/me/roof.csv"),
                                    ("pv-denver-copy", "/opt/x/Tessaril/data/pv_hourly.csv")]:
                connection.exec_driver_sql(
                    "INSERT INTO farms (farm_id, name, capacity, timezone, freq, start, \"end\", rows, columns, userid, biz_type_code, source, digest, gaps)"
                    " VALUES (?, ?, 4.0, 'UTC', 'h', '2019-03-01 00:00:00', '2019-06-30 23:00:00', 3, '[\"power\"]', 'local', 'power', ?, 'd', 0)",
                    (farm_id, farm_id, source),
                )
            command.upgrade(schema.alembic_config(connection), "head")
            labels = dict(connection.exec_driver_sql("SELECT farm_id, step_label FROM farms").fetchall())
    finally:
        engine.dispose()
    # Only the shipped demo farm's own record: a copy under another id is not known to be one.
    assert labels == {"pv-denver": "start", "roof": None, "pv-denver-copy": None}


def test_evaluations_and_promotions_stored_before_lineage_are_kept_and_rank_no_promotion(database):
    from sqlalchemy import text

    from Tessaril.modelling import evaluation

    engine = models.make_engine(database)
    try:
        with engine.begin() as connection:
            command.upgrade(schema.alembic_config(connection), "0004_forecast_tomorrow")
            connection.execute(text(
                "INSERT INTO evaluations (farm_id, userid, biz_type_code, graph_id, start, \"end\", days, issue_time, weather, hours, steps, created)"
                " VALUES ('farm-a', 'u1', 'pv', 9, '2019-06-01', '2019-06-30', 30, '10:00', 'measured', 'all', 720, '2019-07-01T00:00:00+00:00')"
            ))
            connection.execute(text(
                "INSERT INTO evaluation_scores (evaluation_id, graph_id, name, score, steps, status) VALUES (1, 3, 'ridge', 0.9, 720, 'success')"
            ))
            connection.execute(text(
                "INSERT INTO online_promotions (graph_id, farm_id, source_graph_id, promoted_at) VALUES (4, 'farm-a', 3, '2019-07-01 00:00:00')"
            ))
    finally:
        engine.dispose()
    assert schema.upgrade() == ("0004_forecast_tomorrow", schema.head())
    assert differences(database) == []
    from Tessaril.db.deployment_tables import OnlinePromotionsTB
    from Tessaril.db.evaluation_tables import EvaluationScoresTB, EvaluationsTB

    (record,) = EvaluationsTB.find()
    (row,) = EvaluationScoresTB.find()
    (promotion,) = OnlinePromotionsTB.find()
    assert (record["days"], record["in_sample"], record["weather_days"]) == (30, 0, None)
    assert (row["score"], row["version"], row["trained_from"], row["in_sample"]) == (0.9, None, None, 0)
    assert (promotion["source_graph_id"], promotion["source_version"]) == (3, None)
    # What an old row scored is unknown: it ranks no promotion until the farm is evaluated again.
    stored = evaluation._record_of(record, evaluation._rank([row]))
    assert stored.rows[0].version is None and evaluation.score_state(stored.rows[0], "abc") == "unknown"
    assert evaluation.promotion_faults(stored, {"issue_time": "10:00"}) == [
        "it was stored before graph versions were kept, so what it scored is unknown"
    ]
