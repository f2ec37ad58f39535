"""Quantile forecasts: the estimators, their order and bounds, and the
calibration's issue-time rule, in the back-test and in operation."""
import json

import numpy as np
import pandas as pd
import pytest

from Tessaril.graph import quantiles as Q

LEVELS = [0.1, 0.5, 0.9]


def _frame(rows=400, seed=0):
    rng = np.random.default_rng(seed)
    index = pd.date_range("2020-01-01", periods=rows, freq="h", name="dtime")
    X = pd.DataFrame({"ghi": rng.uniform(0, 1000, rows), "temp": rng.normal(15, 5, rows)}, index=index)
    y = pd.Series(0.004 * X["ghi"] + rng.normal(0, 0.5, rows), index=index, name="power")
    return X, y


@pytest.mark.parametrize("name, histogram", [("QuantileBoosting", True), ("QuantileBoosting", False), ("LinearQuantile", None)])
def test_estimators_give_the_point_and_sorted_quantiles(name, histogram, monkeypatch):
    from Tessaril.core.modules.estimator import linearquantile, quantileboosting

    if histogram and not quantileboosting._histogram_quantile():
        pytest.skip("this scikit-learn's histogram boosting has no quantile loss (before 1.1)")
    if histogram is not None:
        # Without the histogram quantile loss (scikit-learn before 1.1) the same loss is fitted by classic boosting.
        monkeypatch.setattr(quantileboosting, "_histogram_quantile", lambda: histogram)
    cls = quantileboosting.QuantileBoosting if name == "QuantileBoosting" else linearquantile.LinearQuantile
    kwargs = {"max_iter": 20} if name == "QuantileBoosting" else {}
    X, y = _frame()
    model = cls(levels=[0.9, 0.1], **kwargs).fit(X, y)
    out = model.predict(X)
    assert list(out.columns) == ["power", "power_p10", "power_p90"]
    assert (out["power_p10"] <= out["power_p90"]).all()
    inside = ((y >= out["power_p10"]) & (y <= out["power_p90"])).mean()
    assert 0.6 < inside < 0.95
    if histogram is not None:
        assert model.engine_ == ("histogram" if histogram else "classic")


@pytest.mark.parametrize("levels", [[], [0.0], [1.0], [0.5, 0.5], ["0.1"], [True]])
def test_bad_levels_are_refused_in_one_line(levels):
    from Tessaril.core.modules.estimator.quantileboosting import QuantileBoosting
    from Tessaril.core.modules.postprocessor.calibratedquantiles import CalibratedQuantiles

    for cls in (QuantileBoosting, CalibratedQuantiles):
        with pytest.raises(ValueError) as raised:
            cls(levels=levels)
        assert "\n" not in str(raised.value) and "levels" in str(raised.value)


@pytest.mark.parametrize(
    "label, level, name",
    [("power", 0.1, "power_p10"), ("power", 0.05, "power_p05"), ("power", 0.025, "power_p2.5"), ("wind", 0.9, "wind_p90")],
)
def test_quantile_columns_round_trip(label, level, name):
    assert Q.column(label, level) == name
    frame = pd.DataFrame(columns=["power", name, "power_forecast", "other_p10"])
    assert Q.quantile_columns(frame, label) == [(pytest.approx(level), name)]


@pytest.mark.parametrize(
    "row, capacity, night, expected",
    [
        ([3.0, 1.0, 2.0], 5.0, False, [1.0, 2.0, 3.0]),  # crossed: sorted
        ([-1.0, 2.0, 7.0], 5.0, False, [0.0, 2.0, 5.0]),  # clipped to [0, capacity]
        ([1.0, 2.0, 3.0], 5.0, True, [0.0, 0.0, 0.0]),  # night
        ([np.nan, 2.0, 1.0], 5.0, False, [1.0, 2.0, np.nan]),  # a missing level sorts last
        ([1.0, 9.0, 2.0], None, False, [1.0, 2.0, 9.0]),  # no capacity: no top
    ],
)
def test_tidy_sorts_clips_and_zeros_night(row, capacity, night, expected):
    frame = pd.DataFrame([[1.5] + row], columns=["power", "power_p10", "power_p50", "power_p90"])
    out = Q.tidy(frame, "power", capacity, np.array([night]))
    np.testing.assert_array_equal(out[["power_p10", "power_p50", "power_p90"]].to_numpy()[0], expected)
    assert out["power"].iloc[0] == 1.5


