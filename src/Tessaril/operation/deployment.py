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
import pickle

from sqlalchemy import and_, delete, insert, select, update

from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE, MTYPE, STATUS
from Tessaril.db import models, retired
from Tessaril.db.deployment_tables import OnlinePromotionsTB, online_promotions
from Tessaril.db.forecast_tables import forecast_replays, forecasts
from Tessaril.db.models import GraphsTB, ModulesTB
from Tessaril.db.retry import retried
from Tessaril.errors import BadInputError, NotFoundError
from Tessaril.forecasting import dayahead
from Tessaril.modelling import evaluation, lineage
from Tessaril.operation.online import online_graph, online_graphs
from Tessaril.records import ForecastResult
from Tessaril.utils.files import CSV, output_path, write_output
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
    "replayed_forecasts",
]

# Types whose class is one of the package's built-in node classes: nothing to freeze.
_BUILT_IN = (MTYPE.CUSTOM, MTYPE.NON_CUSTOM)
# A promotion or an issue that loses a race against another one tries again this often.
_ATTEMPTS = 5


class DeploymentError(BadInputError):
    """A promotion or a forecast that cannot be made; the message says why, in one line."""


class UnknownGraphError(DeploymentError, NotFoundError):
    """No graph with that id."""


class NoScoredGraphError(DeploymentError):
    """The farm has no trained graph with a successful score to promote."""


class NoOnlineGraphError(DeploymentError):
    """The farm has no online graph to forecast with."""


class ForecastDayError(DeploymentError):
    """The day cannot be forecast: not a date, or outside the farm's weather data."""


def _farm(farm_id):
    from Tessaril.farms import registry as farms

    return farms.get_farm(farm_id)


def _farm_keys(farm):
    from Tessaril.farms import registry as farms

    return farms.graph_filter(farm)


def _demo_farm_id():
    from Tessaril.farms import registry as farms

    return farms.DEMO_FARM_ID


def _utcnow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


# --- promotion -----------------------------------------------------------------


def _not_promotable(row, record, versions=None):
    """Why the trained graph of ``row`` was not among those ranked for the
    promotion (``record``: the ranking evaluation; ``versions``: {graph id:
    its version now}), or None when nothing stood in its way."""
    from Tessaril.modelling import lineage
    from Tessaril.modelling import training

    reason = training.unusable_reason(row)
    if reason is not None:
        return reason
    ranked = {entry.graph_id: entry for entry in record.rows}
    if row["id"] not in ranked:
        return "not in evaluation %d, which ranks the graphs: evaluate the farm again" % record.id
    entry = ranked[row["id"]]
    current = (versions or {}).get(row["id"])
    if entry.version is None:
        return "its score in evaluation %d names no graph version (stored before versions were kept): evaluate the farm again" % record.id
    if entry.version != current:
        return "its score in evaluation %d is stale: the graph was retrained since (version %s, now %s); evaluate the farm again" % (
            record.id, lineage.short(entry.version), lineage.short(current) or "none"
        )
    if entry.in_sample:
        return "its score in evaluation %d is in-sample" % record.id
    if entry.status != STATUS.SUCCESS:
        return "its back-test failed in evaluation %d" % record.id
    return None


def _best_graph(farm, keys, evaluation_id=None, by="score"):
    """(the graph to promote, the line saying which evaluation ranked it,
    [(graph id, name, reason)] of the farm's trained graphs left out).

    Only a like-for-like evaluation ranks (``evaluation.ranking_evaluation``),
    and in it only the rows that scored the graph as it is stored now, out of
    sample, with success: a stale score never ranks."""
    from Tessaril.modelling import evaluation
    from Tessaril.modelling import lineage

    try:
        record, note = evaluation.ranking_evaluation(farm["farm_id"], evaluation_id)
    except evaluation.RankingError as exc:
        raise NoScoredGraphError(str(exc), farm_id=farm["farm_id"]) from None
    every = GraphsTB.find(category=GRAPHTYPE.TRAIN, available=1, **keys)
    if record is None:
        # The graph table's scores name no version, period or rules: nothing to rank by.
        raise NoScoredGraphError(
            "farm %s has no trained graph with a successful score: it has no stored evaluation to rank by; train and evaluate it first"
            " (`tessaril evaluate --farm %s`)"
            % (farm["farm_id"], farm["farm_id"]),
            farm_id=farm["farm_id"],
            left_out=[],
        )
    versions = lineage.graph_versions([r["id"] for r in every])
    rows = {r["id"]: r for r in every if r["status"] == STATUS.SUCCESS}
    # The evaluation's own figures, not whatever a later, shorter run left in the graph table.
    scored = [
        dict(rows[row.graph_id], score=row.score, version=row.version)
        for row in record.rows
        if row.graph_id in rows and _not_promotable(rows[row.graph_id], record, versions) is None
    ]
    lacking = {}
    if by != "score":
        # A graph without the figure (a point-only graph, by a quantile figure) is never promoted by it.
        figures = {row.graph_id: getattr(row, by) for row in record.rows}
        lacking = {r["id"] for r in scored if figures.get(r["id"]) is None}
        scored = [dict(r, figure=figures[r["id"]]) for r in scored if r["id"] not in lacking]
    chosen = {r["id"] for r in scored}
    left_out = [
        (r["id"], r["name"], "no %s figure in evaluation %d" % (by, record.id) if r["id"] in lacking else _not_promotable(r, record, versions) or "not ranked")
        for r in every
        if r["id"] not in chosen
    ]
    if by != "score" and not scored and lacking:
        raise NoScoredGraphError(
            "farm %s has no graph with a %s figure in evaluation %d to promote by: only point forecasts were scored; "
            "promote by score, or evaluate a graph that forecasts quantiles" % (farm["farm_id"], by, record.id),
            farm_id=farm["farm_id"],
            left_out=left_out,
        )
    if not scored:
        raise NoScoredGraphError(
            "farm %s has no trained graph with a successful score in evaluation %d: train and evaluate it first "
            "(`tessaril evaluate --farm %s`)%s" % (farm["farm_id"], record.id, farm["farm_id"], "".join("; graph %s (%s): %s" % e for e in left_out)),
            farm_id=farm["farm_id"],
            left_out=left_out,
        )
    if by != "score":
        from Tessaril.forecasting.metrics import metric

        figure = metric(by)
        note += "; by %s" % by
        return min(scored, key=lambda r: (figure.order(r["figure"]), r["id"])), note, left_out
    # Best score first; of equal scores the older graph.
    return max(scored, key=lambda r: (r["score"], -r["id"])), note, left_out


