"""Training a farm's graphs from a plan.

``train(farm_id, plan)`` builds every graph of the plan on the farm's data
source (the component FarmSeries over the training period), fits it and
stores it, and returns the graphs' rows of the graph table.

A graph is known by its farm and its name. Training the same plan again reuses
the stored graph when it was trained from the same steps on the same period
with the same code versions of its stored-code components; a graph of which
any of these changed is trained again (the row reports ``outcome``
"retrained" and why), and ``retrain=True`` trains every graph again. A graph whose stored copy cannot be read is trained again too.
Graphs trained before this rule existed carry no record of their steps and
are reused as they are.

Default period: without ``start`` and ``end``, training uses all of the farm's
data except its last ``EVALUATION_DAYS`` whole days, which the evaluation
uses by default (``default_periods``).

Several processes may train the same farm and plan at once: the graph table's
unique index over farm, category and name lets exactly one of them insert a
graph's row; the others wait for that graph and reuse it. The process that
trains a graph holds a claim on it (``Tessaril.modelling.claims``: its host, process and
start, and a heartbeat), so a graph left "running" by a process that was
killed, or whose heartbeat stopped, is taken over by the next training that
finds it.
"""
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE, STATUS
from Tessaril.db import retired
from Tessaril.errors import BadInputError, summary_line
from Tessaril.modelling.plans import PlanError, load_plan, plan_key, resolve_plan
from Tessaril.forecasting.dayahead import DEFAULT_ISSUE_TIME

__all__ = [
    "EVALUATION_DAYS",
    "TrainingError",
    "PeriodError",
    "StoredGraphError",
    "default_periods",
    "training_period",
    "build_graph",
    "find_or_create_graph_row",
    "load_stored_graph",
    "unusable_reason",
    "train",
]

EVALUATION_DAYS = 30
# How long to wait for another process training the same graph before giving up.
WAIT_SECONDS = 6 * 3600.0
_POLL_SECONDS = 0.5


class TrainingError(BadInputError):
    """A graph could not be trained; the message names the graph and the reason."""


class PeriodError(BadInputError):
    """A period that cannot be used: unreadable, empty, or without data of the farm."""


class StoredGraphError(BadInputError):
    """A stored graph that cannot be read; the message names the graph and where it is stored."""


def _date(value):
    return pd.Timestamp(value).strftime("%Y-%m-%d")


def default_periods(farm: Dict[str, Any], days: int = EVALUATION_DAYS) -> Tuple[Tuple[str, str], Tuple[str, str]]:
    """((training start, end), (evaluation start, end)) as dates for ``farm``
    (its record): the evaluation gets the last ``days`` whole days of the
    farm's data, training everything before them. An end date includes its day."""
    first, last = pd.Timestamp(farm["start"]), pd.Timestamp(farm["end"])
    evaluation_start = last.normalize() - pd.Timedelta(days=days - 1)
    training_end = evaluation_start - pd.Timedelta(days=1)
    if training_end < first.normalize():
        raise PeriodError(
            "farm %s has data from %s to %s only, not more than the %d days kept for evaluation: "
            "give the training period (--start and --end)" % (farm["farm_id"], _date(first), _date(last), days)
        )
    return (_date(first), _date(training_end)), (_date(evaluation_start), _date(last))


def check_period(farm, start, end, what):
    """The period (start, end) checked: both readable, not empty, and holding
    measured power of the farm; returns it as given."""
    from Tessaril.farms import registry as farms
    from Tessaril.graph.frames import period_bounds

    for name, value in (("start", start), ("end", end)):
        if value is not None and (not isinstance(value, str) or not value.strip()):
            if not hasattr(value, "year"):
                raise PeriodError("the %s period's %s %r is not a date" % (what, name, value), start=start, end=end)
        if value is not None and value != "":
            try:
                pd.Timestamp(value)
            except (ValueError, TypeError):
                raise PeriodError("the %s period's %s %r is not a date or time" % (what, name, value), start=start, end=end) from None
    try:
        period_bounds(start, end)
    except ValueError:
        # Both bounds are readable: the period is empty.
        raise PeriodError("the %s period %s to %s is empty" % (what, start, end), start=start, end=end) from None
    series = farms.load_series(farm["farm_id"], start, end)
    if series.empty or not series["power"].notna().any():
        raise PeriodError(
            "farm %s has no measured power from %s to %s (its data runs from %s to %s)"
            % (farm["farm_id"], start or "its start", end or "its end", _date(farm["start"]), _date(farm["end"])),
            farm_id=farm["farm_id"],
            start=start,
            end=end,
        )
    return start, end


