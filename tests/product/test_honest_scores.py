"""Honest day-ahead scores: each back-test day sees only what was known at its
issue time, every measured step counts, and the history says what a ranking
was measured on."""
import math

import numpy as np
import pandas as pd
import pytest

from Tessaril import components
from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.modelling import training
from Tessaril.forecasting.metrics import metrics
from Tessaril.constants import STATUS
from Tessaril.forecasting.dayahead import masked_window, persistence

FARM = "pv-denver"
TRAIN = ("2019-05-01", "2019-05-31")
MONTH = ("2019-06-01", "2019-06-30")

# Forecasts 0 kW where the sun is down and nothing where it is up: scored on
# the night only, it would be perfect.
NIGHT_ONLY = '''
import numpy as np


class NightOnly(object):
    def fit(self, X, y):
        return self

    def predict(self, X):
        dark = (X[["beam", "diffuse"]].to_numpy() == 0).all(axis=1)
        return np.where(dark, 0.0, np.nan)
'''

# The frame's last known power time (hours since 1970) times 100, plus how many
# rows have no irradiance: what a forecast saw, written into the forecast.
PROBE = '''
import numpy as np


class Probe(object):
    def fit(self, df, y=None):
        return self

    def transform(self, df):
        known = df.index[df["power"].notna().to_numpy()]
        last = known.max().value / 3.6e12 if len(known) else np.nan
        out = df.copy()
        out["probe"] = last * 100 + int(df["beam"].isna().sum())
        return out
'''

ECHO = '''
import numpy as np


class Echo(object):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.asarray(X["probe"], dtype=float)
'''

PLAN = """\
[[graph]]
name = "irradiance-by-hour"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}]

[[graph]]
name = "ridge-calendar"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "night-only"
step = [{component = "NightOnly"}]

[[graph]]
name = "lag-1"
step = [
  {component = "Lag features", columns = ["power"], lags = [1], freq = "h"},
  {component = "Ridge regression", alpha = 1.0},
]
"""


@pytest.fixture
def farm_graphs(tmp_home):
    components.add_component("Estimator", code=NIGHT_ONLY, name="NightOnly")
    return {r["name"]: r for r in training.train(FARM, PLAN, *TRAIN)}


@pytest.fixture
def ranked_month(farm_graphs):
    return evaluation.evaluate_farm(FARM, *MONTH)


def by_name(ranked):
    return {row.name: row for row in ranked}


@pytest.mark.parametrize("name", ["night-only", "lag-1"])
def test_a_graph_that_does_not_forecast_day_ahead_ranks_below_the_honest_ones_and_is_not_promoted(ranked_month, name):
    rows = by_name(ranked_month["ranked"])
    honest = [rows["irradiance-by-hour"], rows["ridge-calendar"]]
    cheat = rows[name]
    assert all(row.status == STATUS.SUCCESS and row.coverage == 1.0 for row in honest)
    assert cheat.status == STATUS.FAIL and cheat.coverage < 0.95 and "under 95%" in cheat.reason
    assert cheat.rank > max(row.rank for row in honest) and cheat.score < min(row.score for row in honest)
    online = deployment.promote(FARM)
    assert online["name"] in ("irradiance-by-hour", "ridge-calendar")
    assert "evaluation %d" % ranked_month["evaluation_id"] in online["ranked_by"]


def test_the_stored_score_counts_every_measured_step_and_the_history_keeps_every_figure(ranked_month, farm_graphs):
    night = by_name(ranked_month["ranked"])["night-only"]
    frame = ranked_month["backtest"]
    measured = frame["night-only_power"]
    forecast = frame["night-only_power_forecast"]
    by_hand = 1 - math.sqrt(float(((forecast.fillna(0.0) - measured) ** 2).mean())) / 4.0
    assert night.score == round(by_hand, 3)
    assert night.coverage == pytest.approx(forecast.notna().mean())
    stored = {row.graph_id: row for row in evaluation.get_evaluation(ranked_month["evaluation_id"]).rows}
    assert [stored[row.graph_id] for row in ranked_month["ranked"]] == ranked_month["ranked"]
    record = evaluation.evaluations(FARM)[-1]
    assert (record.start, record.end, record.days, record.issue_time, record.hours, record.steps) == (*MONTH, 30, "10:00", "all", 720)
    assert record.weather == "measured, as if forecast perfectly"


