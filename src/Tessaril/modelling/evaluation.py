"""Evaluation of a farm's trained graphs: back-test, score, rank.

``evaluate_farm(farm_id)`` makes (or reuses) the farm's evaluation graph, one
node of the shipped day-ahead accuracy, and runs it over every successfully
trained graph of the farm: each graph forecasts every day of the evaluation
period from what was known at that day's issue time (the farm's issue time on
the day before), and its score is 1 - RMSE / capacity of the farm over every
measured step of the period, a step not forecast counting as 0 (1 is a
perfect forecast; per day with ``daily``). Beside it: nRMSE, nMAE, nMBE,
skill against day-ahead persistence and coverage (``Tessaril.forecasting.metrics``). A
graph forecasting under 95 % of the measured steps gets the status "fail".
The scores are written to the graph table rounded to 3 decimals, with the
evaluation status and time (the time in UTC+8, as the table keeps it), and
the whole evaluation to the evaluation history, in one transaction; the rows
returned show them as stored.

Every parameter is checked before anything is written: a period that cannot
be read, is empty, ends before it starts or holds no measured power; a label
that the farm or its graphs do not have; a value outside the evaluation
node's ``params_rules`` (``windows`` from 1 to 100 days); a picture name whose
format is not known. A graph that fails its back-test is ranked last with its
one-line reason; the log (``-v``) has the traceback. An interrupt (Ctrl-C)
writes no score: the scores of one run are written together at its end.

Default period: the last ``windows`` (default 30) whole days of the farm's
data, the days that training leaves out by default.

Lineage: every row names the graph version it scored (``Tessaril.modelling.lineage``)
and that version's training period; the record keeps the issue time, the
hours and how many days took their weather from where. A period, given or
default, that overlaps a graph's training period is refused before anything
is written, naming the overlap and the first day it may evaluate from; with
``in_sample`` it is scored and stored as in-sample. ``ranking_evaluation``
picks the evaluation a promotion ranks by: only a like-for-like one
(``promotion_faults``).
"""
import contextlib
import dataclasses
import datetime
import json
import math
import os
import signal
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE, STATUS
from Tessaril.db import retired
from Tessaril.errors import BadInputError
from Tessaril.farms import registry as farms
from Tessaril.forecasting.dayahead import DEFAULT_ISSUE_TIME
from Tessaril.forecasting.metrics import METRIC_TABLE, RANKING_FIGURES, metric
from Tessaril.modelling import refit
from Tessaril.utils.files import CSV, output_path, write_output
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")  # `tessaril graphs` reads score periods, no frames

__all__ = [
    "EVALUATION_GRAPH_NAME",
    "DEFAULT_WINDOWS",
    "PLOT_FORMATS",
    "HOURS",
    "EvaluationError",
    "RankingError",
    "RankedRow",
    "EvaluationRecord",
    "check_plot_path",
    "evaluation_period",
    "evaluation_graph",
    "evaluate_farm",
    "evaluate_graph",
    "score_table",
    "evaluations",
    "get_evaluation",
    "score_periods",
    "score_lineage",
    "ranking_evaluation",
    "promotion_faults",
    "newest_like_for_like",
    "score_state",
    "write_backtest_csv",
]

HOURS = ("all", "daylight")

EVALUATION_GRAPH_NAME = "day-ahead accuracy"
DEFAULT_WINDOWS = 30
PLOT_FORMATS = ("png", "svg", "pdf", "jpg", "jpeg")
FAILED_SCORE = -999999


class EvaluationError(BadInputError):
    """Evaluation parameters that cannot be used, or nothing to evaluate; nothing was written."""


class RankingError(EvaluationError):
    """No stored evaluation of the farm may rank a promotion, or the one named breaks a rule."""


@dataclasses.dataclass(frozen=True)
class RankedRow:
    """One graph's place in an evaluation: its figures as stored.

    ``score`` is 1 - RMSE / capacity rounded to 3 decimals (the failure mark
    -999999 for a graph whose back-test failed); ``nrmse``, ``nmae`` and
    ``nmbe`` are % of capacity, ``skill`` is against day-ahead persistence,
    ``coverage`` the share of measured steps forecast; the quantile figures
    (``pinball`` ... ``reliability``, ``Tessaril.forecasting.metrics.METRIC_TABLE``) are
    None for a point-only graph; ``status`` is success, fail (coverage too
    low) or error, with ``reason`` saying why."""

    rank: int
    graph_id: int
    name: str
    score: Optional[float]
    status: Optional[str]
    evaluated_at: Optional[str] = None
    # One field per figure of the metric table but the score (a test keeps them in step).
    nrmse: Optional[float] = None
    nmae: Optional[float] = None
    nmbe: Optional[float] = None
    skill: Optional[float] = None
    coverage: Optional[float] = None
    reason: str = ""
    # Lineage: the graph version scored (None: unknown, stored before versions
    # were kept), its training period, and whether the period scored overlaps it.
    version: Optional[str] = None
    trained_from: Optional[str] = None
    trained_to: Optional[str] = None
    in_sample: bool = False
    pinball: Optional[float] = None
    crps: Optional[float] = None
    interval_coverage: Optional[float] = None
    interval_coverage_low: Optional[float] = None
    interval_coverage_high: Optional[float] = None
    interval_width: Optional[float] = None
    winkler: Optional[float] = None
    pinball_skill: Optional[float] = None
    pinball_skill_persistence: Optional[float] = None
    # {level: share of measured values at or below its quantile}.
    reliability: Optional[Dict[str, float]] = None


@dataclasses.dataclass(frozen=True)
class EvaluationRecord:
    """One stored evaluation of a farm: what it measured and how."""

    id: int
    farm_id: str
    graph_id: Optional[int]
    start: str
    end: str
    days: int
    issue_time: str
    weather: str
    hours: str
    steps: int
    created: str
    rows: Tuple[RankedRow, ...] = ()
    # Asked to score days a graph was trained on (``in_sample=True``).
    in_sample: bool = False
    # {weather source: days}; None for an evaluation stored before it was kept.
    weather_days: Optional[Dict[str, int]] = None
    # N: a back-test of the graphs refitted every N days (``Tessaril.modelling.refit``), no stored version's score.
    refit_every: Optional[int] = None
    # The whole days before each refit's issue day it left out (the daily job's hold-out); None: none.
    refit_holdout: Optional[int] = None
    # The hours of the interval figures and the reliability: "daylight" for a PV farm (None: stored before they were kept).
    interval_hours: Optional[str] = None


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
    from Tessaril.modelling import training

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
        return training.check_period(farm, start, end, "evaluation")
    except EvaluationError:
        raise
    except ValueError as exc:
        raise EvaluationError(str(exc)) from None


