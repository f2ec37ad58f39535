"""Deployment: a farm's online graph, and the day-ahead forecasts issued from it.

``promote`` takes a trained graph of a farm (by default the one with the best
successful score) into service: it stores an online graph of the same nodes
and trained state, copies every component record those nodes use into the
online component table under the online graph's id (stored code and version
included), and makes it the farm's one available online graph. The online
graph's nodes are built through ``Module.use_online`` from that copy, so a
later change in the catalogue (new code, a new version, a retrained graph)
does not reach the deployed graph until it is promoted again; a deployed
stored-code component even keeps working after its catalogue record is gone.

``forecast`` runs the online graph for one day and writes the forecast, at
the farm's frequency, to the forecast table (and to a CSV file when asked).
"""
import copy
import datetime
import os

from sqlalchemy import and_, delete, insert, select, update
from sqlalchemy import exc as sa_exc

from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE, MTYPE, STATUS
from Tessaril.db import models
from Tessaril.db.deployment_tables import OnlinePromotionsTB, online_promotions
from Tessaril.db.forecast_tables import forecasts
from Tessaril.db.models import GraphsTB, ModulesTB
from Tessaril.records import ForecastResult
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")  # the listings read no series

__all__ = [
    "DeploymentError",
    "UnknownGraphError",
    "NoScoredGraphError",
    "NoOnlineGraphError",
    "ForecastDayError",
    "promote",
    "online_graph",
    "online_graphs",
    "forecast",
    "issued_forecasts",
]

# Types whose class is one of the package's built-in node classes: nothing to freeze.
_BUILT_IN = (MTYPE.CUSTOM, MTYPE.NON_CUSTOM)
# A promotion or an issue that loses a race against another one tries again this often.
_ATTEMPTS = 5


class DeploymentError(ValueError):
    """A promotion or a forecast that cannot be made; the message says why, in one line."""


class UnknownGraphError(DeploymentError, LookupError):
    """No graph with that id."""


class NoScoredGraphError(DeploymentError):
    """The farm has no trained graph with a successful score to promote."""


class NoOnlineGraphError(DeploymentError):
    """The farm has no online graph to forecast with."""


class ForecastDayError(DeploymentError):
    """The day cannot be forecast: not a date, or outside the farm's weather data."""


def _farm(farm_id):
    from Tessaril import farms

    return farms.get_farm(farm_id)


def _farm_keys(farm):
    from Tessaril import farms

    return farms.graph_filter(farm)


def _demo_farm_id():
    from Tessaril import farms

    return farms.DEMO_FARM_ID


def _utcnow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


# --- promotion -----------------------------------------------------------------


def _not_promotable(row, record):
    """Why the trained graph of ``row`` was not among those ranked for the
    promotion (``record``: the ranking evaluation, or None for the graph
    table's scores), or None when nothing stood in its way."""
    from Tessaril import training

    reason = training.unusable_reason(row)
    if reason is not None:
        return reason
    if record is not None:
        ranked = {entry.graph_id: entry for entry in record.rows}
        if row["id"] not in ranked:
            return "not in evaluation %d, which ranks the graphs: evaluate the farm again" % record.id
        if ranked[row["id"]].status != STATUS.SUCCESS:
            return "its back-test failed in evaluation %d" % record.id
        return None
    if row["e_status"] == STATUS.ERROR:
        return "its evaluation failed"
    if row["e_status"] != STATUS.SUCCESS or row["score"] is None:
        return "not evaluated since its training: evaluate the farm first"
    return None