def _given_graph(farm, keys, graph_id):
    from Tessaril.storage import store

    row = GraphsTB.find_one(id=graph_id)
    if row is None:
        raise UnknownGraphError("no graph with id %s: `tessaril graphs` lists them" % (graph_id,), graph_id=graph_id)
    if {key: row[key] for key in keys} != keys:
        raise DeploymentError(
            "graph %s (%s) belongs to farm %s, not to farm %s" % (graph_id, row["name"], row["biz_id"], farm["farm_id"]),
            graph_id=graph_id,
            farm_id=farm["farm_id"],
        )
    if row["category"] != GRAPHTYPE.TRAIN:
        raise DeploymentError(
            "graph %s (%s) is of category %s: only training graphs are promoted" % (graph_id, row["name"], row["category"])
        )
    retired_at = retired.graph_retired_at(graph_id)
    if retired_at:
        raise retired.RetiredError("graph %s (%s) was retired at %s UTC: it is not promoted" % (graph_id, row["name"], retired_at), graph_id=graph_id)
    if row["status"] != STATUS.SUCCESS or not row["available"] or not store.has_graph(graph_id):
        raise DeploymentError("graph %s (%s) is not a successfully trained, stored graph" % (graph_id, row["name"]), graph_id=graph_id)
    _check_not_failed(farm, row)
    return row


def _check_not_failed(farm, row):
    """Refuse a graph named for promotion whose newest like-for-like
    evaluation of its current version failed: it is never promoted."""
    from Tessaril.modelling import evaluation
    from Tessaril.modelling import lineage

    found = evaluation.newest_like_for_like(farm["farm_id"], row["id"], lineage.graph_version(row["id"]))
    if found is not None and found[1].status != STATUS.SUCCESS:
        record, scored = found
        raise DeploymentError(
            "graph %s (%s) has the status %s in evaluation %d, its newest like-for-like evaluation%s: it is not promoted"
            % (row["id"], row["name"], scored.status, record.id, " (%s)" % scored.reason if scored.reason else ""),
            graph_id=row["id"],
        )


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
            raise DeploymentError("graph %s: node %s uses component %s, which the catalogue no longer has" % (graph.id, node, node.mod_id), graph_id=graph.id)
        records[record["id"]] = record
        if record["mtype"] in _BUILT_IN or not record["parent_id"] or record.get("parent_cls_name"):
            # A class-named parent is built from the record itself, no table read.
            continue
        parent = ModulesTB.find_one(id=record["parent_id"])
        if parent is None:
            raise DeploymentError("graph %s: component %s's parent %s is missing" % (graph.id, record["id"], record["parent_id"]), graph_id=graph.id)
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
    from Tessaril.modelling import claims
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
    from Tessaril.modelling import claims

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


