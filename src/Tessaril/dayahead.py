"""Day-ahead forecasts as they are made in operation: issue times, what was
known at them, and the back-test that forecasts every day from that alone.

A farm's forecast of day D is issued at its issue time (local "HH:MM", by
default 10:00) on D - 1. ``backtest(graph, start, end, issue_time)`` runs a
graph day by day: for each day the frame the graph sees has every measured
value after that day's issue time hidden (NaN), power and measured weather
alike, and the day's own weather inputs come from ``weather_inputs`` (the
farm's weather forecasts where it has them, else its measured weather, as if
it had been forecast perfectly). This holds for any component: nothing is
assumed of what a node reads, so a graph that needs later measurements simply
gets no forecast for those steps.

Running every node once per day would cost one pass per day. A node whose
algorithm works row by row (each output row depends only on the same input
row: ``row_wise``) gives the same rows whichever frame they sit in, so such
nodes run once over the whole period on each of the three states a row can be
in (known, hidden, the forecast day's own row), and only the nodes between the
first and the last node that is not row-wise run once per day.
"""
import collections
import re

import numpy as np
import pandas as pd

from Tessaril.errors import summary_line
from Tessaril.graph.frames import on_index, period_bounds
from Tessaril.graph.runner import run_node

__all__ = [
    "DEFAULT_ISSUE_TIME",
    "WEATHER_MEASURED",
    "BackTest",
    "check_issue_time",
    "issue_time",
    "forecast_days",
    "weather_runs",
    "weather_inputs",
    "row_wise",
    "masked_window",
    "persistence",
    "backtest",
]

DEFAULT_ISSUE_TIME = "10:00"
WEATHER_MEASURED = "measured, as if forecast perfectly"
_ISSUE_TIME = re.compile(r"([01]?\d|2[0-3]):([0-5]\d)\Z")

BackTest = collections.namedtuple("BackTest", ["frame", "reference", "weather", "failed_days", "day_weather"], defaults=(None,))
BackTest.__doc__ = """A day-by-day back-test: ``frame`` (measured and forecast label
by "dtime"), ``reference`` (the day-ahead persistence forecast of the label under the
same issue rule), ``weather`` (where the days' weather inputs came from) and
``failed_days`` (day -> one-line reason, for days whose forecast raised) and
``day_weather`` (day -> where that day's weather inputs came from; None when unknown)."""


def check_issue_time(text):
    """``text`` as a checked issue time "HH:MM" (24-hour, local time)."""
    match = _ISSUE_TIME.match(str(text).strip()) if isinstance(text, str) else None
    if match is None:
        raise ValueError("issue time %r is not a time of day written HH:MM, such as 10:00" % (text,))
    return "%02d:%s" % (int(match.group(1)), match.group(2))


def _offset(text):
    hours, minutes = check_issue_time(text or DEFAULT_ISSUE_TIME).split(":")
    return pd.Timedelta(hours=int(hours), minutes=int(minutes))


def issue_time(day, issue=DEFAULT_ISSUE_TIME):
    """When the forecast of ``day`` (a date, or a time in it) is issued: the
    issue time on the day before, in the day's own time zone when it has one."""
    start = pd.Timestamp(day)
    local = start.tz_localize(None).normalize() if start.tzinfo is not None else start.normalize()
    issued = local - pd.Timedelta(days=1) + _offset(issue)
    if start.tzinfo is not None:
        # A local time that a change of clocks skips or repeats is taken at its later reading.
        issued = issued.tz_localize(start.tzinfo, ambiguous=False, nonexistent="shift_forward")
    return issued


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


def _farm_id(graph):
    """The farm whose series the graph's data source reads, or None."""
    from Tessaril.core.modcls.datasource import DataSource
    from Tessaril.graph.runner import node_class

    for node in graph.nodes:
        if issubclass(node_class(node.module), DataSource):
            farm_id = (node.params.get("params") or {}).get("farm_id") if isinstance(node.params, dict) else None
            if farm_id:
                return farm_id
    return None


def weather_runs(farm_id):
    """The weather runs of the farm (``weather.list_runs``), read once for a
    back-test of many days; empty for a graph without a farm (None)."""
    if farm_id is None:
        return []
    from Tessaril import weather

    return weather.list_runs(farm_id)


def weather_inputs(farm_id, columns, start, stop, *, issued_at, runs=None, frames=None):
    """(source, frame) of the weather a forecast of [start, stop) issued at
    ``issued_at`` uses for ``columns``: the latest weather run of the farm
    issued by then that covers the period (``weather.latest_run_covering``;
    ``runs`` and ``frames`` as it takes them), as a frame on those steps, the
    columns the run lacks measured; or None for the farm's measured weather of
    those steps (and for a graph without a farm, ``farm_id`` None)."""
    if farm_id is None or not columns or runs == []:
        return WEATHER_MEASURED, None
    from Tessaril import farms, weather

    found = weather.latest_run_covering(farm_id, start, stop, issued_at, runs=runs, frames=frames)
    if found is None:
        return WEATHER_MEASURED, None
    run, frame = found
    source = "weather forecast runs (%s)" % run["source"] if run["source"] == weather.SIMULATED else "weather forecast runs"
    lacking = [c for c in columns if c not in frame.columns]
    if lacking:
        measured = farms.load_series(farm_id, start, stop)
        for column in lacking:
            frame[column] = measured[column].reindex(frame.index) if column in measured.columns else np.nan
        source += "; measured %s, as if forecast perfectly" % ", ".join(lacking)
    return source, frame[[c for c in columns]]