def test_night_steps_of_a_farm_with_a_location():
    farm = {"latitude": 39.74, "longitude": -105.17, "timezone": "Etc/GMT+7", "freq": "15min", "step_label": "start"}
    index = pd.DatetimeIndex(["2016-07-01 02:00", "2016-07-01 12:00", "2016-07-01 22:00"])
    assert list(Q.night_steps(index, farm)) == [True, False, True]
    assert Q.night_steps(index, dict(farm, latitude=None, longitude=None)) is None


def _past(days, day, steps_per_day=24, error=1.0):
    """A back-test of ``days`` days before ``day``: forecast 10, measured 10 + error * (the day's number)."""
    index = pd.date_range(day - pd.Timedelta(days=days), day, freq=pd.Timedelta(hours=24 / steps_per_day), inclusive="left")
    number = ((day - index.normalize()) / pd.Timedelta(days=1)).to_numpy()
    return pd.DataFrame({"power": 10.0 + error * (number % 3), "power_forecast": 10.0}, index=index)


@pytest.mark.parametrize(
    "planted_days_before, moves",
    [(1, False), (2, True), (4, True), (5, False), (0, False)],
)
def test_calibration_reads_only_days_fully_known_at_the_issue_time(planted_days_before, moves):
    # Issued at 10:00 the day before, with a window of 3 days: D-2, D-3, D-4. D-1 is still being measured.
    day = pd.Timestamp("2020-03-10")
    issued = day - pd.Timedelta(hours=14)
    past = _past(8, day)
    forecast = pd.DataFrame({"power": 10.0}, index=pd.date_range(day, periods=24, freq="h"))
    kwargs = dict(levels=[0.1, 0.9], days=3, min_days=1, known_after=pd.Timedelta(hours=1))
    before = Q.calibrate_day(past, forecast, day, issued, **kwargs)
    planted = past.copy()
    rows = (planted.index >= day - pd.Timedelta(days=planted_days_before)) & (planted.index < day - pd.Timedelta(days=planted_days_before - 1))
    planted.loc[rows, "power"] = 1000.0
    planted.loc[rows & (planted.index.hour % 2 == 0), "power"] = -1000.0
    after = Q.calibrate_day(planted, forecast, day, issued, **kwargs)
    assert before.notna().all().all()
    assert (not np.allclose(before.to_numpy(), after.to_numpy())) is moves


def test_calibration_leaves_out_training_days_and_needs_enough_days():
    day = pd.Timestamp("2020-03-10")
    issued = day - pd.Timedelta(hours=14)
    past = _past(40, day)
    forecast = pd.DataFrame({"power": 10.0}, index=pd.date_range(day, periods=24, freq="h"))
    everything = Q.calibrate_day(past, forecast, day, issued, levels=[0.1, 0.9], days=30, min_days=7)
    assert everything.notna().all().all()
    # Trained up to D-10: 21 of the 30 days are in-sample; 8 remain, enough for 7, not for 10.
    trained = ("2020-01-01", "2020-02-29")
    assert Q.calibrate_day(past, forecast, day, issued, levels=[0.1], days=30, min_days=7, trained=trained).notna().all().all()
    assert Q.calibrate_day(past, forecast, day, issued, levels=[0.1], days=30, min_days=10, trained=trained).isna().all().all()
    assert Q.calibrate_day(past, forecast, day, issued, levels=[0.1], days=30, trained=(None, None)).isna().all().all()


def test_calibration_shifts_a_quantile_graph_level_by_level():
    day = pd.Timestamp("2020-03-10")
    issued = day - pd.Timedelta(hours=14)
    past = _past(10, day, error=0.0)
    past["power_p10"] = 9.0  # always 1 below the measured 10
    forecast = pd.DataFrame({"power": 10.0, "power_p10": 8.0}, index=pd.date_range(day, periods=24, freq="h"))
    out = Q.calibrate_day(past, forecast, day, issued, levels=[0.1, 0.9], days=5, min_days=1)
    np.testing.assert_allclose(out["power_p10"], 9.0)  # its own column, shifted by its own residual (+1)
    np.testing.assert_allclose(out["power_p90"], 10.0)  # a level it lacks: from the point


