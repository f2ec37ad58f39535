"""Scores that say what they measured: each row names the graph version it
scored and that version's training period, an evaluation of days a graph was
fitted on is refused (or stored as in-sample when asked), and promote ranks
only like-for-like evaluations of the graphs as they are stored now."""
import inspect
import json

import pytest
from click.testing import CliRunner

from Tessaril import components
from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.modelling import lineage
from Tessaril.modelling import training
from Tessaril.cli.app import main
from Tessaril.constants import STATUS

FARM = "pv-denver"
TRAIN = ("2019-05-01", "2019-05-31")
MONTH = ("2019-06-01", "2019-06-30")


def plan(upper=4.0):
    return """\
[[graph]]
name = "ridge-calendar"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = %s},
]

[[graph]]
name = "irradiance-by-hour"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}]
""" % upper


def cli(*args):
    from Tessaril.config import settings

    # The standard error apart: click 8.2 and later always keep it so, earlier ones when asked.
    apart = {"mix_stderr": False} if "mix_stderr" in inspect.signature(CliRunner).parameters else {}
    result = CliRunner(**apart).invoke(main, list(args) + ["--home", settings.HOME])
    return result.exit_code, result.stdout, result.stderr


@pytest.fixture
def evaluated(tmp_home):
    graphs = {r["name"]: r["id"] for r in training.train(FARM, plan(), *TRAIN)}
    return graphs, evaluation.evaluate_farm(FARM, *MONTH)


def test_every_row_names_the_version_it_scored_its_training_period_and_the_days_weather(evaluated):
    graphs, result = evaluated
    stored = evaluation.get_evaluation(result["evaluation_id"])
    for row in stored.rows:
        assert row.version == lineage.graph_version(row.graph_id) and len(row.version) == 64
        assert (row.trained_from, row.trained_to, row.in_sample) == (TRAIN[0], TRAIN[1], False)
    assert (stored.issue_time, stored.hours, stored.in_sample) == ("10:00", "all", False)
    assert stored.weather_days == result["weather_days"] == {"measured, as if forecast perfectly": 30}
    code, out, _ = cli("graphs", "--farm", FARM, "-o", "json")
    shown = {r["id"]: r for r in json.loads(out)}
    assert all(shown[i]["score_state"] == "current" and shown[i]["scored_version"] == lineage.graph_version(i) for i in graphs.values())


def test_a_graph_retrained_after_its_evaluation_is_shown_stale_and_not_promoted_on_its_old_score(evaluated):
    graphs, result = evaluated
    best = result["ranked"][0]
    # The best graph's new steps cap its output at 1 W: its old score no longer describes it.
    capped = plan(upper=0.001) if best.name == "ridge-calendar" else plan().replace("upper = 4.0}]", "upper = 0.001}]")
    rows = {r["name"]: r for r in training.train(FARM, capped, *TRAIN)}
    assert rows[best.name]["outcome"] == "retrained"
    code, out, _ = cli("graphs", "--farm", FARM, "-o", "json")
    shown = {r["id"]: r for r in json.loads(out)}[best.graph_id]
    assert (shown["score"], shown["score_state"], shown["scored_by"]) == (best.score, "stale", result["evaluation_id"])
    code, out, _ = cli("graphs", "--farm", FARM)
    assert "2019-06-01 to 2019-06-30 (%d, stale)" % result["evaluation_id"] in out
    online = deployment.promote(FARM)
    assert online["source_graph_id"] != best.graph_id
    reason = dict((g, r) for g, _, r in online["left_out"])[best.graph_id]
    assert "stale" in reason and "evaluation %d" % result["evaluation_id"] in reason
    # Evaluated again, the capped graph scores what it now is.
    again = {r.graph_id: r for r in evaluation.evaluate_farm(FARM, *MONTH)["ranked"]}
    assert again[best.graph_id].score < best.score - 0.05


def test_the_dashboard_ranking_marks_a_stale_score_with_its_evaluation(evaluated):
    from Tessaril.ui.app import farm_page

    graphs, result = evaluated
    best = result["ranked"][0]
    training.train(FARM, plan(upper=3.9) if best.name == "ridge-calendar" else plan().replace("upper = 4.0}]", "upper = 3.9}]"), *TRAIN)
    ranking = farm_page(FARM, with_backtest=False)["tables"]["ranking"]
    text = json.dumps(ranking.rows, default=str)
    assert "stale (evaluation %d)" % result["evaluation_id"] in text
    from Tessaril.ui.app import graph_page

    scored = graph_page(best.graph_id)["tables"]["evaluations"]
    assert "stale" in json.dumps(scored.rows, default=str)


ONE_NN = """\
[[graph]]
name = "one-nn"
step = [{component = "Calendar features"}, {component = "Nearest neighbours", n_neighbors = 1}]
"""