@pytest.mark.parametrize(
    "issue_time, step_label, last_known",
    [
        ("10:00", "end", "10:00"),
        ("06:30", "end", "06:00"),
        ("23:00", "end", "23:00"),
        # The shipped series stamp each hour by its start: the 10:00 hour is measured at 11:00.
        ("10:00", "start", "09:00"),
        ("06:30", "start", "05:00"),
        ("23:00", "start", "22:00"),
    ],
)
def test_each_back_test_day_sees_measurements_only_up_to_its_issue_time(tmp_home, issue_time, step_label, last_known):
    from Tessaril.graph.backtest import backtest

    components.add_component("Transformer", code=PROBE, name="Probe")
    components.add_component("Estimator", code=ECHO, name="Echo")
    farms.set_farm(FARM, issue_time=issue_time, step_label=step_label)
    plan = '[[graph]]\nname = "probe"\nstep = [{component = "Probe"}, {component = "Echo"}]\n'
    record = training.train(FARM, plan, *TRAIN)[0]
    frame = backtest(training.load_stored_graph(record), "2019-06-10", "2019-06-12", issue_time).frame
    assert len(frame) == 72
    for day, part in frame.groupby(frame.index.normalize()):
        issued = day - pd.Timedelta(days=1) + pd.Timedelta(last_known + ":00")
        # Irradiance is hidden from the step after the issue time to the day's start.
        hidden = int((day - issued) / pd.Timedelta(hours=1)) - 1
        assert (part["power_forecast"] == issued.value / 3.6e12 * 100 + hidden).all(), day


def test_a_shorter_evaluation_does_not_change_what_promote_picks_without_saying_so(ranked_month):
    from Tessaril.db.models import GraphsTB

    best = ranked_month["ranked"][0]
    short = evaluation.evaluate_farm(FARM, "2019-06-20", "2019-06-24")
    # Whatever ran last is in the graph table; promote ranks by the 30-day evaluation.
    GraphsTB.set(score=0.0).where(id=best.graph_id)
    online = deployment.promote(FARM)
    assert online["source_graph_id"] == best.graph_id
    assert "evaluation %d" % ranked_month["evaluation_id"] in online["ranked_by"] and "30 days" in online["ranked_by"]
    # Named, a five-day evaluation is refused: it is not like for like.
    with pytest.raises(deployment.NoScoredGraphError, match="evaluation %d cannot rank a promotion of farm %s: it covers 5 days, under 30" % (short["evaluation_id"], FARM)):
        deployment.promote(FARM, evaluation_id=short["evaluation_id"])
    with pytest.raises(evaluation.EvaluationError, match="no evaluation 999"):
        deployment.promote(FARM, evaluation_id=999)