PLAN = """
[[graph]]
name = "ridge-calibrated"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Calibrated quantiles", levels = [0.1, 0.5, 0.9], days = 5, min_days = 3},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Ridge regression", alpha = 1.0},
]
"""


@pytest.fixture
def serf(tmp_home):
    from Tessaril import workspace
    from Tessaril.farms import measured as measured_farms
    from Tessaril.modelling import training

    workspace.prepare()
    measured_farms.register_measured_farms(["serf-east"])
    records = training.train("serf-east", PLAN, "2016-07-01", "2016-07-14")
    return {r["name"]: r["id"] for r in records}


def test_backtest_and_operation_give_a_day_the_same_stored_quantiles(serf, tmp_path):
    from sqlalchemy import select

    from Tessaril.farms import registry as farms
    from Tessaril.graph import backtest as dayahead
    from Tessaril.operation import deployment
    from Tessaril.db.forecast_tables import forecast_replays
    from Tessaril.db import models
    from Tessaril.storage import store

    graph = store.load_graph(serf["ridge-calibrated"])
    frame = dayahead.backtest(graph, "2016-07-24", "2016-07-26").frame
    columns = ["power_p10", "power_p50", "power_p90"]
    assert [c for c in frame.columns if "_p" in c] == columns
    values = frame[columns].to_numpy()
    assert np.isfinite(values).all() and (np.diff(values, axis=1) >= 0).all()
    assert values.min() >= 0.0 and values.max() <= 5.5
    farm = farms.get_farm("serf-east")
    night = Q.night_steps(frame.index, farm)
    assert night.any() and (values[night] == 0).all() and (values[~night, 2] > 0).any()

    deployment.promote("serf-east", serf["ridge-calibrated"])
    out = tmp_path / "day.csv"
    issued = deployment.forecast("serf-east", "2016-07-25", weather="measured", out=str(out))
    day = frame.loc["2016-07-25"]
    for level in ("p10", "p50", "p90"):
        np.testing.assert_allclose(issued["frame"][level].to_numpy(), day["power_" + level].to_numpy(), atol=1e-9)
    written = pd.read_csv(out)
    assert list(written.columns) == ["time", "forecast", "p10", "p50", "p90"]
    with models.get_engine().connect() as connection:
        stored = [row[0] for row in connection.execute(select(forecast_replays.c.quantiles).order_by(forecast_replays.c.dtime))]
    noon = json.loads(stored[48])
    assert list(noon) == ["p10", "p50", "p90"]
    assert noon["p90"] == pytest.approx(day["power_p90"].iloc[48], abs=1e-6)


def test_point_graph_stores_no_quantiles(serf, tmp_path):
    from sqlalchemy import select

    from Tessaril.operation import deployment
    from Tessaril.db.forecast_tables import forecast_replays
    from Tessaril.db import models

    deployment.promote("serf-east", serf["ridge"])
    out = tmp_path / "day.csv"
    issued = deployment.forecast("serf-east", "2016-07-25", weather="measured", out=str(out))
    assert list(issued["frame"].columns) == ["forecast"]
    assert list(pd.read_csv(out).columns) == ["time", "forecast"]
    with models.get_engine().connect() as connection:
        stored = {row[0] for row in connection.execute(select(forecast_replays.c.quantiles))}
    assert stored == {None}


@pytest.mark.parametrize(
    "level, days, asked",
    [(0.9, 30, 0.93), (0.1, 30, 0.07), (0.5, 30, 0.5), (0.9, 3, 1.0), (0.2, 3, 0.0)],
)
def test_levels_are_widened_for_the_days_the_residuals_come_from(level, days, asked):
    assert Q.widened([level], days)[0] == pytest.approx(asked)


def test_an_issued_day_is_shown_with_its_stored_quantiles(serf):
    from Tessaril.operation import deployment

    deployment.promote("serf-east", serf["ridge-calibrated"])
    issued = deployment.forecast("serf-east", "2016-07-25", weather="measured", as_of="2016-07-24 10:00")
    assert not issued["replay"] and issued["rows_written"] == 96
    shown = deployment.forecast("serf-east", "2016-07-25", show=True)
    assert shown.get("as_issued") and list(shown["frame"].columns) == ["forecast", "p10", "p50", "p90", "measured"]
    np.testing.assert_allclose(shown["frame"]["p90"].to_numpy(), issued["frame"]["p90"].to_numpy(), atol=1e-6)
