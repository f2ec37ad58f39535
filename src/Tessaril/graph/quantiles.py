"""Quantile forecasts: their levels and columns, keeping them in order and in
bounds, and calibrating them on a graph's own day-ahead residuals.

A graph that forecasts quantiles gives them beside its label, one column per
level: "power_p10" for 0.1 of "power" (``column``). Whatever gives them, the
quantiles a forecast keeps are sorted on each step (they never cross),
clipped to [0, capacity] and 0 where the sun is below the horizon all through
a step of a PV farm with a location (``tidy``).

Calibration (``calibrate_day``) gives day D the quantiles of its forecast
plus, per level and per lead-time bucket (whole hours after the issue time),
that quantile of the residuals (measured - forecast), widened for the number
of days they come from (``widened``), of the graph's own
day-ahead forecasts of the last ``days`` days that were fully known at D's
issue time: days whose every step had been measured by then. At a 10:00 issue
on D - 1 that is D - 2 back to D - 1 - ``days``; D - 1 itself is still being
measured. Days of the graph's training period are left out: its fit has seen
them, and residuals of fitted days are too small. The back-test and the live
forecast both take the residuals from the graph's day-by-day back-test of
those days, each day forecast from what was known at its own issue time, and
call the same function, so they give a day the same quantiles.
"""
import numpy as np
import pandas as pd

from Tessaril.core.modules.postprocessor.calibratedquantiles import CalibratedQuantiles
from Tessaril.forecasting.dayahead import known_after, next_day
from Tessaril.forecasting.quantiles import DEFAULT_DAYS, DEFAULT_LEVELS, DEFAULT_MIN_DAYS, check_levels, column, quantile_columns
from Tessaril.forecasting.solar import solar_elevation
from Tessaril.graph.frames import on_index, period_bounds
from Tessaril.graph.summary import training_period

__all__ = [
    "DEFAULT_LEVELS",
    "DEFAULT_DAYS",
    "DEFAULT_MIN_DAYS",
    "check_levels",
    "column",
    "quantile_columns",
    "night_steps",
    "tidy",
    "known_days",
    "lead_buckets",
    "calibrate_day",
    "calibration_of",
    "training_period",
    "interval_figures",
    "widened",
]

def night_steps(index, farm):
    """Which steps of ``index`` (the farm's local times) have the sun below the
    horizon all through the step (at its start, middle and end), for a farm
    with a location; None for one without."""
    if farm is None or farm.get("latitude") is None or farm.get("longitude") is None:
        return None
    times = pd.DatetimeIndex(index)
    if times.tz is None:
        times = times.tz_localize(farm["timezone"], ambiguous=False, nonexistent="shift_forward")
    step = pd.Timedelta(pd.tseries.frequencies.to_offset(farm["freq"]))
    # A step stamped by its start covers [stamp, stamp + step); one stamped by its end the step before.
    begin = times - (step - known_after(farm))
    up = np.zeros(len(times), dtype=bool)
    for moment in (begin, begin + step / 2, begin + step):
        up |= solar_elevation(moment, farm["latitude"], farm["longitude"]) > 0.0
    return ~up


def tidy(frame, label, capacity=None, night=None):
    """``frame`` with the quantile columns of ``label`` sorted on each step,
    clipped to [0, ``capacity``] (None: no top) and 0 on the ``night`` steps
    (a boolean array, or None). Other columns are left as they are."""
    found = quantile_columns(frame, label)
    if not found:
        return frame
    names = [name for _, name in found]
    values = frame[names].to_numpy(dtype=float, copy=True)
    # NaN sorts last: a step with a missing level keeps the others in order.
    values = np.sort(values, axis=1)
    values = np.clip(values, 0.0, capacity)
    if night is not None:
        values[np.asarray(night, dtype=bool) & ~np.isnan(values).all(axis=1)] = 0.0
    out = frame.copy()
    out[names] = values
    return out


