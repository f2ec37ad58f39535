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

The quantile figures (``quantile_metrics``) score the quantile forecasts q_k
of levels t_k (k = 1..K, the columns "<label>_p10" ...), a quantile not
forecast counting as 0 as the point forecast does; with the pinball loss
L_t(y, q) = max(t (y - q), (t - 1) (y - q)):

- pinball = 100 * mean over steps and levels of L_tk(m, q_k) / C (%)
- CRPS = 100 * mean(2 * sum_k w_k L_tk(m, q_k)) / C (%), the quadrature of
  CRPS = 2 * integral of L_t over t in [0, 1], level k weighing the band of
  levels nearest to it (w_1 from 0, w_K up to 1; a point forecast's CRPS is
  its MAE)
- of the central interval [lo, hi] (80 %: the levels 0.1 and 0.9), a = 1 - 0.8:
  interval_coverage = share of steps with lo <= m <= hi (its 95 % confidence
  interval from a day-block bootstrap: days drawn with replacement, 1000
  draws, seeded), interval_width = 100 * mean(hi - lo) / C (%), winkler =
  100 * mean(hi - lo + (2 / a) (lo - m) [m < lo] + (2 / a) (m - hi) [m > hi]) / C (%)
- pinball_skill = 1 - pinball / pinball of the climatology quantiles (the
  measured values of each hour of the day over the training period, before
  the period's first day), pinball_skill_persistence = 1 - pinball / pinball of
  the persistence forecast taken as every quantile
- reliability = for each level, the share of steps with m <= q_k

A graph without quantile columns has all of them empty (NaN), never 0.

``METRIC_TABLE`` describes every figure once (its name, header, unit, digits,
format, which way is better, where it is stored); the score table, the JSON
and CSV outputs, the per-day table, the dashboard and the stored columns are
all made from it, so a new figure is one entry here (and its column's
migration).
"""
import collections
import dataclasses
import math
from typing import Optional, Tuple

from Tessaril.utils.lazy import lazy_module

# The table is read by listings that must not pay for these imports.
np = lazy_module("numpy")
pd = lazy_module("pandas")

__all__ = [
    "MIN_COVERAGE",
    "METRICS",
    "Metric",
    "METRIC_TABLE",
    "POINT_METRICS",
    "metric",
    "RANKING_FIGURES",
    "Metrics",
    "metrics",
    "daily_metrics",
    "QUANTILE_METRICS",
    "QuantileMetrics",
    "Figures",
    "DEFAULT_INTERVAL",
    "figures",
    "level_text",
    "quantile_columns",
    "crps_weights",
    "bootstrap_coverage",
    "climatology_quantiles",
    "quantile_metrics",
    "daily_quantile_metrics",
]

# A graph that forecasts less of the period than this is not ranked as a success.
MIN_COVERAGE = 0.95


def _missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


@dataclasses.dataclass(frozen=True)
class Metric:
    """One figure of an evaluation, as every output shows it.

    ``name`` is its key everywhere: the field of the figures, of a ranked row,
    of JSON and CSV, and of the evaluation history's column (``stored``).
    ``header`` heads its column in the printed tables, ``page_header`` on the
    dashboard. ``unit``: "" (a plain number), "%" (of capacity) or "share" (a
    fraction, printed as a percentage). ``format``: "score" (the graph
    table's failure mark printed as it is), "fixed" or "share", with
    ``digits`` decimals. ``better``: "higher", "lower" or "zero" (closest to
    0). ``kind``: "point" (of the point forecast) or "quantile" (of the
    quantile forecasts; empty for a point-only graph). ``interval``: an
    interval figure, scored over daylight for a PV farm by default."""

    name: str
    header: str
    unit: str
    digits: int
    format: str
    better: str
    kind: str = "point"
    stored: bool = True
    page_header: Optional[str] = None
    interval: bool = False
    printed: bool = True
    band: Optional[Tuple[str, str]] = None
    value: str = "number"
    ranks: bool = True

    def text(self, value) -> str:
        """``value`` as the printed tables write it; "-" for none. A figure
        with a ``band`` takes (value, low, high) and prints "v [low, high]"."""
        if isinstance(value, tuple):
            value, low, high = value
            if _missing(value) or _missing(low) or _missing(high):
                return self.text(value)
            return "%s [%s, %s]" % (self.text(value), self.text(low), self.text(high))
        if _missing(value):
            return "-"
        value = float(value)
        if self.format == "share":
            return "%.*f" % (self.digits, 100.0 * value)
        if self.format == "score" and value <= -99999:
            return "%d" % value
        return "%.*f" % (self.digits, value)

    def order(self, value) -> float:
        """A sort key, smallest best; +inf for none, so that an empty figure ranks last."""
        if _missing(value):
            return float("inf")
        value = float(value)
        if self.better == "higher":
            return -value
        if self.better == "zero":
            return abs(value)
        return value


METRIC_TABLE = (
    Metric("score", "score", "", 3, "score", "higher"),
    Metric("nrmse", "nRMSE %", "%", 1, "fixed", "lower"),
    Metric("nmae", "nMAE %", "%", 1, "fixed", "lower"),
    Metric("nmbe", "nMBE %", "%", 1, "fixed", "zero"),
    Metric("skill", "skill", "", 3, "fixed", "higher"),
    Metric("coverage", "coverage %", "share", 1, "share", "higher", page_header="coverage", ranks=False),
    Metric("pinball", "pinball %", "%", 2, "fixed", "lower", kind="quantile"),
    Metric("crps", "CRPS %", "%", 2, "fixed", "lower", kind="quantile"),
    Metric(
        "interval_coverage", "80% in %", "share", 1, "share", "higher", kind="quantile", interval=True,
        band=("interval_coverage_low", "interval_coverage_high"), ranks=False,
    ),
    Metric(
        "interval_coverage_low", "80% in low %", "share", 1, "share", "higher", kind="quantile", interval=True, printed=False, ranks=False
    ),
    Metric(
        "interval_coverage_high", "80% in high %", "share", 1, "share", "higher", kind="quantile", interval=True, printed=False, ranks=False
    ),
    Metric("interval_width", "80% width %", "%", 2, "fixed", "lower", kind="quantile", interval=True),
    Metric("winkler", "Winkler %", "%", 2, "fixed", "lower", kind="quantile", interval=True),
    Metric("pinball_skill", "pinball skill", "", 3, "fixed", "higher", kind="quantile"),
    Metric("pinball_skill_persistence", "pinball skill pers.", "", 3, "fixed", "higher", kind="quantile"),
    Metric(
        "reliability", "reliability", "share", 3, "fixed", "higher", kind="quantile", interval=True, printed=False, value="levels", ranks=False
    ),
)

POINT_METRICS = tuple(m for m in METRIC_TABLE if m.kind == "point")
_BY_NAME = {m.name: m for m in METRIC_TABLE}


RANKING_FIGURES = tuple(m.name for m in METRIC_TABLE if m.ranks)


def metric(name: str) -> Metric:
    """The ``Metric`` called ``name``; a ``KeyError`` naming the known ones otherwise."""
    try:
        return _BY_NAME[name]
    except KeyError:
        raise KeyError("unknown figure %r: expected one of %s" % (name, ", ".join(_BY_NAME))) from None


METRICS = tuple(m.name for m in POINT_METRICS) + ("steps",)

Metrics = collections.namedtuple("Metrics", METRICS)
Metrics.__doc__ = "The figures of one forecast over one set of steps (NaN where undefined)."

_NAN = float("nan")
EMPTY = Metrics(*([_NAN] * len(POINT_METRICS) + [0]))

QUANTILE_METRICS = tuple(m for m in METRIC_TABLE if m.kind == "quantile")
QuantileMetrics = collections.namedtuple("QuantileMetrics", tuple(m.name for m in QUANTILE_METRICS) + ("interval_steps",))
QuantileMetrics.__doc__ = "The quantile figures of one forecast over one set of steps (NaN, reliability None, where undefined)."
QUANTILE_EMPTY = QuantileMetrics(*[None if m.value == "levels" else _NAN for m in QUANTILE_METRICS] + [0])

Figures = collections.namedtuple("Figures", Metrics._fields + QuantileMetrics._fields)
Figures.__doc__ = "Every figure of one forecast over one set of steps: the point figures, then the quantile figures."

DEFAULT_INTERVAL = 0.8
BOOTSTRAP_DRAWS = 1000
BOOTSTRAP_SEED = 0
_QUANTILE = r"_p(\d+(?:\.\d+)?)\Z"


def figures(point, quantile=None):
    """The ``Figures`` of a forecast's ``Metrics`` and ``QuantileMetrics`` (none: empty)."""
    return Figures(*(tuple(point) + tuple(QUANTILE_EMPTY if quantile is None else quantile)))


def level_text(level):
    """A quantile level as the reliability's keys write it: 0.1 -> "0.1"."""
    return "%g" % level


def quantile_columns(columns, label="power"):
    """[(level, column)] of the quantile columns of ``label`` among ``columns``
    ("power_p10" -> 0.1, "power_p2.5" -> 0.025), by level."""
    import re

    pattern = re.compile(re.escape(label) + _QUANTILE)
    found = []
    for column in columns:
        match = pattern.match(column) if isinstance(column, str) else None
        if match:
            level = float(match.group(1)) / 100.0
            if 0.0 < level < 1.0:
                found.append((level, column))
    return sorted(found)


def _pinball(measured, quantiles, levels):
    """L_t(m, q) of every step (rows) and level (columns)."""
    error = measured[:, None] - quantiles
    return np.maximum(levels[None, :] * error, (levels[None, :] - 1.0) * error)


def crps_weights(levels):
    """The weight of each level in the CRPS: the band of levels nearer to it
    than to its neighbours, the first from 0 and the last up to 1 (they sum to 1)."""
    levels = np.asarray(levels, dtype=float)
    middles = (levels[1:] + levels[:-1]) / 2.0
    edges = np.concatenate([[0.0], middles, [1.0]])
    return np.diff(edges)


def _interval_columns(levels, interval):
    low, high = (1.0 - interval) / 2.0, (1.0 + interval) / 2.0
    lows = np.flatnonzero(np.isclose(levels, low))
    highs = np.flatnonzero(np.isclose(levels, high))
    return (int(lows[0]), int(highs[0])) if len(lows) and len(highs) else None


def bootstrap_coverage(inside, days, draws=BOOTSTRAP_DRAWS, seed=BOOTSTRAP_SEED):
    """(low, high): the 95 % interval of the coverage over days drawn with
    replacement (``inside``: whether each step fell in the interval; ``days``:
    its day); NaN with fewer than 2 days, where there is nothing to draw."""
    codes, uniques = pd.factorize(pd.Index(days))
    if len(uniques) < 2:
        return _NAN, _NAN
    hits = np.bincount(codes, weights=np.asarray(inside, dtype=float), minlength=len(uniques))
    steps = np.bincount(codes, minlength=len(uniques)).astype(float)
    drawn = np.random.default_rng(seed).integers(0, len(uniques), size=(int(draws), len(uniques)))
    shares = hits[drawn].sum(axis=1) / steps[drawn].sum(axis=1)
    low, high = np.percentile(shares, [2.5, 97.5])
    return float(low), float(high)


def climatology_quantiles(history, steps, levels):
    """The climatology quantiles of ``steps`` (rows) at ``levels`` (columns):
    for each hour of the day, the quantiles of the measured values of
    ``history`` (a series) at that hour; NaN for an hour it never measured."""
    history = pd.Series(history).dropna()
    steps = pd.DatetimeIndex(steps)
    levels = np.asarray(levels, dtype=float)
    out = np.full((len(steps), len(levels)), np.nan)
    if not len(history):
        return out
    hours = pd.DatetimeIndex(history.index).hour
    values = history.to_numpy(dtype=float)
    wanted = steps.hour
    for hour in np.unique(wanted):
        at_hour = values[hours == hour]
        if len(at_hour):
            out[wanted == hour] = np.quantile(at_hour, levels)
    return out


def quantile_metrics(
    measured, quantiles, levels, capacity, *, reference=None, climatology=None, scored=None, interval_scored=None, days=None,
    interval=DEFAULT_INTERVAL, bootstrap=True,
):
    """``QuantileMetrics`` of the quantile forecasts ``quantiles`` (steps by
    levels; ``levels`` ascending) against ``measured`` over the steps with
    measured power (and ``scored``); the interval figures and the reliability
    over those of them in ``interval_scored`` too (a PV farm's daylight).
    ``reference`` is the persistence forecast, ``climatology`` the climatology
    quantiles (steps by levels), for the skills; ``days`` the day of each step,
    for the coverage's bootstrap (``bootstrap`` False: none)."""
    levels = np.asarray(levels, dtype=float)
    if not len(levels):
        return QUANTILE_EMPTY
    capacity = float(capacity)
    m = np.asarray(measured, dtype=float)
    q = np.asarray(quantiles, dtype=float).reshape(len(m), len(levels))
    keep = ~np.isnan(m)
    if scored is not None:
        keep &= np.asarray(scored, dtype=bool)
    if not keep.any():
        return QUANTILE_EMPTY
    inner = keep & (np.ones(len(m), dtype=bool) if interval_scored is None else np.asarray(interval_scored, dtype=bool))
    q = np.where(np.isnan(q), 0.0, q)
    loss = _pinball(m[keep], q[keep], levels)
    mean_loss = float(loss.mean())
    pinball = 100.0 * mean_loss / capacity
    crps = 100.0 * float((2.0 * loss @ crps_weights(levels)).mean()) / capacity
    skill = skill_persistence = _NAN
    if climatology is not None:
        c = np.asarray(climatology, dtype=float).reshape(len(m), len(levels))[keep]
        if not np.isnan(c).any():
            reference_loss = float(_pinball(m[keep], c, levels).mean())
            skill = 1.0 - mean_loss / reference_loss if reference_loss > 0 else _NAN
    if reference is not None:
        r = np.asarray(reference, dtype=float)[keep]
        r = np.where(np.isnan(r), 0.0, r)
        reference_loss = float(_pinball(m[keep], np.repeat(r[:, None], len(levels), axis=1), levels).mean())
        skill_persistence = 1.0 - mean_loss / reference_loss if reference_loss > 0 else _NAN
    n = int(inner.sum())
    coverage = low = high = width = winkler = _NAN
    reliability = None
    if n:
        y = m[inner]
        reliability = {level_text(t): float(np.mean(y <= q[inner][:, k])) for k, t in enumerate(levels)}
        bounds = _interval_columns(levels, interval)
        if bounds is not None:
            lo, hi = q[inner][:, bounds[0]], q[inner][:, bounds[1]]
            inside = (lo <= y) & (y <= hi)
            alpha = 1.0 - interval
            coverage = float(inside.mean())
            width = 100.0 * float(np.mean(hi - lo)) / capacity
            penalty = (2.0 / alpha) * (np.maximum(lo - y, 0.0) + np.maximum(y - hi, 0.0))
            winkler = 100.0 * float(np.mean(hi - lo + penalty)) / capacity
            if bootstrap and days is not None:
                low, high = bootstrap_coverage(inside, np.asarray(days)[inner])
    return QuantileMetrics(
        pinball=pinball, crps=crps, interval_coverage=coverage, interval_coverage_low=low, interval_coverage_high=high,
        interval_width=width, winkler=winkler, pinball_skill=skill, pinball_skill_persistence=skill_persistence,
        reliability=reliability, interval_steps=n,
    )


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


def daily_quantile_metrics(measured, quantiles, levels, capacity, *, reference=None, climatology=None, scored=None, interval_scored=None, days=None):
    """{day: QuantileMetrics} for each day of the index (``days``: the day of
    each step, by default its date); a day's coverage has no bootstrap interval."""
    measured = pd.Series(measured)
    index = pd.DatetimeIndex(measured.index)
    keys = (index.tz_localize(None) if index.tz is not None else index).normalize() if days is None else pd.DatetimeIndex(days)
    m = measured.to_numpy(dtype=float)
    q = np.asarray(quantiles, dtype=float).reshape(len(m), len(levels))
    take = lambda values, rows: None if values is None else np.asarray(values)[rows]  # noqa: E731
    codes, uniques = pd.factorize(keys)
    out = {}
    for number, day in enumerate(uniques):
        rows = np.flatnonzero(codes == number)
        out[pd.Timestamp(day)] = quantile_metrics(
            m[rows], q[rows], levels, capacity, reference=take(reference, rows), climatology=take(climatology, rows),
            scored=take(scored, rows), interval_scored=take(interval_scored, rows), bootstrap=False,
        )
    return out