def training_period(farm: Dict[str, Any], start: Any = None, end: Any = None) -> Tuple[Any, Any]:
    """The training period of ``farm`` (its record) for the given bounds, checked:
    the default one when neither is given."""
    if start is None and end is None:
        (start, end), _ = default_periods(farm)
    return check_period(farm, start, end, "training")


def build_graph(
    record: Dict[str, Any], farm: Dict[str, Any], steps: List[Dict[str, Any]], period: Sequence[Any], source_id: Any = None
) -> Any:
    """A training graph for ``record`` (its graph-table row): the farm's data
    source over ``period``, then the resolved ``steps``. ``source_id``: the
    data source's component id, when resolved already."""
    from Tessaril.components import resolve_component
    from Tessaril.graph import Graph, Node

    graph = Graph(record)
    source = {"start_dt": period[0], "end_dt": period[1], "params": {"farm_id": farm["farm_id"]}}
    graph.add(Node(resolve_component("FarmSeries") if source_id is None else source_id, source))
    for step in steps:
        graph.add(Node(step["component"], step["params"]))
    return graph


def store_location(graph_id):
    from Tessaril.storage import store

    # A store that knows where each graph is (file or table row) says so; else its file.
    for name in ("location", "path"):
        where = getattr(store, name, None)
        if where is None:
            continue
        try:
            return str(where(graph_id))
        except Exception:
            continue
    return "the graph store"


def load_stored_graph(record: Dict[str, Any]) -> Any:
    """The stored graph of ``record`` (a graph-table row). A stored graph that
    cannot be read raises ``StoredGraphError`` naming the graph and its file;
    a missing one, the store's ``GraphNotFoundError``; a database that fails
    meanwhile, its own SQLAlchemy error."""
    from sqlalchemy import exc as sa_exc

    from Tessaril.storage import GraphNotFoundError, store

    try:
        return store.load_graph(record["id"])
    except (GraphNotFoundError, sa_exc.SQLAlchemyError):
        # A database that cannot be used is that, not a damaged graph: training again would not help.
        raise
    except Exception as exc:
        from Tessaril.errors import database_failure
        from Tessaril.logger import rlog

        failure = database_failure(exc)
        if failure is not None:
            # Met while the graph's nodes read their component records: the database's failure.
            raise failure
        rlog.exception("graph %s cannot be read", record["id"])
        where = store_location(record["id"])
        reason = "graph %s (%s) of farm %s cannot be read from %s: %s" % (record["id"], record.get("name"), record.get("biz_id"), where, summary_line(exc))
        raise StoredGraphError(
            reason + "; training it again replaces it", graph_id=record["id"], farm_id=record.get("biz_id"), where=where, reason=reason
        ) from None


def unusable_reason(record: Dict[str, Any]) -> Any:
    """Why the trained graph of ``record`` (a graph-table row) cannot be
    evaluated or promoted, in words; None when it can (trained and stored)."""
    from Tessaril.modelling import claims
    from Tessaril.storage import store

    status = record["status"]
    if status == STATUS.RUNNING:
        claim = claims.find_claim(record["id"])
        if claim is None:
            return "left running by a training that did not finish: the next train takes it over"
        return "still training, in %s" % claims.describe(claim)
    if status == STATUS.ERROR:
        return "its last training failed: train it again"
    if status != STATUS.SUCCESS:
        return "its training never finished: train it again"
    if not store.has_graph(record["id"]):
        return "its stored graph is missing: train it again"
    return None


def find_or_create_graph_row(
    category: str, name: str, filters: Dict[str, Any], status: str = STATUS.RUNNING
) -> Tuple[Dict[str, Any], bool]:
    """(row, created): the available graph row of ``category`` and ``name``
    for the farm keys ``filters``, inserted with ``status`` when there is none.
    Safe when several processes do it at once: the unique index lets one
    insert win, and the others read the winner's row."""
    row, created, _ = _find_or_insert(category, name, filters, status=status, claim=False)
    return row, created


