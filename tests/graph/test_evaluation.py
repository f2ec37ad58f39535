import math

import pytest

from Tessaril import demo
from Tessaril.constants import STATUS
from Tessaril.db.models import GraphsTB
from Tessaril.graph import run_evaluation
from Tessaril.storage import store

PLANS = [plan for plan in demo.TRAINING_GRAPHS if plan[0] in ("ridge", "irradiance-by-hour", "persistence")]


def test_an_evaluation_graph_scores_the_farm_and_marks_a_graph_that_cannot_back_test(registered):
    records = demo.train_graphs(plans=PLANS, period=("2019-05-01", "2019-05-31"), progress=False)
    # The data file of one graph's source goes missing after training.
    broken = store.load_graph(records[0]["id"])
    broken.nodes[0].params["params"] = {"path": "/nonexistent/farm.csv"}
    store.save_graph(broken)

    evaluation = demo.evaluation_graph(period=("2019-06-01", "2019-06-03"))
    backtest, scores, daily = run_evaluation(evaluation, return_daily_score=True)

    ids = [r["id"] for r in records]
    assert scores["graph_id"].tolist() == ids
    assert math.isnan(scores["score"][0]) and all(0.5 < s < 1 for s in scores["score"][1:])
    assert list(daily.columns) == ids and len(daily) == 3
    # The broken graph's back-test is empty: it adds no columns to the merged frame.
    names = [r["name"] for r in records[1:]]
    assert sorted(backtest.columns) == sorted("%s_power%s" % (n, s) for n in names for s in ("", "_forecast"))
    assert len(backtest) == 72

    rows = {r["id"]: r for r in GraphsTB.find(id=("not in", [evaluation.id]))}
    assert (rows[ids[0]]["e_status"], rows[ids[0]]["score"]) == (STATUS.ERROR, -999999)
    for graph_id, score in zip(ids[1:], scores["score"][1:]):
        assert rows[graph_id]["e_status"] == STATUS.SUCCESS and rows[graph_id]["evaluate_time"]
        assert rows[graph_id]["score"] == pytest.approx(round(score, 3))
