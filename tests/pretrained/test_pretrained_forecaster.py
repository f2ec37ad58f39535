"""The shipped Pretrained forecaster: what it sees, what it returns, its one-line
errors, and its place in the day-by-day back-test and the live forecast.

Tests that run a model need the extra ``pretrained`` and fetch the smallest
model of each path once into the user's cache: chronos-bolt-tiny (no
covariates) for the univariate path, chronos-2 for the weather as known inputs.
"""
import importlib.util
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from Tessaril.core.modules.estimator.pretrainedforecaster import EXTRA_MISSING, PretrainedForecaster

HAS_EXTRA = all(importlib.util.find_spec(name) is not None for name in ("torch", "chronos"))
needs_extra = pytest.mark.skipif(not HAS_EXTRA, reason="the optional extra pretrained (torch, chronos-forecasting) is not installed")
TINY = "amazon/chronos-bolt-tiny"
COVARIATES = "amazon/chronos-2"
LEVELS = ["power_p%02d" % level for level in range(10, 100, 10)]


def sunny(days, freq="h", start="2019-06-01", dim=None):
    """A PV-like frame: "ghi" a daily bell, "power" 0.004 of it; ``dim`` maps a
    day's number to a factor of its light."""
    step = pd.Timedelta(pd.tseries.frequencies.to_offset(freq))
    index = pd.date_range(start, periods=days * int(pd.Timedelta(days=1) / step), freq=freq, name="dtime")
    hours = index.hour + index.minute / 60.0
    ghi = np.clip(np.sin((hours - 6.0) / 12.0 * np.pi), 0.0, None) * 900.0
    if dim:
        day = (index.normalize() - index[0].normalize()).days
        ghi = ghi * np.array([dim.get(d, 1.0) for d in day])
    return pd.DataFrame({"ghi": ghi, "power": ghi * 0.004}, index=index)


def masked(frame, issued):
    """``frame`` as a forecast issued at ``issued`` sees it: the power after it hidden."""
    seen = frame.copy()
    seen.loc[seen.index > pd.Timestamp(issued), "power"] = np.nan
    return seen


def fitted(frame, **params):
    return PretrainedForecaster(**params).fit(frame[["ghi"]], frame["power"])


# --- Always: nothing of the extra is needed for these -------------------------


