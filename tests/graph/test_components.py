import math

import numpy as np
import pandas as pd
import pytest

from Tessaril import catalogue
from Tessaril.core.modules.datasource.farmcsv import FarmCSV
from Tessaril.core.modules.evaluate.dayaheadaccuracy import DayAheadAccuracy, accuracy
from Tessaril.core.modules.transformer.lagfeatures import LagFeatures


@pytest.mark.parametrize("mod_id", [c[0] for c in catalogue.COMPONENTS])
def test_every_catalogue_component_resolves_and_passes_its_family_check(registered, mod_id):
    from Tessaril.core.module import Module

    handle = Module(mod_id)
    assert handle.check_code() is True
    assert handle.cls.__name__ == handle.info["cls_name"].split(".")[-1]


def test_registering_again_changes_nothing_and_repairs_an_edited_record(registered):
    from Tessaril.db.models import ModulesTB

    assert catalogue.register() == 0
    ModulesTB.set(version="0", available=0).where(id=126)
    assert catalogue.register() == 1
    row = ModulesTB.find_one(id=126)
    assert (row["version"], row["available"]) == ("2", 1)


def test_a_foreign_component_under_a_catalogue_id_is_refused(db):
    from Tessaril.db.models import ModulesTB

    ModulesTB.insert(id=101, name="mine", cls_name="Mine", mtype="outer", level=2)
    with pytest.raises(ValueError, match=r"component id 101 is taken by mine \(Mine\), not FarmCSV"):
        catalogue.register()


def test_lags_by_time_leave_a_gap_empty_where_lags_by_row_would_shift_across_it():
    index = pd.DatetimeIndex(["2019-06-01 00:00", "2019-06-01 01:00", "2019-06-01 03:00"])
    frame = pd.DataFrame({"power": [1.0, 2.0, 4.0]}, index=index)
    by_time = LagFeatures(columns=["power"], lags=[1], freq="h").fit_transform(frame)
    by_row = LagFeatures(columns=["power"], lags=[1]).fit_transform(frame)
    assert by_time["power_lag1"].iloc[1] == 1.0 and math.isnan(by_time["power_lag1"].iloc[2])
    assert by_row["power_lag1"].iloc[2] == 2.0


def test_the_shipped_series_is_cut_to_the_period():
    frame = FarmCSV().run("2019-06-01", "2019-06-02")
    assert (frame.index[0], frame.index[-1], len(frame)) == (pd.Timestamp("2019-06-01"), pd.Timestamp("2019-06-02 23:00"), 48)
    assert list(frame.columns) == ["beam", "diffuse", "temp_air", "wind_speed", "power"]
    with pytest.raises(ValueError, match="has no rows from 2020-01-01"):
        FarmCSV().run("2020-01-01", "2020-01-02")


def test_accuracy_is_one_minus_rmse_over_capacity_where_both_are_known():
    measured = pd.Series([1.0, 2.0, 3.0, np.nan])
    forecast = pd.Series([1.0, 4.0, 3.0, 9.0])
    # Errors 0, 2, 0: RMSE sqrt(4/3).
    assert accuracy(measured, forecast, 4.0) == pytest.approx(1 - math.sqrt(4 / 3) / 4)
    assert math.isnan(accuracy(pd.Series([np.nan]), pd.Series([1.0]), 4.0))


class BacktestGraph(object):
    def __init__(self, graph_id, frame=None, error=None):
        self.id = graph_id
        self.frame = frame
        self.error = error
        self.periods = []

    def backtest(self, start_dt, end_dt):
        self.periods.append((start_dt, end_dt))
        if self.error:
            raise self.error
        return self.frame


def hourly(days, forecast_offset):
    index = pd.date_range("2019-06-01", periods=24 * days, freq="h", name="dtime")
    power = np.tile(np.r_[np.zeros(6), np.full(12, 2.0), np.zeros(6)], days)
    return pd.DataFrame({"power": power, "power_forecast": power + forecast_offset, "extra": 0.0}, index=index)


def test_the_algorithm_scores_each_graph_and_each_day_and_survives_a_broken_graph():
    offsets = hourly(2, 0.0)
    # Day one is off by 0.4 everywhere, day two exact.
    offsets.iloc[:24, offsets.columns.get_loc("power_forecast")] += 0.4
    graphs = [BacktestGraph(7, offsets), BacktestGraph(8, error=FileNotFoundError("no data")), BacktestGraph(9, hourly(2, 0.2))]
    algorithm = DayAheadAccuracy(capacity=4, start_dt="2019-06-01", end_dt="2019-06-02")
    lines = []
    algorithm.print = lines.append
    frames, scores, daily = algorithm.run(graphs, True)

    assert [g.periods for g in graphs] == [[("2019-06-01", "2019-06-02")]] * 3
    assert [list(f.columns) for f in frames] == [["power", "power_forecast"]] * 3
    assert frames[1].empty and isinstance(frames[1].index, pd.DatetimeIndex)
    assert scores[0] == pytest.approx(1 - math.sqrt(0.16 / 2) / 4)
    assert math.isnan(scores[1])
    assert scores[2] == pytest.approx(1 - 0.2 / 4)
    assert list(daily.columns) == [7, 8, 9] and daily.index.name == "day"
    assert daily[7].tolist() == pytest.approx([0.9, 1.0])
    assert daily[8].isna().all()
    assert any("graph 8: back-test failed" in line and "no data" in line for line in lines)

    assert len(algorithm.run(graphs[:1])) == 2


@pytest.mark.parametrize("capacity", [0, -1, "none"])
def test_the_capacity_must_be_a_positive_number(capacity):
    with pytest.raises(ValueError):
        DayAheadAccuracy(capacity=capacity, start_dt=None, end_dt=None)


@pytest.mark.parametrize(
    "columns",
    [
        {"power": [float("nan"), -1.0, 0.5, 9.0], "other": [1.0, 2.0, 3.0, 4.0]},
        {"power": [-1, 0, 5, 9]},  # whole numbers
        {"power": [-1.0, 0.5, 5.0, 9.0], "count": [-1, 0, 5, 9]},  # mixed types
    ],
)
@pytest.mark.parametrize("lower, upper", [(0.0, 4.0), (0.0, None), (None, 2.0), (None, None)])
def test_clip_power_gives_what_pandas_clip_gives(columns, lower, upper):
    from Tessaril.core.modules.postprocessor.clippower import ClipPower

    frame = pd.DataFrame(columns, index=pd.date_range("2020-01-01", periods=4, freq="h", name="dtime"))
    pd.testing.assert_frame_equal(ClipPower(lower, upper).transform(frame), frame.clip(lower=lower, upper=upper))
