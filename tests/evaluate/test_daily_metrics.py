"""Daily figures computed for all days at once are each day's own ``metrics``, to the bit."""
import numpy as np
import pandas as pd
import pytest

from Tessaril.forecasting.metrics import daily_metrics, metrics


def _same(left, right):
    return all(a == b or (np.isnan(a) and np.isnan(b)) for a, b in zip(left, right))


@pytest.mark.parametrize("tz", [None, "Europe/Berlin"])
def test_daily_metrics_are_each_day_s_metrics(tz):
    rng = np.random.default_rng(7)
    index = pd.date_range("2024-03-29", periods=24 * 5 * 4, freq="15min", tz=tz)
    measured = pd.Series(rng.random(len(index)) * 4, index=index)
    measured[::13] = np.nan
    measured[index.normalize() == index.normalize()[-1]] = np.nan  # a day with nothing measured
    forecast = measured + rng.normal(0, 0.3, len(index))
    forecast[::7] = np.nan
    reference = measured.shift(96)
    scored = rng.random(len(index)) > 0.2
    for kwargs in ({}, {"reference": reference, "scored": scored}, {"reference": measured * 0.0}):
        daily = daily_metrics(measured, forecast, 4.0, **kwargs)
        local = index.tz_localize(None) if tz else index
        assert list(daily) == list(pd.DatetimeIndex(local.normalize()).unique())
        for day, figures in daily.items():
            rows = np.asarray(local.normalize() == day)
            one = metrics(
                measured[rows], forecast[rows], 4.0,
                None if "reference" not in kwargs else np.asarray(kwargs["reference"])[rows],
                None if "scored" not in kwargs else kwargs["scored"][rows],
            )
            assert _same(figures, one), day