def is_pv(farm: Dict[str, Any]) -> bool:
    """Whether the farm is a PV farm: of type "pv", or measuring irradiance."""
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import IRRADIANCE_COLUMNS

    return farm.get("biz_type_code") == "pv" or any(c in (farm.get("columns") or []) for c in IRRADIANCE_COLUMNS)


def interval_hours(farm: Dict[str, Any], hours: str = "all") -> str:
    """The hours of the interval figures: daylight under ``hours`` "daylight",
    and by default for a PV farm whose daylight is known (its location or an
    irradiance column): its nights, with power and quantiles both 0, would
    count as inside every interval."""
    if hours == "daylight":
        return "daylight"
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import IRRADIANCE_COLUMNS

    located = farm.get("latitude") is not None and farm.get("longitude") is not None
    if is_pv(farm) and (located or any(c in (farm.get("columns") or []) for c in IRRADIANCE_COLUMNS)):
        return "daylight"
    return "all"


def check_rank_by(by: str, option: str = "--rank-by") -> str:
    """``by`` if it names a figure that may rank graphs; a one-line error otherwise."""
    if by not in RANKING_FIGURES:
        raise EvaluationError("%s %s: expected one of %s" % (option, by, ", ".join(RANKING_FIGURES)))
    return by


def _node_params(farm, period, label, *, windows, hours="all"):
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
        "params": {
            "capacity": farm["capacity"],
            "start_dt": period[0],
            "end_dt": period[1],
            "label": label,
            "issue_time": farm.get("issue_time") or DEFAULT_ISSUE_TIME,
            "hours": hours,
            "interval_hours": interval_hours(farm, hours),
            "latitude": farm.get("latitude"),
            "longitude": farm.get("longitude"),
            "timezone": farm.get("timezone") or "UTC",
        },
    }


def evaluation_graph(farm: Dict[str, Any], period: Sequence[Any], label: str = "power", *, windows: int = DEFAULT_WINDOWS, hours: str = "all") -> Any:
    """The farm's evaluation graph for ``period``, stored: its row is found or
    made (once, however many processes ask), its node set to the period."""
    from Tessaril.farms import registry as farms
    from Tessaril.modelling import training
    from Tessaril.components import resolve_component
    from Tessaril.graph import Graph, Node
    from Tessaril.storage import store

    record, _ = training.find_or_create_graph_row(
        GRAPHTYPE.EVALUATE, EVALUATION_GRAPH_NAME, farms.graph_filter(farm), status=STATUS.SUCCESS
    )
    graph = Graph(record)
    graph.add(Node(resolve_component("DayAheadAccuracy"), _node_params(farm, period, label, windows=windows, hours=hours)))
    store.save_graph(graph)
    return graph


def trained_records(filters):
    from Tessaril.db.models import GraphsTB
    from Tessaril.storage import store

    rows = GraphsTB.find(status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN, **filters)
    return [r for r in rows if store.has_graph(r["id"])]


def _left_out(rows, evaluated):
    """(graph id, name, reason) of every available trained graph of ``rows`` that was not evaluated."""
    from Tessaril.modelling import training

    left = []
    for row in rows:
        if row["category"] != GRAPHTYPE.TRAIN or not row["available"] or row["id"] in evaluated:
            continue
        left.append((row["id"], row["name"], training.unusable_reason(row) or "not found by the evaluation"))
    return left


def _left_out_text(filters):
    from Tessaril.db.models import GraphsTB

    rows = GraphsTB.find(available=1, category=GRAPHTYPE.TRAIN, **filters)
    return "".join("; graph %s (%s): %s" % entry for entry in _left_out(rows, set()))


def _check_trained(records, farm_name, label, filters):
    """Every trained graph readable and forecasting ``label``, before anything
    is written; returns the graphs, which the evaluation then runs."""
    from Tessaril.modelling import training

    if not records:
        raise EvaluationError("farm %s has no trained graphs to evaluate%s" % (farm_name, _left_out_text(filters)))
    graphs = []
    for record in records:
        graph = training.load_stored_graph(record)
        graphs.append(graph)
        labels = list(getattr(graph, "label_columns", None) or ["power"])
        if label not in labels:
            raise EvaluationError(
                "unknown label %r: graph %s (%s) forecasts %s" % (label, record["id"], record["name"], ", ".join(labels))
            )
    return graphs


def _bound_text(value):
    return None if value is None or value == "" else str(value)


def _lineage(records, graphs, period, in_sample, farm=None):
    """{graph id: version, trained_from, trained_to, in_sample} of the graphs
    to score, checked before anything is written: a period that overlaps a
    graph's training period is refused unless ``in_sample``."""
    from Tessaril.modelling import lineage

    versions = lineage.graph_versions([record["id"] for record in records])
    found, overlapping = {}, []
    for record, graph in zip(records, graphs):
        trained = lineage.training_period(graph)
        common = lineage.overlap(period, trained)
        found[record["id"]] = {
            "version": versions.get(record["id"]),
            "trained_from": _bound_text(trained[0]),
            "trained_to": _bound_text(trained[1]),
            "in_sample": 1 if common else 0,
        }
        if common:
            overlapping.append((record, trained, common))
    if overlapping and not in_sample:
        raise EvaluationError(_overlap_line(period, overlapping, farm))
    return found


