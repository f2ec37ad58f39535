"""Signatures: what a process would run from the database carries a MAC.

- the component tables (modules, online_graph_modules) and graph_store: the
  column mac, NULL in the rows kept; the upgrade's caller signs them with the
  workspace key of the machine that runs it (``Tessaril.db.signatures.sign_unsigned``),
  once, as it brings a database from before signatures to them;
- new tables: graph_summaries (what a stored graph is made of, as text) and
  evaluation_forecasts (the back-test an evaluation scored, kept with it).
"""
from alembic import op
from sqlalchemy import Column, Integer, LargeBinary, MetaData, String, Table, Text, inspect

revision = "0009_signatures"
down_revision = "0007_replays"
branch_labels = None
depends_on = None

metadata = MetaData()

Table(
    "graph_summaries",
    metadata,
    Column("graph_id", String(64), primary_key=True, autoincrement=False),
    Column("summary", Text, nullable=False),
)

Table(
    "evaluation_forecasts",
    metadata,
    Column("evaluation_id", Integer, primary_key=True, autoincrement=False),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("format", String(32), nullable=False),
    Column("steps", Integer, nullable=False),
    Column("times", LargeBinary, nullable=False),
    Column("data", LargeBinary, nullable=False),
)

SIGNED_TABLES = ("modules", "online_graph_modules", "graph_store")


def upgrade():
    connection = op.get_bind()
    present = set(inspect(connection).get_table_names())
    missing = [table for table in metadata.sorted_tables if table.name not in present]
    metadata.create_all(connection, tables=missing, checkfirst=False)
    for name in SIGNED_TABLES:
        have = {column["name"] for column in inspect(connection).get_columns(name)}
        if "mac" not in have:
            with op.batch_alter_table(name) as batch:
                batch.add_column(Column("mac", String(64), nullable=True))


def downgrade():
    raise NotImplementedError("downgrades are not supported")