# Modules of scikit-learn whose estimators are fitted models that predict or
# transform each sample on its own. Meta-estimators (those holding other
# estimators or functions among their parameters) are left out below.
_ROW_WISE_SKLEARN = (
    "sklearn.linear_model",
    "sklearn.ensemble",
    "sklearn.tree",
    "sklearn.neighbors",
    "sklearn.svm",
    "sklearn.kernel_ridge",
    "sklearn.gaussian_process",
    "sklearn.neural_network",
    "sklearn.preprocessing",
    "sklearn.impute",
    "sklearn.decomposition",
    "sklearn.cross_decomposition",
    "sklearn.isotonic",
)
_ROW_WISE_NODE_CLASSES = ("Transformer", "Estimator", "PostProcessor")


def _sklearn_row_wise(algorithm):
    module = type(algorithm).__module__ or ""
    if not any(module == name or module.startswith(name + ".") for name in _ROW_WISE_SKLEARN):
        return False
    get_params = getattr(algorithm, "get_params", None)
    if get_params is None:
        return False
    try:
        values = get_params(deep=False).values()
    except Exception:  # an estimator that cannot list its parameters is not trusted
        return False
    return not any(callable(value) or hasattr(value, "fit") for value in values)


def row_wise(node):
    """Whether the fitted node works row by row: its node class passes rows
    through one by one (Transformer, Estimator, PostProcessor) and its algorithm
    says so (``row_wise = True`` on its class) or is a plain scikit-learn model."""
    from Tessaril.graph.runner import node_class

    cls = node_class(node.module)
    if not any(base.__name__ in _ROW_WISE_NODE_CLASSES for base in cls.__mro__):
        return False
    algorithm = getattr(node, "algorithm", None)
    if algorithm is None:
        return False
    declared = getattr(type(algorithm), "row_wise", None)
    if declared is not None:
        return declared is True
    return _sklearn_row_wise(algorithm)


def _run(steps, frame, options):
    for node in steps:
        frame = run_node(node, "predict", frame, params=options)[1]
    return frame


def _split(steps):
    """(leading row-wise nodes, nodes to run per day, trailing row-wise nodes)."""
    flags = [row_wise(node) for node in steps]
    if all(flags):
        return list(steps), [], []
    first = flags.index(False)
    last = len(flags) - 1 - flags[::-1].index(False)
    return list(steps[:first]), list(steps[first : last + 1]), list(steps[last + 1 :])


def _hidden(frame):
    return pd.DataFrame(np.nan, index=frame.index, columns=frame.columns)


def masked_window(known, hidden, own, start, issued, day, stop):
    """The frame a forecast of [day, stop) issued at ``issued`` sees, rows from
    ``start`` on: the rows of ``known`` up to the issue time, ``hidden`` ones
    after it (None: every value NaN), and the forecast's own rows from ``own``.
    ``hidden`` has the rows of ``known``; ``own`` has its columns, and rows of
    its own where ``known`` has none yet (a day still to come)."""
    return _Windows(known, hidden, own).window(start, issued, day, stop)


class _Windows(object):
    """Masked windows cut from the three states of the same rows (the
    forecast day's own rows may be rows of their own)."""

    def __init__(self, known, hidden, own):
        if hidden is None:
            hidden = _hidden(known)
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


def _issue_times(index, issue):
    """The issue time of the forecast of each step of ``index``."""
    local = index.tz_localize(None) if index.tz is not None else index
    issued = local.normalize() - pd.Timedelta(days=1) + _offset(issue)
    if index.tz is not None:
        issued = issued.tz_localize(index.tz, ambiguous=False, nonexistent="shift_forward")
    return issued


def persistence(measured, steps, issue=DEFAULT_ISSUE_TIME, *, issued_at=None):
    """The day-ahead persistence forecast of ``steps``: each step takes the
    measured value at the same time of day on the latest day on which that time
    had passed by the step's issue time (the day before for times up to the
    issue time, else two days before). The issue time is the farm's ``issue``
    on the day before, or ``issued_at``: the instant the forecast was issued,
    one for every step or one per step."""
    steps = pd.DatetimeIndex(steps)
    if issued_at is None:
        issued = _issue_times(steps, issue)
    elif not pd.api.types.is_list_like(issued_at):
        issued = pd.Timestamp(issued_at)
    else:
        issued = pd.DatetimeIndex(issued_at)
        if len(issued) != len(steps):
            raise ValueError("%d issue times for %d steps" % (len(issued), len(steps)))
    yesterday = steps - pd.Timedelta(days=1)
    earlier = yesterday.where(yesterday <= issued, steps - pd.Timedelta(days=2))
    source = measured[~measured.index.duplicated()]
    positions = source.index.get_indexer(earlier)
    values = source.to_numpy(dtype=float)
    out = np.where(positions >= 0, values[np.maximum(positions, 0)] if len(values) else np.nan, np.nan)
    return pd.Series(out, index=steps, dtype=float)