def test_importing_and_listing_the_component_loads_no_model():
    code = (
        "import sys\n"
        "import Tessaril.core.modules.estimator.pretrainedforecaster as m\n"
        "m.PretrainedForecaster(model='no/such-model')\n"
        "assert 'torch' not in sys.modules and 'chronos' not in sys.modules, sorted(sys.modules)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_without_the_extra_fitting_says_how_to_install_it(monkeypatch):
    for name in ("torch", "chronos"):
        monkeypatch.setitem(sys.modules, name, None)  # an import of it fails
    with pytest.raises(ImportError) as caught:
        fitted(sunny(3))
    assert str(caught.value) == EXTRA_MISSING
    assert "\n" not in EXTRA_MISSING and 'pip install "Tessaril[pretrained]"' in EXTRA_MISSING


@pytest.mark.parametrize(
    "params, words",
    [
        ({"model": ""}, "model must be"),
        ({"context": 8}, "context must be"),
        ({"context": 2048.5}, "context must be"),
        ({"threads": 0}, "threads must be"),
        ({"quantiles": [0.0, 0.5]}, "between 0 and 1"),
        ({"quantiles": [0.5, 0.5]}, "repeat a level"),
        ({"quantiles": []}, "between 0 and 1"),
        ({"point": "mode"}, "point must be median or mean"),
        ({"gap": "skip"}, "gap must be context or forecast"),
    ],
)
def test_bad_parameters_are_refused_in_one_line(params, words):
    with pytest.raises(ValueError) as caught:
        PretrainedForecaster(**params)
    assert words in str(caught.value) and "\n" not in str(caught.value)


def test_the_catalogue_ships_it_under_the_estimators(db):
    from Tessaril import catalogue, components

    catalogue.register()
    shown = components.show_component(components.component_ids()["PretrainedForecaster"])
    assert (shown["name"], shown["kind"], shown["check"]) == ("Pretrained forecaster", "shipped", "passed")
    defaults = {p["name"]: p["default"] for p in shown["parameters"] if p["scope"] == "component"}
    assert defaults["model"] == "amazon/chronos-2" and defaults["context"] == 2048
    assert (defaults["threads"], defaults["device"], defaults["covariates"]) == (4, "cpu", None)


# --- With the extra: the models themselves ----------------------------------


@needs_extra
@pytest.mark.parametrize(
    "gap, first",
    [("context", "2019-06-08 00:00"), ("forecast", "2019-06-07 11:00")],  # the last day alone, or from the issue time on
)
def test_forecasts_to_the_end_of_the_last_day(gap, first):
    import torch

    frame = sunny(8)
    seen = masked(frame, "2019-06-07 10:00")
    model = fitted(frame, model=TINY, context=96, covariates=[], threads=2, gap=gap)
    threads = torch.get_num_threads()
    out = model.predict(seen)
    assert torch.get_num_threads() == threads  # pinned for the forecast only
    assert list(out.columns) == ["power"] + LEVELS and out.index.equals(seen.index)
    forecast = out.index >= pd.Timestamp(first)
    assert out[~forecast].isna().all().all()
    future = out[forecast]
    assert future.index[-1] == pd.Timestamp("2019-06-08 23:00") and future.notna().all().all()
    quantiles = future[LEVELS].to_numpy()
    assert (np.diff(quantiles, axis=1) >= 0).all()  # they never cross
    assert np.array_equal(future["power"].to_numpy(), future["power_p50"].to_numpy())
    # The model saw the daily shape: the last day's noon well above its night.
    last = future.loc["2019-06-08"]
    assert last.loc["2019-06-08 12:00", "power"] > 5 * max(last.loc["2019-06-08 00:00", "power"], 0.01)


@needs_extra
def test_the_last_local_day_is_forecast_where_summer_time_ends():
    # 2019-10-27 in Berlin has 25 hours; the frame's stamps carry their offset.
    frame = sunny(10, start="2019-10-19")
    frame.index = pd.date_range("2019-10-19", periods=len(frame) + 1, freq="h", tz="Europe/Berlin", name="dtime")[: len(frame)]
    frame = frame[frame.index < pd.Timestamp("2019-10-28", tz="Europe/Berlin")]
    out = fitted(frame, model=TINY, context=96, covariates=[]).predict(masked(frame, pd.Timestamp("2019-10-26 10:00", tz="Europe/Berlin")))
    forecast = out.dropna()
    assert len(forecast) == 25 and forecast.index[0] == pd.Timestamp("2019-10-27 00:00", tz="Europe/Berlin")


@needs_extra
def test_levels_without_the_median_still_give_it_as_the_point():
    frame = sunny(6)
    model = fitted(frame, model=TINY, context=64, covariates=[], quantiles=[0.05, 0.95])
    out = model.predict(masked(frame, "2019-06-05 10:00"))
    assert list(out.columns) == ["power", "power_p05", "power_p95"]
    future = out.dropna()
    assert ((future["power_p05"] <= future["power"]) & (future["power"] <= future["power_p95"])).all()


@needs_extra
def test_the_mean_point_is_the_mean_of_the_deciles_whatever_the_levels_asked():
    frame = sunny(6)
    seen = masked(frame, "2019-06-05 10:00")
    deciles = fitted(frame, model=TINY, context=64, covariates=[], point="mean").predict(seen).dropna()
    np.testing.assert_allclose(deciles["power"].to_numpy(), deciles[LEVELS].mean(axis=1).to_numpy(), rtol=1e-6)
    tails = fitted(frame, model=TINY, context=64, covariates=[], point="mean", quantiles=[0.05, 0.95]).predict(seen).dropna()
    np.testing.assert_allclose(tails["power"].to_numpy(), deciles["power"].to_numpy(), rtol=1e-6)
    assert list(tails.columns) == ["power", "power_p05", "power_p95"]


@needs_extra
def test_too_short_a_frame_and_an_unreadable_model_fail_in_one_line(tmp_path):
    frame = sunny(6)
    model = fitted(frame, model=TINY, context=64, covariates=[])
    with pytest.raises(ValueError) as caught:
        model.predict(masked(frame.loc["2019-06-05":], "2019-06-05 10:00"))
    assert str(caught.value) == (
        "PretrainedForecaster: the frame has 11 known values of power before its forecast, fewer than the 24 it needs"
    )
    with pytest.raises(ValueError, match="no known power"):
        model.predict(masked(frame, "2019-05-01"))
    empty = tmp_path / "no-model"
    empty.mkdir()
    broken = fitted(frame, model=str(empty), context=64, covariates=[])
    with pytest.raises(ValueError) as caught:
        broken.predict(masked(frame, "2019-06-05 10:00"))
    message = str(caught.value)
    assert message.startswith("cannot load the pretrained model %r: " % str(empty)) and "\n" not in message


@needs_extra
def test_a_model_without_covariates_refuses_named_ones_and_ignores_the_default():
    frame = sunny(6)
    seen = masked(frame, "2019-06-05 10:00")
    with pytest.raises(ValueError, match="takes no covariates: set covariates = \\[\\]"):
        fitted(frame, model=TINY, context=64, covariates=["ghi"]).predict(seen)
    by_default = fitted(frame, model=TINY, context=64).predict(seen)
    univariate = fitted(frame, model=TINY, context=64, covariates=[]).predict(seen)
    pd.testing.assert_frame_equal(by_default, univariate)


@needs_extra
def test_the_forecast_days_weather_is_a_known_input_of_chronos_2():
    # The same history of changing skies; the forecast day (day 9) clear in one frame, overcast in the other.
    skies = [1.0, 0.4, 0.9, 0.3, 1.0, 0.6, 0.8, 0.5]
    clear, overcast = (sunny(9, dim=dict(enumerate(skies + [last]))) for last in (1.0, 0.2))
    model = fitted(clear, model=COVARIATES, context=168)
    assert model.covariates_ == ["ghi"]
    days = []
    for frame in (clear, overcast):
        out = model.predict(masked(frame, "2019-06-08 10:00"))
        days.append(out.loc["2019-06-09", "power"].sum())
    assert days[1] < 0.6 * days[0]


@needs_extra
def test_chronos_2_reads_the_power_alone_when_told_no_covariates():
    frame = sunny(9)
    out = fitted(frame, model=COVARIATES, context=168, covariates=[]).predict(masked(frame, "2019-06-08 10:00"))
    day = out.loc["2019-06-09"]
    assert day.notna().all().all() and day.loc["2019-06-09 12:00", "power"] > 5 * max(day.loc["2019-06-09 00:00", "power"], 0.01)


@needs_extra
def test_back_test_and_live_forecast_see_the_same_and_carry_the_quantiles(tmp_home, tmp_path):
    from Tessaril.graph import backtest as dayahead
    from Tessaril.operation import deployment
    from Tessaril.modelling import evaluation
    from Tessaril.modelling import training
    from Tessaril.storage import store

    plan = tmp_path / "plan.toml"
    plan.write_text(
        "[[graph]]\n"
        'name = "tiny"\n'
        'step = [{component = "Pretrained forecaster", model = "%s", context = 240, covariates = []},\n'
        '        {component = "Clip power", lower = 0.0, upper = 4.0}]\n' % TINY
    )
    (row,) = training.train("pv-denver", str(plan), "2019-05-01", "2019-05-31")
    assert row.get("warning") is None
    graph = store.load_graph(row["id"])
    assert graph.history_hours == 240 + 24  # the context reaches back from the issue time

    result = evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-02")
    (ranked,) = result["ranked"]
    assert ranked.status == "success" and ranked.coverage == 1.0
    # The quantiles travel beside the point through the evaluation's merge, and are scored.
    assert list(result["backtest"].columns) == ["power", "power_forecast"] + LEVELS
    assert ranked.pinball > 0 and ranked.crps > 0

    test = dayahead.backtest(graph, "2019-06-01", "2019-06-02", "10:00")
    assert list(test.frame.columns) == ["power", "power_forecast"] + LEVELS
    assert (test.frame[LEVELS].to_numpy() >= 0).all()  # clipped with the point

    deployment.promote("pv-denver", graph_id=row["id"])
    live = deployment.forecast("pv-denver", "2019-06-02", weather="measured")
    assert list(live["frame"].columns) == ["forecast"] + [name[len("power_"):] for name in LEVELS]
    np.testing.assert_allclose(
        live["frame"]["forecast"].to_numpy(), test.frame.loc["2019-06-02", "power_forecast"].to_numpy(), rtol=1e-5, atol=1e-6
    )
    np.testing.assert_allclose(
        live["frame"]["p90"].to_numpy(), test.frame.loc["2019-06-02", "power_p90"].to_numpy(), rtol=1e-5, atol=1e-6
    )