def _find_or_insert(category, name, filters, *, status, claim):
    """(row, created, claim token): as ``find_or_create_graph_row``; with
    ``claim`` an inserted row is claimed by this process in the insert's transaction."""
    from sqlalchemy import exc as sa_exc
    from sqlalchemy import insert

    from Tessaril.modelling import claims
    from Tessaril.db import models
    from Tessaril.db.models import GraphsTB
    from Tessaril.db.retry import retried

    keys = dict(filters, name=name, category=category, available=1)

    def find_or_insert():
        row = GraphsTB.find_one(**keys)
        if row is not None:
            return row, False, None
        token = None
        with models.get_engine().begin() as connection:
            graph_id = connection.execute(insert(models.graphs).values(status=status, **keys)).inserted_primary_key[0]
            if claim:
                token = claims.insert_claim(connection, graph_id)
        return GraphsTB.find_one(id=graph_id), True, token

    try:
        # Another process that inserted it first: read theirs.
        return retried(find_or_insert, 3)
    except sa_exc.IntegrityError:
        raise RuntimeError(
            "graph %r (%s) of farm %s: its row could not be read or inserted" % (name, category, filters.get("biz_id"))
        ) from None


def _status_is(column, status):
    return column.is_(None) if status is None else column == status


def claim_row(graph_id, status):
    """Turn the graph from ``status`` to running under this process's claim, in
    one transaction; the claim's token, or None when another process changed it first."""
    from sqlalchemy import and_, update

    from Tessaril.modelling import claims
    from Tessaril.db import models

    graphs = models.graphs
    with models.get_engine().begin() as connection:
        turned = connection.execute(
            update(graphs).where(and_(graphs.c.id == graph_id, _status_is(graphs.c.status, status))).values(status=STATUS.RUNNING)
        )
        if turned.rowcount != 1:
            return None
        return claims.insert_claim(connection, graph_id)


def _why_train(record, key, retrain):
    """None to reuse the stored graph of ``record``, else why to train it."""
    from Tessaril.storage import GraphNotFoundError, store

    if retrain:
        return "--retrain"
    if not store.has_graph(record["id"]):
        return "its stored graph is missing"
    try:
        graph = load_stored_graph(record)
    except GraphNotFoundError:
        return "its stored graph is missing"
    except StoredGraphError as exc:
        return exc.reason
    stored_key = getattr(graph, "plan_key", None)
    if stored_key is not None and stored_key != key:
        return "the plan's steps, the training period or a component's code changed"
    return None


def _end_claim(graph_id, token, status=None, graph=None):
    """In one transaction: the graph stored (when given; in the graph table's
    database), its row set to ``status`` (or deleted when ``status`` is None)
    and this process's claim on it removed."""
    from sqlalchemy import delete, update

    from Tessaril.modelling import claims
    from Tessaril.db import models
    from Tessaril.storage import store

    graphs = models.graphs
    with models.get_engine().begin() as connection:
        if graph is not None:
            store.save_graph(graph, connection=connection)
        if status is None:
            connection.execute(delete(graphs).where(graphs.c.id == graph_id))
        else:
            connection.execute(update(graphs).where(graphs.c.id == graph_id).values(status=status))
        claims.release(connection, graph_id, token)


def fit_graph(record, farm, graph_plan, period, *, key, created, previous_status, token, memo=None):
    from Tessaril.modelling import claims
    from Tessaril.db.models import GraphsTB
    from Tessaril.logger import rlog
    from Tessaril.storage import store

    from Tessaril.db.models import AlgoModTypeTB, ModulesTB, rows_by_key

    graph_id = record["id"]
    try:
        # The nodes' handles read each component record once for the graph, not once per use.
        with claims.heartbeat(graph_id, token), rows_by_key(ModulesTB, AlgoModTypeTB):
            graph = build_graph(record, farm, graph_plan["steps"], period, source_id=_memo(memo, "source", _source_id))
            data = graph.training_data()
            # The rows the masked-day check forecasts from, apart from anything the fit does to its frame.
            tail = _check_rows(graph, data, period)
            graph.fit(data, forecast=False)
            graph.plan_key = key
        # The graph and its status commit together: few durable writes, and no stored
        # graph whose row still says "running".
        _end_claim(graph_id, token, STATUS.SUCCESS, graph)
    except BaseException as exc:
        interrupted = not isinstance(exc, Exception)
        try:
            if created and interrupted:
                # Nothing half-made stays behind: the row this run inserted goes again.
                _end_claim(graph_id, token)
            else:
                # A graph trained before is still stored whole (the store replaces it atomically).
                kept = previous_status == STATUS.SUCCESS and store.has_graph(graph_id)
                _end_claim(graph_id, token, STATUS.SUCCESS if kept else STATUS.ERROR)
        except Exception:
            # The database itself failed: the claim stays, and whoever finds the graph
            # running once this process is gone (or its heartbeat stopped) takes it over.
            rlog.exception("graph %s: the end of its training could not be written", graph_id)
            raise exc from None
        if interrupted:
            raise
        if _is_database_error(exc):
            raise
        rlog.exception("training graph %s (%s) failed", graph_id, graph_plan["name"])
        raise TrainingError(
            "graph %r of farm %s (graph %s, %s): training failed: %s"
            % (graph_plan["name"], farm["farm_id"], graph_id, graph_plan.get("source", "plan"), summary_line(exc))
        ) from None
    return dict(GraphsTB.find_one(id=graph_id), warning=masked_day_warning(graph, farm, period, graph_plan["name"], data=tail, memo=memo))


