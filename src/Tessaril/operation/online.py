"""The farm's online graph: which graph serves it, and the promotion it came from."""
from Tessaril import workspace
from Tessaril.constants import GRAPHTYPE
from Tessaril.db.deployment_tables import OnlinePromotionsTB
from Tessaril.db.models import GraphsTB
from Tessaril.farms import registry as farms

__all__ = ["with_promotion", "online_graph", "online_graphs"]


def with_promotion(row):
    """The online graph's ``row`` with its promotion: ``source_graph_id``, ``promoted_at`` (UTC), ``source_version``."""
    promotion = OnlinePromotionsTB.find_one(graph_id=row["id"])
    row["source_graph_id"] = promotion["source_graph_id"] if promotion else None
    row["promoted_at"] = promotion["promoted_at"] if promotion else None
    row["source_version"] = promotion.get("source_version") if promotion else None
    return row


def online_graph(farm_id):
    # type: (str) -> dict
    """The farm's available online graph's row, with ``source_graph_id`` and
    ``promoted_at`` (UTC); None when the farm has none."""
    workspace.prepare()
    row = GraphsTB.find_one(category=GRAPHTYPE.ONLINE, available=1, **farms.graph_filter(farms.get_farm(farm_id)))
    return None if row is None else with_promotion(row)


def online_graphs():
    # type: () -> list
    """The available online graph of every farm that has one, as ``online_graph`` gives it."""
    workspace.prepare()
    rows = GraphsTB.find(category=GRAPHTYPE.ONLINE, available=1)
    return [with_promotion(row) for row in rows]
