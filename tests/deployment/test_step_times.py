"""Time that is right on every day: a step labelled by its start is known once
it ends, the days where summer time starts or ends are forecast hour by hour
from their own issue time, persistence takes the same clock time, and the live
forecast sees a day exactly as the back-test does."""
import numpy as np
import pandas as pd
import pytest

from Tessaril.forecasting import dayahead as rules

from Tessaril.graph import backtest as dayahead
from Tessaril.operation import deployment
from Tessaril.farms import registry as farms
from Tessaril.modelling import training
from Tessaril.farms import weather

PARIS = "Europe/Paris"

# The last known power time of the frame, in hours since 1970 (UTC): what a forecast saw.
PROBE = '''
import numpy as np


class LastKnown(object):
    def fit(self, df, y=None):
        return self

    def transform(self, df):
        known = df.index[df["power"].notna().to_numpy()]
        out = df.copy()
        out["probe"] = known.max().value / 3.6e12 if len(known) else np.nan
        return out
'''

ECHO = '''
import numpy as np


class EchoProbe(object):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.asarray(X["probe"], dtype=float)
'''

PLAN = '[[graph]]\nname = "last-known"\nstep = [{component = "LastKnown"}, {component = "EchoProbe"}]\n'


def paris_csv(path, first, days):
    """Hourly local rows of ``days`` days from ``first``, both changes of clocks
    as they come; the power is the local clock hour, ghi and temp count the rows."""
    stop = pd.Timestamp(first) + pd.Timedelta(days=days)
    local = pd.date_range(pd.Timestamp(first, tz=PARIS), pd.Timestamp(stop, tz=PARIS), freq="h", inclusive="left")
    count = np.arange(len(local), dtype=float)
    frame = pd.DataFrame({"time": local.strftime("%Y-%m-%dT%H:%M:%S%z"), "power": local.hour.astype(float), "ghi": count, "temp": count + 0.5})
    frame.to_csv(path, index=False)
    return str(path)


@pytest.fixture
def paris(tmp_home, tmp_path):
    from Tessaril import components

    def make(first, days, step_label=None, issue_time=None):
        farms.add_farm("paris", paris_csv(tmp_path / "paris.csv", first, days), 30.0, timezone=PARIS, step_label=step_label, issue_time=issue_time)
        components.add_component("Transformer", code=PROBE, name="LastKnown")
        components.add_component("Estimator", code=ECHO, name="EchoProbe")
        record = training.train("paris", PLAN, first, (pd.Timestamp(first) + pd.Timedelta(days=1)).strftime("%Y-%m-%d"))[0]
        return training.load_stored_graph(record)

    return make


def _hours(stamp):
    return pd.Timestamp(stamp).value / 3.6e12


@pytest.mark.parametrize("step_label, known", [("end", pd.Timedelta(0)), ("start", pd.Timedelta(hours=1))])
@pytest.mark.parametrize(
    "first, days, hours",
    [
        # The spring change (23 hours), then the first day after it.
        ("2024-03-27", ["2024-03-31", "2024-04-01"], [23, 24]),
        # The autumn change (25 hours, 02:00 twice), then the first day after it.
        ("2024-10-23", ["2024-10-27", "2024-10-28"], [25, 24]),
    ],
)
def test_every_hour_of_a_change_day_is_forecast_from_its_own_days_issue_time(paris, step_label, known, first, days, hours):
    graph = paris(first, 7, step_label=step_label)
    result = dayahead.backtest(graph, days[0], days[-1], "10:00")
    frame = result.frame
    assert not result.failed_days
    for day, count in zip(days, hours):
        part = frame[frame.index.tz_localize(None).normalize() == pd.Timestamp(day)]
        assert len(part) == count and part["power_forecast"].notna().all(), day
        issued = rules.issue_time(pd.Timestamp(day).tz_localize(PARIS), "10:00")
        # What each hour saw: the power up to its own day's issue time, a step labelled by its start an hour less.
        assert (part["power_forecast"] == _hours(issued - known)).all(), day


