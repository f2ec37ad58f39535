"""Retiring farms, graphs, weather runs and components.

Retiring marks a row (``retired_at``, UTC) and keeps it: the evaluations,
scores, issued forecasts and live checks made with it stay, and so does every
stored graph, so what was measured stays explainable. What is retired leaves
the listings and the fleet, and training, evaluation and promotion refuse it.

Each is refused while the thing is in use, unless ``force``:

- a farm with an online graph (forced: the online graph is retired too; a
  farm's other graphs are always retired with it);
- a graph that is online, or the source of the farm's online graph (forced:
  that online graph is retired too);
- a weather run that a forecast of the farm's online graph was issued with
  (forced: the forecasts stay as issued; the next one uses another run);
- a component that an available graph uses (forced: those graphs are retired
  too, and with an online one, so is that).

A weather run is "deleted" in the command's words: it is marked as the others
are, its values kept for the forecasts that name it, and no back-test or
forecast uses it again. Retiring what is retired already changes nothing.
"""
import datetime

from sqlalchemy import select, update

from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE
from Tessaril.db import models
from Tessaril.db.retired import RetiredError, component_retired_at, graph_retired_at, refuse_retired_farm, refuse_retired_graph
from Tessaril.errors import BadInputError, NotFoundError

__all__ = [
    "InUseError",
    "RetiredError",
    "retire_farm",
    "retire_graph",
    "delete_weather_run",
    "retire_component",
    "refuse_retired_farm",
    "refuse_retired_graph",
    "graph_retired_at",
    "component_retired_at",
]


# The rows with their retirement, which the package's other table models leave out.
_GRAPHS = models.TableModel(models.graphs)
_MODULES = models.TableModel(models.modules)


class InUseError(BadInputError):
    """What was to be retired is in use; ``--force`` retires it anyway."""


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def _online_of(farm_keys):
    from Tessaril.db.models import GraphsTB

    return GraphsTB.find_one(category=GRAPHTYPE.ONLINE, available=1, **farm_keys)


def _source_of(online_id):
    from Tessaril.db.deployment_tables import OnlinePromotionsTB

    promotion = OnlinePromotionsTB.find_one(graph_id=online_id)
    return None if promotion is None else promotion["source_graph_id"]


def _retire_graph_rows(connection, graph_ids, when):
    graphs = models.graphs
    if graph_ids:
        connection.execute(update(graphs).where(graphs.c.id.in_(sorted(graph_ids))).values(available=0, retired_at=when))


def _result(kind, key, outcome, when, retired_graphs=(), forced=None):
    return {"kind": kind, "id": key, "outcome": outcome, "retired_at": when, "graphs": sorted(retired_graphs), "forced": forced}


def retire_farm(farm_id, force=False):
    # type: (str, bool) -> dict
    """Retire the farm ``farm_id`` and its available graphs; returns ``{"kind":
    "farm", "id", "outcome": "retired" | "unchanged", "retired_at", "graphs":
    [ids retired with it], "forced": what the force overrode, or None}``.

    Refused (``InUseError``) while it has an online graph, unless ``force``."""
    from Tessaril.farms import registry as farms
    from Tessaril.db.farm_tables import FarmsTB, farms as farm_table
    from Tessaril.db.models import GraphsTB

    workspace.prepare()
    row = FarmsTB.find_one(farm_id=farm_id)
    if row is None:
        farms.get_farm(farm_id)  # the unknown farm's error
        row = FarmsTB.find_one(farm_id=farm_id)
    if row["retired_at"]:
        return _result("farm", farm_id, "unchanged", row["retired_at"])
    keys = farms.graph_filter(farms.get_farm(farm_id))
    online = _online_of(keys)
    forced = None
    if online is not None:
        if not force:
            raise InUseError(
                "farm %s has online graph %s (%s): retire it with --force, which retires the online graph too" % (farm_id, online["id"], online["name"]),
                farm_id=farm_id,
            )
        forced = "online graph %s (%s)" % (online["id"], online["name"])
    graph_ids = [g["id"] for g in GraphsTB.find(available=1, **keys)]
    when = _now()
    with models.get_engine().begin() as connection:
        _retire_graph_rows(connection, graph_ids, when)
        connection.execute(update(farm_table).where(farm_table.c.farm_id == farm_id).values(retired_at=when))
    models.forget_held(farm_table)
    return _result("farm", farm_id, "retired", when, graph_ids, forced)


