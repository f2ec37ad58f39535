"""The retraining policy and its back-test: every refit sees only what was
known at its own issue time, blocks are N days, the figures are stored as the
policy's and never rank a promotion; the daily policy retrains when due, on
data known at the forecast's issue time, evaluates out of sample and promotes."""
import json

import pandas as pd
import pytest
from click.testing import CliRunner

from Tessaril import components
from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.modelling import lineage
from Tessaril.modelling import refit
from Tessaril.operation import retraining
from Tessaril.modelling import training
from Tessaril.cli.app import main
from Tessaril.db.evaluation_tables import EvaluationsTB
from Tessaril.db.models import GraphsTB

FARM = "pv-denver"

# Fits like a mean of the power, and writes down the times of the rows it was fitted on.
RECORDER = '''
import json, os
import numpy as np


class Recorder(object):
    def fit(self, X, y):
        y = np.asarray(y, dtype=float)
        with open(os.environ["REFIT_SEEN"], "a") as handle:
            handle.write(json.dumps([str(X.index.min()), str(X.index.max()), len(X)]) + "\\n")
        self.mean_ = float(np.nanmean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)
'''

RIDGE = """\
[[graph]]
name = "ridge"
step = [{component = "Calendar features"}, {component = "Ridge regression", alpha = 1.0}, {component = "Clip power", lower = 0.0, upper = 4.0}]
"""
PLAN = """\
[[graph]]
name = "recorder"
step = [{component = "Calendar features"}, {component = "Recorder"}]

""" + RIDGE


@pytest.fixture
def seen(tmp_home, tmp_path, monkeypatch):
    """The fits the recorder makes from here on: [(first row, last row, rows)]."""
    path = tmp_path / "seen.jsonl"
    path.write_text("")
    monkeypatch.setenv("REFIT_SEEN", str(path))
    components.add_component("Estimator", code=RECORDER, name="Recorder")

    def read():
        fits = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        path.write_text("")
        return fits

    return read


def trained(start, end):
    return {r["name"]: r["id"] for r in training.train(FARM, PLAN, start, end)}


def cli(*args):
    from Tessaril.config import settings

    result = CliRunner().invoke(main, list(args) + ["--home", settings.HOME])
    return result.exit_code, result.output


def test_each_refit_of_the_back_test_sees_only_what_was_known_at_the_issue_time_of_its_block(seen):
    graphs = trained("2019-05-01", "2019-05-31")
    ordinary = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-30")
    seen()
    stored_scores = {g: GraphsTB.find_one(id=g)["score"] for g in graphs.values()}
    versions = lineage.graph_versions(graphs.values())

    result = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-20", refit_every=7)
    # pv-denver labels its hourly steps by their start: at 10:00 the day before, 09:00 is the last step known.
    ends = ["2019-05-31 09:00:00", "2019-06-07 09:00:00", "2019-06-14 09:00:00"]
    assert [fit[1] for fit in seen()] == ends
    assert result["refits"][graphs["recorder"]] == [
        ("2019-06-01", "2019-06-07", "2019-05-01", ends[0]),
        ("2019-06-08", "2019-06-14", "2019-05-01", ends[1]),
        ("2019-06-15", "2019-06-20", "2019-05-01", ends[2]),
    ]
    record = evaluation.get_evaluation(result["evaluation_id"])
    assert (record.refit_every, record.days, record.in_sample) == (7, 20, False)
    assert all(row.version is None and row.trained_to == ends[-1] for row in record.rows)
    # The stored graphs are untouched, and so are their scores and what `graphs` says scored them.
    assert lineage.graph_versions(graphs.values()) == versions
    assert {g: GraphsTB.find_one(id=g)["score"] for g in graphs.values()} == stored_scores
    assert all(entry["evaluation_id"] == ordinary["evaluation_id"] for entry in evaluation.score_lineage(FARM).values())
    assert evaluation.score_table(FARM) == ordinary["ranked"]


def test_a_refit_back_test_never_ranks_a_promotion(seen):
    trained("2019-05-01", "2019-05-31")
    result = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-30", refit_every=7)
    with pytest.raises(deployment.NoScoredGraphError, match="it is a refit back-test \\(refit every 7 days\\): it scored the retraining policy"):
        deployment.promote(FARM, evaluation_id=result["evaluation_id"])
    with pytest.raises(deployment.NoScoredGraphError, match="has no evaluation that may rank a promotion"):
        deployment.promote(FARM)
    ordinary = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-30")
    evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-30", refit_every=7)
    online = deployment.promote(FARM)
    assert online["ranked_by"].startswith("ranked by evaluation %d " % ordinary["evaluation_id"])
    assert "refit back-test" in online["ranked_by"]


