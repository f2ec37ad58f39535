"""The back-test that forecasts every day from what was known at its issue
time alone, as the forecast is made in operation (the rule itself:
``Tessaril.forecasting.dayahead``).

``backtest(graph, start, end, issue_time)`` runs a
graph day by day: for each day the frame the graph sees has every measured
value after that day's issue time hidden (NaN), power and measured weather
alike, and the day's own weather inputs come from ``weather_inputs`` (the
farm's weather forecasts where it has them, else its measured weather, as if
it had been forecast perfectly). This holds for any component: nothing is
assumed of what a node reads, so a graph that needs later measurements simply
gets no forecast for those steps.

``day_view`` builds what a forecast of one day sees; the back-test builds the
same frames for all its days at once.

Running every node once per day would cost one pass per day. A node whose
algorithm works row by row (each output row depends only on the same input
row: ``row_wise``) gives the same rows whichever frame they sit in, so such
nodes run once over the whole period on each of the three states a row can be
in (known, hidden, the forecast day's own row), and only the nodes between the
first and the last node that is not row-wise run once per day. That is taken
as proven for the shipped components and plain scikit-learn models only; a
user's component that declares it is checked first (``verify_row_wise``).
"""
import collections
import logging
import re

import numpy as np
import pandas as pd

from Tessaril.errors import summary_line
from Tessaril.forecasting.dayahead import (
    DEFAULT_ISSUE_TIME,
    WEATHER_MEASURED,
    MaskedWindows,
    forecast_days,
    hidden_frame,
    issue_time,
    issue_times,
    lacking_columns,
    lacking_line,
    next_day,
    persistence,
)
from Tessaril.graph.frames import on_index, period_bounds
from Tessaril.graph.runner import run_node
from Tessaril.logger import rlog

__all__ = [
    "BackTest",
    "weather_runs",
    "weather_inputs",
    "row_wise",
    "declared_row_wise",
    "verify_row_wise",
    "backtest",
    "calibrated_day",
    "raw_backtest",
]

BackTest = collections.namedtuple("BackTest", ["frame", "reference", "weather", "failed_days", "day_weather"], defaults=(None,))
BackTest.__doc__ = """A day-by-day back-test: ``frame`` (measured and forecast label
by "dtime", and the quantiles of the label "<label>_p10" ... when the graph forecasts
them), ``reference`` (the day-ahead persistence forecast of the label under the
same issue rule), ``weather`` (where the days' weather inputs came from) and
``failed_days`` (day -> one-line reason, for days whose forecast raised) and
``day_weather`` (day -> where that day's weather inputs came from; None when unknown)."""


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
    from Tessaril.farms import weather

    return weather.list_runs(farm_id)


def weather_inputs(farm_id, columns, start, stop, *, issued_at, runs=None, frames=None):
    """(source, frame) of the weather a forecast of [start, stop) issued at
    ``issued_at`` uses for ``columns``: the latest weather run of the farm
    issued by then that covers the period (``weather.latest_run_covering``;
    ``runs`` and ``frames`` as it takes them), as a frame on those steps; or
    None for the farm's measured weather of those steps (and for a graph
    without a farm, ``farm_id`` None). A column the run lacks was not known at
    the issue time: it is left empty (NaN), and the source names it."""
    source, frame, _, _ = _weather_inputs(farm_id, columns, start, stop, issued_at=issued_at, runs=runs, frames=frames)
    return source, frame


def _weather_inputs(farm_id, columns, start, stop, *, issued_at, runs=None, frames=None):
    """``weather_inputs`` with the run record (None for measured weather) and the columns it lacks."""
    if farm_id is None or not columns or runs == []:
        return WEATHER_MEASURED, None, None, []
    from Tessaril.farms import weather

    found = weather.latest_run_covering(farm_id, start, stop, issued_at, runs=runs, frames=frames)
    if found is None:
        return WEATHER_MEASURED, None, None, []
    run, frame = found
    source = "weather forecast runs (%s)" % run["source"] if run["source"] == weather.SIMULATED else "weather forecast runs"
    lacking = lacking_columns(frame, columns)
    if lacking:
        frame = frame.copy()
        for column in lacking:
            frame[column] = np.nan
        source += "; %s not in the runs" % ", ".join(lacking)
    return source, frame[[c for c in columns]], run, lacking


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