def _memo(memo, key, compute):
    """``compute()``, once per ``memo`` (one training's; None: every time)."""
    if memo is None:
        return compute()
    if key not in memo:
        memo[key] = compute()
    return memo[key]


def _source_id():
    from Tessaril.components import resolve_component

    return resolve_component("FarmSeries")


def _check_day(period):
    return str(pd.Timestamp(period[1]).normalize().date())


def _check_rows(graph, data, period):
    """The rows of the training frame that the forecast of the period's last
    day reads (its history and the day), copied; None when the frame lacks
    some of them (a period shorter than the history), and the check then
    loads them as a back-test does."""
    from Tessaril.graph.frames import on_index, period_bounds

    day = _check_day(period)
    start, stop = period_bounds(day, day)
    index = data.index
    if not len(index) or not index.is_monotonic_increasing or index.has_duplicates:
        return None
    if index.tz is not None:
        start, stop = on_index(start, index), on_index(stop, index)
    first = start - pd.Timedelta(hours=graph.history_hours)
    lower, upper = period_bounds(*period)
    # The training period reaches back past the history and over the whole day: the rows a load would give.
    if lower is None or upper is None or on_index(lower, index) > first or on_index(upper, index) < stop:
        return None
    return data[(index >= first) & (index < stop)].copy()


def _has_weather_runs(farm, memo):
    """Whether the farm has weather runs: asked once per ``memo`` (one training's)."""
    from Tessaril.graph import backtest

    return _memo(memo, ("weather runs", farm["farm_id"]), lambda: bool(backtest.weather_runs(farm["farm_id"])))


def _one_day(graph, farm, rows, day, memo=None):
    """(measured, forecast) of the label on ``day`` forecast as in operation
    from ``rows`` (``_check_rows``): the day's view at its issue time
    (``day_view``, the day's own weather as measured) through every step of
    the graph; None where that may differ from the back-test's day: a
    component whose claim to work row by row the back-test checks first, a
    farm with weather runs (whose weather the back-test would take), a node
    that reads further back than the rows."""
    from Tessaril.forecasting import dayahead
    from Tessaril.forecasting.dayahead import known_after
    from Tessaril.graph import backtest
    from Tessaril.graph.frames import on_index, period_bounds
    from Tessaril.graph.runner import run_node

    _, steps = graph.parts()
    if any(backtest.declared_row_wise(node) for node in steps):
        return None
    labels = list(graph.label_columns)
    if [c for c in rows.columns if c not in labels] and _has_weather_runs(farm, memo):
        return None
    start, stop = period_bounds(day, day)
    if rows.index.tz is not None:
        start, stop = on_index(start, rows.index), on_index(stop, rows.index)
    if rows.index[0] > start - pd.Timedelta(hours=graph.history_hours):
        return None  # the fit widened the history beyond the rows
    day_steps = rows.index[rows.index >= start]
    if not len(day_steps):
        return None
    label = labels[0]
    issued = dayahead.issue_time(start, farm.get("issue_time") or DEFAULT_ISSUE_TIME)
    history = pd.Timedelta(hours=graph.history_hours)
    if all(dtype == np.float64 for dtype in rows.dtypes):
        # What ``day_view`` shows of a day whose rows are all in the series, cut
        # from arrays: the series with its labels hidden gives the day's own rows.
        own = rows.copy()
        own[[c for c in labels if c in own.columns]] = np.nan
        window = dayahead.masked_window(rows, None, own, start - history, issued - known_after(farm), start, stop)
    else:
        window = dayahead.day_view(rows, day_steps, stop, issued, labels=labels, history=history, known_after=known_after(farm))
    options = graph.options()
    try:
        out = window
        for node in steps:
            out = run_node(node, "predict", out, params=options)[1]
    except Exception as exc:
        if all(backtest.row_wise(node) for node in steps):
            raise
        # As the back-test says of a period whose every day failed.
        raise ValueError("no day could be forecast: %s" % summary_line(exc)) from None
    measured = rows.loc[day_steps, label] if label in rows.columns else pd.Series(np.nan, index=day_steps)
    values = out[label] if label in out.columns else pd.Series(np.nan, index=out.index)
    return measured, values[~values.index.duplicated()].reindex(day_steps)