def _overlap_line(period, overlapping, farm):
    """One line: which graph's training days the period scores, and from which day it may evaluate."""
    from Tessaril.modelling import lineage

    record, trained, common = max(overlapping, key=lambda entry: (lineage.first_free_day(entry[1]) or "9999", entry[0]["id"]))
    free = lineage.first_free_day(trained)
    line = "the evaluation period %s to %s overlaps the training period of graph %s (%s), %s to %s: its days %s to %s would be scored in-sample" % (
        period[0], period[1], record["id"], record["name"], trained[0] or "its data's start", trained[1] or "its data's end",
        lineage.day_text(common[0]), lineage.day_text(common[1], end=True),
    )
    if len(overlapping) > 1:
        line += " (and those of %d other graph%s)" % (len(overlapping) - 1, "" if len(overlapping) == 2 else "s")
    last = pd.Timestamp(farm["end"]).strftime("%Y-%m-%d") if farm is not None and farm.get("end") is not None else None
    if free is None:
        return line + "; train it on a period with an end, or score it anyway with --in-sample"
    if last is not None and free > last:
        return line + "; the first day it may evaluate is %s, after the farm's data ends (%s): train on an earlier period (--end), or score it anyway with --in-sample" % (free, last)
    return line + "; evaluate from %s on, or score it anyway with --in-sample" % free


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


class _Outcome(object):
    """What one run of an evaluation graph gave, graph by graph."""

    def __init__(self, backtest, scores, daily, algorithm):
        self.backtest = backtest
        self.graph_ids = list(scores["graph_id"])
        self.scores = dict(zip(scores["graph_id"], scores["score"]))
        self.daily = daily
        self.failures = dict(getattr(algorithm, "failures", None) or {})
        self.short = dict(getattr(algorithm, "short", None) or {})
        self.metrics = dict(getattr(algorithm, "metrics", None) or {})
        self.daily_metrics = dict(getattr(algorithm, "daily_metrics", None) or {})
        self.weather = getattr(algorithm, "weather", None) or "measured, as if forecast perfectly"
        self.issue_time = getattr(algorithm, "issue_time", None) or DEFAULT_ISSUE_TIME
        self.hours = getattr(algorithm, "hours", None) or "all"
        self.interval_hours = getattr(algorithm, "interval_hours", None) or self.hours
        self.day_weather = dict(getattr(algorithm, "day_weather", None) or {})

    def weather_days(self):
        """{weather source: number of days} of the period's days."""
        counts = {}
        for source in self.day_weather.values():
            counts[source] = counts.get(source, 0) + 1
        return counts

    def status(self, graph_id):
        """(status, reason) of one graph: error when its back-test failed, fail
        when it forecast too little of the period, else success."""
        score = _score_value(self.scores.get(graph_id))
        if score is None or graph_id in self.failures:
            return STATUS.ERROR, self.failures.get(graph_id, "back-test failed")
        if graph_id in self.short:
            return STATUS.FAIL, self.short[graph_id]
        return STATUS.SUCCESS, ""

    def steps(self):
        counts = [m.steps for m in self.metrics.values() if m.steps]
        return max(counts) if counts else 0


def _run(graph, daily):
    """The ``_Outcome`` of running an evaluation graph; nothing written."""
    from Tessaril.graph.runner import evaluation_node, node_class

    node = evaluation_node(graph)
    # The node writes no score itself: the product writes every score with the
    # evaluation's record in one transaction (``_write``), which the node's
    # one-graph-at-a-time write-back cannot do, and it also records the "fail"
    # of a graph that forecast too little of the period.
    instance = node_class(node.module)(node, update_score=0)
    _, frames = instance.run(return_daily_score=daily)
    backtest, scores = frames[0], frames[1]
    daily_frame = frames[2] if len(frames) > 2 else None
    return _Outcome(backtest, scores, daily_frame, getattr(instance, "_algorithm", None))


def _score_value(score):
    if score is None:
        return None
    score = float(score)
    return None if math.isnan(score) else score


def _finite(value):
    if value is None:
        return None
    value = float(value)
    return None if math.isnan(value) or math.isinf(value) else value


def _evaluation_time():
    # The graph table's own form: UTC + 8 hours as text.
    # now(UTC) made naive, not utcnow(): Python 3.12 deprecates that, and a warning from our code fails.
    return str(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + datetime.timedelta(hours=8))


def _score_rows(outcome, names, evaluated_at, lineage=None):
    """The per-graph rows of the history and the graph-table updates;
    ``lineage``: {graph id: {version, trained_from, trained_to, in_sample}}."""
    lineage = lineage or {}
    rows = []
    for graph_id in outcome.graph_ids:
        status, reason = outcome.status(graph_id)
        figures = outcome.metrics.get(graph_id)
        score = _score_value(outcome.scores.get(graph_id))
        stored = FAILED_SCORE if status == STATUS.ERROR or score is None else round(score, 3)
        rows.append(
            {
                "graph_id": graph_id,
                "name": names.get(graph_id, ""),
                "score": float(stored),
                "steps": None if figures is None else int(figures.steps),
                "status": status,
                "reason": reason or None,
                "evaluated_at": evaluated_at,
                "version": None,
                "trained_from": None,
                "trained_to": None,
                "in_sample": 0,
            }
        )
        for m in METRIC_TABLE:
            if m.name != "score":
                value = None if figures is None or status == STATUS.ERROR else getattr(figures, m.name, None)
                rows[-1][m.name] = (value or None) if m.value == "levels" else _finite(value)
        rows[-1].update(lineage.get(graph_id) or {})
    return rows


