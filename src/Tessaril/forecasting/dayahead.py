"""The day-ahead rule: a forecast may use only what was known at its issue time.

A farm's forecast of day D is issued at its issue time (local "HH:MM", by
default ``DEFAULT_ISSUE_TIME``) on D - 1. ``day_view`` builds what a forecast
of one day sees: every value measured after the issue time hidden (NaN),
power and measured weather alike, and the day's own rows with nothing of them
known but their weather. A step counts as known once ``known_after`` has
passed since its time stamp (one step on a farm whose stamps mark each step's
start). Days are local days, of 23 or 25 hours where summer time starts or
ends. ``persistence`` is the reference forecast under the same rule.

Pure functions of times and frames: the live forecast, the back-test
(``Tessaril.graph.backtest``) and the dashboard all use these.
"""
import re

from Tessaril.utils.lazy import lazy_module

# The rules are read by listings too (a farm's issue time), which load no series.
np = lazy_module("numpy")
pd = lazy_module("pandas")

__all__ = [
    "DEFAULT_ISSUE_TIME",
    "WEATHER_MEASURED",
    "check_issue_time",
    "issue_offset",
    "issue_time",
    "issue_times",
    "forecast_days",
    "hidden_frame",
    "masked_window",
    "MaskedWindows",
    "next_day",
    "day_view",
    "persistence",
    "lacking_columns",
    "lacking_line",
    "DEFAULT_STEP_LABEL",
    "known_after",
]

DEFAULT_ISSUE_TIME = "10:00"
WEATHER_MEASURED = "measured, as if forecast perfectly"
_ISSUE_TIME = re.compile(r"([01]?\d|2[0-3]):([0-5]\d)\Z")

def check_issue_time(text):
    """``text`` as a checked issue time "HH:MM" (24-hour, local time)."""
    match = _ISSUE_TIME.match(str(text).strip()) if isinstance(text, str) else None
    if match is None:
        raise ValueError("issue time %r is not a time of day written HH:MM, such as 10:00" % (text,))
    return "%02d:%s" % (int(match.group(1)), match.group(2))


def issue_offset(text):
    """How long after local midnight the issue time ``text`` (default ``DEFAULT_ISSUE_TIME``) falls."""
    hours, minutes = check_issue_time(text or DEFAULT_ISSUE_TIME).split(":")
    return pd.Timedelta(hours=int(hours), minutes=int(minutes))


def issue_time(day, issue=DEFAULT_ISSUE_TIME):
    """When the forecast of ``day`` (a date, or a time in it) is issued: the
    issue time on the day before, in the day's own time zone when it has one."""
    start = pd.Timestamp(day)
    return issue_times(pd.DatetimeIndex([start]), issue)[0]


def forecast_days(start, stop):
    """The local days that meet the period [start, stop), each as its midnight."""
    first = start.tz_localize(None).normalize() if start.tzinfo is not None else start.normalize()
    days = []
    day = first
    while True:
        local = day if start.tzinfo is None else day.tz_localize(start.tzinfo, ambiguous=False, nonexistent="shift_forward")
        if local >= stop:
            return days
        days.append(local)
        day = day + pd.Timedelta(days=1)


def hidden_frame(frame):
    """``frame`` with every value hidden (NaN)."""
    return pd.DataFrame(np.nan, index=frame.index, columns=frame.columns)


def masked_window(known, hidden, own, start, issued, day, stop):
    """The frame a forecast of [day, stop) issued at ``issued`` sees, rows from
    ``start`` on: the rows of ``known`` up to the issue time, ``hidden`` ones
    after it (None: every value NaN), and the forecast's own rows from ``own``.
    ``hidden`` has the rows of ``known``; ``own`` has its columns, and rows of
    its own where ``known`` has none yet (a day still to come)."""
    return MaskedWindows(known, hidden, own).window(start, issued, day, stop)


class MaskedWindows(object):
    """Masked windows cut from the three states of the same rows (the
    forecast day's own rows may be rows of their own)."""

    def __init__(self, known, hidden, own):
        if hidden is None:
            hidden = hidden_frame(known)
        self.frames = (known, hidden, own)
        self.index = known.index
        # The forecast day's rows are cut from the own frame's index when it has rows of its own.
        self.own_index = None if own.index.equals(known.index) else own.index
        self.columns = known.columns
        # One block of floats: stacking arrays is much cheaper than a concat.
        self.arrays = None
        if all(all(dtype == np.float64 for dtype in frame.dtypes) for frame in self.frames):
            self.arrays = tuple(frame.to_numpy() for frame in self.frames)

    def window(self, start, issued, day, stop):
        index = self.index
        a = index.searchsorted(start, side="left")
        b = index.searchsorted(issued, side="right")
        c = index.searchsorted(day, side="left")
        b = max(a, min(b, c))
        if self.own_index is None:
            d = index.searchsorted(stop, side="left")
            own_c, rows = c, index[a:d]
        else:
            own_c, d = self.own_index.searchsorted(day, side="left"), self.own_index.searchsorted(stop, side="left")
            rows = index[a:c].append(self.own_index[own_c:d])
        if self.arrays is not None:
            known, hidden, own = self.arrays
            values = np.concatenate([known[a:b], hidden[b:c], own[own_c:d]])
            return pd.DataFrame(values, index=rows, columns=self.columns)
        known, hidden, own = self.frames
        return pd.concat([known.iloc[a:b], hidden.iloc[b:c], own.iloc[own_c:d]])


