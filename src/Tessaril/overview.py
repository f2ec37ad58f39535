"""Read-only views of the workspace: what a farm, a graph and the catalogue
look like now, for the dashboard and for programs that report.

Nothing here writes, unpickles a stored graph or imports stored code: what
is shown is stored text and stored figures. A graph's steps come from the
summary saved beside it (``store.summary``), the catalogue from the
component records, and ``evaluation_backtest`` from the forecasts stored
with the evaluation (``Tessaril.db.evaluation_forecasts``), kept in memory
per database, farm and evaluation.
"""
import collections
import math

import pandas as pd

from Tessaril import workspace
from Tessaril.forecasting.metrics import POINT_METRICS
from Tessaril.constants import GRAPHTYPE
from Tessaril.errors import NotFoundError
from Tessaril.graph.summary import graph_summary
from Tessaril.utils.kept import Kept

__all__ = [
    "OverviewError",
    "farm_summaries",
    "farm_graphs",
    "graph_details",
    "graph_evaluations",
    "catalogue_listing",
    "evaluation_backtest",
    "live_accuracy",
    "online_generations",
    "graph_summary",
]

# Evaluations whose back-test is kept in memory; a page of an older one computes it again.
_KEPT_BACKTESTS = 16


class OverviewError(NotFoundError):
    """Nothing to show under that name; the message says why, in one line."""


