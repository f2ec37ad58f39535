"""The tables of the first release with migrations, as it made them.

A workspace of an earlier release holds some of these already, perhaps without
an index added since: the upgrade creates only what is missing. A unique index
that the stored rows break is left out with a warning, and the rows stay.

The tables are spelled out here, not taken from the package's models: this
revision must keep making the same tables when the models move on.
"""
from alembic import op
from sqlalchemy import (
    Column,
    Date,
    DateTime,
    Float,
    Index,
    Integer,
    LargeBinary,
    MetaData,
    String,
    Table,
    Text,
    and_,
    inspect,
)
from sqlalchemy import exc as sa_exc
from sqlalchemy.schema import CreateIndex

from Tessaril.logger import rlog

revision = "0001_baseline"
down_revision = None
branch_labels = None
depends_on = None

metadata = MetaData()


def _component_columns():
    return [
        Column("name", String(255), nullable=False),
        Column("cls_name", String(255), nullable=False),
        Column("mtype", String(32), nullable=False),
        Column("level", Integer, nullable=False),
        Column("available", Integer, nullable=False),
        Column("parent_id", Integer, nullable=False),
        Column("parent_cls_name", String(255), nullable=False),
        Column("code", Text, nullable=True),
        Column("version", String(64), nullable=True),
        Column("algo_type_id", Integer, nullable=True),
    ]


Table(
    "modules",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    *_component_columns(),
    Index("ix_modules_cls_name", "cls_name"),
    Index("ix_modules_level_available", "level", "available"),
)

Table(
    "online_graph_modules",
    metadata,
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("mod_id", Integer, primary_key=True, autoincrement=False),
    *_component_columns(),
)

Table(
    "algo_mod_types",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("mod_name", String(255), nullable=False),
)

graphs = Table(
    "graphs",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("name", String(255), nullable=False),
    Column("userid", String(64), nullable=True),
    Column("biz_id", String(64), nullable=True),
    Column("biz_type_code", String(32), nullable=True),
    Column("status", String(32), nullable=True),
    Column("available", Integer, nullable=False),
    Column("category", String(32), nullable=True),
    Column("score", Float, nullable=True),
    Column("e_status", String(32), nullable=True),
    Column("evaluate_time", String(32), nullable=True),
    Index("ix_graphs_lookup", "userid", "biz_id", "biz_type_code", "status", "available", "category"),
)

# Partial unique indexes, which SQLite and PostgreSQL have; other databases go without.
Index(
    "uq_graphs_farm_category_name",
    graphs.c.userid,
    graphs.c.biz_id,
    graphs.c.biz_type_code,
    graphs.c.category,
    graphs.c.name,
    unique=True,
    sqlite_where=graphs.c.available == 1,
    postgresql_where=graphs.c.available == 1,
).ddl_if(dialect=("sqlite", "postgresql"))

_online_and_available = and_(graphs.c.category == "online", graphs.c.available == 1)
Index(
    "uq_graphs_one_online_graph_per_farm",
    graphs.c.userid,
    graphs.c.biz_id,
    graphs.c.biz_type_code,
    unique=True,
    sqlite_where=_online_and_available,
    postgresql_where=_online_and_available,
).ddl_if(dialect=("sqlite", "postgresql"))

Table(
    "farms",
    metadata,
    Column("farm_id", String(64), primary_key=True, autoincrement=False),
    Column("name", String(255), nullable=False),
    Column("capacity", Float, nullable=False),
    Column("timezone", String(64), nullable=False),
    Column("freq", String(32), nullable=False),
    Column("start", String(32), nullable=False),
    Column("end", String(32), nullable=False),
    Column("rows", Integer, nullable=False),
    Column("columns", Text, nullable=False),
    Column("userid", String(64), nullable=False),
    Column("biz_type_code", String(32), nullable=False),
    Column("source", String(1024), nullable=True),
    Column("digest", String(64), nullable=False),
    Column("gaps", Integer, nullable=False),
    Column("created", String(32), nullable=True),
)

Table(
    "farm_series",
    metadata,
    Column("farm_id", String(64), primary_key=True, autoincrement=False),
    Column("format", String(32), nullable=False),
    Column("data", LargeBinary, nullable=False),
)

Table(
    "graph_store",
    metadata,
    Column("graph_id", String(64), primary_key=True, autoincrement=False),
    Column("data", LargeBinary, nullable=False),
    Column("size", Integer, nullable=False),
    Column("sha256", String(64), nullable=False),
    Column("saved_at", String(32), nullable=False),
)

Table(
    "online_promotions",
    metadata,
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("farm_id", String(64), nullable=False),
    Column("source_graph_id", Integer, nullable=False),
    Column("promoted_at", DateTime, nullable=False),
    Index("ix_online_promotions_farm", "farm_id"),
)

Table(
    "forecasts",
    metadata,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("dtime", DateTime, primary_key=True),
    Column("day", Date, nullable=False),
    Column("value", Float, nullable=True),
    Column("issued_at", DateTime, nullable=False),
    Index("ix_forecasts_farm_day", "farm_id", "day"),
)


def _applies(index, dialect):
    condition = getattr(index, "_ddl_if", None)
    if condition is None or condition.dialect is None:
        return True
    return dialect in ((condition.dialect,) if isinstance(condition.dialect, str) else tuple(condition.dialect))


def upgrade():
    connection = op.get_bind()
    inspector = inspect(connection)
    present = set(inspector.get_table_names())
    missing = [table for table in metadata.sorted_tables if table.name not in present]
    metadata.create_all(connection, tables=missing, checkfirst=False)
    dialect = connection.dialect.name
    for table in metadata.sorted_tables:
        if table.name not in present:
            continue
        indexes = {index["name"] for index in inspector.get_indexes(table.name)}
        for index in sorted(table.indexes, key=lambda ix: ix.name):
            if index.name in indexes or not _applies(index, dialect):
                continue
            savepoint = connection.begin_nested()
            try:
                connection.execute(CreateIndex(index))
            except sa_exc.IntegrityError as exc:
                # Rows that break a new unique index are the user's data: keep them, say so.
                savepoint.rollback()
                rlog.warning("index %s of table %s not created, rows break it: %s", index.name, table.name, exc.orig)
            else:
                savepoint.commit()


def downgrade():
    raise NotImplementedError("the first revision has nothing to go back to")
