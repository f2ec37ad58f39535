"""The table of the graph store: one row per trained graph, the pickled graph
with its checksum and its MAC (``Tessaril.signing``), so that every process
reaching the database can load it, and none loads a graph that a key holder
did not save; and what a graph is made of, as text, for pages that show it
without loading it."""
from sqlalchemy import Column, Integer, LargeBinary, String, Table, Text

from Tessaril.db.engine import metadata

__all__ = ["graph_store", "graph_summaries"]

graph_store = Table(
    "graph_store",
    metadata,
    # The graph's id as text: the graph table's integer ids and the word ids the store also accepts.
    Column("graph_id", String(64), primary_key=True, autoincrement=False),
    Column("data", LargeBinary, nullable=False),
    Column("size", Integer, nullable=False),
    Column("sha256", String(64), nullable=False),
    Column("saved_at", String(32), nullable=False),
    Column("mac", String(64), nullable=True),
)

graph_summaries = Table(
    "graph_summaries",
    metadata,
    Column("graph_id", String(64), primary_key=True, autoincrement=False),
    # JSON: the graph's steps (component, class, parameters, version, code), label and training period.
    Column("summary", Text, nullable=False),
)
