import os
import subprocess
import sys

import pytest

import Tessaril
from Tessaril import workspace
from Tessaril.modelling import training
from Tessaril.config import settings
from Tessaril.constants import GRAPHTYPE, STATUS
from Tessaril.storage import store

from postgres_support import fresh_postgres_tables
from product_support import FARM, PLAN, TRAIN, graph_rows

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def stamps(rows):
    """When each graph of ``rows`` was last saved in the graph store."""
    from sqlalchemy import select

    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import get_engine

    with get_engine().connect() as connection:
        saved = dict(connection.execute(select(graph_store.c.graph_id, graph_store.c.saved_at)).all())
    return {r["id"]: saved[str(r["id"])] for r in rows}


def truncate_stored(graph_id):
    """Cut the stored graph ``graph_id`` short, as a failed disk or copy would."""
    from sqlalchemy import select, update

    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import get_engine

    key = graph_store.c.graph_id == str(graph_id)
    with get_engine().begin() as connection:
        data = connection.execute(select(graph_store.c.data).where(key)).scalar_one()
        connection.execute(update(graph_store).where(key).values(data=data[:40]))


def test_a_plan_trains_once_and_is_reused_until_its_steps_change(trained, plan_file):
    assert [(r["name"], r["outcome"], r["status"]) for r in trained] == [
        ("persistence", "trained", STATUS.SUCCESS),
        ("ridge", "trained", STATUS.SUCCESS),
        ("irradiance-by-hour", "trained", STATUS.SUCCESS),
    ]
    assert all(r["biz_id"] == FARM and r["category"] == GRAPHTYPE.TRAIN and r["period"] == list(TRAIN) for r in trained)
    graph = store.load_graph(trained[1]["id"])
    assert [n.mod_id for n in graph.nodes] == [102, 112, 113, 122, 131]
    assert graph.nodes[0].params == {"start_dt": TRAIN[0], "end_dt": TRAIN[1], "params": {"farm_id": FARM}}
    before = stamps(trained)

    again = training.train(FARM, str(plan_file), *TRAIN)
    assert [r["outcome"] for r in again] == ["reused"] * 3 and stamps(again) == before

    plan_file.write_text(PLAN.replace("alpha = 1.0", "alpha = 3.0"))
    changed = training.train(FARM, str(plan_file), *TRAIN)
    assert [(r["outcome"], r["id"]) for r in changed] == [("reused", trained[0]["id"]), ("retrained", trained[1]["id"]), ("reused", trained[2]["id"])]
    assert "the plan's steps, the training period or a component's code changed" in changed[1]["reason"]
    assert store.load_graph(trained[1]["id"]).nodes[3].params == {"params": {"alpha": 3.0}}

    # Another period is another training; --retrain trains everything again.
    assert [r["outcome"] for r in training.train(FARM, str(plan_file), "2019-04-01", "2019-05-31")] == ["retrained"] * 3
    assert [r["reason"] for r in training.train(FARM, str(plan_file), retrain=True, start="2019-04-01", end="2019-05-31")] == ["--retrain"] * 3
    assert len(graph_rows()) == 3


def test_a_stored_graph_that_cannot_be_read_is_named_and_trained_again(trained, plan_file):
    from Tessaril.modelling import evaluation

    broken = trained[1]
    truncate_stored(broken["id"])
    with pytest.raises(training.StoredGraphError) as error:
        evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-03")
    message = str(error.value)
    assert "graph %d (ridge) of farm %s" % (broken["id"], FARM) in message and store.table_location() in message
    assert "training it again replaces it" in message

    again = training.train(FARM, str(plan_file), *TRAIN)
    assert again[1]["outcome"] == "retrained" and "cannot be read" in again[1]["reason"]
    assert [r["outcome"] for r in (again[0], again[2])] == ["reused", "reused"]
    assert evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-03")["ranked"][0].status == STATUS.SUCCESS


@pytest.mark.parametrize(
    "farm, start, end, error, message",
    [
        ("nowhere", None, None, LookupError, "unknown farm 'nowhere'"),
        (FARM, "2019-05-31", "2019-05-01", ValueError, "is empty"),
        (FARM, "2019-05-32", None, ValueError, "is not a date"),
        (FARM, "2020-01-01", "2020-01-31", ValueError, "has no measured power from 2020-01-01 to 2020-01-31"),
    ],
)
def test_bad_training_input_is_refused_before_anything_is_written(tmp_home, plan_file, farm, start, end, error, message):
    with pytest.raises(error, match=message):
        training.train(farm, str(plan_file), start, end)
    assert graph_rows() == []


