"""The accuracy figures of a day-ahead forecast, as forecasters report them.

Every step with measured power counts: a step that a graph did not forecast
counts as a forecast of 0 kW, and the share of measured steps that were
forecast is reported beside the figures as the coverage. Steps without
measured power are not scored. With capacity C, measured power m and forecast
f over the n scored steps:

- score = 1 - RMSE / C, RMSE = sqrt(mean((f - m)^2))
- nRMSE = 100 * RMSE / C, nMAE = 100 * mean(|f - m|) / C, nMBE = 100 * mean(f - m) / C (%)
- skill = 1 - RMSE / RMSE of the day-ahead persistence reference
- coverage = forecast steps / n
"""
import collections
import math

import numpy as np
import pandas as pd

__all__ = ["MIN_COVERAGE", "METRICS", "Metrics", "metrics", "daily_metrics"]

# A graph that forecasts less of the period than this is not ranked as a success.
MIN_COVERAGE = 0.95
METRICS = ("score", "nrmse", "nmae", "nmbe", "skill", "coverage", "steps")

Metrics = collections.namedtuple("Metrics", METRICS)
Metrics.__doc__ = "The figures of one forecast over one set of steps (NaN where undefined)."

_NAN = float("nan")
EMPTY = Metrics(_NAN, _NAN, _NAN, _NAN, _NAN, _NAN, 0)


def metrics(measured, forecast, capacity, reference=None, scored=None):
    """``Metrics`` of ``forecast`` against ``measured`` (series on one index) over
    the steps with measured power (and, with ``scored``, a boolean mask, only
    those); ``reference`` is the persistence forecast for the skill."""
    capacity = float(capacity)
    m = np.asarray(measured, dtype=float)
    f = np.asarray(forecast, dtype=float)
    keep = ~np.isnan(m)
    if scored is not None:
        keep &= np.asarray(scored, dtype=bool)
    n = int(keep.sum())
    if n == 0:
        return EMPTY
    m, f = m[keep], f[keep]
    covered = ~np.isnan(f)
    error = np.where(covered, f, 0.0) - m
    rmse = math.sqrt(float(np.mean(error * error)))
    skill = _NAN
    if reference is not None:
        r = np.asarray(reference, dtype=float)[keep]
        ref_error = np.where(np.isnan(r), 0.0, r) - m
        ref_rmse = math.sqrt(float(np.mean(ref_error * ref_error)))
        if ref_rmse > 0:
            skill = 1.0 - rmse / ref_rmse
    return Metrics(
        score=1.0 - rmse / capacity,
        nrmse=100.0 * rmse / capacity,
        nmae=100.0 * float(np.mean(np.abs(error))) / capacity,
        nmbe=100.0 * float(np.mean(error)) / capacity,
        skill=skill,
        coverage=float(covered.sum()) / n,
        steps=n,
    )


def daily_metrics(measured, forecast, capacity, reference=None, scored=None, days=None):
    """{day: Metrics} for each day of the index (``days``: the day of each step,
    by default its date)."""
    measured = pd.Series(measured)
    index = pd.DatetimeIndex(measured.index)
    keys = (index.tz_localize(None) if index.tz is not None else index).normalize() if days is None else pd.DatetimeIndex(days)
    m = measured.to_numpy(dtype=float)
    f = np.asarray(forecast, dtype=float)
    r = None if reference is None else np.asarray(reference, dtype=float)
    s = None if scored is None else np.asarray(scored, dtype=bool)
    codes, uniques = pd.factorize(keys)
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(uniques) + 1))
    # The errors of every step at once; each day then takes the means of its own
    # steps, in their order: the figures ``metrics`` gives of the day, to the bit.
    capacity = float(capacity)
    keep = ~np.isnan(m)
    if s is not None:
        keep &= s
    covered = ~np.isnan(f)
    error = np.where(covered, f, 0.0) - m
    ref_error = None if r is None else np.where(np.isnan(r), 0.0, r) - m
    out = {}
    for number, day in enumerate(uniques):
        rows = order[bounds[number] : bounds[number + 1]]
        rows = rows[keep[rows]]
        n = len(rows)
        if n == 0:
            out[pd.Timestamp(day)] = EMPTY
            continue
        e = error[rows]
        rmse = math.sqrt(float(np.mean(e * e)))
        skill = _NAN
        if ref_error is not None:
            d = ref_error[rows]
            ref_rmse = math.sqrt(float(np.mean(d * d)))
            if ref_rmse > 0:
                skill = 1.0 - rmse / ref_rmse
        out[pd.Timestamp(day)] = Metrics(
            score=1.0 - rmse / capacity,
            nrmse=100.0 * rmse / capacity,
            nmae=100.0 * float(np.mean(np.abs(e))) / capacity,
            nmbe=100.0 * float(np.mean(e)) / capacity,
            skill=skill,
            coverage=float(covered[rows].sum()) / n,
            steps=n,
        )
    return out