def _best_graph(farm, keys, evaluation_id=None):
    """(the graph to promote, the line saying which evaluation ranked it,
    [(graph id, name, reason)] of the farm's trained graphs left out)."""
    from Tessaril import evaluation
    from Tessaril.storage import store

    record, note = evaluation.ranking_evaluation(farm["farm_id"], evaluation_id)
    every = GraphsTB.find(category=GRAPHTYPE.TRAIN, available=1, **keys)
    rows = [r for r in every if r["status"] == STATUS.SUCCESS]
    if record is None:
        scored = [r for r in rows if r["e_status"] == STATUS.SUCCESS and r["score"] is not None and store.has_graph(r["id"])]
    else:
        # The evaluation's own figures, not whatever a later, shorter run left in the graph table.
        trained = {r["id"]: r for r in rows}
        scored = [
            dict(trained[row.graph_id], score=row.score)
            for row in record.rows
            if row.status == STATUS.SUCCESS and row.graph_id in trained and store.has_graph(row.graph_id)
        ]
    chosen = {r["id"] for r in scored}
    left_out = [(r["id"], r["name"], _not_promotable(r, record) or "not ranked") for r in every if r["id"] not in chosen]
    if not scored:
        where = "" if record is None else " in evaluation %d" % record.id
        raise NoScoredGraphError(
            "farm %s has no trained graph with a successful score%s: train and evaluate it first "
            "(`tessaril evaluate --farm %s`)%s" % (farm["farm_id"], where, farm["farm_id"], "".join("; graph %s (%s): %s" % e for e in left_out))
        )
    # Best score first; of equal scores the older graph.
    return max(scored, key=lambda r: (r["score"], -r["id"])), note, left_out


def _given_graph(farm, keys, graph_id):
    from Tessaril.storage import store

    row = GraphsTB.find_one(id=graph_id)
    if row is None:
        raise UnknownGraphError("no graph with id %s: `tessaril graphs` lists them" % (graph_id,))
    if {key: row[key] for key in keys} != keys:
        raise DeploymentError("graph %s (%s) belongs to farm %s, not to farm %s" % (graph_id, row["name"], row["biz_id"], farm["farm_id"]))
    if row["category"] != GRAPHTYPE.TRAIN:
        raise DeploymentError(
            "graph %s (%s) is of category %s: only training graphs are promoted" % (graph_id, row["name"], row["category"])
        )
    if row["status"] != STATUS.SUCCESS or not row["available"] or not store.has_graph(graph_id):
        raise DeploymentError("graph %s (%s) is not a successfully trained, stored graph" % (graph_id, row["name"]))
    return row


def _online_copy(record, graph_id):
    row = {key: value for key, value in record.items() if key in models.online_graph_modules.c and key != "graph_id"}
    row["mod_id"] = record["id"]
    row["graph_id"] = graph_id
    return row


def _component_records(graph):
    """The catalogue records the graph's nodes use, with their parents, by id."""
    records = {}
    for node in graph.nodes:
        record = ModulesTB.find_one(id=node.mod_id)
        if record is None:
            raise DeploymentError("graph %s: node %s uses component %s, which the catalogue no longer has" % (graph.id, node, node.mod_id))
        records[record["id"]] = record
        if record["mtype"] in _BUILT_IN or not record["parent_id"] or record.get("parent_cls_name"):
            # A class-named parent is built from the record itself, no table read.
            continue
        parent = ModulesTB.find_one(id=record["parent_id"])
        if parent is None:
            raise DeploymentError("graph %s: component %s's parent %s is missing" % (graph.id, record["id"], record["parent_id"]))
        if parent["mtype"] not in _BUILT_IN:
            # The handle reads a parent from the catalogue, so a copy of it would not be what runs.
            raise DeploymentError(
                "graph %s: component %s (%s) derives from component %s, not from a built-in node class; "
                "only components directly under a node class can be deployed" % (graph.id, record["id"], record["name"], parent["id"])
            )
        records[parent["id"]] = parent
    return records


def _online_graph_object(graph, record):
    """The online graph: ``graph``'s nodes and trained state under ``record``,
    every node of a stored component reading it from the online copy."""
    online = copy.copy(graph)
    online.info = dict(record)
    online.nodes = []
    for node in graph.nodes:
        twin = copy.copy(node)
        twin.params = copy.deepcopy(node.params)
        twin.use_online_db = node.module.info["mtype"] not in _BUILT_IN
        twin.graph_info = online.info
        twin.update_module()
        online.nodes.append(twin)
    return online


