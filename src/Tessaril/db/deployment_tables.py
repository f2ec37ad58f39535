"""Tables of deployment: which training graph each online graph was promoted
from, and the rule that a farm has at most one available online graph.

The rule is a partial unique index on the graph table (SQLite and PostgreSQL
have them): over a farm's keys, for the rows whose category is online and
which are available. A promotion retires the old online graph and makes the
new one available in one transaction, so a crash leaves the old one in
service, and of two concurrent promotions the second waits for, or fails
against, the first and tries again.
"""
from sqlalchemy import Column, DateTime, Index, Integer, String, Table, and_

from Tessaril.constants import GRAPHTYPE
from Tessaril.db import models

__all__ = ["online_promotions", "OnlinePromotionsTB", "ONE_ONLINE_GRAPH_PER_FARM"]

_graphs = models.graphs
_online_and_available = and_(_graphs.c.category == GRAPHTYPE.ONLINE, _graphs.c.available == 1)

ONE_ONLINE_GRAPH_PER_FARM = Index(
    "uq_graphs_one_online_graph_per_farm",
    _graphs.c.userid,
    _graphs.c.biz_id,
    _graphs.c.biz_type_code,
    unique=True,
    sqlite_where=_online_and_available,
    postgresql_where=_online_and_available,
).ddl_if(dialect=("sqlite", "postgresql"))

online_promotions = Table(
    "online_promotions",
    models.metadata,
    Column("graph_id", Integer, primary_key=True, autoincrement=False),  # the online graph
    Column("farm_id", String(64), nullable=False),
    Column("source_graph_id", Integer, nullable=False),  # the training graph it copies
    Column("promoted_at", DateTime, nullable=False),  # UTC
    # The version of the training graph copied (``Tessaril.modelling.lineage.graph_version``); NULL before it was kept.
    Column("source_version", String(64), nullable=True),
    Index("ix_online_promotions_farm", "farm_id"),
)

OnlinePromotionsTB = models.TableModel(online_promotions)