def _switch(farm, keys, online, *, source_id, promoted_at, token=None, source_version=None):
    """Store the online graph, retire the farm's online graph and put this one
    in its place, in one transaction (the graph's stored copy too, when the
    graph store is the database); returns the id of the graph it retired, or None."""
    from Tessaril.modelling import claims
    from Tessaril.storage import store

    graph_id = online.id
    graphs = models.graphs
    farm_rows = and_(*[graphs.c[key] == value for key, value in keys.items()])

    def switch():
        with models.get_engine().begin() as connection:
            store.save_graph(online, connection=connection)
            serving = and_(farm_rows, graphs.c.category == GRAPHTYPE.ONLINE, graphs.c.available == 1, graphs.c.id != graph_id)
            retired = _retire(connection, serving)
            placed = connection.execute(update(graphs).where(graphs.c.id == graph_id).values(available=1, status=STATUS.SUCCESS))
            if placed.rowcount != 1:
                # Its pending row is gone: retiring the serving graph would leave the farm without one.
                raise DeploymentError("online graph %s was removed before it went into service: promote again" % graph_id, graph_id=graph_id)
            if token is not None:
                claims.release(connection, graph_id, token)
            connection.execute(
                insert(online_promotions).values(
                    graph_id=graph_id, farm_id=farm["farm_id"], source_graph_id=source_id, promoted_at=promoted_at,
                    source_version=source_version,
                )
            )
        return retired

    # Another promotion of the farm that committed first: retire its graph in turn.
    # Or the server ended this one to break a deadlock between promotions
    # waiting on each other's new online graph: try again likewise.
    return retried(switch, _ATTEMPTS)


def _trained_state(graph):
    return [(node.mod_id, pickle.dumps(node.params), pickle.dumps(getattr(node, "algorithm", None))) for node in graph.nodes]


def _same_deployment(serving, source, graph, records, version=None):
    """Whether the serving online graph already is ``source`` as it is now:
    a copy of it, with the same trained state and the same component records.
    The trained state is the same when the version copied (kept with the
    promotion) is the source's version now; pickling again is no test, since
    some estimators pickle to other bytes each time. A promotion stored before
    versions were kept compares the pickles."""
    from Tessaril.storage import store

    if serving["source_graph_id"] != source["id"]:
        return False
    copies = {r["mod_id"]: r for r in models.OnlineGraphsModulesTB.find(graph_id=serving["id"])}
    fields = [c.name for c in models.online_graph_modules.c if c.name not in ("graph_id", "mod_id")]
    if set(copies) != set(records) or any(
        {f: copies[i][f] for f in fields} != {f: record[f] for f in fields} for i, record in records.items()
    ):
        return False
    if serving.get("source_version") and version:
        return serving["source_version"] == version
    try:
        online = store.load_graph(serving["id"])
    except Exception:
        return False
    return _trained_state(online) == _trained_state(graph)


def promote(farm_id, graph_id=None, evaluation_id=None, by="score"):
    # type: (str, object, object, str) -> dict
    """Make a trained graph of the farm its online graph; return the online graph's row.

    ``graph_id`` defaults to the farm's training graph with the best
    successful score in the evaluation ``evaluation_id``, by default the
    latest like-for-like one: at least 30 days, all hours, out of sample, at
    the farm's current issue time (``evaluation.ranking_evaluation``; the
    row's ``ranked_by`` says which); only scores of the graphs' current
    versions rank, a stale one is left out with its reason. The online graph is a new graph (category online) with
    the same nodes and trained state; the component records it uses are
    copied into the online component table under its id, so that catalogue
    changes after this call do not change it. It replaces the farm's earlier
    online graph, which stays stored but unavailable. The returned row has
    also ``source_graph_id``, ``replaced_graph_id`` (None for the first) and
    ``unchanged``: True when the farm's online graph already was a copy of the
    graph with the same trained state (the same stored version) and components, which then stays in
    service untouched (its row is returned).
    ``left_out``: [(graph id, name, reason)] of the farm's trained graphs that
    the choice by score left out (still training, failed, not evaluated).
    ``by`` ranks by another figure of the same evaluation
    (``forecasting.metrics.RANKING_FIGURES``), under the same like-for-like rules; a
    graph without that figure (a point-only graph, by a quantile figure) is
    left out, and none with it is an error.
    """
    from Tessaril.modelling import claims
    from Tessaril.modelling import lineage
    from Tessaril.storage import store

    workspace.prepare()
    farm = _farm(farm_id)
    retired.refuse_retired_farm(farm)
    keys = _farm_keys(farm)
    try:
        evaluation.check_rank_by(by, "--by")
    except evaluation.EvaluationError as exc:
        raise DeploymentError(str(exc)) from None
    if graph_id is None:
        source, ranked_by, left_out = _best_graph(farm, keys, evaluation_id, by)
    else:
        if evaluation_id is not None:
            raise DeploymentError("name either a graph or an evaluation to rank by, not both")
        if by != "score":
            raise DeploymentError("name either a graph or a figure to rank by (--by), not both")
        source, ranked_by, left_out = _given_graph(farm, keys, graph_id), "graph %s, as asked" % graph_id, []
    # The version before the load: a retraining meanwhile makes the next promotion copy it again.
    version = lineage.graph_version(source["id"])
    graph = store.load_graph(source["id"])
    records = _component_records(graph)
    serving = online_graph(farm_id)
    if serving is not None and _same_deployment(serving, source, graph, records, version):
        serving["replaced_graph_id"] = None
        serving["unchanged"] = True
        serving["ranked_by"] = ranked_by
        serving["left_out"] = left_out
        return serving
    promoted_at = _utcnow()
    _clean_abandoned(keys)
    new_id, token = _reserve(keys, source, records)
    try:
        with claims.heartbeat(new_id, token):
            online = _online_graph_object(graph, GraphsTB.find_one(id=new_id))
            replaced = _switch(farm, keys, online, source_id=source["id"], promoted_at=promoted_at, token=token, source_version=version)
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
    row["unchanged"] = False
    row["ranked_by"] = ranked_by
    row["left_out"] = left_out
    return row