def _forget(connection, graph_id):
    """Delete a pending online graph's row, its component copy and its claim
    (in the transaction of ``connection``); whether the row was there, pending."""
    from Tessaril.db.claim_tables import claims

    graphs = models.graphs
    pending = and_(graphs.c.id == graph_id, graphs.c.available == 0, graphs.c.status.in_([STATUS.PENDING, STATUS.ERROR]))
    if connection.execute(delete(graphs).where(pending)).rowcount != 1:
        return False
    copies = models.online_graph_modules
    connection.execute(delete(copies).where(copies.c.graph_id == graph_id))
    connection.execute(delete(claims).where(claims.c.graph_id == graph_id))
    return True


# A pending online graph of another host is left behind once its claim has not
# beaten for this many expiries by this host's clock (the hosts' clocks may differ a little).
_ABANDONED_EXPIRIES = 10


def _clean_abandoned(keys):
    """Remove the pending online graphs of the farm whose promotion died between
    its two transactions (or failed in an older version): no claim, or a claim
    of a process that is gone; returns their ids."""
    from Tessaril import claims
    from Tessaril.config import settings

    graphs = models.graphs
    farm_rows = and_(*[graphs.c[key] == value for key, value in keys.items()])
    statement = select(graphs.c.id).where(
        and_(farm_rows, graphs.c.category == GRAPHTYPE.ONLINE, graphs.c.available == 0, graphs.c.status.in_([STATUS.PENDING, STATUS.ERROR]))
    )
    with models.get_engine().connect() as connection:
        candidates = list(connection.execute(statement).scalars())
    removed = []
    for graph_id in candidates:
        claim = claims.find_claim(graph_id)
        if claim is not None and not claims.abandoned(claim, _ABANDONED_EXPIRIES * settings.CLAIM_EXPIRY):
            continue
        with models.get_engine().begin() as connection:
            if _forget(connection, graph_id):
                removed.append(graph_id)
    return removed


def _reserve(keys, source, records):
    """Insert the online graph's row, not yet available, its component copy
    and this process's claim on it; returns (its id, the claim's token)."""
    from Tessaril import claims

    row = dict(
        name=source["name"],
        status=STATUS.PENDING,
        available=0,
        category=GRAPHTYPE.ONLINE,
        score=source["score"],
        e_status=source["e_status"],
        evaluate_time=source["evaluate_time"],
        **keys
    )
    with models.get_engine().begin() as connection:
        graph_id = connection.execute(insert(models.graphs).values(row)).inserted_primary_key[0]
        connection.execute(insert(models.online_graph_modules), [_online_copy(r, graph_id) for r in records.values()])
        token = claims.insert_claim(connection, graph_id)
    return graph_id, token


def _retire(connection, serving):
    """Set the serving rows unavailable; the id of the one retired, or None."""
    graphs = models.graphs
    retire = update(graphs).where(serving).values(available=0)
    if connection.dialect.update_returning:
        # The rows the update itself changed: a select before it could name another promotion's graph.
        return connection.execute(retire.returning(graphs.c.id)).scalar()
    retired = connection.execute(select(graphs.c.id).where(serving)).scalar()
    connection.execute(retire)
    return retired