def _write(
    farm_keys, graph_id, period, *, outcome, rows, write_scores, in_sample=False, request_key=None, refit_every=None, refit_holdout=None
):
    """The evaluation's record, its rows and (``write_scores``) every graph's
    score, status and time, in one transaction; returns (the record's id,
    whether this call wrote it). Under a ``request_key`` that an earlier run
    of the same task stored already, nothing is written: that record's id."""
    from sqlalchemy import insert, select, update

    from Tessaril.db.retry import retried

    from Tessaril.db import models
    from Tessaril.db.evaluation_tables import evaluation_scores, evaluations
    from Tessaril.db.models import graphs

    start, end = (str(p) for p in period)
    record = {
        "farm_id": farm_keys["biz_id"],
        "userid": farm_keys["userid"],
        "biz_type_code": farm_keys["biz_type_code"],
        "graph_id": graph_id,
        "start": start,
        "end": end,
        "days": _period_days(period),
        "issue_time": outcome.issue_time,
        "weather": outcome.weather,
        "hours": outcome.hours,
        "steps": outcome.steps(),
        "created": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00"),
        "in_sample": 1 if in_sample else 0,
        "weather_days": json.dumps(outcome.weather_days(), sort_keys=True) if outcome.day_weather else None,
        "refit_every": refit_every,
        "refit_holdout": refit_holdout or None,
        "interval_hours": outcome.interval_hours,
    }
    if request_key is not None:
        record["request_key"] = request_key

    def write():
        with _no_interrupt():
            with models.get_engine().begin() as connection:
                if request_key is not None:
                    found = connection.execute(select(evaluations.c.id).where(evaluations.c.request_key == request_key)).scalar()
                    if found is not None:
                        return int(found), False
                evaluation_id = connection.execute(insert(evaluations).values(record)).inserted_primary_key[0]
                connection.execute(insert(evaluation_scores), [dict(row, evaluation_id=evaluation_id) for row in _history_columns(rows)])
                _keep_backtest(connection, evaluation_id, outcome, rows)
                if write_scores:
                    for row in rows:
                        connection.execute(
                            update(graphs)
                            .where(graphs.c.id == row["graph_id"])
                            .values(score=row["score"], e_status=row["status"], evaluate_time=row["evaluated_at"])
                        )
        return int(evaluation_id), True

    # Without a key, one attempt: an integrity error is no race then. With one, a
    # run of the same task that committed first is found by the next attempt.
    return retried(write, 1 if request_key is None else 3)


def _keep_backtest(connection, evaluation_id, outcome, rows):
    # The forecasts the scores were made of, kept with them: the dashboard's
    # back-test chart reads these instead of loading the graphs.
    from Tessaril.db.evaluation_forecasts import write_backtest

    write_backtest(connection, evaluation_id, outcome.backtest, rows)


_LEVELS = [m.name for m in METRIC_TABLE if m.value == "levels"]


def _history_columns(rows):
    from Tessaril.db.evaluation_tables import evaluation_scores

    names = set(evaluation_scores.c.keys())
    stored = [{key: value for key, value in row.items() if key in names} for row in rows]
    for row in stored:
        for name in _LEVELS:
            if row.get(name) is not None:
                row[name] = json.dumps(row[name], sort_keys=True)
    return stored


def _levels(value):
    """A {level: share} figure as stored (JSON text) or as computed; None when empty."""
    if value is None or isinstance(value, dict):
        return value
    try:
        found = json.loads(value)
    except ValueError:
        return None
    return {str(k): float(v) for k, v in found.items()} if isinstance(found, dict) else None


def _period_days(period):
    from Tessaril.graph.frames import period_bounds

    start, stop = period_bounds(*period)
    return int(math.ceil((stop - start) / pd.Timedelta(days=1)))


_ORDER = {STATUS.SUCCESS: 0, STATUS.FAIL: 1}


def _rank(rows, by="score"):
    """RankedRow of stored rows: successes by score (``by``: by that figure,
    best first, a graph without it after those with it), then fails, then errors."""
    figure = metric(by)

    def key(row):
        if by != "score":
            # Equal figures (or none) keep the score's order.
            return (_ORDER.get(row["status"], 2), figure.order(row.get(by)), -(row["score"] if row["score"] is not None else -1e300), row["graph_id"])
        return (_ORDER.get(row["status"], 2), -(row["score"] if row["score"] is not None else -1e300), row["graph_id"])

    ranked = []
    for rank, row in enumerate(sorted(rows, key=key), 1):
        ranked.append(
            RankedRow(
                rank=rank,
                graph_id=row["graph_id"],
                name=row["name"],
                score=row["score"],
                status=row["status"],
                evaluated_at=row.get("evaluated_at"),
                reason=row.get("reason") or "",
                version=row.get("version"),
                trained_from=row.get("trained_from"),
                trained_to=row.get("trained_to"),
                in_sample=bool(row.get("in_sample")),
                **{m.name: _levels(row.get(m.name)) if m.value == "levels" else row.get(m.name) for m in METRIC_TABLE if m.name != "score"}
            )
        )
    return ranked


def _plot(plot, backtest, ranked, *, capacity, title, actual="measured"):
    from Tessaril import report

    path, fmt = plot
    report.plot_evaluation(path, backtest, ranked, capacity=capacity, title=title, fmt=fmt, actual=actual)
    return path


def _farm_rows(graph):
    from Tessaril.db.models import GraphsTB

    info = graph.info
    return GraphsTB.find(userid=info.get("userid"), biz_id=info.get("biz_id"), biz_type_code=info.get("biz_type_code"))


def _names(farm_rows, outcome):
    wanted = set(outcome.graph_ids)
    return {r["id"]: r["name"] for r in farm_rows if r["id"] in wanted}