@pytest.mark.parametrize("day", ["2024-03-31", "2024-04-01", "2024-10-27", "2024-10-28"])
def test_persistence_takes_the_same_clock_time_across_a_change_of_clocks(day):
    local = pd.date_range(pd.Timestamp("2024-03-25", tz=PARIS), pd.Timestamp("2024-11-01", tz=PARIS), freq="h")
    measured = pd.Series(local.hour.astype(float), index=local)
    steps = local[local.tz_localize(None).normalize() == pd.Timestamp(day)]
    reference = rules.persistence(measured, steps, "10:00")
    # The power is the clock hour: the same clock time of an earlier day has the same value.
    assert reference.tolist() == steps.hour.astype(float).tolist()


@pytest.mark.parametrize("step_label", ["end", "start"])
@pytest.mark.parametrize("issue_time", ["10:00", "23:00"])
@pytest.mark.parametrize("runs", ["none", "simulated", "lacking temp"])
def test_the_back_test_sees_each_day_as_the_live_forecast_does(paris, monkeypatch, step_label, issue_time, runs):
    graph = paris("2024-10-21", 9, step_label=step_label, issue_time=issue_time)
    farm = farms.get_farm("paris")
    days = ["2024-10-26", "2024-10-27", "2024-10-28"]
    for day in days:
        issued = deployment.scheduled_issue(farm, day)
        if runs == "simulated":
            weather.add_simulated_run("paris", issued, days=1)
        elif runs == "lacking temp":
            frame = weather.simulated_run("paris", issued, days=1).drop(columns=["temp"])
            weather.add_weather("paris", frame, issued_at=issued, source="partial")
    seen = []
    original = dayahead._run

    def recording(steps, frame, options):
        if steps and getattr(steps[0], "name", None) == "LastKnown":
            seen.append(frame.copy())
        return original(steps, frame, options)

    monkeypatch.setattr(dayahead, "_run", recording)
    result = dayahead.backtest(graph, days[0], days[-1], issue_time)
    assert len(seen) == len(days)
    for day, window in zip(days, seen):
        mode = "measured" if runs == "none" else "forecast"
        live, run, _ = deployment.forecast_inputs(farm, day, deployment.scheduled_issue(farm, day), weather=mode, history_hours=graph.history_hours)
        pd.testing.assert_frame_equal(window, live, check_freq=False, check_names=False)
        if runs == "lacking temp":
            assert live.loc[deployment.day_steps(farm, day), "temp"].isna().all()
    assert ("temp not in the runs" in result.weather) is (runs == "lacking temp")


def test_a_weather_run_without_a_column_the_graph_needs_fails_the_day_with_the_same_line_in_back_test_and_live(tmp_home, tmp_path):
    farms.add_farm("paris", paris_csv(tmp_path / "paris.csv", "2024-10-01", 30), 30.0, timezone=PARIS)
    plan = '[[graph]]\nname = "ridge"\nstep = [{component = "Ridge regression", alpha = 1.0}]\n'
    record = training.train("paris", plan, "2024-10-01", "2024-10-20")[0]
    farm = farms.get_farm("paris")
    for day in ["2024-10-25", "2024-10-26"]:
        issued = deployment.scheduled_issue(farm, day)
        frame = weather.simulated_run("paris", issued, days=1)
        # The second day's run has no temperature.
        run = weather.add_weather("paris", frame.drop(columns=["temp"]) if day == "2024-10-26" else frame, issued_at=issued, source="vendor")[0]
    result = dayahead.backtest(training.load_stored_graph(record), "2024-10-25", "2024-10-26")
    assert list(result.failed_days) == [pd.Timestamp("2024-10-26", tz=PARIS)]
    line = result.failed_days[pd.Timestamp("2024-10-26", tz=PARIS)]
    assert "weather run %s lacks temp" % run["run_id"] in line and "\n" not in line
    assert result.frame.loc["2024-10-25", "power_forecast"].notna().all()
    deployment.promote("paris", record["id"])
    with pytest.raises(deployment.ForecastDayError) as caught:
        deployment.forecast("paris", "2024-10-26", as_of="2024-10-25 12:00")
    assert line in str(caught.value) and "\n" not in str(caught.value)
