"""Training's masked-day check forecasts one day from the rows the fit loaded;
it must say what a back-test of that day says, graph by graph."""
import numpy as np
import pytest

from Tessaril import components
from Tessaril.farms import registry as farms
from Tessaril.graph.backtest import backtest
from Tessaril.modelling import training

FARM = "pv-denver"
TRAIN = ("2019-05-01", "2019-05-31")

# Refuses every frame: a graph that cannot forecast day ahead at all.
PICKY = '''
class Picky(object):
    def fit(self, X, y):
        return self

    def predict(self, X):
        raise ValueError("needs the power of the hour before")
'''

PLAN = """\
[[graph]]
name = "irradiance-by-hour"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}]

[[graph]]
name = "ridge-lag-48"
step = [
  {component = "Calendar features"},
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "lag-1"
step = [
  {component = "Lag features", columns = ["power"], lags = [1], freq = "h"},
  {component = "Ridge regression", alpha = 1.0},
]

[[graph]]
name = "lag-20"
step = [
  {component = "Lag features", columns = ["power"], lags = [20, 30], freq = "h"},
  {component = "Ridge regression", alpha = 1.0},
]

[[graph]]
name = "picky"
step = [{component = "Lag features", columns = ["power"], lags = [1], freq = "h"}, {component = "Picky"}]
"""


@pytest.mark.parametrize("issue_time, step_label", [("10:00", "start"), ("16:30", "end")])
def test_the_check_on_the_fit_s_rows_says_what_a_back_test_of_the_day_says(tmp_home, issue_time, step_label):
    components.add_component("Estimator", code=PICKY, name="Picky")
    farm = farms.set_farm(FARM, issue_time=issue_time, step_label=step_label)
    rows = {r["name"]: r for r in training.train(FARM, PLAN, *TRAIN)}
    period = rows["lag-1"]["period"]
    warnings = {}
    for name, row in rows.items():
        graph = training.load_stored_graph(row)
        data = training._check_rows(graph, graph.training_data(), period)
        if name != "picky":
            pair = training._one_day(graph, farm, data, training._check_day(period))
            # The one-day forecast is the back-test's, step by step.
            day = training._check_day(period)
            frame = backtest(graph, day, day, issue_time).frame
            assert np.array_equal(pair[0].to_numpy(), frame["power"].to_numpy(), equal_nan=True), name
            assert np.allclose(pair[1].to_numpy(), frame["power_forecast"].to_numpy(), equal_nan=True), name
        by_backtest = training.masked_day_warning(graph, farm, period, name)
        assert training.masked_day_warning(graph, farm, period, name, data=data) == by_backtest == row["warning"], name
        warnings[name] = row["warning"]
    assert warnings["irradiance-by-hour"] is None and warnings["ridge-lag-48"] is None
    assert "forecasts only" in warnings["lag-1"]
    assert "cannot forecast 2019-05-31 day ahead: ValueError: no day could be forecast: ValueError: needs the power" in warnings["picky"]


def test_a_period_shorter_than_the_history_is_checked_by_a_back_test(tmp_home):
    farm = farms.get_farm(FARM)
    lag_1 = PLAN[PLAN.index('[[graph]]\nname = "lag-1"') : PLAN.index('[[graph]]\nname = "lag-20"')]
    row = training.train(FARM, lag_1, "2019-05-30", "2019-05-31")[0]
    graph = training.load_stored_graph(row)
    assert training._check_rows(graph, graph.training_data(), row["period"]) is None
    assert row["warning"] == training.masked_day_warning(graph, farm, row["period"], row["name"])
    assert "forecasts only" in row["warning"]
