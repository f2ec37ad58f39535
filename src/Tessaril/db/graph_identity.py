"""The identity of a graph: one available graph per farm, category and name.

Training finds or creates a graph's row by its farm and name; several processes
training the same farm at once must end with one row each, so the table holds a
unique index over those keys for the rows still available (an old graph set
unavailable keeps its name). The index is partial, which SQLite and PostgreSQL
support; other databases go without it.
"""
from sqlalchemy import Index

from Tessaril.db.models import graphs

__all__ = ["GRAPH_IDENTITY_INDEX", "IDENTITY_COLUMNS"]

IDENTITY_COLUMNS = ("userid", "biz_id", "biz_type_code", "category", "name")

GRAPH_IDENTITY_INDEX = Index(
    "uq_graphs_farm_category_name",
    *[graphs.c[name] for name in IDENTITY_COLUMNS],
    unique=True,
    sqlite_where=graphs.c.available == 1,
    postgresql_where=graphs.c.available == 1,
).ddl_if(dialect=("sqlite", "postgresql"))