def _evaluate(
    graph, farm_keys, period, *, daily, write_scores, plot, capacity, title, actual="measured", trained=(), lineage=None, in_sample=False,
    request_key=None, refit_every=None, refit_holdout=None, rank_by="score",
):
    from Tessaril.storage import store

    import time

    from Tessaril.logger import rlog

    from Tessaril.utils.progress import heartbeat

    started = time.monotonic()
    # The graphs checked before are the ones the evaluation node loads: once each.
    with store.holding(trained), heartbeat("Evaluating with graph %s" % graph.id, unit="graph"):
        outcome = _run(graph, daily)
    farm_rows = _farm_rows(graph)
    rows = _score_rows(outcome, _names(farm_rows, outcome), _evaluation_time(), lineage)
    took = time.monotonic() - started
    for row in rows:
        rlog.info(
            "evaluated graph %s (%s) over %s to %s: score %s, status %s%s (%d graph(s) in %.1f s)", row["graph_id"], row.get("name"),
            period[0], period[1], "-" if row.get("score") is None else "%.3f" % row["score"], row.get("status"),
            ": %s" % row["reason"] if row.get("reason") else "", len(rows), took,
        )
    # Marked in-sample only when it really scored such days: the record says what it measured.
    in_sample = bool(in_sample) and any(row["in_sample"] for row in rows)
    evaluation_id, written = _write(
        farm_keys, graph.id, period, outcome=outcome, rows=rows, write_scores=write_scores, in_sample=in_sample, request_key=request_key,
        refit_every=refit_every, refit_holdout=refit_holdout,
    )
    # A task run again answers with what its first run stored, not with its own figures.
    ranked = _rank(rows, rank_by) if written else _rows_of(evaluation_id, rank_by)
    picture = _plot(plot, outcome.backtest, ranked, capacity=capacity, title=title, actual=actual) if plot else None
    return {
        "backtest": outcome.backtest,
        "ranked": ranked,
        "daily": outcome.daily,
        "daily_metrics": outcome.daily_metrics,
        "graph_id": graph.id,
        "plot": picture,
        "period": list(period),
        "evaluation_id": evaluation_id,
        "issue_time": outcome.issue_time,
        "weather": outcome.weather,
        "hours": outcome.hours,
        "interval_hours": outcome.interval_hours,
        "rank_by": rank_by,
        "steps": outcome.steps(),
        "left_out": _left_out(farm_rows, set(outcome.graph_ids)),
        "in_sample": in_sample,
        "weather_days": outcome.weather_days() if outcome.day_weather else None,
        "refit_every": refit_every,
        "refit_holdout": refit_holdout or None,
        "refits": {g.id: list(g.refits) for g in trained if hasattr(g, "refits")},
    }


def _check_hours(hours, farm):
    if hours not in HOURS:
        raise EvaluationError("hours %r: expected one of %s" % (hours, ", ".join(HOURS)))
    if hours == "daylight" and (farm.get("latitude") is None or farm.get("longitude") is None):
        from Tessaril.core.modules.evaluate.dayaheadaccuracy import IRRADIANCE_COLUMNS

        if not any(c in (farm.get("columns") or []) for c in IRRADIANCE_COLUMNS):
            raise EvaluationError(
                "daylight scoring of farm %s needs its latitude and longitude (`tessaril farm set %s --latitude ... --longitude ...`)"
                " or an irradiance column (%s)" % (farm["farm_id"], farm["farm_id"], ", ".join(IRRADIANCE_COLUMNS))
            )


@farms.one_farm_context
def evaluate_farm(
    farm_id: str,
    start: Any = None,
    end: Any = None,
    *, daily: bool = False,
    plot: Any = None,
    label: str = "power",
    windows: int = DEFAULT_WINDOWS,
    hours: str = "all",
    out: Any = None,
    in_sample: bool = False,
    request_key: Optional[str] = None,
    refit_every: Any = None,
    refit_holdout: Any = 0,
    rank_by: str = "score",
) -> Dict[str, Any]:
    """Evaluate every trained graph of the farm ``farm_id`` and write the scores.

    Returns ``{"backtest": frame, "ranked": [RankedRow], "daily": frame or
    None, "daily_metrics": {graph id: {day: Metrics}}, "graph_id": the
    evaluation graph's id, "plot": the picture's path or None, "period":
    [start, end], "evaluation_id": the stored evaluation's id, "issue_time",
    "weather" (where the weather inputs came from), "hours", "steps" (measured
    steps scored), "left_out": [(graph id, name, reason)] of the farm's trained
    graphs not evaluated (still training, failed, not stored)}``; the ranked rows are as stored, best first, a failed
    graph's with its reason. ``start``/``end`` bound the period (an end date
    includes its day; default: the last ``windows`` days of the farm's data);
    ``daily`` adds the score of every day (rows) of every graph (columns, by
    id); ``hours`` "daylight" scores only the steps with the sun up; ``plot``
    names a PNG, SVG, PDF or JPEG picture to draw; ``out`` a CSV file for the
    back-test (``write_backtest_csv``).

    A period that overlaps a graph's training period is refused (nothing is
    written) unless ``in_sample``: then it is scored, and stored and shown as
    in-sample (``in_sample`` of the result and of the rows); promote never
    ranks by it. Each row names the graph version it scored and that
    version's training period; ``weather_days`` of the result counts the
    days by where their weather came from. ``request_key`` (a fleet task's)
    makes the write once-only: called again with it, nothing more is stored
    and the evaluation stored under it is returned.

    ``refit_every`` N back-tests the retraining policy instead
    (``Tessaril.modelling.refit``): blocks of N days, each forecast by the graphs
    refitted on what was known at the issue time of its first day. It is
    stored as such (``refit_every``), writes no score to the graph table and
    never ranks a promotion; ``refits`` of the result names, per graph, each
    refit's block and training period. ``refit_holdout`` H ends each refit
    H whole days before the day before its issue day, as the daily job's
    retraining does (``Tessaril.modelling.refit.HOLDOUT_DAYS``): a replay of that job.

    The quantile figures (``Tessaril.forecasting.metrics.quantile_metrics``) of a graph
    that forecasts quantiles are in its rows beside the point figures, empty
    (None) for a point-only graph; the interval figures and the reliability
    are over ``interval_hours`` of the result, daylight for a PV farm.
    ``rank_by`` orders the rows by another figure than the score
    (``forecasting.metrics.RANKING_FIGURES``), a graph without it after those with it;
    what is stored is the same.
    """
    from Tessaril.farms import registry as farms

    workspace.prepare()
    farm = farms.active_farm(farm_id)
    check_rank_by(rank_by)
    picture = check_plot_path(plot)
    out_path = _check_out_path(out)
    if not isinstance(label, str) or label not in (farm.get("columns") or ["power"]):
        raise EvaluationError(
            "unknown label %r: farm %s has the columns %s" % (label, farm_id, ", ".join(farm.get("columns") or ["power"]))
        )
    _check_hours(hours, farm)
    period = evaluation_period(farm, start, end, windows)
    _check_rules(_node_params(farm, period, label, windows=windows, hours=hours))
    filters = farms.graph_filter(farm)
    records = trained_records(filters)
    trained = _check_trained(records, farm_id, label, filters)
    if refit_every is not None:
        try:
            refit_every = farms.check_every(refit_every)
            refit_holdout = farms.check_every(refit_holdout, "--refit-holdout", allow_zero=True)
        except ValueError as exc:
            raise EvaluationError(str(exc)) from None
        if in_sample:
            raise EvaluationError("--refit-every and --in-sample do not go together: no refit sees the days it forecasts")
        # Each block's refit ends before the block: the stored graphs' training periods do not matter here.
        trained, lineage = refit.policy_graphs(farm, records, trained, period, refit_every, refit_holdout)
    else:
        lineage = _lineage(records, trained, period, in_sample, farm)
    graph = evaluation_graph(farm, period, label, windows=windows, hours=hours)
    # The demo farm's series is modelled (PVWatts) output, not a measurement.
    actual = "modelled" if farm["farm_id"] == farms.DEMO_FARM_ID else "measured"
    title = "%s: day-ahead forecasts against %s %s, first week of %s to %s" % (farm.get("name") or farm_id, actual, label, period[0], period[1])
    result = _evaluate(
        graph, farms.graph_filter(farm), period, daily=daily, write_scores=refit_every is None, plot=picture, capacity=farm["capacity"],
        title=title, actual=actual, trained=trained, lineage=lineage, in_sample=in_sample, request_key=request_key, refit_every=refit_every,
        refit_holdout=refit_holdout if refit_every is not None else None, rank_by=rank_by,
    )
    if out_path is not None:
        result["out"] = write_backtest_csv(out_path, result["backtest"], result["ranked"], farm, label=label)
    return result