def retire_graph(graph_id, force=False):
    # type: (int, bool) -> dict
    """Retire the graph ``graph_id`` (any category); returns what
    ``retire_farm`` returns, of kind "graph".

    Refused (``InUseError``) while it is the farm's online graph or the source
    of it, unless ``force``, which then retires that online graph too."""
    workspace.prepare()
    try:
        graph_id = int(graph_id)
    except (TypeError, ValueError):
        raise BadInputError("a graph id is a number, not %r" % (graph_id,)) from None
    row = _GRAPHS.find_one(id=graph_id)
    if row is None:
        raise NotFoundError("no graph %s: `tessaril graphs` lists them" % graph_id, graph_id=graph_id)
    if row["retired_at"]:
        return _result("graph", graph_id, "unchanged", row["retired_at"])
    keys = {"userid": row["userid"], "biz_id": row["biz_id"], "biz_type_code": row["biz_type_code"]}
    online = _online_of(keys)
    retiring = [graph_id]
    forced = None
    if online is not None and online["id"] == graph_id:
        if not force:
            raise InUseError("graph %s (%s) is the online graph of farm %s: retire it with --force" % (graph_id, row["name"], row["biz_id"]), graph_id=graph_id)
        forced = "the online graph of farm %s" % row["biz_id"]
    elif online is not None and _source_of(online["id"]) == graph_id:
        if not force:
            raise InUseError(
                "graph %s (%s) is the source of online graph %s of farm %s: retire it with --force, which retires the online graph too"
                % (graph_id, row["name"], online["id"], row["biz_id"]),
                graph_id=graph_id,
            )
        forced = "online graph %s of farm %s" % (online["id"], row["biz_id"])
        retiring.append(online["id"])
    elif not row["available"]:
        # An online graph that a promotion replaced: unavailable already, now marked.
        pass
    when = _now()
    with models.get_engine().begin() as connection:
        _retire_graph_rows(connection, retiring, when)
    return _result("graph", graph_id, "retired", when, [g for g in retiring if g != graph_id], forced)


def delete_weather_run(farm_id, run_id, force=False):
    # type: (str, int, bool) -> dict
    """Delete the weather run ``run_id`` of the farm ``farm_id``: it leaves
    ``weather list`` and no back-test or forecast uses it again; its record and
    values are kept for the forecasts that name it. Returns what
    ``retire_farm`` returns, of kind "weather run".

    Refused (``InUseError``) while a forecast of the farm's online graph was
    issued with it, unless ``force`` (the forecasts stay as issued)."""
    from Tessaril.farms import registry as farms
    from Tessaril.db.forecast_tables import forecasts
    from Tessaril.db.weather_tables import WeatherRunsTB, weather_runs

    workspace.prepare()
    farm = farms.get_farm(farm_id)
    try:
        run_id = int(run_id)
    except (TypeError, ValueError):
        raise BadInputError("a weather run is named by its number, not %r" % (run_id,)) from None
    row = WeatherRunsTB.find_one(run_id=run_id)
    if row is None or row["farm_id"] != farm["farm_id"]:
        raise NotFoundError("farm %s has no weather run %s: `tessaril weather list %s` lists them" % (farm_id, run_id, farm_id), run_id=run_id)
    if row["retired_at"]:
        return _result("weather run", run_id, "unchanged", row["retired_at"])
    online = _online_of(farms.graph_filter(farm))
    forced = None
    if online is not None:
        statement = select(forecasts.c.day).where(forecasts.c.graph_id == online["id"], forecasts.c.weather_run_id == run_id).distinct()
        with models.get_engine().connect() as connection:
            days = sorted(str(day)[:10] for day in connection.execute(statement).scalars())
        if days:
            if not force:
                raise InUseError(
                    "weather run %s of farm %s was used by online graph %s's forecast of %s: delete it with --force (the forecasts stay as issued)"
                    % (run_id, farm_id, online["id"], ", ".join(days)),
                    run_id=run_id,
                )
            forced = "the forecast of %s by online graph %s, kept as issued" % (", ".join(days), online["id"])
    when = _now()
    with models.get_engine().begin() as connection:
        connection.execute(update(weather_runs).where(weather_runs.c.run_id == run_id).values(retired_at=when))
    return _result("weather run", run_id, "retired", when, (), forced)


