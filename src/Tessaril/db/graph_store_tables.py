"""The table of the graph store: one row per trained graph, the pickled graph
with its checksum, so that every process reaching the database can load it."""
from sqlalchemy import Column, Integer, LargeBinary, String, Table

from Tessaril.db.models import metadata

__all__ = ["graph_store"]

graph_store = Table(
    "graph_store",
    metadata,
    # The graph's id as text: the graph table's integer ids and the word ids the store also accepts.
    Column("graph_id", String(64), primary_key=True, autoincrement=False),
    Column("data", LargeBinary, nullable=False),
    Column("size", Integer, nullable=False),
    Column("sha256", String(64), nullable=False),
    Column("saved_at", String(32), nullable=False),
)