def test_daylight_scoring_counts_only_the_steps_with_the_sun_up(farm_graphs):
    from Tessaril.forecasting.solar import daylight

    result = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-07", hours="daylight")
    index = pd.date_range("2019-06-01", "2019-06-07 23:00", freq="h")
    assert result["steps"] == int(daylight(index, *farms.DEMO_LOCATION, "Etc/GMT+7", pd.Timedelta(hours=1)).sum())
    assert 7 * 12 < result["steps"] < 7 * 17
    # Night zeros no longer flatter a graph: its daylight score is lower.
    every = by_name(evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-07")["ranked"])
    for row in result["ranked"]:
        if row.status == STATUS.SUCCESS:
            assert row.score < every[row.name].score


def test_the_back_test_csv_has_local_times_with_their_offset_measured_power_and_a_column_per_graph(farm_graphs, tmp_path):
    out = tmp_path / "backtest.csv"
    evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-02", out=str(out))
    frame = pd.read_csv(out)
    assert list(frame.columns) == ["time", "power"] + sorted(farm_graphs, key=lambda n: farm_graphs[n]["id"])
    assert frame["time"].iloc[0] == "2019-06-01T00:00:00-07:00" and len(frame) == 48


@pytest.mark.parametrize(
    "measured, forecast, reference, expected",
    [
        # A step without measured power is not scored; one without a forecast counts as 0.
        ([0.0, 2.0, 4.0, np.nan], [np.nan, 1.0, 4.0, 3.0], None, {"steps": 3, "coverage": 2 / 3, "nmbe": -100 / 12, "nmae": 100 / 12}),
        ([1.0, 3.0], [1.0, 3.0], [2.0, 2.0], {"score": 1.0, "nrmse": 0.0, "skill": 1.0, "coverage": 1.0}),
        ([1.0, 3.0], [2.0, 2.0], [2.0, 2.0], {"score": 0.75, "nrmse": 25.0, "skill": 0.0}),
        ([np.nan], [1.0], None, {"steps": 0}),
    ],
)
def test_each_metric_follows_its_formula(measured, forecast, reference, expected):
    figures = metrics(measured, forecast, 4.0, reference)._asdict()
    for key, value in expected.items():
        assert figures[key] == pytest.approx(value), key


def test_persistence_takes_the_latest_day_whose_same_time_was_known_at_the_issue_time():
    index = pd.date_range("2019-06-01", periods=72, freq="h")
    measured = pd.Series(np.arange(72.0), index=index)
    steps = index[48:]
    values = persistence(measured, steps, "10:00")
    hours = steps.hour
    # Up to 10:00 the day before was known; later hours come from two days before.
    assert (values[hours <= 10] == measured.reindex(steps[hours <= 10] - pd.Timedelta(days=1)).to_numpy()).all()
    assert (values[hours > 10] == measured.reindex(steps[hours > 10] - pd.Timedelta(days=2)).to_numpy()).all()


@pytest.mark.parametrize(
    "issued_at, from_the_day_before",
    [
        # One instant for every step: the hours up to 06:00 were known the day before.
        (pd.Timestamp("2019-06-02 06:00"), range(0, 7)),
        # One instant per step: the morning's issued at 10:00, the afternoon's at 23:00.
        (pd.DatetimeIndex(["2019-06-02 10:00"] * 12 + ["2019-06-02 23:00"] * 12), list(range(0, 11)) + list(range(12, 24))),
        # Issued at midnight: only midnight's value of the day before was known.
        (pd.DatetimeIndex(["2019-06-02"] * 24), [0]),
    ],
)
def test_persistence_takes_the_instants_the_forecasts_were_issued_at(issued_at, from_the_day_before):
    index = pd.date_range("2019-06-01", periods=72, freq="h")
    measured = pd.Series(np.arange(72.0), index=index)
    steps = index[48:]
    values = persistence(measured, steps, issued_at=issued_at)
    days_back = [1 if step.hour in from_the_day_before else 2 for step in steps]
    assert values.to_numpy().tolist() == [measured[s - pd.Timedelta(days=d)] for s, d in zip(steps, days_back)]


@pytest.mark.parametrize("dtype", [float, object])
@pytest.mark.parametrize("measured_day", [True, False], ids=["day measured", "day still to come"])
def test_a_masked_window_shows_what_was_known_hides_the_rest_and_takes_the_day_from_its_own_rows(dtype, measured_day):
    index = pd.date_range("2019-06-01", periods=72 if measured_day else 48, freq="h")
    known = pd.DataFrame({"power": np.arange(len(index)) + 1.0, "beam": np.arange(len(index)) + 100.0}, index=index).astype(dtype)
    day = pd.Timestamp("2019-06-03")
    # The day's own rows: the rows of the known frame, or rows of their own for a day with none yet.
    own = known.copy() if measured_day else pd.DataFrame(index=pd.date_range(day, periods=24, freq="h"), columns=known.columns, dtype=dtype)
    own.loc[own.index >= day, ["power", "beam"]] = [np.nan, -1.0]
    window = masked_window(known, None, own, index[12], pd.Timestamp("2019-06-02 10:00"), day, day + pd.Timedelta(days=1))
    assert list(window.index) == list(pd.date_range(index[12], day + pd.Timedelta(hours=23), freq="h"))
    seen = window.astype(float)
    known_rows = seen.index <= pd.Timestamp("2019-06-02 10:00")
    assert (seen[known_rows] == known.astype(float).loc[seen.index[known_rows]]).all().all()
    assert seen[~known_rows & (seen.index < day)].isna().all().all()
    assert seen.loc[seen.index >= day, "power"].isna().all() and (seen.loc[seen.index >= day, "beam"] == -1.0).all()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"issue_time": "25:00"}, "not a time of day"),
        ({"issue_time": "10"}, "not a time of day"),
        ({"latitude": 40.0}, "together"),
        ({"latitude": 91.0, "longitude": 0.0}, "outside"),
        ({}, "nothing to change"),
    ],
)
def test_a_bad_issue_time_or_location_is_refused_and_nothing_changes(tmp_home, kwargs, message):
    with pytest.raises(farms.FarmDataError, match=message):
        farms.set_farm(FARM, **kwargs)
    record = farms.get_farm(FARM)
    assert (record["issue_time"], record["latitude"]) == ("10:00", farms.DEMO_LOCATION[0])


def test_training_warns_about_a_graph_that_cannot_forecast_a_masked_day(farm_graphs):
    assert farm_graphs["irradiance-by-hour"]["warning"] is None
    assert "forecasts only 0 of 24 measured steps" in farm_graphs["lag-1"]["warning"]


def test_a_forecast_of_a_day_the_graph_was_trained_on_warns_that_it_is_in_sample(farm_graphs, ranked_month):
    deployment.promote(FARM)
    assert "not out-of-sample" in deployment.forecast(FARM, "2019-05-20", weather="measured")["warning"]
    assert deployment.forecast(FARM, "2019-06-20", weather="measured")["warning"] is None


def test_replacing_a_farm_keeps_its_issue_time_and_location_unless_given_anew(tmp_home):
    farms.set_farm(FARM, issue_time="08:15")
    kept = farms.add_farm(FARM, farms.DEMO_CSV, 4.0, timezone="Etc/GMT+7", replace=True)
    assert (kept["issue_time"], kept["latitude"], kept["longitude"]) == ("08:15", *farms.DEMO_LOCATION)
    given = farms.add_farm(FARM, farms.DEMO_CSV, 4.0, timezone="Etc/GMT+7", replace=True, issue_time="11:00", latitude=40.0, longitude=-105.0)
    assert (given["issue_time"], given["latitude"], given["longitude"]) == ("11:00", 40.0, -105.0)
