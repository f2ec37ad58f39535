"""Evaluation of a farm's trained graphs: back-test, score, rank.

``evaluate_farm(farm_id)`` makes (or reuses) the farm's evaluation graph, one
node of the shipped day-ahead accuracy, and runs it over every successfully
trained graph of the farm: each graph forecasts the evaluation period day
ahead, and its score is 1 - RMSE / capacity of the farm over the period (1 is
a perfect forecast; per day with ``daily``). The scores are written to the
graph table rounded to 3 decimals, with the evaluation status and time (the
time in UTC+8, as the table keeps it); the rows returned show them as stored.

Every parameter is checked before anything is written: a period that cannot
be read, is empty, ends before it starts or holds no measured power; a label
that the farm or its graphs do not have; a value outside the evaluation
node's ``params_rules`` (``windows`` from 1 to 100 days); a picture name whose
format is not known. A graph that fails its back-test is ranked last with its
one-line reason; the log (``-v``) has the traceback. An interrupt (Ctrl-C)
writes no score: the scores of one run are written together at its end.

Default period: the last ``windows`` (default 30) whole days of the farm's
data, the days that training leaves out by default.
"""
import contextlib
import math
import os
import signal
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

import pandas as pd

from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE, STATUS

__all__ = [
    "EVALUATION_GRAPH_NAME",
    "DEFAULT_WINDOWS",
    "PLOT_FORMATS",
    "EvaluationError",
    "check_plot_path",
    "evaluation_period",
    "evaluation_graph",
    "evaluate_farm",
    "evaluate_graph",
    "score_table",
]

EVALUATION_GRAPH_NAME = "day-ahead accuracy"
DEFAULT_WINDOWS = 30
PLOT_FORMATS = ("png", "svg", "pdf", "jpg", "jpeg")
FAILED_SCORE = -999999


class EvaluationError(ValueError):
    """Evaluation parameters that cannot be used, or nothing to evaluate; nothing was written."""


def check_plot_path(plot: Any) -> Optional[Tuple[str, str]]:
    """(absolute path, format) of a picture file name, checked before any
    work: its extension names a format (png, svg, pdf, jpg), it is not a
    folder, and its folder exists or can be made. None for no picture."""
    if plot is None:
        return None
    path = os.path.abspath(os.fspath(plot))
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    if extension not in PLOT_FORMATS:
        raise EvaluationError(
            "cannot draw %s: name a file ending in %s" % (plot, ", ".join("." + f for f in PLOT_FORMATS))
        )
    if os.path.isdir(path):
        raise EvaluationError("cannot draw %s: it is a folder" % plot)
    folder = os.path.dirname(path)
    existing = folder
    while not os.path.isdir(existing):
        if os.path.exists(existing):
            raise EvaluationError("cannot draw %s: %s is not a folder" % (plot, existing))
        existing = os.path.dirname(existing)
    if not os.access(existing, os.W_OK):
        raise EvaluationError("cannot draw %s: the folder %s is not writable" % (plot, existing))
    return path, ("jpeg" if extension == "jpg" else extension)


def _check_rules(params):
    """Refuse node parameters outside the evaluation node's ``params_rules``."""
    from Tessaril.core.modcls.evaluate import Evaluate

    for key, rule in Evaluate.params_rules.items():
        if key not in params:
            if rule.get("need") and key == "windows":
                raise EvaluationError("the evaluation needs %s" % key)
            continue
        value = params[key]
        wanted = rule.get("type")
        if wanted is not None and (not isinstance(value, wanted) or isinstance(value, bool)):
            raise EvaluationError("%s=%r: expected %s" % (key, value, getattr(wanted, "__name__", wanted)))
        bounds = rule.get("range")
        if bounds and not (bounds[0] <= value <= bounds[1]):
            raise EvaluationError("%s=%r is outside %s to %s" % (key, value, bounds[0], bounds[1]))
        choices = rule.get("source")
        if choices and value not in choices:
            raise EvaluationError("%s=%r: expected one of %s" % (key, value, ", ".join(map(str, choices))))