def _shipped(node, algorithm):
    """Whether the node's component ships with the package: its catalogue id
    is below the users' or its class is the package's own code."""
    from Tessaril.constants import FIRST_USER_ID

    module = type(algorithm).__module__ or ""
    if module == "Tessaril" or module.startswith("Tessaril."):
        return True
    try:
        return int(node.mod_id) < FIRST_USER_ID
    except (TypeError, ValueError):
        return False


def declared_row_wise(node):
    """Whether the fitted node's component says it works row by row
    (``row_wise = True`` on its algorithm's class) without being one the
    package ships: a claim to check before it is relied on."""
    from Tessaril.graph.runner import node_class

    cls = node_class(node.module)
    if not any(base.__name__ in _ROW_WISE_NODE_CLASSES for base in cls.__mro__):
        return False
    algorithm = getattr(node, "algorithm", None)
    if algorithm is None or getattr(type(algorithm), "row_wise", None) is not True:
        return False
    return not _shipped(node, algorithm)


def row_wise(node):
    """Whether the fitted node works row by row, as far as is proven without
    running it: its node class passes rows through one by one (Transformer,
    Estimator, PostProcessor) and its algorithm is a shipped component that
    says so (``row_wise = True`` on its class) or a plain scikit-learn model.
    A user's component that says so is not trusted here (``declared_row_wise``;
    the back-test checks the claim, ``verify_row_wise``)."""
    from Tessaril.graph.runner import node_class

    cls = node_class(node.module)
    if not any(base.__name__ in _ROW_WISE_NODE_CLASSES for base in cls.__mro__):
        return False
    algorithm = getattr(node, "algorithm", None)
    if algorithm is None:
        return False
    declared = getattr(type(algorithm), "row_wise", None)
    if declared is not None:
        return declared is True and _shipped(node, algorithm)
    return _sklearn_row_wise(algorithm)


def _same_frame(left, right):
    """Whether two outputs hold the same rows: index, columns and values (NaN
    equal to NaN, floats to rounding)."""
    if not isinstance(left, pd.DataFrame) or not isinstance(right, pd.DataFrame):
        return False
    if not left.index.equals(right.index) or list(left.columns) != list(right.columns):
        return False
    for column in left.columns:
        a, b = left[column].to_numpy(), right[column].to_numpy()
        if a.dtype.kind in "fiub" and b.dtype.kind in "fiub":
            if not np.allclose(a.astype(float), b.astype(float), rtol=1e-9, atol=1e-9, equal_nan=True):
                return False
        elif not (pd.Series(a).equals(pd.Series(b))):
            return False
    return True


def verify_row_wise(node, frame, options=None):
    """Whether the node, run on ``frame`` (its input), gives each row as it
    gives it with the rows after it removed, and with the rows before it
    removed: the claim that each output row depends only on its input row,
    checked on both halves of the frame. A node that raises on a part fails."""
    if len(frame) < 2:
        return False
    cut = len(frame) // 2
    try:
        whole = run_node(node, "predict", frame, params=options)[1]
        head = run_node(node, "predict", frame.iloc[:cut], params=options)[1]
        tail = run_node(node, "predict", frame.iloc[cut:], params=options)[1]
    except Exception:  # a claim that cannot be checked is not relied on
        return False
    if not isinstance(whole, pd.DataFrame) or len(whole) != len(frame):
        return False
    return _same_frame(whole.iloc[:cut], head) and _same_frame(whole.iloc[cut:], tail)