def _check_out_path(out):
    path, fault = output_path(out, suffix=CSV)
    if fault == "suffix":
        raise EvaluationError("cannot write %s: name a file ending in %s" % (out, CSV))
    if fault is not None:
        raise EvaluationError("cannot write %s: its folder does not exist or it is a folder" % out)
    return path


def write_backtest_csv(path, backtest, ranked, farm, *, label="power"):
    """Write a back-test frame as CSV: the farm's local times with their UTC
    offset ("time"), the measured label, then one column per graph (its name)
    of its forecast, and of a graph forecasting quantiles one per level
    ("<name>_p10" ...); returns the path."""
    from Tessaril.forecasting.metrics import quantile_columns

    names = [row.name for row in sorted(ranked, key=lambda r: r.graph_id)]
    measured = None
    columns = {}
    for name in names:
        if measured is None and "%s_%s" % (name, label) in backtest.columns:
            measured = backtest["%s_%s" % (name, label)]
        column = "%s_%s_forecast" % (name, label)
        if column in backtest.columns:
            columns[name] = backtest[column]
            for _, quantile in quantile_columns(backtest.columns, "%s_%s" % (name, label)):
                columns["%s_%s" % (name, quantile.rsplit("_", 1)[1])] = backtest[quantile]
    if measured is None and label in backtest.columns:  # one graph: its frame as it is
        measured = backtest[label]
        columns = {names[0]: backtest[label + "_forecast"]} if names else {}
        for _, quantile in quantile_columns(backtest.columns, label) if names else ():
            columns["%s_%s" % (names[0], quantile.rsplit("_", 1)[1])] = backtest[quantile]
    frame = pd.DataFrame(dict({label: measured}, **columns), index=backtest.index)
    index = pd.DatetimeIndex(frame.index)
    if index.tz is None:
        index = index.tz_localize(farm.get("timezone") or "UTC", ambiguous="NaT", nonexistent="NaT")
    frame.index = pd.Index([t.isoformat() for t in index], name="time")
    return write_output(path, frame.to_csv(float_format="%.6g"))


def _node_capacity(params):
    import json

    inner = params.get("params") or {}
    if isinstance(inner, str):
        try:
            inner = json.loads(inner)
        except ValueError:
            return None
    return inner.get("capacity") if isinstance(inner, dict) else None


def evaluate_graph(graph_id: int, daily: bool = False, plot: Any = None, in_sample: bool = False, rank_by: str = "score") -> Dict[str, Any]:
    """Run the stored evaluation graph ``graph_id`` over the trained graphs of
    its farm; returns what ``evaluate_farm`` returns. The scores are written
    when its evaluation node says so (``update_score``). A period that
    overlaps a graph's training period is refused unless ``in_sample``, as
    by ``evaluate_farm``."""
    from Tessaril.modelling import training
    from Tessaril.db.models import GraphsTB
    from Tessaril.graph.frames import flag, period_bounds
    from Tessaril.graph.runner import evaluation_node
    from Tessaril.storage import GraphNotFoundError

    workspace.prepare()
    record = GraphsTB.find_one(id=graph_id)
    if record is None:
        raise EvaluationError("no graph with id %d: `tessaril graphs` lists them" % graph_id, graph_id=graph_id)
    if record["category"] != GRAPHTYPE.EVALUATE:
        raise EvaluationError("graph %d (%s) is a %s graph, not an evaluation graph" % (graph_id, record["name"], record["category"]), graph_id=graph_id)
    if not record.get("biz_id"):
        raise EvaluationError("evaluation graph %d belongs to no farm: its biz_id is empty" % graph_id, graph_id=graph_id)
    retired.refuse_retired_graph(record)
    check_rank_by(rank_by)
    picture = check_plot_path(plot)
    try:
        graph = training.load_stored_graph(record)
    except GraphNotFoundError:
        raise EvaluationError("evaluation graph %d is not in the graph store %s" % (graph_id, training.store_location(graph_id)), graph_id=graph_id) from None
    node = evaluation_node(graph)
    params = dict(node.params)
    inner = params.get("params") if isinstance(params.get("params"), dict) else {}
    period = (inner.get("start_dt", params.get("start_dt")), inner.get("end_dt", params.get("end_dt")))
    try:
        period_bounds(*period)
    except ValueError as exc:
        raise EvaluationError("evaluation graph %d: %s" % (graph_id, exc), graph_id=graph_id) from None
    _check_rules({k: v for k, v in params.items() if k in ("windows",)})
    from Tessaril.farms import registry as farms

    try:
        farm = farms.get_farm(record["biz_id"])
    except LookupError:  # a farm of an older workspace, not registered: its graphs load their own data
        farm = None
    if farm is not None and farms.graph_filter(farm)["userid"] == record["userid"]:
        evaluation_period(farm, period[0], period[1], params.get("windows", DEFAULT_WINDOWS) or DEFAULT_WINDOWS)
        if isinstance(node.params.get("params"), dict) and "interval_hours" not in inner:
            # A graph stored before the interval figures' hours were kept: the farm's rule, as evaluate_farm sets it.
            inner["interval_hours"] = interval_hours(farm, inner.get("hours") or "all")
    filters = {"userid": record["userid"], "biz_id": record["biz_id"], "biz_type_code": record["biz_type_code"]}
    records = trained_records(filters)
    trained = _check_trained(records, record["biz_id"], inner.get("label", "power"), filters)
    lineage = _lineage(records, trained, period, in_sample, farm)
    title = "%s, farm %s" % (record["name"], record["biz_id"])
    written = flag(params.get("update_score", 0))
    return _evaluate(
        graph, filters, period, daily=daily, write_scores=written, plot=picture, capacity=_node_capacity(params), title=title,
        trained=trained, lineage=lineage, in_sample=in_sample, rank_by=rank_by,
    )