# --- forecasts -----------------------------------------------------------------

WEATHER_CHOICES = ("forecast", "measured")


def utc_now():
    return pd.Timestamp.now(tz="UTC")


def forecast_day(day, farm=None, now=None):
    """The day as a date (a Timestamp at midnight, no zone); "tomorrow" (and
    None) is the farm's local tomorrow."""
    if (day is None or (isinstance(day, str) and day.strip().lower() == "tomorrow")) and farm is not None:
        today = (now if now is not None else utc_now()).tz_convert(farm["timezone"]).tz_localize(None).normalize()
        return today + pd.Timedelta(days=1)
    try:
        stamp = pd.Timestamp(day)
    except (ValueError, TypeError):
        raise ForecastDayError("%r is not a day: give a date such as 2019-06-30, or tomorrow" % (day,)) from None
    if stamp is pd.NaT or pd.isna(stamp) or stamp != stamp.normalize() or stamp.tzinfo is not None:
        raise ForecastDayError("%r is not a day: give a date such as 2019-06-30, or tomorrow" % (day,))
    return stamp


def as_of_time(farm, value):
    from Tessaril.farms import registry as farms

    try:
        return farms.utc_time(farm, value)
    except (ValueError, TypeError):
        raise ForecastDayError("--as-of %r is not a time: give one such as 2019-06-29 12:00 (the farm's local time)" % (value,)) from None


def scheduled_issue(farm, day):
    # type: (dict, object) -> pd.Timestamp
    """When the farm's forecast of ``day`` is issued: its issue time (local) on the day before, in UTC."""
    from Tessaril.farms import registry as farms

    return farms.utc_time(farm, dayahead.issue_time(pd.Timestamp(day).normalize(), farm.get("issue_time") or dayahead.DEFAULT_ISSUE_TIME))


def _issued_at(farm, day, issued_at, now):
    """The issue time of the forecast (UTC): the one given, else now for a day
    still to begin, else the farm's issue time on the day before."""
    from Tessaril.farms import registry as farms

    start = farms.utc_time(farm, day)
    if issued_at is None:
        return now if now < start else scheduled_issue(farm, day)
    try:
        stamp = farms.utc_time(farm, issued_at)
    except (ValueError, TypeError):
        raise ForecastDayError("--issued-at %r is not a time: give one such as 2019-06-29 10:00 (the farm's local time)" % (issued_at,)) from None
    if stamp >= start:
        raise ForecastDayError(
            "issued at %s, the forecast of %s would not be day-ahead: issue it before the day begins"
            % (_shown(stamp, farm), day.strftime("%Y-%m-%d"))
        )
    if stamp > now:
        raise ForecastDayError("issued at %s, the forecast would be issued in the future" % _shown(stamp, farm))
    return stamp


def _shown(stamp, farm):
    return pd.Timestamp(stamp).tz_convert(farm["timezone"]).strftime("%Y-%m-%d %H:%M%z")


def _out_path(out):
    path, fault = output_path(out)
    if fault == "folder":
        raise DeploymentError("--out %s is a folder: name a CSV file" % path)
    if fault == "no folder":
        raise DeploymentError("--out %s: the folder %s does not exist" % (path, os.path.dirname(path)))
    if path is not None and output_path(path, suffix=CSV)[1] == "suffix":
        raise DeploymentError("--out %s: name a file ending in %s" % (path, CSV))
    return path


def _write_csv(frame, out):
    try:
        write_output(out, frame.to_csv())
    except OSError as exc:
        raise DeploymentError("cannot write --out %s: %s; no forecast was stored" % (out, exc.strerror or exc)) from None


def day_steps(farm, day):
    # type: (dict, object) -> pd.DatetimeIndex
    """The farm's steps of the local ``day`` as its frames index them (23 or
    25 hours where summer time starts or ends)."""
    from Tessaril.farms import registry as farms

    day = pd.Timestamp(day).normalize()
    start, stop = farms.utc_time(farm, day), farms.utc_time(farm, day + pd.Timedelta(days=1))
    steps = pd.date_range(start, stop, freq=farm["freq"], inclusive="left", name="dtime")
    return farms.local_index(steps, farm["timezone"])


