"""Lag features whose every lag reaches back past the issue time run once over
a back-test's period: the forecasts must be those of the day-by-day path."""
import pandas as pd
import pytest

from Tessaril.farms import registry as farms
from Tessaril.graph import backtest as dayahead
from Tessaril.modelling import training

PLAN = """\
[[graph]]
name = "ridge-lag-48"
step = [
  {component = "Calendar features"},
  {component = "Lag features", columns = ["power", "beam"], lags = [48, 60], freq = "h"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "persistence-48"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
]

[[graph]]
name = "lag-33"
step = [
  {component = "Lag features", columns = ["power"], lags = [33], freq = "h"},
  {component = "Ridge regression", alpha = 1.0},
]

[[graph]]
name = "lag-96"
step = [
  {component = "Lag features", columns = ["power"], lags = [48, 96], freq = "h"},
  {component = "Ridge regression", alpha = 1.0},
]
"""
# Reaches past the issue time for every step of the day, within the 72 hours a day's frame holds.
ONCE = {"10:00": {"ridge-lag-48", "persistence-48"}, "16:30": {"ridge-lag-48", "persistence-48", "lag-33"}}


def _summer_time_farm(tmp_path):
    # The demo's series in Berlin's local time, whose clocks go forward on 2019-03-31.
    frame = pd.read_csv(farms.DEMO_CSV, index_col=0, parse_dates=True)
    frame.index = frame.index.tz_localize("Etc/GMT+7").tz_convert("Europe/Berlin")
    frame.index = [stamp.isoformat() for stamp in frame.index]
    frame.index.name = "dtime"
    frame.to_csv(tmp_path / "berlin.csv")
    farms.add_farm("berlin", str(tmp_path / "berlin.csv"), 4.0, timezone="Europe/Berlin")
    return "berlin"


@pytest.mark.parametrize("issue_time", ["10:00", "16:30"])
@pytest.mark.parametrize("where", ["pv-denver", "berlin"])
def test_lags_known_at_the_issue_time_give_the_day_by_day_forecasts(tmp_home, tmp_path, monkeypatch, where, issue_time):
    farm_id = _summer_time_farm(tmp_path) if where == "berlin" else farms.get_farm(where)["farm_id"]
    farms.set_farm(farm_id, issue_time=issue_time)
    rows = training.train(farm_id, PLAN, "2019-03-01", "2019-03-20")
    ran_once = []
    run_known_lags = dayahead._run_known_lags

    def spy(*args, **kwargs):
        ran_once.append(True)
        return run_known_lags(*args, **kwargs)

    monkeypatch.setattr(dayahead, "_run_known_lags", spy)
    for row in rows:
        graph = training.load_stored_graph(row)
        del ran_once[:]
        at_once = dayahead.backtest(graph, "2019-03-25", "2019-04-05", issue_time)
        assert bool(ran_once) == (row["name"] in ONCE[issue_time]), row["name"]
        with monkeypatch.context() as day_by_day:
            day_by_day.setattr(dayahead, "_lags_known_at_issue", lambda *args: False)
            by_day = dayahead.backtest(graph, "2019-03-25", "2019-04-05", issue_time)
        pd.testing.assert_frame_equal(at_once.frame, by_day.frame, check_exact=False, rtol=1e-9, atol=1e-9)
        pd.testing.assert_series_equal(at_once.reference, by_day.reference)
        assert at_once.failed_days == by_day.failed_days