def _step(index):
    steps = pd.DatetimeIndex(index)
    gaps = steps[1:] - steps[:-1]
    gaps = gaps[gaps > pd.Timedelta(0)]
    return pd.Timedelta(gaps.min()) if len(gaps) else pd.Timedelta(hours=1)


def known_days(day, issued, days, known_after=pd.Timedelta(0), step=pd.Timedelta(hours=1)):
    """The ``days`` local days before ``day`` (a local midnight) whose every
    step was known at ``issued``: its last step (``step`` before the next
    midnight) known ``known_after`` after its time stamp. Latest first."""

    found = []
    candidate = _previous_day(day)
    while len(found) < days:
        if next_day(candidate) - step + known_after <= issued:
            found.append(candidate)
        candidate = _previous_day(candidate)
    return found


def _previous_day(day):
    day = pd.Timestamp(day)
    if day.tzinfo is None:
        return day - pd.Timedelta(days=1)
    before = day.tz_localize(None).normalize() - pd.Timedelta(days=1)
    return before.tz_localize(day.tzinfo, ambiguous=False, nonexistent="shift_forward")


def _naive(stamp):
    stamp = pd.Timestamp(stamp)
    return stamp.tz_localize(None) if stamp.tzinfo is not None else stamp


def lead_buckets(index, clock):
    """The lead-time bucket of each step of ``index``: whole hours from the
    issue time of the step's own day (``clock`` after the local midnight of
    the day before) to the step, in local clock time."""
    local = pd.DatetimeIndex(index)
    local = local.tz_localize(None) if local.tz is not None else local
    lead = (local - (local.normalize() - pd.Timedelta(days=1) + clock)) / pd.Timedelta(hours=1)
    return np.floor(np.asarray(lead, dtype=float)).astype(int)


def _in_training(days, period):
    """Which ``days`` (local midnights) meet the training period (start, end: texts or None)."""

    start, end = period
    if start in (None, "") and end in (None, ""):
        # Trained on the whole series: every day was seen.
        return [True] * len(days)
    lower, upper = period_bounds(start or None, end or None)
    out = []
    for day in days:
        index = pd.DatetimeIndex([day])
        low = None if lower is None else on_index(lower, index)
        high = None if upper is None else on_index(upper, index)
        out.append((low is None or next_day(day) > low) and (high is None or day < high))
    return out