@pytest.mark.parametrize(
    "period, first_day",
    [
        # `train --end` at the data's end, then the default evaluation: no day is left out of sample.
        ({}, "2019-07-01"),
        ({"windows": 60}, "2019-07-01"),
        ({"start": "2019-06-10", "end": "2019-06-20"}, "2019-07-01"),
    ],
    ids=["default", "windows", "start-end"],
)
def test_an_evaluation_inside_the_training_period_is_refused_naming_the_overlap_and_the_first_free_day(tmp_home, period, first_day):
    training.train(FARM, ONE_NN, "2019-03-01", "2019-06-30")
    before = evaluation.evaluations(FARM)
    with pytest.raises(evaluation.EvaluationError) as refused:
        evaluation.evaluate_farm(FARM, **period)
    line = str(refused.value)
    assert "\n" not in line and "overlaps the training period of graph" in line and "2019-03-01 to 2019-06-30" in line
    assert "first day it may evaluate is %s" % first_day in line and "--in-sample" in line
    assert evaluation.evaluations(FARM) == before


def test_an_evaluation_that_would_overlap_names_the_day_it_may_start_from(tmp_home):
    training.train(FARM, ONE_NN, "2019-03-01", "2019-06-10")
    code, _, err = cli("evaluate", "--farm", FARM)
    assert code == 1 and "its days 2019-06-01 to 2019-06-10 would be scored in-sample" in err
    assert "evaluate from 2019-06-11 on" in err and len(err.strip().splitlines()) == 1
    assert evaluation.evaluate_farm(FARM, "2019-06-11")["in_sample"] is False


def test_an_in_sample_evaluation_is_stored_and_shown_as_such_and_never_promoted(tmp_home):
    training.train(FARM, ONE_NN, "2019-03-01", "2019-06-30")
    code, out, _ = cli("evaluate", "--farm", FARM, "--in-sample")
    assert code == 0 and "In-sample (--in-sample): graph 1 (one-nn, trained 2019-03-01 to 2019-06-30)" in out
    stored = evaluation.evaluations(FARM)[-1]
    row = stored.rows[0]
    # A nearest neighbour looks its own training target up: a perfect score that measures nothing.
    assert stored.in_sample and row.in_sample and row.score > 0.99
    code, out, _ = cli("graphs", "--farm", FARM)
    assert "(%d, in-sample)" % stored.id in out
    code, out, _ = cli("evaluations", "--farm", FARM, "-o", "json")
    (listed,) = json.loads(out)
    assert listed["in_sample"] is True and listed["ranked"][0]["in_sample"] is True
    assert listed["ranked"][0]["trained_to"] == "2019-06-30"
    with pytest.raises(deployment.NoScoredGraphError, match="it is in-sample"):
        deployment.promote(FARM)
    with pytest.raises(deployment.NoScoredGraphError, match="evaluation %d cannot rank a promotion of farm %s: it is in-sample" % (stored.id, FARM)):
        deployment.promote(FARM, evaluation_id=stored.id)
    assert deployment.online_graph(FARM) is None


LAG_25 = """\
[[graph]]
name = "lag-25"
step = [
  {component = "Lag features", columns = ["power"], lags = [25], freq = "h"},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]
"""


def test_an_evaluation_under_another_issue_time_ranks_no_promotion(tmp_home):
    farms.set_farm(FARM, issue_time="23:00")
    training.train(FARM, LAG_25, *TRAIN)
    late = evaluation.evaluate_farm(FARM, *MONTH)
    # At 23:00 the power 25 h before every hour of the next day is known (the
    # 22:00 step, labelled by its start, ended at 23:00).
    assert late["ranked"][0].status == STATUS.SUCCESS and late["ranked"][0].coverage == 1.0
    farms.set_farm(FARM, issue_time="10:00")
    with pytest.raises(deployment.NoScoredGraphError, match="it was issued at 23:00, and the farm now issues at 10:00"):
        deployment.promote(FARM)
    assert deployment.online_graph(FARM) is None
    # Evaluated at the issue time it now has, it forecasts too little of each day.
    again = evaluation.evaluate_farm(FARM, *MONTH)
    assert again["ranked"][0].status == STATUS.FAIL
    with pytest.raises(deployment.NoScoredGraphError, match="its back-test failed in evaluation %d" % again["evaluation_id"]):
        deployment.promote(FARM)
    # Named, it is refused all the same: its newest like-for-like evaluation failed.
    graph_id = again["ranked"][0].graph_id
    with pytest.raises(deployment.DeploymentError, match="has the status fail in evaluation %d, its newest like-for-like evaluation" % again["evaluation_id"]):
        deployment.promote(FARM, graph_id)
    assert deployment.online_graph(FARM) is None