def _switch(farm, keys, online, source_id, promoted_at, token=None):
    """Store the online graph, retire the farm's online graph and put this one
    in its place, in one transaction (the graph's stored copy too, when the
    graph store is the database); returns the id of the graph it retired, or None."""
    from Tessaril import claims
    from Tessaril.storage import store

    graph_id = online.id
    graphs = models.graphs
    farm_rows = and_(*[graphs.c[key] == value for key, value in keys.items()])
    for attempt in range(_ATTEMPTS):
        try:
            with models.get_engine().begin() as connection:
                store.save_graph(online, connection=connection)
                serving = and_(farm_rows, graphs.c.category == GRAPHTYPE.ONLINE, graphs.c.available == 1, graphs.c.id != graph_id)
                retired = _retire(connection, serving)
                placed = connection.execute(update(graphs).where(graphs.c.id == graph_id).values(available=1, status=STATUS.SUCCESS))
                if placed.rowcount != 1:
                    # Its pending row is gone: retiring the serving graph would leave the farm without one.
                    raise DeploymentError("online graph %s was removed before it went into service: promote again" % graph_id)
                if token is not None:
                    claims.release(connection, graph_id, token)
                connection.execute(
                    insert(online_promotions).values(
                        graph_id=graph_id, farm_id=farm["farm_id"], source_graph_id=source_id, promoted_at=promoted_at
                    )
                )
            return retired
        except sa_exc.DBAPIError as exc:
            # Another promotion of the farm committed first: retire its graph in turn.
            # Or the server ended this one to break a deadlock between promotions
            # waiting on each other's new online graph: try again likewise.
            if not _retry_switch(exc) or attempt == _ATTEMPTS - 1:
                raise


# A deadlock broken by the server, a serialization failure.
_RETRIED_STATES = ("40P01", "40001")


def _retry_switch(exc):
    if isinstance(exc, sa_exc.IntegrityError):
        return True
    state = getattr(exc.orig, "sqlstate", None) or getattr(exc.orig, "pgcode", None)
    return state in _RETRIED_STATES


def promote(farm_id, graph_id=None, evaluation_id=None):
    # type: (str, object, object) -> dict
    """Make a trained graph of the farm its online graph; return the online graph's row.

    ``graph_id`` defaults to the farm's training graph with the best
    successful score in the evaluation ``evaluation_id``, by default the
    latest that covers at least 30 days (``evaluation.ranking_evaluation``;
    the row's ``ranked_by`` says which). The online graph is a new graph (category online) with
    the same nodes and trained state; the component records it uses are
    copied into the online component table under its id, so that catalogue
    changes after this call do not change it. It replaces the farm's earlier
    online graph, which stays stored but unavailable. The returned row has
    also ``source_graph_id``, ``replaced_graph_id`` (None for the first) and
    ``left_out``: [(graph id, name, reason)] of the farm's trained graphs that
    the choice by score left out (still training, failed, not evaluated).
    """
    from Tessaril import claims
    from Tessaril.storage import store

    workspace.prepare()
    farm = _farm(farm_id)
    keys = _farm_keys(farm)
    if graph_id is None:
        source, ranked_by, left_out = _best_graph(farm, keys, evaluation_id)
    else:
        if evaluation_id is not None:
            raise DeploymentError("name either a graph or an evaluation to rank by, not both")
        source, ranked_by, left_out = _given_graph(farm, keys, graph_id), "graph %s, as asked" % graph_id, []
    graph = store.load_graph(source["id"])
    records = _component_records(graph)
    promoted_at = _utcnow()
    _clean_abandoned(keys)
    new_id, token = _reserve(keys, source, records)
    try:
        with claims.heartbeat(new_id, token):
            online = _online_graph_object(graph, GraphsTB.find_one(id=new_id))
            replaced = _switch(farm, keys, online, source["id"], promoted_at, token)
    except BaseException:
        # Nothing of a failed promotion stays; one killed here is cleaned by the next.
        try:
            with models.get_engine().begin() as connection:
                _forget(connection, new_id)
        except Exception:
            from Tessaril.logger import rlog

            rlog.exception("online graph %s: its pending row could not be removed", new_id)
        raise
    row = GraphsTB.find_one(id=new_id)
    row["source_graph_id"] = source["id"]
    row["replaced_graph_id"] = replaced
    row["ranked_by"] = ranked_by
    row["left_out"] = left_out
    return row


def _with_promotion(row):
    promotion = OnlinePromotionsTB.find_one(graph_id=row["id"])
    row["source_graph_id"] = promotion["source_graph_id"] if promotion else None
    row["promoted_at"] = promotion["promoted_at"] if promotion else None
    return row


