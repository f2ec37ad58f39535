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
    out = {}
    for number, day in enumerate(uniques):
        rows = order[bounds[number] : bounds[number + 1]]
        out[pd.Timestamp(day)] = metrics(m[rows], f[rows], capacity, None if r is None else r[rows], None if s is None else s[rows])
    return out

