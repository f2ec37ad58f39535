"""The quantile figures: each by its formula on a tiny frame, empty for a
point-only graph, over daylight for a PV farm, stored, printed, ranked by."""
import json
import math

import numpy as np
import pandas as pd
import pytest

from Tessaril import accuracy, components, deployment, evaluation, farms, report, training
from Tessaril.accuracy import QUANTILE_EMPTY, bootstrap_coverage, climatology_quantiles, crps_weights, quantile_columns, quantile_metrics
from Tessaril.forecasting.solar import daylight

FARM = "pv-denver"
TRAIN = ("2019-05-01", "2019-05-31")
MONTH = ("2019-06-01", "2019-06-30")

# Three quantiles around the point forecast, after it: what a quantile graph's last node emits.
BAND = '''
class Band(object):
    def fit(self, df, y=None):
        return self

    def transform(self, df):
        out = df.copy()
        if "power" in out.columns:
            for level, shift in ((10, -0.3), (50, 0.0), (90, 0.3)):
                out["power_p%d" % level] = (out["power"] + shift).clip(lower=0.0, upper=4.0)
        return out
'''

PLAN = """\
[[graph]]
name = "point"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}]

[[graph]]
name = "band"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}, {component = "Band"}]
"""

# Capacity 4; two steps; levels 0.1, 0.5, 0.9 (CRPS weights 0.3, 0.4, 0.3; interval 0.1..0.9, a = 0.2).
M = [1.0, 3.0]
Q = [[1.0, 1.0, 1.0], [2.0, 3.0, 4.0]]


@pytest.mark.parametrize(
    "measured, quantiles, options, expected",
    [
        # Step 1 exact; step 2: L = 0.1, 0, 0.1 -> pinball 100 * 0.2 / 6 / 4; CRPS 100 * (2 * (0.03 + 0.03)) / 2 / 4.
        (M, Q, {}, {"pinball": 100 * 0.2 / 6 / 4, "crps": 1.5, "interval_coverage": 1.0, "interval_width": 25.0, "winkler": 25.0}),
        # Below the interval by 1 at step 1 (interval 2..4): Winkler (2 + 10 * 1 + 2) / 2 / 4.
        ([1.0, 3.0], [[2.0, 3.0, 4.0]] * 2, {}, {"interval_coverage": 0.5, "interval_width": 50.0, "winkler": 100 * 7.0 / 4}),
        # Above the interval by 2 at step 2: penalty 2 / 0.2 * 2 = 20.
        ([1.0, 6.0], [[0.0, 1.0, 4.0]] * 2, {}, {"interval_coverage": 0.5, "winkler": 100 * (4 + 4 + 20) / 2 / 4}),
        # Reliability: the share at or below each level's quantile.
        (M, Q, {}, {"reliability": {"0.1": 0.5, "0.5": 1.0, "0.9": 1.0}}),
        # Persistence 2 at both steps, as every quantile: L = (0.9+0.5+0.1) / 3 per step -> skill 1 - 0.2 / 3.0.
        (M, Q, {"reference": [2.0, 2.0]}, {"pinball_skill_persistence": 1 - 0.2 / 3.0}),
        # Climatology the same as the forecast: no skill.
        (M, Q, {"climatology": Q}, {"pinball_skill": 0.0}),
        # A climatology missing a step scores no skill rather than one of other steps.
        (M, Q, {"climatology": [[np.nan] * 3, [1.0, 2.0, 3.0]]}, {"pinball_skill": None}),
        # A step without measured power is not scored; one without quantiles counts them 0.
        ([np.nan, 1.0], [[9.0, 9.0, 9.0], [np.nan] * 3], {}, {"interval_coverage": 0.0, "interval_width": 0.0, "pinball": 100 * (0.1 + 0.5 + 0.9) / 3 / 4}),
        # The interval figures over the steps asked for (a PV farm's daylight), the pinball over all.
        (M, Q, {"interval_scored": [False, True]}, {"interval_coverage": 1.0, "interval_width": 50.0, "pinball": 100 * 0.2 / 6 / 4}),
    ],
)
def test_each_quantile_figure_follows_its_formula(measured, quantiles, options, expected):
    found = quantile_metrics(measured, quantiles, [0.1, 0.5, 0.9], 4.0, **options)._asdict()
    for key, value in expected.items():
        if value is None:
            assert math.isnan(found[key]), key
        elif isinstance(value, dict):
            assert found[key] == pytest.approx(value), key
        else:
            assert found[key] == pytest.approx(value), key