def online_graph(farm_id):
    # type: (str) -> dict
    """The farm's available online graph's row, with ``source_graph_id`` and
    ``promoted_at`` (UTC); None when the farm has none."""
    workspace.prepare()
    row = GraphsTB.find_one(category=GRAPHTYPE.ONLINE, available=1, **_farm_keys(_farm(farm_id)))
    return None if row is None else _with_promotion(row)


def online_graphs():
    # type: () -> list
    """The available online graph of every farm that has one, as ``online_graph`` gives it."""
    workspace.prepare()
    rows = GraphsTB.find(category=GRAPHTYPE.ONLINE, available=1)
    return [_with_promotion(row) for row in rows]


# --- forecasts -----------------------------------------------------------------


def _day(day):
    try:
        stamp = pd.Timestamp(day)
    except (ValueError, TypeError):
        raise ForecastDayError("%r is not a day: give a date such as 2019-06-30" % (day,)) from None
    if stamp is pd.NaT or pd.isna(stamp) or stamp != stamp.normalize() or stamp.tzinfo is not None:
        raise ForecastDayError("%r is not a day: give a date such as 2019-06-30" % (day,))
    return stamp


def _out_path(out):
    if out is None:
        return None
    path = os.path.abspath(os.fspath(out))
    if os.path.isdir(path):
        raise DeploymentError("--out %s is a folder: name a CSV file" % path)
    if not os.path.isdir(os.path.dirname(path)):
        raise DeploymentError("--out %s: the folder %s does not exist" % (path, os.path.dirname(path)))
    return path


def _write_csv(frame, out):
    try:
        with open(out, "w", newline="") as handle:
            frame.to_csv(handle)
            handle.flush()
    except OSError as exc:
        raise DeploymentError("cannot write --out %s: %s; no forecast was stored" % (out, exc.strerror or exc)) from None


def _day_rows(farm, day):
    from Tessaril import farms

    text = day.strftime("%Y-%m-%d")
    rows = farms.load_series(farm["farm_id"], text, text)
    if rows.empty:
        raise ForecastDayError(
            "farm %s has no weather data for %s: its series runs from %s to %s" % (farm["farm_id"], text, farm["start"], farm["end"])
        )
    return rows


def _write(farm_id, graph_id, day, frame, issued_at):
    """Replace the day's rows of this farm and graph by ``frame``'s, in one transaction."""
    rows = [
        {
            "farm_id": farm_id,
            "graph_id": graph_id,
            "dtime": stamp.to_pydatetime(),
            "day": day.date(),
            "value": None if pd.isna(value) else float(value),
            "issued_at": issued_at,
        }
        for stamp, value in frame["forecast"].items()
    ]
    same_day = and_(forecasts.c.farm_id == farm_id, forecasts.c.graph_id == graph_id, forecasts.c.day == day.date())
    for attempt in range(_ATTEMPTS):
        try:
            with models.get_engine().begin() as connection:
                connection.execute(delete(forecasts).where(same_day))
                connection.execute(insert(forecasts), rows)
            return len(rows)
        except sa_exc.IntegrityError:
            # Another issue of the same day committed first: replace its rows.
            if attempt == _ATTEMPTS - 1:
                raise
    return 0