def forecast_inputs(farm, day, issued_at, *, weather="forecast", history_hours=72, labels=("power",)):
    # type: (dict, object, object, str, float, tuple) -> tuple
    """(frame, weather run record or None, weather label): what a forecast of
    ``day`` issued at ``issued_at`` (UTC) sees, as ``dayahead.day_view``
    builds it. The farm's series from ``history_hours`` before the day on,
    every value not yet known at the issue time hidden (NaN), power and
    measured weather alike (a step labelled by its start is known once it
    ends); the day's own steps, stored or not, with the weather of the latest
    run issued by then that covers the day (a column the run lacks empty) or,
    with ``weather="measured"``, the day's measured weather."""
    from Tessaril.farms import registry as farms
    from Tessaril.farms import weather as weather_runs

    text = pd.Timestamp(day).strftime("%Y-%m-%d")
    steps = day_steps(farm, day)
    history = pd.Timedelta(hours=history_hours)
    end = day_end(farm, day)
    series = farms.load_series(farm["farm_id"], steps[0] - history, steps[-1] + pd.Timedelta(microseconds=1))
    weather_columns = [c for c in series.columns if c not in labels]
    if weather == "measured":
        measured_day = series.reindex(steps)[weather_columns]
        if weather_columns and not measured_day.notna().any().any():
            raise ForecastDayError(
                "farm %s has no measured weather for %s: its series runs from %s to %s" % (farm["farm_id"], text, farm["start"], farm["end"])
            )
        run, values, label = None, None, dayahead.WEATHER_MEASURED
    elif weather != "forecast":
        raise DeploymentError("weather %r: expected forecast or measured" % (weather,))
    else:
        found = weather_runs.latest_run_covering(farm["farm_id"], steps[0], end, issued_at)
        if found is None:
            raise ForecastDayError(
                "farm %s has no weather run issued by %s that covers %s: add one with `tessaril weather add %s`"
                " (or replay a past day with --weather measured)" % (farm["farm_id"], _shown(issued_at, farm), text, farm["farm_id"])
            )
        run, values = found
        values = values.reindex(steps)
        label = "run %s (%s)" % (run["run_id"], run["source"])
    frame = dayahead.day_view(
        series, steps, end, farms.local_time(farm, issued_at), labels=labels, weather=values, history=history, known_after=farms.known_after(farm)
    )
    frame.index.name = "dtime"
    return frame, run, label


def _lacking(run, frame, steps, labels):
    """The weather columns the day's run lacks (none for measured weather)."""
    if run is None:
        return []
    day = frame.reindex(steps)
    return [c for c in frame.columns if c not in labels and day[c].isna().all()]


def day_end(farm, day):
    """The next local midnight after ``day``'s, as the farm's frames index it."""
    from Tessaril.farms import registry as farms

    return farms.local_time(farm, pd.Timestamp(day).normalize() + pd.Timedelta(days=1))


def _utc_naive(stamp):
    return pd.Timestamp(stamp).tz_convert("UTC").tz_localize(None).to_pydatetime()


def _day_quantiles(farm, graph, predicted, day, issued, target, steps):
    """{"p10": values, ...}: the quantiles of the day's forecast by output
    column, as the back-test gives them (calibrated by the graph's calibration
    step on its own back-test of the days before, sorted, within [0, capacity],
    0 at night); empty for a graph that forecasts points only."""
    from Tessaril.farms import registry as farms
    from Tessaril.graph import backtest, quantiles

    day_frame = predicted.reindex(steps)
    own = quantiles.quantile_columns(day_frame, target)
    calibration = quantiles.calibration_of(graph)
    if calibration is not None:
        start = pd.Timestamp(day).normalize()
        known_after = farms.known_after(farm)
        first = (start - pd.Timedelta(days=calibration.days + 1)).strftime("%Y-%m-%d")
        last = (start - pd.Timedelta(days=2)).strftime("%Y-%m-%d")
        try:
            past = backtest.raw_backtest(graph, first, last, farm.get("issue_time") or dayahead.DEFAULT_ISSUE_TIME, label=target).frame
        except ValueError:
            # No earlier day could be forecast: nothing to calibrate from.
            past = pd.DataFrame(columns=[target, target + "_forecast"], index=pd.DatetimeIndex([], tz=steps.tz))
        local_issued = farms.local_time(farm, issued)
        found = backtest.calibrated_day(
            graph, past, day_frame, farms.local_time(farm, start), local_issued, label=target,
            known_after=known_after, calibration=calibration, forecast_column=target,
        )
    elif own:
        found = day_frame[[name for _, name in own]]
    else:
        return {}
    night = quantiles.night_steps(steps, farm)
    found = quantiles.tidy(found, target, farm.get("capacity"), night)
    prefix = len(target) + 1
    return {name[prefix:]: found[name].to_numpy(dtype=float) for _, name in quantiles.quantile_columns(found, target)}


def _quantiles_json(row):
    """The step's quantiles as stored: JSON by output column, None without any."""
    import json

    if not len(row):
        return None
    return json.dumps({name: (None if pd.isna(value) else round(float(value), 6)) for name, value in row.items()}, sort_keys=False)