def test_a_failing_step_names_the_graph_and_leaves_a_graph_trained_before_usable(trained, plan_file):
    plan_file.write_text(PLAN.replace('column = "power_lag48"', 'column = "power_lag24"'))
    with pytest.raises(training.TrainingError) as error:
        training.train(FARM, str(plan_file), *TRAIN)
    assert str(error.value).startswith("graph 'persistence' of farm %s (graph %d, %s): training failed: " % (FARM, trained[0]["id"], plan_file))
    assert "power_lag24" in str(error.value)
    # The earlier graph is still stored whole and still counts as trained.
    assert {r["id"]: r["status"] for r in graph_rows()}[trained[0]["id"]] == STATUS.SUCCESS
    assert store.load_graph(trained[0]["id"]).nodes[2].params == {"params": {"column": "power_lag48"}}


def test_an_interrupt_leaves_no_half_trained_graph(tmp_home, plan_file, monkeypatch):
    from Tessaril.graph import Graph

    def interrupted(self, data=None, forecast=True):
        raise KeyboardInterrupt

    monkeypatch.setattr(Graph, "fit", interrupted)
    with pytest.raises(KeyboardInterrupt):
        training.train(FARM, str(plan_file), *TRAIN)
    assert graph_rows() == []
    assert not os.path.isdir(settings.GRAPH_STORE_PATH) or os.listdir(settings.GRAPH_STORE_PATH) == []
    monkeypatch.undo()

    rows = training.train(FARM, str(plan_file), *TRAIN)
    monkeypatch.setattr(Graph, "fit", interrupted)
    with pytest.raises(KeyboardInterrupt):
        training.train(FARM, str(plan_file), *TRAIN, retrain=True)
    assert [(r["id"], r["status"]) for r in graph_rows()] == [(r["id"], STATUS.SUCCESS) for r in rows]


def _train_in_process(home, plan_file, database_url=None):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(home))
    if database_url:
        env["TESSARIL_DATABASE_URL"] = database_url
    return subprocess.Popen(
        [sys.executable, "-m", "Tessaril", "train", "--farm", FARM, "--plan", str(plan_file), "--start", TRAIN[0], "--end", TRAIN[1]],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request, tmp_home, monkeypatch):
    """None for the workspace's SQLite file, or the test PostgreSQL database made empty."""
    if request.param == "sqlite":
        yield None
        return
    with fresh_postgres_tables(monkeypatch, create=False) as url:
        yield url


def test_processes_training_the_same_plan_at_once_store_each_graph_once(tmp_home, plan_file, database_url):
    workspace.prepare()
    workers = [_train_in_process(tmp_home, plan_file, database_url) for _ in range(3)]
    for worker in workers:
        out, err = worker.communicate(timeout=300)
        assert worker.returncode == 0, err
    rows = graph_rows()
    assert sorted(r["name"] for r in rows) == ["irradiance-by-hour", "persistence", "ridge"]
    assert all(r["status"] == STATUS.SUCCESS and store.has_graph(r["id"]) for r in rows)


def test_the_graph_table_refuses_a_second_available_graph_of_a_name_also_on_an_older_database(tmp_home, monkeypatch):
    from sqlalchemy import exc as sa_exc
    from sqlalchemy import inspect, text

    from Tessaril.db import models
    from Tessaril.db.models import GraphsTB

    engine = models.get_engine()
    with engine.begin() as connection:
        # A database of a release before the index and before migrations.
        connection.execute(text("DROP INDEX uq_graphs_farm_category_name"))
        connection.execute(text("DROP TABLE alembic_version"))
    models.dispose_engine()
    workspace.prepare()
    assert "uq_graphs_farm_category_name" in {i["name"] for i in inspect(models.get_engine()).get_indexes("graphs")}

    keys = dict(userid="u", biz_id="f", biz_type_code="pv", category=GRAPHTYPE.TRAIN, name="g")
    GraphsTB.insert(available=1, **keys)
    with pytest.raises(sa_exc.IntegrityError):
        GraphsTB.insert(available=1, **keys)
    # An old graph set unavailable keeps its name.
    GraphsTB.insert(available=0, **keys)

    # Another process inserts the row between this one's look-up and its insert: the winner's row is used.
    farm = {"userid": "u", "biz_id": "f", "biz_type_code": "pv"}
    real_find_one = GraphsTB.find_one
    calls = []

    def find_one_missing_once(**filters):
        calls.append(filters)
        return None if len(calls) == 1 else real_find_one(**filters)

    monkeypatch.setattr(GraphsTB, "find_one", find_one_missing_once)
    row, created = training.find_or_create_graph_row(GRAPHTYPE.TRAIN, "g", farm)
    assert not created and row["available"] == 1 and len(calls) == 2
    assert len(GraphsTB.find(name="g", available=1)) == 1