def forecast(farm_id, day, out=None, show=False):
    # type: (str, object, object, bool) -> ForecastResult
    """Issue the farm's day-ahead forecast for ``day`` from its online graph.

    Runs the online graph (its nodes built from the online copy of their
    components) for the day, at the farm's frequency, and writes the forecast
    to the forecast table; issuing the same day again from the same graph
    replaces that day's rows. ``out`` names a CSV file to write it to as well.
    Returns ``frame`` (index "dtime", column "forecast" in kW, and "measured"
    with ``show``), ``rows_written``, ``graph_id``, ``day``, ``issued_at`` and
    ``accuracy`` (1 - RMSE / capacity over the day, None without measured
    power); ``actual`` says whether the farm's power is measured or modelled. Bad input (unknown farm, no online graph, a day outside the farm's
    data) raises before anything is written.
    """
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import accuracy
    from Tessaril.dayahead import backtest
    from Tessaril.storage import store

    workspace.prepare()
    farm = _farm(farm_id)
    day = _day(day)
    out = _out_path(out)
    record = online_graph(farm_id)
    if record is None:
        raise NoOnlineGraphError("farm %s has no online graph: promote one first (`tessaril promote --farm %s`)" % (farm_id, farm_id))
    measured = _day_rows(farm, day)
    graph = store.load_graph(record["id"])
    label = list(getattr(graph, "label_columns", None) or ["power"])[0]
    text = day.strftime("%Y-%m-%d")
    # What was known at the day's issue time, as the back-test forecasts it.
    predicted = backtest(graph, text, text, farm.get("issue_time") or "10:00", label).frame
    values = predicted[label + "_forecast"].reindex(measured.index).astype(float)
    if not values.notna().any():
        raise ForecastDayError("online graph %s gives no forecast for %s: the day needs data before it that farm %s lacks" % (record["id"], text, farm_id))
    frame = pd.DataFrame({"forecast": values}, index=measured.index)
    frame.index.name = "dtime"
    issued_at = _utcnow()
    power = measured[label] if label in measured.columns else None
    score = None
    if power is not None and power.notna().any():
        score = accuracy(power, values, farm["capacity"])
    if show:
        frame["measured"] = power if power is not None else float("nan")
    if out is not None:
        # The file first: a file that cannot be written fails the issue before any row is stored.
        _write_csv(frame, out)
    written = _write(farm["farm_id"], record["id"], day, frame[["forecast"]], issued_at)
    return {
        "frame": frame,
        "rows_written": written,
        "graph_id": record["id"],
        "farm_id": farm["farm_id"],
        "day": text,
        "issued_at": issued_at,
        "accuracy": score,
        "capacity": farm["capacity"],
        # The demo farm's series is modelled (PVWatts) output, not a measurement.
        "actual": "modelled" if farm["farm_id"] == _demo_farm_id() else "measured",
        "out": out,
        "warning": _in_sample_warning(graph, text),
    }


def _training_period(graph):
    from Tessaril.core.modcls.datasource import DataSource
    from Tessaril.graph.runner import node_class

    for node in graph.nodes:
        if issubclass(node_class(node.module), DataSource):
            return node.params.get("start_dt"), node.params.get("end_dt")
    return None, None


def _in_sample_warning(graph, day):
    """A warning when ``day`` lies in the period the graph was trained on."""
    from Tessaril.graph.frames import period_bounds

    start, end = _training_period(graph)
    try:
        lower, upper = period_bounds(start or None, end or None)
    except ValueError:
        return None
    moment = pd.Timestamp(day)
    if (lower is None or moment >= lower) and (upper is None or moment < upper) and (lower is not None or upper is not None):
        return "%s lies in the period the graph was trained on (%s to %s): its accuracy there is not out-of-sample" % (day, start, end)
    return None


def issued_forecasts(farm_id, day=None):
    # type: (str, object) -> pd.DataFrame
    """The forecasts issued for the farm (one day, or all), as stored: columns
    graph_id, day, dtime, value, issued_at."""
    workspace.prepare()
    farm = _farm(farm_id)
    condition = [forecasts.c.farm_id == farm["farm_id"]]
    if day is not None:
        condition.append(forecasts.c.day == _day(day).date())
    statement = (
        select(forecasts.c.graph_id, forecasts.c.day, forecasts.c.dtime, forecasts.c.value, forecasts.c.issued_at)
        .where(and_(*condition))
        .order_by(forecasts.c.graph_id, forecasts.c.dtime)
    )
    with models.get_engine().connect() as connection:
        rows = [dict(row._mapping) for row in connection.execute(statement)]
    return pd.DataFrame(rows, columns=["graph_id", "day", "dtime", "value", "issued_at"])
