"""The retired marks of rows, read: when a graph or a component was retired,
and the refusal of what is retired. Retiring itself is ``Tessaril.retirement``.
"""
from Tessaril.db import models
from Tessaril.db.farm_tables import FarmsTB
from Tessaril.errors import BadInputError

__all__ = ["RetiredError", "graph_retired_at", "component_retired_at", "refuse_retired_farm", "refuse_retired_graph", "retired_farm_error"]

# The rows with their retirement, which the package's other table models leave out.
_GRAPHS = models.TableModel(models.graphs)
_MODULES = models.TableModel(models.modules)


def graph_retired_at(graph_id):
    # type: (int) -> object
    """When the graph was retired (UTC text), or None."""
    row = _GRAPHS.find_one(id=graph_id)
    return None if row is None else row["retired_at"]


def component_retired_at(component_id):
    # type: (int) -> object
    """When the component was retired (UTC text), or None."""
    row = _MODULES.find_one(id=component_id)
    return None if row is None else row["retired_at"]


class RetiredError(BadInputError):
    """The farm, graph or component asked for is retired."""


def refuse_retired_farm(farm):
    # type: (object) -> None
    """Raise ``RetiredError`` when the farm (a record or an id) is retired: its
    history is kept, but nothing new is trained, evaluated, promoted or
    forecast for it."""
    farm_id = farm if isinstance(farm, str) else farm["farm_id"]
    row = FarmsTB.find_one(farm_id=farm_id)
    if row is not None and row.get("retired_at"):
        raise retired_farm_error(farm_id, row["retired_at"])


def retired_farm_error(farm_id, retired_at):
    """The ``RetiredError`` of the farm ``farm_id``, retired at ``retired_at`` (UTC)."""
    return RetiredError("farm %s was retired at %s UTC: its history is kept, nothing new is made for it" % (farm_id, retired_at), farm_id=farm_id)


def refuse_retired_graph(row):
    # type: (dict) -> None
    """Raise ``RetiredError`` when the graph (its row) or its farm is retired."""
    retired_at = graph_retired_at(row["id"])
    if retired_at:
        raise RetiredError("graph %s (%s) was retired at %s UTC: it is not run again" % (row["id"], row["name"], retired_at), graph_id=row["id"])
    if row.get("biz_id"):
        refuse_retired_farm(row["biz_id"])