def evaluation_period(farm: Dict[str, Any], start: Any = None, end: Any = None, windows: int = DEFAULT_WINDOWS) -> Tuple[Any, Any]:
    """The evaluation period (start, end) of ``farm`` (its record), checked:
    readable, not empty, holding measured power. A missing start is ``windows``
    days before the end; a missing end, the end of the farm's data."""
    from Tessaril import training

    _check_rules({"windows": windows})
    last = pd.Timestamp(farm["end"])
    if end is None:
        end = last.strftime("%Y-%m-%d")
    if start is None:
        try:
            stop = pd.Timestamp(end)
        except (ValueError, TypeError):
            raise EvaluationError("the evaluation period's end %r is not a date" % (end,)) from None
        start = (stop.normalize() - pd.Timedelta(days=windows - 1)).strftime("%Y-%m-%d")
    try:
        return training._check_period(farm, start, end, "evaluation")
    except EvaluationError:
        raise
    except ValueError as exc:
        raise EvaluationError(str(exc)) from None


def _node_params(farm, period, label, windows):
    biz_info = {
        "userid": farm["userid"],
        "biz_id": farm["biz_id"],
        "biz_type_code": farm["biz_type_code"],
        "name": farm.get("name"),
        "capacity": farm["capacity"],
    }
    return {
        "windows": windows,
        "start_dt": period[0],
        "end_dt": period[1],
        "label_columns": "[%r]" % label,
        "update_score": 1,
        "biz_info": biz_info,
        "params": {"capacity": farm["capacity"], "start_dt": period[0], "end_dt": period[1], "label": label},
    }


def evaluation_graph(farm: Dict[str, Any], period: Sequence[Any], label: str = "power", windows: int = DEFAULT_WINDOWS) -> Any:
    """The farm's evaluation graph for ``period``, stored: its row is found or
    made (once, however many processes ask), its node set to the period."""
    from Tessaril import farms, training
    from Tessaril.components import resolve_component
    from Tessaril.graph import Graph, Node
    from Tessaril.storage import store

    record, _ = training.find_or_create_graph_row(
        GRAPHTYPE.EVALUATE, EVALUATION_GRAPH_NAME, farms.graph_filter(farm), status=STATUS.SUCCESS
    )
    graph = Graph(record)
    graph.add(Node(resolve_component("DayAheadAccuracy"), _node_params(farm, period, label, windows)))
    store.save_graph(graph)
    return graph


def _trained_records(filters):
    from Tessaril.db.models import GraphsTB
    from Tessaril.storage import store

    rows = GraphsTB.find(status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN, **filters)
    return [r for r in rows if store.has_graph(r["id"])]


def _check_trained(records, farm_name, label):
    """Every trained graph readable and forecasting ``label``, before anything is written."""
    from Tessaril import training

    if not records:
        raise EvaluationError("farm %s has no trained graphs to evaluate" % farm_name)
    for record in records:
        graph = training.load_stored_graph(record)
        labels = list(getattr(graph, "label_columns", None) or ["power"])
        if label not in labels:
            raise EvaluationError(
                "unknown label %r: graph %s (%s) forecasts %s" % (label, record["id"], record["name"], ", ".join(labels))
            )


class _DeferredInterrupt(object):
    def __init__(self):
        self.received = False

    def __call__(self, signum, frame):
        self.received = True


@contextlib.contextmanager
def _no_interrupt():
    """Hold back Ctrl-C while the block runs, then deliver it."""
    # Only the main thread can set a handler, and only over Python's own: a process
    # started with Ctrl-C ignored (a background job) or with a handler of its own keeps it.
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield
        return
    handler = _DeferredInterrupt()
    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if handler.received:
        raise KeyboardInterrupt


def _run(graph, daily, write_back):
    """(back-test, scores, daily scores or None, failures) of an evaluation graph;
    the scores written back (together) when ``write_back``."""
    from Tessaril.core.modcls import evaluate as evaluate_module
    from Tessaril.graph.runner import evaluation_node, node_class

    node = evaluation_node(graph)
    # The node writes no score itself: the write-back below is all at once.
    instance = node_class(node.module)(node, update_score=0)
    _, frames = instance.run(return_daily_score=daily)
    backtest, scores = frames[0], frames[1]
    daily_frame = frames[2] if len(frames) > 2 else None
    algorithm = getattr(instance, "_algorithm", None)
    failures = dict(getattr(algorithm, "failures", None) or {})
    if write_back:
        with _no_interrupt():
            for graph_id, score in zip(scores["graph_id"], scores["score"]):
                evaluate_module.update_score(graph_id, score, None)
    return backtest, scores, daily_frame, failures