def _checked_flags(steps, data, options, graph_name=None):
    """Per node, whether it may run once over the whole period: proven
    row-wise, or declared so and verified on ``data`` (each declared node on
    its own input, the steps before it run on ``data``). A declaration that
    fails the check is ignored, and one log line says so."""
    flags = [row_wise(node) for node in steps]
    declared = [declared_row_wise(node) for node in steps]
    if not any(declared):
        return flags
    from Tessaril.logger import rlog

    frame, last = data, max(i for i, d in enumerate(declared) if d)
    for i, node in enumerate(steps[: last + 1]):
        if declared[i]:
            flags[i] = frame is not None and verify_row_wise(node, frame, options)
            if not flags[i]:
                rlog.warning(
                    "component %s of graph %s declares row_wise but its rows change with rows before or after them: "
                    "it runs day by day", getattr(node, "name", None) or node.mod_id, graph_name or "?",
                )
        if frame is not None and i < last:
            try:
                frame = run_node(node, "predict", frame, params=options)[1]
            except Exception:  # the later nodes' inputs are unknown: their claims stay unchecked
                frame = None
    return flags


def _lags_known_at_issue(node, index, issue, known_after, history):
    """Whether the fitted node is the shipped lag features on a fixed time
    step whose every lag, for every step of ``index`` (the period's), reads a
    time known at that step's issue time and inside the history its day's
    forecast sees. Its lagged columns then hold the same values over the
    whole measured series as in each day's masked frame (``day_view``), and
    its other columns are its input's, row by row."""
    from Tessaril.core.modules.transformer.lagfeatures import LagFeatures
    from Tessaril.graph.runner import node_class

    algorithm = getattr(node, "algorithm", None)
    if type(algorithm) is not LagFeatures or not _shipped(node, algorithm) or node_class(node.module).__name__ != "Transformer":
        return False
    if not algorithm.freq or not getattr(algorithm, "columns_", None) or not len(index):
        return False
    try:
        offset = pd.tseries.frequencies.to_offset(algorithm.freq)
    except ValueError:
        return False
    if not isinstance(offset, pd.tseries.offsets.Tick):
        return False
    step = pd.Timedelta(offset)
    shortest, longest = min(algorithm.lags) * step, max(algorithm.lags) * step
    local = index.tz_localize(None) if index.tz is not None else index
    midnight = local.normalize()
    if index.tz is not None:
        midnight = midnight.tz_localize(index.tz, ambiguous=False, nonexistent="shift_forward")
    # Known at the issue time, and not before the history of the day's frame.
    return bool(((index - shortest + known_after) <= issue_times(index, issue)).all() and ((index - longest) >= (midnight - history)).all())


def _run_known_lags(steps, known, own, options, once):
    """``steps`` run on ``own`` (the period's rows, labels hidden), the nodes
    of ``once`` (``_lags_known_at_issue``) taking their lagged columns from
    the same nodes run on ``known`` (the measured series): the rows each
    day's masked frame gives, for graphs whose other nodes are row-wise."""
    last = max(i for i, flag in enumerate(once) if flag)
    for i, node in enumerate(steps):
        mine = run_node(node, "predict", own, params=options)[1]
        if i <= last:
            measured = run_node(node, "predict", known, params=options)[1]
            if once[i]:
                added = [c for c in mine.columns if c not in own.columns]
                mine = mine.copy()
                mine[added] = measured.loc[mine.index, added].to_numpy()
            known = measured
        own = mine
    return own


def _run(steps, frame, options):
    for node in steps:
        frame = run_node(node, "predict", frame, params=options)[1]
    return frame


def _split(steps, flags=None):
    """(leading row-wise nodes, nodes to run per day, trailing row-wise nodes)."""
    if flags is None:
        flags = [row_wise(node) for node in steps]
    if all(flags):
        return list(steps), [], []
    first = flags.index(False)
    last = len(flags) - 1 - flags[::-1].index(False)
    return list(steps[:first]), list(steps[first : last + 1]), list(steps[last + 1 :])


def _all_float(frame, columns):
    return all(pd.api.types.is_float_dtype(frame[c].dtype) for c in columns)


def _known_after(farm_id):
    """How long after its time stamp a step of the farm is known (``farms.known_after``); none without a farm."""
    if farm_id is None:
        return pd.Timedelta(0)
    from Tessaril.farms import registry as farms

    try:
        return farms.known_after(farms.get_farm(farm_id))
    except farms.UnknownFarmError:
        return pd.Timedelta(0)