def masked_day_warning(
    graph: Any, farm: Dict[str, Any], period: Sequence[Any], name: str, data: Any = None, memo: Optional[Dict[Any, Any]] = None
) -> Optional[str]:
    """A one-line warning when the trained ``graph`` cannot forecast the last
    day of its training period from what was known at that day's issue time
    (the check a back-test makes of every day), else None. ``data``: the rows
    of the training frame that forecast reads (``_check_rows``), so that it
    is one day's forecast on them; without them, a back-test of the day.
    ``memo``: a dict kept over one training's graphs, for what they share."""
    from Tessaril.forecasting.metrics import MIN_COVERAGE, metrics
    from Tessaril.graph.backtest import backtest

    day = _check_day(period)
    try:
        pair = None if data is None else _one_day(graph, farm, data, day, memo)
        if pair is None:
            result = backtest(graph, day, day, farm.get("issue_time") or DEFAULT_ISSUE_TIME)
            label = graph.label_columns[0]
            pair = result.frame[label], result.frame[label + "_forecast"]
    except Exception as exc:  # the warning says why; training itself succeeded
        return "graph %r cannot forecast %s day ahead: %s" % (name, day, summary_line(exc))
    figures = metrics(pair[0], pair[1], farm["capacity"])
    if figures.steps and figures.coverage < MIN_COVERAGE:
        return (
            "graph %r forecasts only %d of %d measured steps of %s from what is known at its issue time (%s the day before): "
            "it needs later measurements, and its evaluation will count the rest as 0"
            % (name, int(round(figures.coverage * figures.steps)), figures.steps, day, farm.get("issue_time") or DEFAULT_ISSUE_TIME)
        )
    return None


def _is_database_error(exc):
    from sqlalchemy import exc as sa_exc

    return isinstance(exc, sa_exc.SQLAlchemyError)