def test_crps_of_a_point_forecast_is_its_mae_and_its_weights_cover_every_level():
    levels = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert crps_weights(levels) == pytest.approx([0.15] + [0.1] * 7 + [0.15])
    measured = np.array([0.0, 1.0, 3.5, 2.0])
    point = np.array([0.5, 1.0, 2.0, 4.0])
    found = quantile_metrics(measured, np.repeat(point[:, None], 9, axis=1), levels, 4.0)
    assert found.crps == pytest.approx(100 * np.abs(point - measured).mean() / 4.0)
    # Without the interval's levels, no interval figures, but the pinball and CRPS.
    found = quantile_metrics(measured, np.repeat(point[:, None], 2, axis=1), [0.25, 0.75], 4.0)
    assert math.isnan(found.interval_coverage) and math.isnan(found.winkler) and found.pinball > 0


def test_no_quantiles_give_empty_figures_never_zero():
    assert quantile_metrics([1.0], np.empty((1, 0)), [], 4.0) == QUANTILE_EMPTY
    assert all(v is None or (isinstance(v, float) and math.isnan(v)) for v in QUANTILE_EMPTY[:-1])


def test_the_coverage_interval_is_a_seeded_day_block_bootstrap():
    days = np.repeat(np.arange(10), 24)
    inside = np.zeros(240, dtype=bool)
    inside[:96] = True  # four whole days inside, six outside
    first = bootstrap_coverage(inside, days)
    assert first == bootstrap_coverage(inside, days)
    assert 0.0 <= first[0] < 0.4 < first[1] <= 1.0
    # Days drawn whole: an interval every day holds has no spread.
    assert bootstrap_coverage(np.ones(240, dtype=bool), days) == (1.0, 1.0)
    assert all(math.isnan(v) for v in bootstrap_coverage(inside[:24], days[:24]))


def test_climatology_quantiles_are_of_each_hour_of_the_day():
    index = pd.date_range("2019-05-01", periods=72, freq="h")
    history = pd.Series(np.where(index.hour == 12, [1.0, 2.0, 3.0] * 24, 0.0), index=index)
    history.iloc[12], history.iloc[36], history.iloc[60] = 1.0, 2.0, 3.0
    steps = pd.DatetimeIndex(["2019-06-01 12:00", "2019-06-01 03:00"])
    found = climatology_quantiles(history, steps, [0.0, 0.5, 1.0])
    assert found.tolist() == [[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]]
    assert np.isnan(climatology_quantiles(history[index.hour != 3], steps, [0.5])[1, 0])


def test_quantile_columns_are_read_by_their_level():
    columns = ["power", "power_forecast", "power_p90", "power_p10", "power_p2.5", "power_p50x", "wind_p10"]
    assert quantile_columns(columns) == [(0.025, "power_p2.5"), (0.1, "power_p10"), (0.9, "power_p90")]


@pytest.fixture
def quantile_month(tmp_home):
    components.add_component("Transformer", code=BAND, name="Band")
    graphs = {r["name"]: r for r in training.train(FARM, PLAN, *TRAIN)}
    return graphs, evaluation.evaluate_farm(FARM, *MONTH, daily=True)


def test_a_quantile_graph_is_scored_by_hand_and_a_point_graph_has_empty_figures(quantile_month):
    graphs, result = quantile_month
    rows = {row.name: row for row in result["ranked"]}
    point, band = rows["point"], rows["band"]
    for m in accuracy.QUANTILE_METRICS:
        assert getattr(point, m.name) is None, m.name
    frame = result["backtest"]
    measured = frame["band_power"].to_numpy()
    q = frame[["band_power_p10", "band_power_p50", "band_power_p90"]].to_numpy()
    levels = np.array([0.1, 0.5, 0.9])
    error = measured[:, None] - q
    assert band.pinball == pytest.approx(100 * np.maximum(levels * error, (levels - 1) * error).mean() / 4.0)
    # A PV farm with a location: the interval figures over daylight steps only.
    farm = farms.get_farm(FARM)
    sun = daylight(frame.index, farm["latitude"], farm["longitude"], farm["timezone"], pd.Timedelta(hours=1))
    inside = (q[:, 0] <= measured) & (measured <= q[:, 2])
    assert result["interval_hours"] == "daylight" and 0 < sun.sum() < len(sun)
    assert band.interval_coverage == pytest.approx(inside[sun].mean()) and inside[~sun].all()
    assert band.interval_width == pytest.approx(100 * (q[sun, 2] - q[sun, 0]).mean() / 4.0)
    assert band.reliability["0.9"] == pytest.approx((measured[sun] <= q[sun, 2]).mean())
    heading = report.ranked_text(FARM, result, 4.0).splitlines()
    assert "80% in % (daylight)" in heading[-4] and "pinball %" in heading[-4]
    assert band.interval_coverage_low <= band.interval_coverage <= band.interval_coverage_high
    assert set(band.reliability) == {"0.1", "0.5", "0.9"} and band.reliability["0.1"] <= band.reliability["0.9"]
    assert -1 < band.pinball_skill < 1 and -1 < band.pinball_skill_persistence < 1
    # Stored as computed, and read back the same.
    stored = {row.graph_id: row for row in evaluation.get_evaluation(result["evaluation_id"]).rows}
    assert stored[band.graph_id] == band and stored[point.graph_id] == point
    assert evaluation.get_evaluation(result["evaluation_id"]).interval_hours == "daylight"
    # Each day has its figures; a day's coverage has no bootstrap interval.
    day = result["daily_metrics"][band.graph_id][pd.Timestamp("2019-06-03")]
    assert day.pinball > 0 and day.interval_coverage >= 0 and math.isnan(day.interval_coverage_low)
    assert math.isnan(result["daily_metrics"][point.graph_id][pd.Timestamp("2019-06-03")].pinball)