def _score_value(score):
    if score is None:
        return None
    score = float(score)
    return None if math.isnan(score) else score


def _ranked(scores, records, failures, written):
    entries = []
    for graph_id, score in zip(scores["graph_id"], scores["score"]):
        record = records.get(graph_id, {})
        computed = _score_value(score)
        failed = computed is None or graph_id in failures
        shown = record.get("score") if written else (None if failed else round(computed, 3))
        status = record.get("e_status") if written else (STATUS.ERROR if failed else STATUS.SUCCESS)
        reason = failures.get(graph_id, "back-test failed" if failed else "")
        entries.append((failed, -(computed or 0.0), graph_id, record.get("name"), shown, status, record.get("evaluate_time") if written else None, reason))
    entries.sort(key=lambda e: (e[0], e[1], str(e[2])))
    return [[rank, e[2], e[3], e[4], e[5], e[6]] + ([e[7]] if e[7] else []) for rank, e in enumerate(entries, 1)]


def _plot(plot, backtest, ranked, capacity, title, actual="measured"):
    from Tessaril import report

    path, fmt = plot
    report.plot_evaluation(path, backtest, [row[:6] for row in ranked], capacity=capacity, title=title, fmt=fmt, actual=actual)
    return path


def _result(graph, backtest, scores, daily_frame, failures, written, plot, capacity, title, period, actual="measured"):
    from Tessaril.db.models import GraphsTB

    evaluated = set(scores["graph_id"])
    info = graph.info
    records = {
        r["id"]: r
        for r in GraphsTB.find(userid=info.get("userid"), biz_id=info.get("biz_id"), biz_type_code=info.get("biz_type_code"))
        if r["id"] in evaluated
    }
    ranked = _ranked(scores, records, failures, written)
    picture = _plot(plot, backtest, ranked, capacity, title, actual) if plot else None
    return {
        "backtest": backtest,
        "ranked": ranked,
        "daily": daily_frame,
        "graph_id": graph.id,
        "plot": picture,
        "period": list(period),
    }


def evaluate_farm(
    farm_id: str,
    start: Any = None,
    end: Any = None,
    daily: bool = False,
    plot: Any = None,
    label: str = "power",
    windows: int = DEFAULT_WINDOWS,
) -> Dict[str, Any]:
    """Evaluate every trained graph of the farm ``farm_id`` and write the scores.

    Returns ``{"backtest": frame, "ranked": rows, "daily": frame or None,
    "graph_id": the evaluation graph's id, "plot": the picture's path or
    None, "period": [start, end]}``; a ranked row is (rank, graph id, name, score, status, evaluated
    at) as the graph table stores them, best first, and a failed graph's row
    ends with its reason. ``start``/``end`` bound the period (an end date
    includes its day; default: the last ``windows`` days of the farm's data);
    ``daily`` adds the score of every day (rows) of every graph (columns, by
    id); ``plot`` names a PNG, SVG, PDF or JPEG picture to draw.
    """
    from Tessaril import farms

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    picture = check_plot_path(plot)
    if not isinstance(label, str) or label not in (farm.get("columns") or ["power"]):
        raise EvaluationError(
            "unknown label %r: farm %s has the columns %s" % (label, farm_id, ", ".join(farm.get("columns") or ["power"]))
        )
    period = evaluation_period(farm, start, end, windows)
    _check_rules(_node_params(farm, period, label, windows))
    _check_trained(_trained_records(farms.graph_filter(farm)), farm_id, label)
    graph = evaluation_graph(farm, period, label, windows)
    backtest, scores, daily_frame, failures = _run(graph, daily, write_back=True)
    # The demo farm's series is modelled (PVWatts) output, not a measurement.
    actual = "modelled" if farm["farm_id"] == farms.DEMO_FARM_ID else "measured"
    title = "%s: day-ahead forecasts against %s %s, first week of %s to %s" % (farm.get("name") or farm_id, actual, label, period[0], period[1])
    return _result(graph, backtest, scores, daily_frame, failures, True, picture, farm["capacity"], title, period, actual)