def _all_float(frame, columns):
    return all(pd.api.types.is_float_dtype(frame[c].dtype) for c in columns)


def backtest(graph, start_dt, end_dt, issue=DEFAULT_ISSUE_TIME, label=None):
    """The day-by-day back-test of ``graph`` over the period, as a ``BackTest``."""
    start, stop = period_bounds(start_dt, end_dt)
    if start is None or stop is None:
        raise ValueError("a back-test needs a period with a start and an end")
    labels = list(graph.label_columns)
    label = label or labels[0]
    history = pd.Timedelta(hours=graph.history_hours)
    probe = pd.Timestamp(start)
    days = forecast_days(probe, stop)
    first_issue = issue_time(days[0], issue)
    data = graph.load(min(days[0] - history, first_issue - pd.Timedelta(days=2)), end_dt)
    if not data.index.is_monotonic_increasing:
        data = data.sort_index()
    if data.index.tz is not None and start.tzinfo is None:
        # A farm with summer time: the period's days are its local days.
        start, stop = on_index(start, data.index), on_index(stop, data.index)
        days = forecast_days(start, stop)
    measured_all = data[label] if label in data.columns else pd.Series(np.nan, index=data.index)
    in_period = (data.index >= start) & (data.index < stop)
    measured = measured_all[in_period]

    _, steps = graph._parts()
    leading, middle, trailing = _split(steps)
    options = graph._options()
    hidden_labels = [c for c in labels if c in data.columns]
    weather_columns = [c for c in data.columns if c not in hidden_labels]

    own = data.copy()
    if hidden_labels:
        own[hidden_labels] = np.nan
    sources = set()
    day_weather = dict.fromkeys(days, WEATHER_MEASURED)
    issued = [issue_time(day, issue) for day in days]
    farm_id = _farm_id(graph) if weather_columns else None
    runs, run_frames = weather_runs(farm_id), {}
    # Float weather columns (a farm's always are) take each day's run as slices
    # of one array, the index being sorted; others go through pandas row by row.
    block = own[weather_columns].to_numpy(dtype=float, copy=True) if runs and _all_float(own, weather_columns) else None
    # Without weather runs every day's weather is the measured one: nothing to look up.
    for day, issued_at in zip(days, issued) if runs else ():
        day_stop = min(day + pd.Timedelta(days=1), stop)
        source, weather = weather_inputs(farm_id, weather_columns, day, day_stop, issued_at=issued_at, runs=runs, frames=run_frames)
        sources.add(source)
        day_weather[day] = source
        if weather is None:
            continue
        if block is not None:
            first, last = own.index.searchsorted(day, side="left"), own.index.searchsorted(day_stop, side="left")
            block[first:last] = weather.reindex(own.index[first:last])[weather_columns].to_numpy(dtype=float)
        else:
            rows = (own.index >= day) & (own.index < day_stop)
            own.loc[rows, weather_columns] = weather.reindex(own.index[rows])[weather_columns].to_numpy()
    if block is not None:
        own[weather_columns] = block

    failed = {}
    if middle:
        known = _run(leading, data, options) if leading else data
        blank = _run(leading, _hidden(data), options) if leading else _hidden(data)
        mine = _run(leading, own, options) if leading else own
        windows = _Windows(known, blank, mine)
        rows = []
        for day, issued_at in zip(days, issued):
            day_start = max(day, start)
            day_stop = min(day + pd.Timedelta(days=1), stop)
            window = windows.window(day - history, issued_at, day_start, day_stop)
            try:
                out = _run(middle, window, options)
            except Exception as exc:  # a day the graph cannot forecast counts as not forecast
                failed[day] = summary_line(exc)
                continue
            first = out.index.searchsorted(day_start, side="left") if out.index.is_monotonic_increasing else None
            if first is None:
                rows.append(out[(out.index >= day_start) & (out.index < day_stop)])
            else:
                rows.append(out.iloc[first : out.index.searchsorted(day_stop, side="left")])
        if not rows:
            raise ValueError("no day could be forecast: %s" % next(iter(failed.values())))
        forecast = _run(trailing, pd.concat(rows), options)
    else:
        forecast = _run(leading, own[in_period], options)

    columns = {}
    for name in labels:
        columns[name] = data[name][in_period] if name in data.columns else pd.Series(np.nan, index=measured.index)
        values = forecast[name] if name in forecast.columns else pd.Series(np.nan, index=forecast.index)
        columns[name + "_forecast"] = values[~values.index.duplicated()].reindex(measured.index)
    frame = pd.DataFrame(columns, index=measured.index)
    frame.index.name = "dtime"
    reference = persistence(measured_all, measured.index, issue)
    weather = ", ".join(sorted(sources)) if sources else WEATHER_MEASURED
    return BackTest(frame, reference, weather, failed, day_weather)