def calibrate_day(past, forecast, day, issued, *, label="power", levels=DEFAULT_LEVELS, days=DEFAULT_DAYS,
                  min_days=DEFAULT_MIN_DAYS, known_after=pd.Timedelta(0), trained=None):
    """The calibrated quantile columns of ``label`` for the steps of
    ``forecast`` (the forecast of ``day``, issued at ``issued``: the label's
    point forecast in column ``label`` and any quantile columns beside it),
    from ``past``: the graph's day-ahead back-test of earlier days (columns
    ``label`` measured and ``label + "_forecast"``, and the forecast's own
    quantile columns when it has them). Only the last ``days`` days fully
    known at ``issued`` are read, less those of the ``trained`` period
    ((start, end), None or empty ends for the whole series; None: none); with
    fewer than ``min_days`` of them left, or none measured in a bucket, the
    steps get no quantiles (NaN). Returns a frame on ``forecast``'s index with
    one column per level, not yet sorted or clipped (``tidy``)."""
    levels = check_levels(levels, "calibration")
    index = pd.DatetimeIndex(forecast.index)
    out = pd.DataFrame(np.nan, index=index, columns=[column(label, q) for q in levels])
    if not len(index):
        return out
    step = _step(past.index) if len(past) > 1 else _step(index)
    window = known_days(day, issued, days, known_after, step)
    usable = window if trained is None else [d for d, seen in zip(window, _in_training(window, trained)) if not seen]
    if len(usable) < min_days:
        return out

    if not past.index.is_monotonic_increasing:
        past = past.sort_index()
    rows = np.zeros(len(past), dtype=bool)
    for d in usable:
        rows[past.index.searchsorted(d, side="left"):past.index.searchsorted(next_day(d), side="left")] = True
    history = past[rows]
    measured = history[label].to_numpy(dtype=float) if label in history.columns else np.full(len(history), np.nan)
    # A quantile graph calibrates each level's own column, a point graph its point.
    own = dict((q, name) for q, name in quantile_columns(forecast, label))
    past_own = dict(quantile_columns(history, label))
    clock = _naive(issued) - (_naive(day) - pd.Timedelta(days=1))
    past_buckets = lead_buckets(history.index, clock)
    buckets = lead_buckets(index, clock)
    bases, residuals = [], []
    for q in levels:
        base_name = own.get(q)
        bases.append(forecast[base_name if base_name is not None else label].to_numpy(dtype=float))
        past_base = history[past_own[q]] if (base_name is not None and q in past_own) else history[label + "_forecast"]
        residuals.append(measured - past_base.to_numpy(dtype=float))
    residuals = np.column_stack(residuals) if residuals else np.zeros((len(history), 0))
    values = np.full((len(index), len(levels)), np.nan)
    asked = widened(levels, len(usable))
    for bucket in np.unique(buckets):
        found = residuals[past_buckets == bucket]
        found = found[~np.isnan(found).any(axis=1)]
        if len(found):
            # Level j's shift: the j-th quantile of its own residuals (the diagonal).
            shift = np.diagonal(np.quantile(found, asked, axis=0))
            mine = buckets == bucket
            values[mine] = np.column_stack(bases)[mine] + shift
    out = pd.DataFrame(values, index=index, columns=out.columns)
    return out


def widened(levels, days):
    """The levels of the residuals' quantiles that give ``levels`` from
    ``days`` days of them: moved away from the median by the finite-sample
    correction of conformal prediction, q (n + 1) / n above it and
    1 - (1 - q) (n + 1) / n below, within [0, 1]. n counts days, not steps:
    the steps of a day err together, so a day is one draw."""
    q = np.asarray(levels, dtype=float)
    n = float(max(days, 1))
    return np.where(q > 0.5, np.minimum(1.0, q * (n + 1) / n), np.where(q < 0.5, np.maximum(0.0, 1.0 - (1.0 - q) * (n + 1) / n), q))


def calibration_of(graph):
    """The fitted calibration step of ``graph`` (its algorithm: ``levels``,
    ``days``, ``min_days``), or None for a graph without one."""
    for node in getattr(graph, "nodes", ()):
        algorithm = getattr(node, "algorithm", None)
        if isinstance(algorithm, CalibratedQuantiles):
            return algorithm
    return None


def interval_figures(frame, label, capacity, steps=None):
    """(pinball loss as a share of ``capacity``, the mean over levels; the
    share of measured values inside the central interval from the lowest to
    the highest level; its mean width as a share of ``capacity``; the
    interval's nominal coverage) of a back-test frame (``label`` measured and
    its quantile columns), over the ``steps`` (a boolean array; default every
    step with a measured value and every quantile)."""
    found = quantile_columns(frame, label)
    if not found:
        return None
    names = [name for _, name in found]
    values = frame[names].to_numpy(dtype=float)
    measured = frame[label].to_numpy(dtype=float)
    rows = ~np.isnan(measured) & ~np.isnan(values).any(axis=1)
    if steps is not None:
        rows &= np.asarray(steps, dtype=bool)
    if not rows.any():
        return None
    error = measured[rows, None] - values[rows]
    levels = np.array([q for q, _ in found])
    pinball = float(np.mean(np.maximum(levels * error, (levels - 1.0) * error)))
    low, high = values[rows, 0], values[rows, -1]
    inside = float(np.mean((measured[rows] >= low) & (measured[rows] <= high)))
    return pinball / capacity, inside, float(np.mean(high - low)) / capacity, levels[-1] - levels[0]