@pytest.mark.parametrize(
    "every, period, expected",
    [
        (7, ("2019-06-01", "2019-06-20"), [("2019-06-01", "2019-06-07"), ("2019-06-08", "2019-06-14"), ("2019-06-15", "2019-06-20")]),
        (30, ("2019-06-01", "2019-06-20"), [("2019-06-01", "2019-06-20")]),
        (1, ("2019-06-01", "2019-06-03"), [("2019-06-01", "2019-06-01"), ("2019-06-02", "2019-06-02"), ("2019-06-03", "2019-06-03")]),
    ],
)
def test_the_back_test_is_cut_into_blocks_of_n_days_each_refitted_at_its_first_issue_time(every, period, expected):
    blocks = refit.blocks(period, every, "10:00", pd.Timedelta(0))
    assert [b[:2] for b in blocks] == expected
    assert [b[2] for b in blocks] == [(pd.Timestamp(first) - pd.Timedelta(hours=14)).strftime("%Y-%m-%d %H:%M:%S") for first, _ in expected]


def test_the_daily_policy_retrains_on_what_was_known_at_the_issue_time_evaluates_out_of_sample_and_promotes(seen):
    graphs = trained("2019-03-01", "2019-04-15")
    seen()
    # The farm holds June; the job of June 10 forecasts June 11, issued at 10:00 on June 10.
    now = farms.utc_time(farms.get_farm(FARM), "2019-06-10 12:00")
    done = retraining.retrain_if_due(FARM, now, 7)
    assert done["due"] and sorted(done["graphs"]) == sorted(graphs.values())
    # Held out: the 30 whole days before June 10; trained up to the day before them, never on June 10 or later.
    assert done["evaluated"] == ("2019-05-11", "2019-06-09") and done["trained"] == ("2019-03-01", "2019-05-10")
    [fit] = seen()
    assert fit[:2] == ["2019-03-01 00:00:00", "2019-05-10 23:00:00"]
    record = evaluation.get_evaluation(done["evaluation_id"])
    assert (record.start, record.end, record.in_sample, record.refit_every) == ("2019-05-11", "2019-06-09", False, None)
    assert not evaluation.promotion_faults(record, farms.get_farm(FARM))
    online = done["promoted"]
    assert online["ranked_by"].startswith("ranked by evaluation %d " % record.id)
    assert deployment.online_graph(FARM)["source_version"] == lineage.graph_version(online["source_graph_id"])

    # The same day again: nothing is due, nothing retrained, nothing evaluated.
    versions = lineage.graph_versions(graphs.values())
    count = len(EvaluationsTB.find(farm_id=FARM))
    again = retraining.retrain_if_due(FARM, now, 7)
    assert (again["due"], again["graphs"], again["evaluation_id"]) == (False, [], None)
    assert seen() == [] and lineage.graph_versions(graphs.values()) == versions and len(EvaluationsTB.find(farm_id=FARM)) == count


@pytest.mark.parametrize("every, due", [(5, True), (6, False)])
def test_the_policy_is_due_once_the_training_end_it_would_give_is_n_days_later(seen, every, due):
    trained("2019-03-01", "2019-05-26")
    # June 2, 10:00: held out May 3 to June 1, so a retraining would end the graphs on May 2... before May 26: not due.
    # The farm's data ends on June 30: the job of July 3 holds out June 1 to 30 and would train to May 31, 5 days after May 26.
    farm = farms.get_farm(FARM)
    assert retraining.retrain_if_due(FARM, farms.utc_time(farm, "2019-06-02 12:00"), every)["due"] is False
    seen()
    done = retraining.retrain_if_due(FARM, farms.utc_time(farm, "2019-07-03 12:00"), every)
    assert done["due"] is due and bool(seen()) is due
    assert done["evaluated"] == ("2019-06-01", "2019-06-30")


def test_without_a_policy_nothing_happens_and_the_farm_setting_is_the_default(seen):
    trained("2019-03-01", "2019-04-15")
    now = farms.utc_time(farms.get_farm(FARM), "2019-06-10 12:00")
    assert retraining.retrain_if_due(FARM, now) is None
    assert retraining.retrain_if_due(FARM, now, 0) is None
    assert cli("farm", "set", FARM, "--retrain-every", "7") == (0, "Farm pv-denver: graphs retrained every 7 days by the daily job\n")
    assert farms.get_farm(FARM)["retrain_every"] == 7
    assert retraining.retrain_if_due(FARM, now)["due"] is True
    # 0 turns the policy off, and a run's own value overrides the farm's.
    assert cli("farm", "set", FARM, "--retrain-every", "0")[0] == 0 and farms.get_farm(FARM)["retrain_every"] is None
    assert retraining.retrain_if_due(FARM, now) is None


_REFIT = ("evaluate", "--farm", FARM, "--refit-every")
_POLICY = [("farm", "set", FARM, "--retrain-every"), ("daily", "--farm", FARM, "--retrain-every")]
# 0 is "never" for the policy, not for a back-test.
BAD_DAYS = [(_REFIT, v) for v in ("0", "-1", "x", "1.5", "366", "")] + [(c, v) for c in _POLICY for v in ("-1", "x", "1.5", "366", "")]