@pytest.mark.parametrize(
    "change, faults",
    [
        ({"days": 7, "end": "2019-06-07"}, ["it covers 7 days, under 30"]),
        ({"hours": "daylight"}, ["it scored daylight hours only, not all hours"]),
        ({"in_sample": 1}, ["it is in-sample"]),
        ({"issue_time": "06:00"}, ["it was issued at 06:00, and the farm now issues at 10:00"]),
        ({"version": None}, ["it was stored before graph versions were kept"]),
        ({"days": 7, "issue_time": "06:00"}, ["it covers 7 days, under 30", "it was issued at 06:00"]),
    ],
    ids=["short", "daylight", "in-sample", "issue-time", "old", "two-rules"],
)
def test_an_evaluation_named_for_a_promotion_is_refused_with_every_rule_it_breaks(evaluated, change, faults):
    from sqlalchemy import update

    from Tessaril.db import models
    from Tessaril.db.evaluation_tables import evaluation_scores, evaluations

    _, result = evaluated
    with models.get_engine().begin() as connection:
        if "version" in change:
            connection.execute(update(evaluation_scores).values(version=None))
        record = {k: v for k, v in change.items() if k != "version"}
        if record:
            connection.execute(update(evaluations).where(evaluations.c.id == result["evaluation_id"]).values(**record))
    with pytest.raises(deployment.NoScoredGraphError) as refused:
        deployment.promote(FARM, evaluation_id=result["evaluation_id"])
    line = str(refused.value)
    assert line.startswith("evaluation %d cannot rank a promotion of farm %s: " % (result["evaluation_id"], FARM))
    assert all(fault in line for fault in faults) and line.count(";") == len(faults) - 1
    # Nor does the default choose it.
    with pytest.raises(deployment.NoScoredGraphError, match=faults[0]):
        deployment.promote(FARM)


def test_the_latest_like_for_like_evaluation_ranks_and_the_later_ones_left_aside_are_named(evaluated):
    _, month = evaluated
    short = evaluation.evaluate_farm(FARM, "2019-06-20", "2019-06-24")
    online = deployment.promote(FARM)
    assert "evaluation %d" % month["evaluation_id"] in online["ranked_by"]
    assert "left aside: evaluation %d (it covers 5 days, under 30)" % short["evaluation_id"] in online["ranked_by"]


# Pickles to other bytes every time, as histogram gradient boosting does.
RESTLESS = '''
import os

import numpy as np


class Restless(object):
    def fit(self, X, y):
        self.mean_ = float(np.nanmean(np.asarray(y, dtype=float)))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)

    def __getstate__(self):
        return dict(self.__dict__, nonce=os.urandom(8))
'''


def test_promoting_the_same_version_again_changes_nothing_though_it_pickles_differently(tmp_home):
    import pickle

    components.add_component("Estimator", code=RESTLESS, name="Restless")
    restless = '[[graph]]\nname = "restless"\nstep = [{component = "Restless"}]\n'
    graph_id = training.train(FARM, restless, *TRAIN)[0]["id"]
    state = training.load_stored_graph({"id": graph_id})
    assert pickle.dumps(state) != pickle.dumps(state)
    evaluation.evaluate_farm(FARM, *MONTH)
    first = deployment.promote(FARM)
    again = deployment.promote(FARM)
    assert again["unchanged"] and again["id"] == first["id"]
    assert deployment.online_graph(FARM)["source_version"] == lineage.graph_version(graph_id)
    # Retrained and evaluated again: a new version, so a new online graph.
    training.train(FARM, restless, *TRAIN, retrain=True)
    evaluation.evaluate_farm(FARM, *MONTH)
    third = deployment.promote(FARM)
    assert not third["unchanged"] and third["replaced_graph_id"] == first["id"]


def test_the_header_counts_the_days_that_used_weather_runs_and_those_that_used_measured_weather(tmp_home):
    from Tessaril import report
    from Tessaril.farms import weather

    training.train(FARM, plan(), *TRAIN)
    # Runs for 2019-06-02 and 2019-06-03, each issued at 10:00 on the day before.
    for issued in ("2019-06-01 10:00", "2019-06-02 10:00"):
        weather.add_simulated_run(FARM, issued, days=1)
    result = evaluation.evaluate_farm(FARM, *MONTH)
    assert result["weather_days"] == {"measured, as if forecast perfectly": 28, "weather forecast runs (simulated)": 2}
    assert evaluation.get_evaluation(result["evaluation_id"]).weather_days == result["weather_days"]
    heading = report.evaluation_heading(FARM, result, 4.0).splitlines()
    assert heading[2] == "Days by weather: 2 from weather forecast runs, 28 measured (as if forecast perfectly)."