def _hours(seconds):
    if seconds >= 3600 and seconds % 3600 == 0:
        return "%d h" % (seconds // 3600)
    return "%g s" % seconds


def _train_one(farm, graph_plan, period, *, retrain, wait_seconds, note=None, notify=None, memo=None):
    from Tessaril.modelling import claims
    from Tessaril.farms import registry as farms
    from Tessaril.components import code_versions
    from Tessaril.logger import rlog

    # The stored-code versions as the training found them: a component updated meanwhile
    # makes a key that differs from the next training's, which then trains again.
    versions = _memo(memo, "code versions", lambda: code_versions(None))
    key = plan_key(graph_plan["steps"], period, {k: v for k, v in versions.items() if k in {s["component"] for s in graph_plan["steps"]}})
    filters = farms.graph_filter(farm)
    deadline = time.monotonic() + wait_seconds
    waited = False
    watch = claims.ClaimWatch()
    told = None
    name = graph_plan["name"]
    while True:
        record, created, token = _find_or_insert(GRAPHTYPE.TRAIN, name, filters, status=STATUS.RUNNING, claim=True)
        if created:
            row = fit_graph(record, farm, graph_plan, period, key=key, created=True, previous_status=None, token=token, memo=memo)
            return dict(row, outcome="trained", reason="")
        status = record["status"]
        if status == STATUS.RUNNING:
            claim = claims.find_claim(record["id"])
            if watch.owner_state(claim) != "alive":
                # Its owner died (or stopped its heartbeat): whoever finds it trains it.
                token = claims.take_over(record["id"], claim)
                if token is None:
                    continue
                reason = "its training by %s stopped unfinished" % claims.describe(claim) if claim else "its last training did not finish"
                rlog.warning("graph %s (%s): %s; training it here", record["id"], name, reason)
                row = fit_graph(record, farm, graph_plan, period, key=key, created=False, previous_status=STATUS.RUNNING, token=token, memo=memo)
                return dict(row, outcome="trained", reason=reason)
            if told != claim["token"]:
                from Tessaril.config import settings

                told = claim["token"]
                text = "%s: waiting for graph %s, training in %s; giving up after %s (a claim whose heartbeat stops for %g s is taken over)" % (
                    name, record["id"], claims.describe(claim), _hours(wait_seconds), settings.CLAIM_EXPIRY
                )
                rlog.info(text)
                if notify is not None:
                    notify(text)
                if note is not None:
                    note("%s: waiting for graph %s" % (name, record["id"]))
            if time.monotonic() > deadline:
                raise TrainingError(
                    "graph %r of farm %s (graph %s) has been training in %s for over %s: still running, so it was not taken over"
                    % (name, farm["farm_id"], record["id"], claims.describe(claim), _hours(wait_seconds))
                )
            time.sleep(_POLL_SECONDS)
            waited = True
            continue
        if status == STATUS.SUCCESS:
            # A graph another process finished while this one waited is fresh: no second training.
            reason = _why_train(record, key, retrain and not waited)
            if reason is None:
                return dict(record, outcome="reused", reason="")
        else:
            reason = "its last training did not finish" if status is None else "its last training ended with %s" % status
        # Claim the row: only one process turns it to running.
        token = claim_row(record["id"], status)
        if token is None:
            continue
        row = fit_graph(record, farm, graph_plan, period, key=key, created=False, previous_status=status, token=token, memo=memo)
        return dict(row, outcome="trained" if status != STATUS.SUCCESS else "retrained", reason=reason)


def check_labels(resolved, farm):
    """Refuse a step whose label_columns names a column the farm does not have."""
    from Tessaril.graph.frames import label_columns

    columns = farm.get("columns") or ["power"]
    for graph_plan in resolved:
        for index, step in enumerate(graph_plan["steps"], 1):
            if "label_columns" not in step["params"]:
                continue
            missing = [label for label in label_columns(step["params"]) if label not in columns]
            if missing:
                raise PlanError(
                    "%s, graph %r, step %d: label_columns names %s, which farm %s does not have; its columns: %s"
                    % (graph_plan.get("source", "<plan>"), graph_plan["name"], index, ", ".join(map(repr, missing)), farm["farm_id"], ", ".join(columns))
                )


def train(
    farm_id: str,
    plan: Any,
    start: Any = None,
    end: Any = None,
    *, retrain: bool = False,
    progress: bool = False,
    wait_seconds: float = WAIT_SECONDS,
    notify: Any = None,
) -> List[Dict[str, Any]]:
    """Train the graphs of ``plan`` for the farm ``farm_id`` and return their
    rows of the graph table, in plan order.

    ``plan`` is a plan file's path, its TOML text, or what ``plans.load_plan``
    returns. ``start`` and ``end`` bound the training period (dates or times;
    an end date includes its day); without them, all of the farm's data but
    the last 30 days. Each returned row also has ``outcome`` ("trained",
    "retrained" or "reused"), ``reason`` (why it was trained again) and
    ``period`` (the training period, [start, end]).
    ``progress`` shows a progress bar on standard error. The whole plan, the
    farm and the period are checked before anything is written; bad input
    raises a ``ValueError`` subclass with a one-line message.

    A graph that another process is training is waited for (up to
    ``wait_seconds``); ``notify``, when given, is called with a line saying
    what is waited for. A graph left running by a process that is gone (or
    whose heartbeat stopped for ``settings.CLAIM_EXPIRY`` seconds) is trained here.
    """
    from Tessaril.logger import rlog
    from Tessaril.utils.progress import progress_bar

    from Tessaril.farms import registry as farms

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    retired.refuse_retired_farm(farm)
    if not isinstance(plan, list):
        plan = load_plan(plan)
    resolved = resolve_plan(plan)
    if not resolved:
        raise PlanError("the plan names no graph")
    check_labels(resolved, farm)
    period = training_period(farm, start, end)
    rows = []
    memo = {}  # what the graphs' checks share
    bar = progress_bar(progress, total=len(resolved), desc="Training", unit="graph")
    try:
        for graph_plan in resolved:
            bar.set_postfix_str(graph_plan["name"])
            started = time.monotonic()
            row = _train_one(
                farm, graph_plan, period, retrain=retrain, wait_seconds=wait_seconds, note=bar.set_postfix_str, notify=notify, memo=memo
            )
            rlog.info(
                "farm %s: graph %s (%s) %s in %.1f s%s", farm["farm_id"], row.get("id"), graph_plan["name"], row.get("outcome"),
                time.monotonic() - started, " (%s)" % row["reason"] if row.get("reason") else "",
            )
            row["period"] = list(period)
            rows.append(row)
            bar.update(1)
    finally:
        bar.close()
    return rows