def backtest(graph, start_dt, end_dt, issue=DEFAULT_ISSUE_TIME, label=None, known_after=None, calibrate=True):
    """The day-by-day back-test of ``graph`` over the period, as a ``BackTest``.
    Each day sees what ``day_view`` shows of it; ``known_after`` (default: by
    the farm's step label) is how long after its time stamp a step is known.

    The quantiles of a graph with a calibration step (``calibrate`` false: as
    its nodes give them) are calibrated day by day on the graph's own back-test
    of the days before the period (``quantiles.calibrate_day``), exactly as the
    live forecast calibrates them. Quantiles are sorted, clipped to [0, the
    farm's capacity] and 0 at night on a PV farm with a location."""
    from Tessaril.graph import quantiles

    calibration = quantiles.calibration_of(graph) if calibrate else None
    if calibration is None:
        return _tidy_backtest(graph, raw_backtest(graph, start_dt, end_dt, issue, label, known_after), label)
    start, stop = period_bounds(start_dt, end_dt)
    if start is None or stop is None:
        raise ValueError("a back-test needs a period with a start and an end")
    # The residual days of the period's first day reach back ``days`` days before the day before it.
    first = pd.Timestamp(start).normalize() - pd.Timedelta(days=calibration.days + 1)
    raw = raw_backtest(graph, first, end_dt, issue, label, known_after)
    label = label or list(graph.label_columns)[0]
    farm_id = _farm_id(graph)
    if known_after is None:
        known_after = _known_after(farm_id)
    frame = raw.frame
    period = frame.index >= on_index(pd.Timestamp(start), frame.index)
    columns = [name for _, name in quantiles.quantile_columns(frame, label)]
    out = frame.loc[period, [c for c in frame.columns if c not in columns]].copy()
    parts = []
    for day in forecast_days(on_index(pd.Timestamp(start), frame.index), on_index(stop, frame.index)):
        first_row, end_row = frame.index.searchsorted(day, side="left"), frame.index.searchsorted(next_day(day), side="left")
        parts.append(calibrated_day(graph, frame.iloc[:first_row], frame.iloc[first_row:end_row], day, issue_time(day, issue), label=label,
                                    known_after=known_after, calibration=calibration))
    if parts:
        found = pd.concat(parts)
        for name in found.columns:
            out[name] = found[name].reindex(out.index)
    days_in = [d for d in raw.failed_days if next_day(d) > on_index(pd.Timestamp(start), frame.index)]
    day_weather = None if raw.day_weather is None else {d: w for d, w in raw.day_weather.items() if next_day(d) > on_index(pd.Timestamp(start), frame.index)}
    weather = ", ".join(sorted(set(day_weather.values()))) if day_weather else raw.weather
    result = BackTest(out, raw.reference.reindex(out.index), weather, {d: raw.failed_days[d] for d in days_in}, day_weather)
    return _tidy_backtest(graph, result, label)


def calibrated_day(graph, past, day_frame, day, issued, *, label, known_after, calibration, forecast_column=None):
    """The calibrated quantile columns of one day's forecast (``day_frame``:
    the point forecast in ``label + "_forecast"`` or ``forecast_column``, and
    the quantile columns its nodes gave) from ``past``, the graph's day-ahead
    back-test of earlier days; the back-test and the live forecast both use it."""
    from Tessaril.graph import quantiles

    point = forecast_column or label + "_forecast"
    columns = [name for _, name in quantiles.quantile_columns(day_frame, label)]
    forecast = pd.DataFrame({label: day_frame[point].to_numpy(dtype=float)}, index=day_frame.index)
    for name in columns:
        forecast[name] = day_frame[name].to_numpy(dtype=float)
    return quantiles.calibrate_day(
        past, forecast, day, issued, label=label, levels=calibration.levels, days=calibration.days,
        min_days=calibration.min_days, known_after=known_after, trained=quantiles.training_period(graph),
    )