def _rows(farm, graph_id, day, frame, *, issued_at, run, label, created):
    utc = pd.DatetimeIndex(frame.index)
    utc = (utc if utc.tz is not None else utc.tz_localize(farm["timezone"])).tz_convert("UTC").tz_localize(None)
    names = [c for c in frame.columns if c != "forecast"]
    stored = [_quantiles_json(frame[names].iloc[i]) if names else None for i in range(len(frame))]
    return [
        {
            "farm_id": farm["farm_id"],
            "graph_id": graph_id,
            "dtime": stamp.to_pydatetime(),
            "day": day.date(),
            "value": None if pd.isna(value) else float(value),
            "issued_at": _utc_naive(issued_at),
            "weather_run_id": None if run is None else run["run_id"],
            "weather": label,
            "created": _utc_naive(created),
            "quantiles": quantiles,
        }
        for stamp, value, quantiles in zip(utc, frame["forecast"], stored)
    ]


def _write(farm, graph_id, day, frame, *, issued_at, run, label, created, replay=False, request_key=None):
    """Replace the day's rows of this farm and graph by ``frame``'s, in one
    transaction: the issued ones, or with ``replay`` those of the replay of
    the same issue time and weather, beside the issued ones and other replays.
    Issued rows keep the ``request_key`` of the fleet task that wrote them."""
    rows = _rows(farm, graph_id, day, frame, issued_at=issued_at, run=run, label=label, created=created)
    if not replay:
        for row in rows:
            row["request_key"] = request_key
    table = forecast_replays if replay else forecasts
    same_day = [table.c.farm_id == farm["farm_id"], table.c.graph_id == graph_id, table.c.day == day.date()]
    if replay:
        same_day += [table.c.issued_at == _utc_naive(issued_at), table.c.weather == label]

    def replace():
        with models.get_engine().begin() as connection:
            connection.execute(delete(table).where(and_(*same_day)))
            connection.execute(insert(table), rows)
        return len(rows)

    # Another issue of the same day that committed first: replace its rows.
    return retried(replace, _ATTEMPTS)


def _has_issued(farm, graph_id, day):
    statement = select(forecasts.c.dtime).where(
        and_(forecasts.c.farm_id == farm["farm_id"], forecasts.c.graph_id == graph_id, forecasts.c.day == day.date())
    )
    with models.get_engine().connect() as connection:
        return connection.execute(statement.limit(1)).first() is not None


def _is_replay(farm, graph_id, day, made):
    """Whether a forecast of ``day`` made at ``made`` (UTC; the clock, or the
    moment the command runs as of) is a replay: made once the day had begun,
    or, with an issued forecast of the day already stored, made by the clock
    once the day had begun (an earlier --as-of replaces no issued forecast then)."""
    from Tessaril.farms import registry as farms

    start = farms.utc_time(farm, day)
    if made >= start:
        return True
    return utc_now() >= start and _has_issued(farm, graph_id, day)


def _with_offsets(frame, farm):
    """``frame`` with its index as ISO times carrying their UTC offset."""
    index = pd.DatetimeIndex(frame.index)
    if index.tz is None:
        index = index.tz_localize(farm["timezone"])
    written = frame.copy()
    written.index = pd.Index([stamp.isoformat() for stamp in index], name="time")
    return written


