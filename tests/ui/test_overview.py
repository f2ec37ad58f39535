"""The read-only views the dashboard shows: the back-test recomputed for a
stored evaluation is the evaluation's own, and reading writes nothing."""
import numpy as np

PLAN = '''
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]
'''


def test_backtest_of_a_stored_evaluation_is_the_evaluations_and_writes_nothing(tmp_home):
    from Tessaril import api, overview, report
    from Tessaril.modelling import evaluation
    from Tessaril.db.models import GraphsTB

    api.train("pv-denver", PLAN, "2019-05-01", "2019-05-31")
    result = evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-07")
    graphs_before = sorted((r["id"], r["score"], r["evaluate_time"]) for r in GraphsTB.find())
    history_before = evaluation.evaluations("pv-denver")

    frame = overview.evaluation_backtest("pv-denver", result["evaluation_id"])
    names = {r.graph_id: r.name for r in result["ranked"]}
    pairs = report.backtest_columns(result["backtest"], list(names.values()))
    assert sorted(c for c in frame.columns if c != "measured") == sorted(names)
    for graph_id, name in names.items():
        measured, forecast = pairs[name]
        np.testing.assert_allclose(frame[graph_id].to_numpy(), result["backtest"][forecast].reindex(frame.index).to_numpy(), equal_nan=True)
        np.testing.assert_allclose(frame["measured"].to_numpy(), result["backtest"][measured].reindex(frame.index).to_numpy(), equal_nan=True)
    assert overview.evaluation_backtest("pv-denver", result["evaluation_id"]) is frame  # kept in memory

    api.farm_summaries()
    for graph_id in names:
        details = api.graph_details(graph_id)
        assert [e["evaluation_id"] for e in details["evaluations"]] == [result["evaluation_id"]]
        assert details["training_period"] == ("2019-05-01", "2019-05-31")
    assert sorted((r["id"], r["score"], r["evaluate_time"]) for r in GraphsTB.find()) == graphs_before
    assert evaluation.evaluations("pv-denver") == history_before