def _record_of(row, rows=()):
    return EvaluationRecord(
        id=row["id"],
        farm_id=row["farm_id"],
        graph_id=row["graph_id"],
        start=row["start"],
        end=row["end"],
        days=row["days"],
        issue_time=row["issue_time"],
        weather=row["weather"],
        hours=row["hours"],
        steps=row["steps"],
        created=row["created"],
        rows=tuple(rows),
        in_sample=bool(row.get("in_sample")),
        weather_days=_weather_days(row.get("weather_days")),
        refit_every=row.get("refit_every") or None,
        refit_holdout=row.get("refit_holdout") or None,
        interval_hours=row.get("interval_hours") or None,
    )


def _weather_days(text):
    import json

    if not text:
        return None
    try:
        counts = json.loads(text)
    except ValueError:
        return None
    return {str(k): int(v) for k, v in counts.items()} if isinstance(counts, dict) else None


def _history(farm):
    from Tessaril.farms import registry as farms
    from Tessaril.db.evaluation_tables import EvaluationsTB

    keys = farms.graph_filter(farm)
    found = EvaluationsTB.find(farm_id=keys["biz_id"], userid=keys["userid"], biz_type_code=keys["biz_type_code"])
    return sorted(found, key=lambda row: row["id"])


def _rows_of(evaluation_id, by="score"):
    from Tessaril.db.evaluation_tables import EvaluationScoresTB

    return _rank(EvaluationScoresTB.find(evaluation_id=evaluation_id), by)


def evaluations(farm_id: str) -> List[EvaluationRecord]:
    """Every stored evaluation of the farm, oldest first, each with its ranked rows."""
    from Tessaril.farms import registry as farms

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    return [_record_of(row, _rows_of(row["id"])) for row in _history(farm)]


def get_evaluation(evaluation_id: int, farm_id: Optional[str] = None) -> EvaluationRecord:
    """The stored evaluation ``evaluation_id`` with its ranked rows (of the farm
    ``farm_id`` when given)."""
    from Tessaril.db.evaluation_tables import EvaluationsTB

    workspace.prepare()
    row = EvaluationsTB.find_one(id=int(evaluation_id))
    if row is None or (farm_id is not None and row["farm_id"] != farm_id):
        raise EvaluationError(
            "no evaluation %s%s: `tessaril evaluations --farm FARM` lists them" % (evaluation_id, " of farm %s" % farm_id if farm_id else "")
        )
    return _record_of(row, _rows_of(row["id"]))


PROMOTION_DAYS = DEFAULT_WINDOWS


def promotion_faults(record: EvaluationRecord, farm: Dict[str, Any], min_days: int = PROMOTION_DAYS) -> List[str]:
    """Each rule of a like-for-like ranking that the evaluation ``record``
    breaks, in words (none: promote may rank by it): at least ``min_days``
    days, all hours scored, out of sample, made at the farm's current issue
    time, graph versions recorded."""
    faults = []
    if record.refit_every:
        # Its scores are of refits made block by block, none of them the stored graph a promotion would copy.
        faults.append("it is a refit back-test (refit every %d days): it scored the retraining policy, not a stored graph version" % record.refit_every)
    if record.days < min_days:
        faults.append("it covers %d days, under %d" % (record.days, min_days))
    if record.hours != "all":
        faults.append("it scored %s hours only, not all hours" % record.hours)
    if record.in_sample or any(row.in_sample for row in record.rows):
        faults.append("it is in-sample: it scored days its graphs were trained on")
    current = farm.get("issue_time") or DEFAULT_ISSUE_TIME
    if record.issue_time != current:
        faults.append("it was issued at %s, and the farm now issues at %s" % (record.issue_time, current))
    if record.rows and not record.refit_every and all(row.version is None for row in record.rows):
        faults.append("it was stored before graph versions were kept, so what it scored is unknown")
    return faults