def _tidy_backtest(graph, result, label):
    """The back-test with its quantiles sorted, within the farm's capacity and 0 at night."""
    from Tessaril.graph import quantiles

    label = label or list(graph.label_columns)[0]
    if not quantiles.quantile_columns(result.frame, label):
        return result
    farm = _farm(_farm_id(graph))
    capacity = None if farm is None else farm.get("capacity")
    night = quantiles.night_steps(result.frame.index, farm) if farm is not None else None
    return result._replace(frame=quantiles.tidy(result.frame, label, capacity, night))


def _farm(farm_id):
    if farm_id is None:
        return None
    from Tessaril.farms import registry as farms

    try:
        return farms.get_farm(farm_id)
    except farms.UnknownFarmError:
        return None


def raw_backtest(graph, start_dt, end_dt, issue=DEFAULT_ISSUE_TIME, label=None, known_after=None):
    """``backtest`` with the quantiles as the graph's nodes give them: the
    residuals a calibration reads, in the back-test and in operation."""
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

    _, steps = graph.parts()
    options = graph.options()
    if known_after is None:
        known_after = _known_after(_farm_id(graph))
    flags = _checked_flags(steps, data, options, "%s [%s]" % (getattr(graph, "name", None), getattr(graph, "id", None)))
    # Lag features that read only what was known at every step's issue time run once too.
    once = [not flag and _lags_known_at_issue(node, data.index[in_period], issue, known_after, history) for node, flag in zip(steps, flags)]
    if not any(once) or not all(f or o for f, o in zip(flags, once)):
        once = None
    leading, middle, trailing = _split(steps, flags if once is None else [True] * len(steps))
    hidden_labels = [c for c in labels if c in data.columns]
    weather_columns = [c for c in data.columns if c not in hidden_labels]

    own = data.copy()
    if hidden_labels:
        own[hidden_labels] = np.nan
    sources = set()
    day_weather = dict.fromkeys(days, WEATHER_MEASURED)
    graph_farm = _farm_id(graph)
    farm_id = graph_farm if weather_columns else None
    runs, run_frames = weather_runs(farm_id), {}
    # Each day's issue time and end, where days are gone through one by one.
    by_day = bool(runs) or bool(middle) or once is not None
    issued = [issue_time(day, issue) for day in days] if by_day else []
    stops = [min(next_day(day), stop) for day in days] if by_day else []
    lacking = {}
    # Float weather columns (a farm's always are) take each day's run as slices
    # of one array, the index being sorted; others go through pandas row by row.
    block = own[weather_columns].to_numpy(dtype=float, copy=True) if runs and _all_float(own, weather_columns) else None
    # Without weather runs every day's weather is the measured one: nothing to look up.
    for day, issued_at, day_stop in zip(days, issued, stops) if runs else ():
        source, weather, run, missing = _weather_inputs(farm_id, weather_columns, day, day_stop, issued_at=issued_at, runs=runs, frames=run_frames)
        sources.add(source)
        day_weather[day] = source
        if weather is None:
            continue
        if missing:
            lacking[day] = lacking_line(run, missing)
        if block is not None:
            first, last = own.index.searchsorted(day, side="left"), own.index.searchsorted(day_stop, side="left")
            block[first:last] = weather.reindex(own.index[first:last])[weather_columns].to_numpy(dtype=float)
        else:
            rows = (own.index >= day) & (own.index < day_stop)
            own.loc[rows, weather_columns] = weather.reindex(own.index[rows])[weather_columns].to_numpy()
    if block is not None:
        own[weather_columns] = block

    forecast = None
    if once is not None and not lacking:
        try:
            forecast = _run_known_lags(leading, data, own[in_period], options, once)
        except Exception:  # day by day, each day's failure its own
            forecast = None
    if once is not None and forecast is None:
        leading, middle, trailing = _split(steps, flags)
    failed = {}
    if forecast is not None:
        pass
    elif middle:
        known = _run(leading, data, options) if leading else data
        blank = _run(leading, hidden_frame(data), options) if leading else hidden_frame(data)
        mine = _run(leading, own, options) if leading else own
        windows = MaskedWindows(known, blank, mine)
        rows = []
        for day, issued_at, day_stop in zip(days, issued, stops):
            day_start = max(day, start)
            window = windows.window(day - history, issued_at - known_after, day_start, day_stop)
            try:
                out = _run(middle, window, options)
            except Exception as exc:  # a day the graph cannot forecast counts as not forecast
                failed[day] = lacking.get(day) or summary_line(exc)
                continue
            first = out.index.searchsorted(day_start, side="left") if out.index.is_monotonic_increasing else None
            if first is None:
                rows.append(out[(out.index >= day_start) & (out.index < day_stop)])
            else:
                rows.append(out.iloc[first : out.index.searchsorted(day_stop, side="left")])
        if not rows:
            raise ValueError("no day could be forecast: %s" % next(iter(failed.values())))
        forecast = _run(trailing, pd.concat(rows), options)
    elif lacking:
        # Days whose run lacks columns alone: a model may refuse their empty values, as it would in operation.
        of_lacking = np.zeros(len(own), dtype=bool)
        for day in lacking:
            of_lacking |= (own.index >= day) & (own.index < next_day(day))
        parts = [_run(leading, own[in_period & ~of_lacking], options)] if (in_period & ~of_lacking).any() else []
        for day, line in lacking.items():
            try:
                parts.append(_run(leading, own[in_period & (own.index >= day) & (own.index < next_day(day))], options))
            except Exception:  # the day is not forecast, for the reason its run gives
                failed[day] = line
        if not parts:
            raise ValueError("no day could be forecast: %s" % next(iter(failed.values())))
        forecast = pd.concat(parts).sort_index()
    else:
        forecast = _run(leading, own[in_period], options)

    columns = {}
    for name in labels:
        columns[name] = data[name][in_period] if name in data.columns else pd.Series(np.nan, index=measured.index)
        values = forecast[name] if name in forecast.columns else pd.Series(np.nan, index=forecast.index)
        columns[name + "_forecast"] = values[~values.index.duplicated()].reindex(measured.index)
        # Quantiles a node forecasts beside the label ("power_p10", ...) travel with it.
        quantile = re.compile(re.escape(name) + r"_p\d+(\.\d+)?\Z")
        for column in forecast.columns:
            if isinstance(column, str) and quantile.match(column):
                values = forecast[column]
                columns[column] = values[~values.index.duplicated()].reindex(measured.index)
    frame = pd.DataFrame(columns, index=measured.index)
    frame.index.name = "dtime"
    forecast_of = frame[label + "_forecast"]
    for day, line in lacking.items():
        # Without a value all day, the day failed for want of the columns its run lacks, as it does in operation.
        part = forecast_of[(forecast_of.index >= day) & (forecast_of.index < next_day(day))]
        if day not in failed and len(part) and part.isna().all():
            failed[day] = line
    reference = persistence(measured_all, measured.index, issue, known_after=known_after)
    weather = ", ".join(sorted(sources)) if sources else WEATHER_MEASURED
    _log_backtest("%s [%s]" % (getattr(graph, "name", None), getattr(graph, "id", None)), days, day_weather, failed)
    return BackTest(frame, reference, weather, failed, day_weather)


def _log_backtest(graph_name, days, day_weather, failed):
    """-v: the weather each day used (by source) and every day that failed; -vv: each day's."""
    if not rlog.isEnabledFor(logging.INFO):
        return
    used = collections.Counter(day_weather.get(day, WEATHER_MEASURED) for day in days)
    rlog.info(
        "back-test of graph %s: %d day(s); weather: %s", graph_name, len(days),
        ", ".join("%s (%d day%s)" % (source, n, "" if n == 1 else "s") for source, n in sorted(used.items())),
    )
    for day in days:
        rlog.debug("back-test of graph %s: %s, weather %s", graph_name, _day_text(day), day_weather.get(day, WEATHER_MEASURED))
    for day, reason in sorted(failed.items()):
        rlog.info("back-test of graph %s: day %s failed: %s", graph_name, _day_text(day), reason)


def _day_text(day):
    return day.strftime("%Y-%m-%d") if hasattr(day, "strftime") else str(day)