def _node_capacity(params):
    import json

    inner = params.get("params") or {}
    if isinstance(inner, str):
        try:
            inner = json.loads(inner)
        except ValueError:
            return None
    return inner.get("capacity") if isinstance(inner, dict) else None


def evaluate_graph(graph_id: int, daily: bool = False, plot: Any = None) -> Dict[str, Any]:
    """Run the stored evaluation graph ``graph_id`` over the trained graphs of
    its farm; returns what ``evaluate_farm`` returns. The scores are written
    when its evaluation node says so (``update_score``)."""
    from Tessaril import training
    from Tessaril.db.models import GraphsTB
    from Tessaril.graph.frames import flag, period_bounds
    from Tessaril.graph.runner import evaluation_node
    from Tessaril.storage import GraphNotFoundError

    workspace.prepare()
    record = GraphsTB.find_one(id=graph_id)
    if record is None:
        raise EvaluationError("no graph with id %d: `tessaril graphs` lists them" % graph_id)
    if record["category"] != GRAPHTYPE.EVALUATE:
        raise EvaluationError("graph %d (%s) is a %s graph, not an evaluation graph" % (graph_id, record["name"], record["category"]))
    if not record.get("biz_id"):
        raise EvaluationError("evaluation graph %d belongs to no farm: its biz_id is empty" % graph_id)
    picture = check_plot_path(plot)
    try:
        graph = training.load_stored_graph(record)
    except GraphNotFoundError:
        raise EvaluationError("evaluation graph %d is not in the graph store %s" % (graph_id, training._store_location(graph_id))) from None
    node = evaluation_node(graph)
    params = dict(node.params)
    inner = params.get("params") if isinstance(params.get("params"), dict) else {}
    period = (inner.get("start_dt", params.get("start_dt")), inner.get("end_dt", params.get("end_dt")))
    try:
        period_bounds(*period)
    except ValueError as exc:
        raise EvaluationError("evaluation graph %d: %s" % (graph_id, exc)) from None
    _check_rules({k: v for k, v in params.items() if k in ("windows",)})
    from Tessaril import farms

    try:
        farm = farms.get_farm(record["biz_id"])
    except LookupError:  # a farm of an older workspace, not registered: its graphs load their own data
        farm = None
    if farm is not None and farms.graph_filter(farm)["userid"] == record["userid"]:
        evaluation_period(farm, period[0], period[1], params.get("windows", DEFAULT_WINDOWS) or DEFAULT_WINDOWS)
    filters = {"userid": record["userid"], "biz_id": record["biz_id"], "biz_type_code": record["biz_type_code"]}
    _check_trained(_trained_records(filters), record["biz_id"], inner.get("label", "power"))
    backtest, scores, daily_frame, failures = _run(graph, daily, write_back=flag(params.get("update_score", 0)))
    title = "%s, farm %s" % (record["name"], record["biz_id"])
    written = flag(params.get("update_score", 0))
    return _result(graph, backtest, scores, daily_frame, failures, written, picture, _node_capacity(params), title, period)


def score_table(farm_id: str) -> List[list]:
    """The ranked rows of the farm's trained graphs as the graph table stores
    their scores (rank, graph id, name, score, status, evaluated at), best
    first; graphs never evaluated or failed come last."""
    from Tessaril import farms
    from Tessaril.db.models import GraphsTB

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    rows = GraphsTB.find(category=GRAPHTYPE.TRAIN, available=1, **farms.graph_filter(farm))

    def order(row):
        score = row["score"]
        scored = score is not None and row["e_status"] == STATUS.SUCCESS
        return (not scored, -(score or 0.0), row["id"])

    rows.sort(key=order)
    return [[rank, r["id"], r["name"], r["score"], r["e_status"], r["evaluate_time"]] for rank, r in enumerate(rows, 1)]