def test_all_hours_of_a_farm_that_is_no_pv_farm(tmp_home):
    farm = {"biz_type_code": "power", "columns": ["power", "wind_speed"], "latitude": 1.0, "longitude": 2.0}
    assert evaluation.interval_hours(farm) == "all" and evaluation.interval_hours(farm, "daylight") == "daylight"
    assert evaluation.interval_hours(dict(farm, biz_type_code="pv")) == "daylight"
    assert evaluation.interval_hours({"biz_type_code": "pv", "columns": ["power"]}) == "all"  # its daylight is unknown


def test_rank_by_pinball_puts_a_point_graph_last_and_promote_by_pinball_never_picks_it(quantile_month):
    graphs, result = quantile_month
    ranked = evaluation.evaluate_farm(FARM, *MONTH, rank_by="pinball")["ranked"]
    assert [row.name for row in ranked] == ["band", "point"]
    online = deployment.promote(FARM, by="pinball")
    assert online["name"] == "band" and "pinball" in online["ranked_by"]
    assert any(entry[1] == "point" and "no pinball" in entry[2] for entry in online["left_out"])
    with pytest.raises(evaluation.EvaluationError, match="--rank-by coverage: expected one of score, nrmse"):
        evaluation.evaluate_farm(FARM, *MONTH, rank_by="coverage")


def test_promote_by_pinball_refuses_when_only_point_graphs_were_scored(tmp_home):
    training.train(FARM, PLAN.split("[[graph]]\nname = \"band\"")[0], *TRAIN)
    evaluation.evaluate_farm(FARM, *MONTH)
    with pytest.raises(deployment.NoScoredGraphError, match="no graph with a pinball figure"):
        deployment.promote(FARM, by="pinball")
    assert deployment.online_graph(FARM) is None


def test_daylight_hours_score_every_figure_over_daylight_and_out_writes_the_quantiles(quantile_month, tmp_path):
    graphs, whole = quantile_month
    out = tmp_path / "backtest.csv"
    result = evaluation.evaluate_farm(FARM, *MONTH, hours="daylight", out=str(out))
    band = {row.name: row for row in result["ranked"]}["band"]
    frame = result["backtest"]
    farm = farms.get_farm(FARM)
    sun = daylight(frame.index, farm["latitude"], farm["longitude"], farm["timezone"], pd.Timedelta(hours=1))
    measured, q = frame["band_power"].to_numpy(), frame[["band_power_p10", "band_power_p50", "band_power_p90"]].to_numpy()
    levels = np.array([0.1, 0.5, 0.9])
    error = measured[sun, None] - q[sun]
    assert result["interval_hours"] == "daylight"
    assert band.pinball == pytest.approx(100 * np.maximum(levels * error, (levels - 1) * error).mean() / 4.0)
    # Over daylight alone the pinball is larger than over all hours, whose nights are perfect.
    assert band.pinball > {row.name: row for row in whole["ranked"]}["band"].pinball
    written = pd.read_csv(out)
    assert list(written.columns) == ["time", "power", "point", "band", "band_p10", "band_p50", "band_p90"]
    assert written["band_p90"].to_numpy() == pytest.approx(q[:, 2], abs=1e-5)  # written to 6 digits


def test_the_json_document_has_every_figure_typed_and_a_point_graph_null(quantile_month):
    from Tessaril.cli.output import evaluation_document

    graphs, result = quantile_month
    document = json.loads(json.dumps(evaluation_document(FARM, result, 4.0, daily=True)))
    assert (document["interval_hours"], document["rank_by"]) == ("daylight", "score")
    rows = {row["name"]: row for row in document["ranked"]}
    fields = ("pinball", "crps", "interval_coverage", "interval_width", "winkler", "pinball_skill")
    assert all(isinstance(rows["band"][f], float) for f in fields) and all(rows["point"][f] is None for f in fields)
    assert rows["point"]["reliability"] is None and sorted(rows["band"]["reliability"]) == ["0.1", "0.5", "0.9"]
    days = [row for row in document["daily"] if row["name"] == "band"]
    assert len(days) == 30 and all(isinstance(row["pinball"], float) for row in days)