def ranking_evaluation(farm_id: str, evaluation_id: Optional[int] = None, min_days: int = PROMOTION_DAYS) -> Tuple[Optional[EvaluationRecord], str]:
    """(the evaluation a promotion ranks by, a line saying which and why).

    Only a like-for-like evaluation ranks (``promotion_faults``): ``evaluation_id``
    names it, and one that breaks a rule is refused with a line naming each;
    else the latest that breaks none (the line names any later one left aside
    and why). None when the farm has no stored evaluation at all; an
    ``EvaluationError`` when none of its evaluations may rank."""
    from Tessaril.farms import registry as farms

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    if evaluation_id is not None:
        record = get_evaluation(evaluation_id, farm_id)
        faults = promotion_faults(record, farm, min_days)
        if faults:
            raise RankingError("evaluation %d cannot rank a promotion of farm %s: %s" % (record.id, farm_id, "; ".join(faults)))
        return record, "ranked by evaluation %d (%s to %s, %d days), as asked" % (record.id, record.start, record.end, record.days)
    history = _history(farm)
    if not history:
        return None, "ranked by the graph table's scores: the farm has no stored evaluation"
    passed = []
    for row in reversed(history):
        record = _record_of(row, _rows_of(row["id"]))
        faults = promotion_faults(record, farm, min_days)
        if not faults:
            note = "ranked by evaluation %d (%s to %s, %d days), the latest of at least %d days" % (record.id, record.start, record.end, record.days, min_days)
            if passed:
                named = ", ".join("evaluation %d (%s)" % entry for entry in passed[:3])
                note += "; left aside: %s%s" % (named, " and %d more" % (len(passed) - 3) if len(passed) > 3 else "")
            return record, note
        passed.append((record.id, faults[0]))
    latest = _record_of(history[-1], _rows_of(history[-1]["id"]))
    raise RankingError(
        "farm %s has no evaluation that may rank a promotion (at least %d days, all hours, out of sample, issued at %s): "
        "the latest, evaluation %d: %s; evaluate the farm again (`tessaril evaluate --farm %s`)"
        % (farm_id, min_days, farm.get("issue_time") or DEFAULT_ISSUE_TIME, latest.id, "; ".join(promotion_faults(latest, farm, min_days)), farm_id)
    )


def newest_like_for_like(farm_id: str, graph_id: int, version: Optional[str], min_days: int = PROMOTION_DAYS) -> Optional[Tuple[EvaluationRecord, RankedRow]]:
    """(evaluation, row) of the newest like-for-like evaluation of the farm
    that scored the graph ``graph_id`` at ``version``; None when there is none."""
    from Tessaril.farms import registry as farms

    if version is None:
        return None
    farm = farms.get_farm(farm_id)
    for stored in reversed(_history(farm)):
        rows = [row for row in _rows_of(stored["id"]) if row.graph_id == graph_id and row.version == version]
        if not rows:
            continue
        record = _record_of(stored, _rows_of(stored["id"]))
        if not promotion_faults(record, farm, min_days):
            return record, rows[0]
    return None


def score_state(row: RankedRow, current: Optional[str]) -> str:
    """What a stored score is now: "current" (it scored the graph as stored
    now), "stale" (the graph was retrained since), "unknown" (stored before
    versions were kept), or "in-sample"."""
    if row.in_sample:
        return "in-sample"
    if row.version is None:
        return "unknown"
    return "current" if row.version == current else "stale"


def score_periods(farm_id: Optional[str] = None) -> Dict[int, Tuple[int, str, str]]:
    """{graph id: (evaluation id, start, end)} of the latest stored evaluation
    that scored each graph (of the farm ``farm_id``, or of every farm)."""
    from sqlalchemy import func, select

    from Tessaril.db import models
    from Tessaril.db.evaluation_tables import evaluation_scores, evaluations

    workspace.prepare()
    latest = select(evaluation_scores.c.graph_id, func.max(evaluation_scores.c.evaluation_id).label("evaluation_id")).group_by(
        evaluation_scores.c.graph_id
    )
    # A refit back-test scored no stored graph: the graph table's scores never come from it.
    chosen = select(evaluations.c.id).where(evaluations.c.refit_every.is_(None))
    if farm_id is not None:
        chosen = chosen.where(evaluations.c.farm_id == farm_id)
    latest = latest.where(evaluation_scores.c.evaluation_id.in_(chosen))
    latest = latest.subquery()
    statement = select(latest.c.graph_id, evaluations.c.id, evaluations.c.start, evaluations.c.end).join(
        evaluations, evaluations.c.id == latest.c.evaluation_id
    )
    with models.get_engine().connect() as connection:
        return {row[0]: (row[1], row[2], row[3]) for row in connection.execute(statement)}


def score_lineage(farm_id: Optional[str] = None) -> Dict[int, Dict[str, Any]]:
    """{graph id: evaluation_id, start, end, version, in_sample, state} of the
    latest stored evaluation that scored each graph, ``state`` as
    ``score_state`` tells it against the graph's version now."""
    from sqlalchemy import select

    from Tessaril.modelling import lineage
    from Tessaril.db import models
    from Tessaril.db.evaluation_tables import evaluation_scores

    periods = score_periods(farm_id)
    if not periods:
        return {}
    wanted = {graph_id: entry[0] for graph_id, entry in periods.items()}
    statement = select(
        evaluation_scores.c.graph_id, evaluation_scores.c.evaluation_id, evaluation_scores.c.version, evaluation_scores.c.in_sample
    ).where(evaluation_scores.c.evaluation_id.in_(sorted(set(wanted.values()))))
    with models.get_engine().connect() as connection:
        lineage_rows = {
            graph_id: (version, in_sample)
            for graph_id, evaluation_id, version, in_sample in connection.execute(statement)
            if wanted.get(graph_id) == evaluation_id
        }
    current = lineage.graph_versions(list(wanted))
    found = {}
    for graph_id, evaluation_id in wanted.items():
        row = lineage_rows.get(graph_id)
        _, start, end = periods[graph_id]
        version, in_sample = (row[0], bool(row[1])) if row is not None else (None, False)
        state = score_state(RankedRow(0, graph_id, "", None, None, version=version, in_sample=in_sample), current.get(graph_id))
        found[graph_id] = {
            "evaluation_id": evaluation_id, "start": start, "end": end, "version": version, "in_sample": in_sample, "state": state,
        }
    return found


def score_table(farm_id: str) -> List[RankedRow]:
    """The ranked rows of the farm's latest stored evaluation (as stored, best
    first); without one, its trained graphs as the graph table stores their
    scores, graphs never evaluated or failed last."""
    from Tessaril.farms import registry as farms
    from Tessaril.db.models import GraphsTB

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    history = [row for row in _history(farm) if not row.get("refit_every")]
    if history:
        return _rows_of(history[-1]["id"])
    rows = GraphsTB.find(category=GRAPHTYPE.TRAIN, available=1, **farms.graph_filter(farm))
    return _rank(
        [
            {
                "graph_id": r["id"],
                "name": r["name"],
                "score": r["score"],
                "status": r["e_status"] if r["score"] is not None else None,
                "evaluated_at": r["evaluate_time"],
            }
            for r in rows
        ]
    )