def _finite(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def live_accuracy(farm_id, days=30):
    # type: (str, int) -> object
    """The online graph's live accuracy over its last ``days`` scored days:
    ``{"graph_id", "score", "days", "first_day", "last_day", "backtest_score",
    "alert", "daily": [{"day", "score", "nrmse", "nmae", "nmbe", "skill",
    "coverage", "steps"}]}``; None when the workspace keeps no live scores of
    the farm (none stored yet, or no online graph).

    The window's score is that of all its steps together (each day's RMSE
    weighted by its measured steps); ``alert`` is set when it is below the
    back-test score by more than the monitor's margin."""
    from Tessaril.operation import deployment

    try:
        from Tessaril.operation import monitoring
    except ImportError:
        return None
    stored = getattr(monitoring, "stored_live_scores", None)
    online = deployment.online_graph(farm_id)
    if stored is None or online is None:
        return None
    rows = sorted(stored(farm_id, graph_id=online["id"]), key=lambda row: row["day"])
    daily = [
        dict({m.name: _finite(row.get(m.name)) for m in POINT_METRICS}, day=row["day"], steps=int(row.get("steps") or 0))
        for row in rows
    ]
    window = [row for row in daily if row["score"] is not None and row["steps"]][-int(days):]
    if not window:
        return None
    steps = sum(row["steps"] for row in window)
    score = 1.0 - math.sqrt(sum(row["steps"] * (1.0 - row["score"]) ** 2 for row in window) / steps)
    backtest = _finite(online.get("score"))
    margin = getattr(monitoring, "DEFAULT_MARGIN", 0.05)
    return {
        "graph_id": online["id"],
        "score": score,
        "days": len(window),
        "first_day": window[0]["day"],
        "last_day": window[-1]["day"],
        "backtest_score": backtest,
        "alert": backtest is not None and score < backtest - margin,
        "daily": daily,
    }


def online_generations(farm_id):
    # type: (str) -> list
    """Every online graph the farm has had, oldest promotion first, with its
    live accuracy: ``{"graph_id", "name", "source_graph_id", "promoted_at",
    "online" (in service now), "score" (over all its scored days, each day's
    RMSE weighted by its measured steps; None before any), "days",
    "first_day", "last_day", "backtest_score", "daily": [{"day", "score",
    "steps"}]}``, from the stored promotions and live scores."""
    from Tessaril.farms import registry as farms
    from Tessaril.db.deployment_tables import OnlinePromotionsTB
    from Tessaril.db.models import GraphsTB

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    try:
        from Tessaril.operation import monitoring
    except ImportError:
        monitoring = None
    stored = getattr(monitoring, "stored_live_scores", None)
    by_graph = collections.defaultdict(list)
    for row in stored(farm["farm_id"]) if stored is not None else []:
        by_graph[row["graph_id"]].append(row)
    promotions = sorted(OnlinePromotionsTB.find(farm_id=farm["farm_id"]), key=lambda row: (row["promoted_at"], row["graph_id"]))
    found = []
    for promotion in promotions:
        graph = GraphsTB.find_one(id=promotion["graph_id"]) or {}
        daily = [
            {"day": row["day"], "score": _finite(row.get("score")), "steps": int(row.get("steps") or 0)}
            for row in sorted(by_graph.get(promotion["graph_id"], []), key=lambda row: row["day"])
        ]
        scored = [row for row in daily if row["score"] is not None and row["steps"]]
        steps = sum(row["steps"] for row in scored)
        found.append(
            {
                "graph_id": promotion["graph_id"],
                "name": graph.get("name") or "",
                "source_graph_id": promotion["source_graph_id"],
                "promoted_at": promotion["promoted_at"],
                "online": bool(graph.get("available")) and graph.get("category") == GRAPHTYPE.ONLINE,
                "score": 1.0 - math.sqrt(sum(r["steps"] * (1.0 - r["score"]) ** 2 for r in scored) / steps) if steps else None,
                "days": len(scored),
                "first_day": scored[0]["day"] if scored else None,
                "last_day": scored[-1]["day"] if scored else None,
                "backtest_score": _finite(graph.get("score")),
                "daily": daily,
            }
        )
    return found


def farm_summaries():
    # type: () -> list
    """One summary per farm, by farm id: ``farm_id``, ``name``, ``capacity``,
    ``timezone``, ``start``, ``end``, ``online`` (the online graph's row or
    None), ``live`` (``live_accuracy``, or None), ``last_forecast``
    (``{"day", "issued_at", "graph_id"}`` of the latest forecast issued, or None)."""
    from Tessaril.operation import deployment
    from Tessaril.farms import registry as farms

    workspace.prepare()
    online = {row["biz_id"]: row for row in deployment.online_graphs()}
    summaries = []
    for farm in farms.list_farms():
        issued = deployment.issued_forecasts(farm["farm_id"])
        last = None
        if not issued.empty:
            latest = issued.loc[pd.to_datetime(issued["issued_at"]).idxmax()]
            last = {"day": latest["day"], "issued_at": latest["issued_at"], "graph_id": int(latest["graph_id"])}
        summaries.append(
            {
                "farm_id": farm["farm_id"],
                "name": farm.get("name") or "",
                "capacity": farm["capacity"],
                "timezone": farm["timezone"],
                "start": farm["start"],
                "end": farm["end"],
                "issue_time": farm.get("issue_time"),
                "online": online.get(farm["farm_id"]),
                "live": live_accuracy(farm["farm_id"]),
                "last_forecast": last,
            }
        )
    return summaries


def farm_graphs(farm_id):
    # type: (str) -> list
    """The farm's available graphs (trained, evaluation and online) as the graph table stores them, by id."""
    from Tessaril.farms import registry as farms
    from Tessaril.db.models import GraphsTB

    workspace.prepare()
    return sorted(GraphsTB.find(available=1, **farms.graph_filter(farms.get_farm(farm_id))), key=lambda row: row["id"])


def _graph_row(graph_id):
    from Tessaril.db.models import GraphsTB

    try:
        graph_id = int(graph_id)
    except (TypeError, ValueError):
        raise OverviewError("a graph id is a number, not %r" % (graph_id,)) from None
    row = GraphsTB.find_one(id=graph_id)
    if row is None:
        raise OverviewError("no graph %s: `tessaril graphs` lists them" % graph_id, graph_id=graph_id)
    return row


def graph_evaluations(graph_id):
    # type: (int) -> list
    """Every stored evaluation that scored the graph, oldest first:
    ``{"evaluation_id", "start", "end", "days", "created", "row"}`` with the graph's RankedRow."""
    from Tessaril.modelling import evaluation

    row = _graph_row(graph_id)
    found = []
    for record in evaluation.evaluations(row["biz_id"]) if row["biz_id"] else []:
        for ranked in record.rows:
            if ranked.graph_id == row["id"]:
                found.append({"evaluation_id": record.id, "start": record.start, "end": record.end, "days": record.days, "created": record.created, "row": ranked})
    return found


def graph_details(graph_id):
    # type: (int) -> dict
    """What a graph is: its row (``record``), ``steps`` (component, node class,
    kind, parameters, version and stored code of each node), the
    ``training_period``, the ``code_versions`` of its stored-code components,
    the ``evaluations`` that scored it (``graph_evaluations``), and for an
    online graph ``source_graph_id`` and ``promoted_at`` (its steps are then
    the frozen copies it runs, each with the ``catalogue_version`` the
    catalogue holds now, "gone" when it holds none). ``error`` says why the stored graph cannot be
    read (then ``steps`` is empty)."""
    from Tessaril.operation import deployment
    from Tessaril.farms import registry as farms
    from Tessaril.storage import store

    workspace.prepare()
    row = _graph_row(graph_id)
    result = {"record": row, "steps": [], "training_period": (None, None), "code_versions": {}, "error": None, "online": row["category"] == GRAPHTYPE.ONLINE}
    summary = None
    try:
        # Text saved beside the graph: the graph itself is never loaded here.
        summary = store.summary(row["id"])
        if summary is None:
            result["error"] = (
                "graph %s was stored without a summary of its steps (before they were kept): train it again to show them" % row["id"]
                if store.has_graph(row["id"])
                else "graph %s is not in the graph store" % row["id"]
            )
    except Exception as exc:
        result["error"] = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    if summary is not None:
        result["steps"] = summary["steps"]
        result["training_period"] = tuple(summary["training_period"])
        result["code_versions"] = {s["component_id"]: s["version"] for s in result["steps"] if s["code"]}
        result["label"] = summary["label"]
    if result["online"]:
        from Tessaril.db.models import ModulesTB

        # What the catalogue holds now, beside the frozen copy the graph runs.
        for step in result["steps"]:
            current = ModulesTB.stored.find_one(id=step["component_id"])
            step["catalogue_version"] = current["version"] if current is not None and current["available"] else "gone"
        promoted = deployment.online_graph(row["biz_id"]) if row["biz_id"] else None
        same = promoted is not None and promoted["id"] == row["id"]
        result["source_graph_id"] = promoted["source_graph_id"] if same else None
        result["promoted_at"] = promoted["promoted_at"] if same else None
    result["farm"] = None
    if row["biz_id"]:
        try:
            result["farm"] = farms.get_farm(row["biz_id"])
        except farms.UnknownFarmError:
            pass
    result["evaluations"] = graph_evaluations(row["id"]) if row["category"] == GRAPHTYPE.TRAIN else []
    return result


def catalogue_listing():
    # type: () -> list
    """The catalogue as ``tessaril catalogue`` lists it, one dict per component:
    ``node_class``, ``id``, ``component``, ``class``, ``kind`` and ``check``
    (the family check's verdict: "passed" or why it fails)."""
    from Tessaril import catalogue, components
    from Tessaril.db.models import ModulesTB
    from Tessaril.report import catalogue_rows

    workspace.prepare()
    rows = []
    family = ""
    for label, component_id, name, cls_name, kind in catalogue_rows(catalogue.listing(), ModulesTB.stored.find(level=2, available=1)):
        family = label or family
        check = ""
        if component_id is not None:
            try:
                check = components.show_component(component_id)["check"]
            except Exception as exc:
                check = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        rows.append({"node_class": family, "id": component_id, "component": name, "class": cls_name, "kind": kind, "check": check})
    return rows


_backtests = Kept(_KEPT_BACKTESTS)


def evaluation_backtest(farm_id, evaluation_id):
    # type: (str, int) -> pd.DataFrame
    """The back-test of the stored evaluation ``evaluation_id`` of the farm:
    index "dtime", the column "measured", then one column of forecasts per
    scored graph, named by graph id (int), as kept with the evaluation when
    it ran (no graph is loaded); empty for an evaluation from before they
    were kept. Kept in memory for the next page."""
    from Tessaril.modelling import evaluation
    from Tessaril.db import models
    from Tessaril.db.evaluation_forecasts import MEASURED, read_backtest

    record = evaluation.get_evaluation(evaluation_id, farm_id)
    key = (models.database_key(), farm_id, record.id)
    kept = _backtests.get(key)
    if kept is not None:
        return kept
    stored = read_backtest(record.id)
    measured = stored.pop(MEASURED, None)
    if measured is None and stored:
        measured = pd.Series(float("nan"), index=next(iter(stored.values())).index)
    if measured is None:
        result = pd.DataFrame({"measured": pd.Series(dtype=float)})
    else:
        order = [row.graph_id for row in record.rows if row.graph_id in stored]
        result = pd.DataFrame(collections.OrderedDict([("measured", measured)] + [(k, stored[k].reindex(measured.index)) for k in order]))
    result.index.name = "dtime"
    _backtests.put(key, result)
    return result