@pytest.mark.parametrize("command, value", BAD_DAYS)
def test_a_bad_number_of_days_is_refused_with_one_line_and_nothing_stored(tmp_home, command, value):
    training.train(FARM, RIDGE, "2019-05-01", "2019-05-31")
    before = (len(EvaluationsTB.find(farm_id=FARM)), farms.get_farm(FARM).get("retrain_every"))
    code, out = cli(*(command + (value,)))
    assert code == 1 and len(out.strip().splitlines()) == 1, out
    assert out.startswith("Error: %s %r: give a whole number of days from" % (command[-1], value)), out
    assert (len(EvaluationsTB.find(farm_id=FARM)), farms.get_farm(FARM).get("retrain_every")) == before


def test_the_refit_back_test_goes_with_a_farm_and_not_with_in_sample(seen):
    graphs = trained("2019-05-01", "2019-05-31")
    code, out = cli("evaluate", str(graphs["ridge"]), "--refit-every", "7")
    assert code == 2 and "--refit-every goes with --farm" in out
    with pytest.raises(evaluation.EvaluationError, match="--refit-every and --in-sample do not go together"):
        evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-30", refit_every=7, in_sample=True)


def test_a_retraining_stopped_before_its_evaluation_is_evaluated_and_promoted_by_the_next_run(seen, monkeypatch):
    trained("2019-03-01", "2019-04-15")
    now = farms.utc_time(farms.get_farm(FARM), "2019-06-10 12:00")
    real = evaluation.evaluate_farm

    def stopped(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(evaluation, "evaluate_farm", stopped)
    with pytest.raises(KeyboardInterrupt):
        retraining.retrain_if_due(FARM, now, 7)
    assert deployment.online_graph(FARM) is None
    monkeypatch.setattr(evaluation, "evaluate_farm", real)
    seen()
    done = retraining.retrain_if_due(FARM, now, 7)
    # Not retrained again: evaluated on the held-out days and promoted.
    assert (done["due"], done["graphs"], seen()) == (False, [], [])
    assert done["evaluation_id"] is not None and deployment.online_graph(FARM)["source_graph_id"] == done["promoted"]["source_graph_id"]
    assert retraining.retrain_if_due(FARM, now, 7)["evaluation_id"] is None


def test_with_the_daily_jobs_holdout_the_back_test_refits_exactly_as_the_job_retrains(seen):
    trained("2019-03-01", "2019-03-31")
    result = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-14", refit_every=7, refit_holdout=refit.HOLDOUT_DAYS)
    blocks = result["refits"][min(result["refits"])]
    record = evaluation.get_evaluation(result["evaluation_id"])
    assert (record.refit_every, record.refit_holdout) == (7, refit.HOLDOUT_DAYS)
    seen()
    for block_start, _, _, train_end in blocks:
        # The job that forecasts the block's first day, run on the day before at noon.
        job = pd.Timestamp(block_start) - pd.Timedelta(hours=12)
        done = retraining.retrain_if_due(FARM, farms.utc_time(farms.get_farm(FARM), job), 7)
        assert done["trained"][1] == train_end
    assert [b[3] for b in blocks] == ["2019-04-30", "2019-05-07"]
    code, out = cli("evaluate", "--farm", FARM, "--refit-holdout", "30")
    assert code == 2 and "--refit-holdout goes with --refit-every" in out


def test_the_dashboards_back_test_of_a_refit_evaluation_is_the_refits_not_the_stored_graphs(seen):
    from Tessaril import overview

    graphs = trained("2019-04-01", "2019-04-30")
    result = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-10", refit_every=5)
    shown = overview.evaluation_backtest(FARM, result["evaluation_id"])
    ridge = graphs["ridge"]
    # The chart reads the forecasts kept with the evaluation, as float32.
    assert (shown[ridge] - result["backtest"]["ridge_power_forecast"]).abs().max() < 1e-5
    ordinary = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-10")
    assert (overview.evaluation_backtest(FARM, ordinary["evaluation_id"])[ridge] - shown[ridge]).abs().max() > 1e-3


def test_a_refit_on_the_stored_graphs_own_period_forecasts_as_the_stored_graph(seen):
    from Tessaril.graph import backtest as dayahead

    graphs = trained("2019-04-01", "2019-05-31")
    record = GraphsTB.find_one(id=graphs["ridge"])
    stored = training.load_stored_graph(record)
    again = refit.refit_graph(record, farms.get_farm(FARM), stored, lineage.training_period(stored))
    forecast = [dayahead.backtest(g, "2019-06-01", "2019-06-03", "10:00").frame["power_forecast"] for g in (stored, again)]
    assert (forecast[0] - forecast[1]).abs().max() < 1e-9