def forecast(farm_id, day=None, *, out=None, show=False, issued_at=None, weather="forecast", as_of=None, request_key=None):
    # type: (str, object, object, bool, object, str, object, object) -> ForecastResult
    """Issue the farm's day-ahead forecast for ``day`` from its online graph.

    ``day`` defaults to tomorrow in the farm's time zone. The forecast is made
    as of its issue time, ``issued_at``: by default now for a day still to
    begin, else the farm's issue time (local, default 10:00) on the day before.
    It sees the farm's measurements up to the issue time only, and for the
    day's weather the latest weather run issued by then that covers the day
    (``weather="measured"``: the day's measured weather, as if forecast
    perfectly, to replay a past day); a day without measurements is forecast
    all the same. The forecast, at the farm's frequency, replaces the day's
    rows of this online graph in the forecast table, each row keeping the
    issue time and the weather used, when it is made before the day begins.
    Made once the day has begun (``replay`` True; by the clock, or by
    ``as_of``, and by the clock too where the day has an issued forecast
    already), it is a replay: stored apart (``replayed_forecasts``), it never
    replaces the forecast issued for the day, and ``monitoring`` never scores
    it. ``out`` names a CSV file to write it to
    as well (times with their UTC offset). Returns ``frame`` (index "dtime",
    the farm's local time; column "forecast" in kW, and "measured" with
    ``show``), ``rows_written``, ``graph_id``, ``day``, ``issued_at`` (UTC),
    ``weather`` (its label), ``weather_run_id`` and ``accuracy`` (1 - RMSE /
    capacity over the day, None without measured power); ``actual`` says
    whether the farm's power is measured or modelled. ``as_of`` is the moment
    the forecast is made (default: now; "tomorrow" and the default issue time
    follow from it), for catching up a day that was missed. With ``show`` and
    no ``issued_at``, a past day that the online graph has issued already is
    shown as it was issued, with its live accuracy (``monitoring``), and not
    issued again (``as_issued``, ``rows_written`` 0, ``live``). Bad input
    (unknown farm, no online graph, no weather for the day) raises before
    anything is written.
    """
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import accuracy
    from Tessaril.storage import store

    workspace.prepare()
    farm = _farm(farm_id)
    now = utc_now() if as_of is None else as_of_time(farm, as_of)
    day = forecast_day(day, farm, now)
    out = _out_path(out)
    if weather not in WEATHER_CHOICES:
        raise DeploymentError("weather %r: expected %s" % (weather, " or ".join(WEATHER_CHOICES)))
    record = online_graph(farm_id)
    if record is None:
        raise NoOnlineGraphError("farm %s has no online graph: promote one first (`tessaril promote --farm %s`)" % (farm_id, farm_id), farm_id=farm_id)
    if show and issued_at is None:
        shown = _as_issued(farm, record, day, now)
        if shown is not None:
            return shown
    issued = _issued_at(farm, day, issued_at, now)
    graph = store.load_graph(record["id"])
    labels = tuple(getattr(graph, "label_columns", None) or ["power"])
    frame, run, label = forecast_inputs(farm, day, issued, weather=weather, history_hours=getattr(graph, "history_hours", 72), labels=labels)
    target = labels[0]
    text = day.strftime("%Y-%m-%d")
    from Tessaril.logger import rlog

    rlog.info("forecast of farm %s for %s from online graph %s, issued at %s: weather %s", farm_id, text, record["id"], issued, label)
    steps = day_steps(farm, day)
    lacking = _lacking(run, frame, steps, labels)
    try:
        predicted = graph.predict(data=frame)
    except Exception as exc:
        reason = dayahead.lacking_line(run, lacking) if lacking else (str(exc).strip().splitlines() or [type(exc).__name__])[0]
        raise ForecastDayError(
            "online graph %s cannot forecast %s from what farm %s knew at %s: %s" % (record["id"], text, farm_id, _shown(issued, farm), reason),
            graph_id=record["id"],
            farm_id=farm_id,
            day=text,
        ) from None
    values = predicted[target].reindex(steps).astype(float) if target in predicted.columns else pd.Series(float("nan"), index=steps)
    if not values.notna().any():
        why = dayahead.lacking_line(run, lacking) if lacking else "the day needs data before it that farm %s lacks" % farm_id
        raise ForecastDayError(
            "online graph %s gives no forecast for %s: %s" % (record["id"], text, why),
            graph_id=record["id"],
            farm_id=farm_id,
            day=text,
        )
    result_frame = pd.DataFrame({"forecast": values.to_numpy()}, index=steps)
    result_frame.index.name = "dtime"
    for name, column in _day_quantiles(farm, graph, predicted, day, issued, target, steps).items():
        result_frame[name] = column
    from Tessaril.farms import registry as farms

    measured = farms.load_series(farm["farm_id"], text, text)
    power = measured[target].reindex(steps) if target in measured.columns else pd.Series(float("nan"), index=steps)
    score = accuracy(power, values, farm["capacity"]) if power.notna().any() else None
    if show:
        result_frame["measured"] = power.to_numpy()
    if out is not None:
        # The file first: a file that cannot be written fails the issue before any row is stored.
        _write_csv(_with_offsets(result_frame, farm), out)
    replay = _is_replay(farm, record["id"], day, now)
    written = _write(
        farm, record["id"], day, result_frame.drop(columns=["measured"], errors="ignore"), issued_at=issued, run=run, label=label, created=now, replay=replay,
        request_key=request_key,
    )
    return {
        "frame": result_frame,
        "rows_written": written,
        "graph_id": record["id"],
        "farm_id": farm["farm_id"],
        "day": text,
        "issued_at": issued,
        "weather": label,
        "weather_run_id": None if run is None else run["run_id"],
        "accuracy": score,
        "replay": replay,
        "capacity": farm["capacity"],
        "timezone": farm["timezone"],
        # The demo farm's series is modelled (PVWatts) output, not a measurement.
        "actual": "modelled" if farm["farm_id"] == _demo_farm_id() else "measured",
        "out": out,
        "warning": _in_sample_warning(graph, text),
    }