def _graphs_using(component_id):
    """(ids of the available graphs whose nodes use the component, ids of those
    that could not be read to tell)."""
    from Tessaril.db.models import GraphsTB, OnlineGraphsModulesTB
    from Tessaril.storage import store

    using, unread = set(), []
    available = {row["id"]: row for row in GraphsTB.find(available=1)}
    # Online graphs run frozen copies of their components, listed in a table of their own.
    for copy in OnlineGraphsModulesTB.find(id=component_id):
        if copy["graph_id"] in available:
            using.add(copy["graph_id"])
    for graph_id, row in sorted(available.items()):
        if row["category"] == GRAPHTYPE.ONLINE or graph_id in using or not store.has_graph(graph_id):
            continue
        try:
            graph = store.load_graph(graph_id)
        except Exception:
            unread.append(graph_id)
            continue
        if any(node.mod_id == component_id for node in graph.nodes):
            using.add(graph_id)
    return sorted(using), unread


def retire_component(component_id, force=False):
    # type: (int, bool) -> dict
    """Retire the component ``component_id``: it leaves the catalogue, and
    plans naming it are refused. Returns what ``retire_farm`` returns, of kind
    "component" (``graphs``: the graphs the force retired with it).

    Refused (``InUseError``) while an available graph uses it, unless
    ``force``, which retires those graphs too. A node class (the level-1
    components) is not retired."""
    from Tessaril.db.models import GraphsTB

    workspace.prepare()
    try:
        component_id = int(component_id)
    except (TypeError, ValueError):
        raise BadInputError("a component id is a number, not %r" % (component_id,)) from None
    row = _MODULES.find_one(id=component_id)
    if row is None:
        raise NotFoundError("unknown component %s: `tessaril catalogue` lists them" % component_id, component_id=component_id)
    if row["retired_at"]:
        return _result("component", component_id, "unchanged", row["retired_at"])
    if row["level"] != 2:
        raise BadInputError("component %s (%s) is a node class, not a component: it is not retired" % (component_id, row["name"]), component_id=component_id)
    if not row["available"]:
        raise NotFoundError("unknown component %s: `tessaril catalogue` lists them" % component_id, component_id=component_id)
    using, _ = _graphs_using(component_id)
    forced = None
    if using:
        rows = {r["id"]: r for r in GraphsTB.find(available=1)}
        named = ", ".join("%s (%s%s)" % (g, rows[g]["name"], ", online" if rows[g]["category"] == GRAPHTYPE.ONLINE else "") for g in using if g in rows)
        if not force:
            raise InUseError(
                "component %s (%s) is used by graph%s %s: retire it with --force, which retires %s too"
                % (component_id, row["name"], "s" if len(using) > 1 else "", named, "them" if len(using) > 1 else "it"),
                component_id=component_id,
            )
        forced = "graph%s %s" % ("s" if len(using) > 1 else "", named)
    when = _now()
    with models.get_engine().begin() as connection:
        _retire_graph_rows(connection, using, when)
        connection.execute(update(models.modules).where(models.modules.c.id == component_id).values(available=0, retired_at=when))
    models.forget_held(models.modules)
    return _result("component", component_id, "retired", when, using, forced)