def next_day(day):
    """The local midnight after ``day``'s (a local midnight): a day of 23 or
    25 hours where summer time starts or ends, not 24 elapsed hours."""
    day = pd.Timestamp(day)
    if day.tzinfo is None:
        return day + pd.Timedelta(days=1)
    following = day.tz_localize(None).normalize() + pd.Timedelta(days=1)
    return following.tz_localize(day.tzinfo, ambiguous=False, nonexistent="shift_forward")


def day_view(series, steps, stop, issued, *, labels=("power",), weather=None, history=None, known_after=None):
    """What a graph sees when it forecasts the day of ``steps`` (its steps, up
    to ``stop``, the next day's first instant) at the instant ``issued``: the
    rows of ``series`` from ``history`` before the day, each value known at
    the issue time as it is and the rest hidden (NaN), power and measured
    weather alike; then the day's own rows (its ``steps``, measured yet or
    not) with nothing of them known but their weather. A step is known once
    ``known_after`` has passed since its time stamp (one step for steps
    labelled by their start). The day's weather is ``weather`` (a frame on
    its steps: a weather run's values, a column it lacks left empty) or, None,
    the day's measured weather, as if forecast perfectly.

    The live forecast, the back-test (whose one-pass shortcut gives the same
    frames) and the dashboard's back-test all see a day this way. ``history``
    is 72 hours and ``known_after`` nothing unless given."""
    history = pd.Timedelta(hours=72) if history is None else history
    known_after = pd.Timedelta(0) if known_after is None else known_after
    steps = pd.DatetimeIndex(steps)
    labels = [c for c in labels if c in series.columns]
    columns = [c for c in series.columns if c not in labels]
    day_rows = series.index[(series.index >= steps[0]) & (series.index < stop)]
    own = pd.DataFrame(np.nan, index=day_rows.union(steps), columns=series.columns)
    if weather is None:
        measured = series.loc[(series.index >= steps[0]) & (series.index < stop), columns]
        own.loc[measured.index, columns] = measured.to_numpy(dtype=float)
    else:
        values = weather.reindex(own.index)
        for column in columns:
            own[column] = values[column].to_numpy(dtype=float) if column in values.columns else np.nan
    return masked_window(series, None, own, steps[0] - history, issued - known_after, steps[0], stop)


def issue_times(index, issue=DEFAULT_ISSUE_TIME):
    """The issue time of the forecast of each step of ``index``: the issue time
    on the day before, in the index's own time zone when it has one; a local
    time that a change of clocks skips or repeats is taken at its later reading."""
    local = index.tz_localize(None) if index.tz is not None else index
    issued = local.normalize() - pd.Timedelta(days=1) + issue_offset(issue)
    if index.tz is not None:
        issued = issued.tz_localize(index.tz, ambiguous=False, nonexistent="shift_forward")
    return issued


def _same_clock_time(steps, days):
    """The same local clock time ``days`` days before each step (NaT where
    that day has no such time, summer time skipping it); a time repeated by
    the change of clocks is taken at its first reading."""
    if steps.tz is None:
        return steps - pd.Timedelta(days=days)
    local = steps.tz_localize(None) - pd.Timedelta(days=days)
    return local.tz_localize(steps.tz, ambiguous=np.ones(len(local), dtype=bool), nonexistent="NaT")


def persistence(measured, steps, issue=DEFAULT_ISSUE_TIME, *, issued_at=None, known_after=None):
    """The day-ahead persistence forecast of ``steps``: each step takes the
    measured value at the same clock time on the latest day on which that
    time had passed, and its step was known, by the step's issue time (the
    day before for times up to the issue time, else two days before). The
    issue time is the farm's ``issue`` on the day before, or ``issued_at``:
    the instant the forecast was issued, one for every step or one per step.
    A step is known ``known_after`` after its time stamp (one step for steps
    labelled by their start; none unless given)."""
    known_after = pd.Timedelta(0) if known_after is None else known_after
    steps = pd.DatetimeIndex(steps)
    if issued_at is None:
        issued = issue_times(steps, issue)
    elif not pd.api.types.is_list_like(issued_at):
        issued = pd.Timestamp(issued_at)
    else:
        issued = pd.DatetimeIndex(issued_at)
        if len(issued) != len(steps):
            raise ValueError("%d issue times for %d steps" % (len(issued), len(steps)))
    yesterday = _same_clock_time(steps, 1)
    earlier = yesterday.where(yesterday + known_after <= issued, _same_clock_time(steps, 2))
    source = measured[~measured.index.duplicated()]
    positions = source.index.get_indexer(earlier)
    positions[pd.isna(earlier)] = -1
    values = source.to_numpy(dtype=float)
    out = np.where(positions >= 0, values[np.maximum(positions, 0)] if len(values) else np.nan, np.nan)
    return pd.Series(out, index=steps, dtype=float)


def lacking_columns(run_frame, columns):
    """The ``columns`` a weather run's frame lacks: unknown at its issue time,
    so a forecast from the run sees them empty, in a back-test as in operation."""
    return [c for c in columns if c not in run_frame.columns]


def lacking_line(run, lacking):
    """The one line of a day that has no forecast because its weather run lacks columns."""
    return "weather run %s lacks %s, which the graph needs: a forecast uses only what was known at its issue time" % (
        run.get("run_id", "?") if isinstance(run, dict) else "?", ", ".join(lacking))


# Steps are labelled by the end of the time they cover unless the farm says "start".
DEFAULT_STEP_LABEL = "end"


def known_after(farm):
    # type: (dict) -> pd.Timedelta
    """How long after its time stamp a step of the farm is known: one step
    for steps labelled by their start, none for those labelled by their end."""
    if (farm.get("step_label") or DEFAULT_STEP_LABEL) != "start":
        return pd.Timedelta(0)
    return pd.Timedelta(pd.tseries.frequencies.to_offset(farm["freq"]))