def _as_issued(farm, record, day, now):
    """A past day that the online graph has issued, as it was issued, with its
    live accuracy as ``tessaril monitor`` stores it (scored now, and not stored,
    if it is not yet); None for a day it has not issued or that is still to come."""
    from Tessaril.farms import registry as farms
    from Tessaril.operation import monitoring

    if farms.utc_time(farm, day) > now:
        return None
    rows = issued_forecasts(farm["farm_id"], day)
    rows = rows[rows["graph_id"] == record["id"]]
    if rows.empty:
        return None
    steps = pd.DatetimeIndex(rows["dtime"], name="dtime")
    text = day.strftime("%Y-%m-%d")
    frame = pd.DataFrame({"forecast": rows["value"].to_numpy(dtype=float)}, index=steps)
    stored = [q if isinstance(q, dict) else {} for q in rows["quantiles"]] if "quantiles" in rows.columns else []
    names = sorted({name for q in stored for name in q}, key=lambda name: float(name[1:]))
    for name in names:
        frame[name] = [q.get(name, float("nan")) if q.get(name) is not None else float("nan") for q in stored]
    measured = farms.load_series(farm["farm_id"], text, text)
    frame["measured"] = measured["power"].reindex(steps).to_numpy() if "power" in measured.columns else float("nan")
    # Shown, not checked: the day's figures as monitor stores them, and nothing written.
    found = monitoring.live_day(farm, record, text) if frame["measured"].notna().any() else None
    live = [found] if found is not None else []
    return {
        "frame": frame,
        "rows_written": 0,
        "as_issued": True,
        "graph_id": record["id"],
        "farm_id": farm["farm_id"],
        "day": text,
        "issued_at": rows["issued_at"].iloc[0],
        "weather": rows["weather"].iloc[0] or dayahead.WEATHER_MEASURED,
        "weather_run_id": None if pd.isna(rows["weather_run_id"].iloc[0]) else int(rows["weather_run_id"].iloc[0]),
        "accuracy": live[0]["score"] if live else None,
        "live": live[0] if live else None,
        "replay": False,
        "capacity": farm["capacity"],
        "timezone": farm["timezone"],
        "actual": "modelled" if farm["farm_id"] == _demo_farm_id() else "measured",
        "out": None,
    }


def _in_sample_warning(graph, day):
    """A warning when ``day`` lies in the period the graph was trained on."""
    from Tessaril.graph.frames import period_bounds

    start, end = lineage.training_period(graph)
    try:
        lower, upper = period_bounds(start or None, end or None)
    except ValueError:
        return None
    moment = pd.Timestamp(day)
    if (lower is None or moment >= lower) and (upper is None or moment < upper) and (lower is not None or upper is not None):
        return "%s lies in the period the graph was trained on (%s to %s): its accuracy there is not out-of-sample" % (day, start, end)
    return None


def _read_quantiles(row):
    import json

    text = row.get("quantiles")
    row["quantiles"] = None if text in (None, "") else json.loads(text)
    return row


def issued_forecasts(farm_id, day=None):
    # type: (str, object) -> pd.DataFrame
    """The forecasts issued for the farm (one day, or all), as stored: columns
    graph_id, day, dtime (the farm's local time), value, issued_at (UTC),
    weather_run_id, weather, quantiles (the step's quantiles as a dict by
    output column, {"p10": ...}; None for a point forecast)."""
    from Tessaril.farms import registry as farms

    workspace.prepare()
    farm = _farm(farm_id)
    condition = [forecasts.c.farm_id == farm["farm_id"]]
    if day is not None:
        condition.append(forecasts.c.day == forecast_day(day).date())
    columns = ["graph_id", "day", "dtime", "value", "issued_at", "weather_run_id", "weather", "quantiles"]
    statement = select(*[forecasts.c[c] for c in columns]).where(and_(*condition)).order_by(forecasts.c.graph_id, forecasts.c.dtime)
    with models.get_engine().connect() as connection:
        rows = [_read_quantiles(dict(row._mapping)) for row in connection.execute(statement)]
    frame = pd.DataFrame(rows, columns=columns)
    if len(frame):
        frame["dtime"] = farms.local_index(pd.DatetimeIndex(frame["dtime"]).tz_localize("UTC"), farm["timezone"])
        frame["issued_at"] = pd.DatetimeIndex(frame["issued_at"]).tz_localize("UTC")
    return frame


def replayed_forecasts(farm_id, day=None):
    # type: (str, object) -> pd.DataFrame
    """The replays of the farm (one day, or all): forecasts made once their day
    had begun, kept apart from the issued ones. Columns as ``issued_forecasts``
    gives them, and created (UTC: when the replay was made) before quantiles."""
    from Tessaril.farms import registry as farms

    workspace.prepare()
    farm = _farm(farm_id)
    table = forecast_replays
    condition = [table.c.farm_id == farm["farm_id"]]
    if day is not None:
        condition.append(table.c.day == forecast_day(day).date())
    columns = ["graph_id", "day", "dtime", "value", "issued_at", "weather_run_id", "weather", "created", "quantiles"]
    order = (table.c.graph_id, table.c.created, table.c.issued_at, table.c.weather, table.c.dtime)
    statement = select(*[table.c[c] for c in columns]).where(and_(*condition)).order_by(*order)
    with models.get_engine().connect() as connection:
        rows = [_read_quantiles(dict(row._mapping)) for row in connection.execute(statement)]
    frame = pd.DataFrame(rows, columns=columns)
    if len(frame):
        frame["dtime"] = farms.local_index(pd.DatetimeIndex(frame["dtime"]).tz_localize("UTC"), farm["timezone"])
        for column in ("issued_at", "created"):
            frame[column] = pd.DatetimeIndex(frame[column]).tz_localize("UTC")
    return frame
