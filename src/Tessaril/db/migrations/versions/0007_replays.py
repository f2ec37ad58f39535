"""Issued forecasts are a record: replays of days already begun stored apart,
and live figures that name the hours they scored.

- new table forecast_replays: forecasts made once their day had begun;
- forecasts: a day's rows made before the day began (``created`` earlier than
  its first step) stay, the others move to forecast_replays, every row kept.
  Rows without ``created`` (written before it was stored) cannot be shown to
  have been issued in time and move too; those without a weather label were
  made on measured weather, the only kind there was then;
- live_scores: the column hours; monitor_checks: hours and reason. Rows
  stored before say NULL: they were scored over every step.
"""
from alembic import op
from sqlalchemy import Column, Date, DateTime, Float, Index, Integer, MetaData, String, Table, and_, delete, insert, inspect, select

revision = "0007_replays"
down_revision = "0006_step_labels"
branch_labels = None
depends_on = None

# The label that forecasts on measured weather carry.
_MEASURED = "measured, as if forecast perfectly"

metadata = MetaData()
replays = Table(
    "forecast_replays",
    metadata,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("dtime", DateTime, primary_key=True),
    Column("issued_at", DateTime, primary_key=True),
    Column("weather", String(255), primary_key=True),
    Column("day", Date, nullable=False),
    Column("value", Float, nullable=True),
    Column("weather_run_id", Integer, nullable=True),
    Column("created", DateTime, nullable=False),
    Index("ix_forecast_replays_farm_day", "farm_id", "day"),
)

_columns = MetaData()
_forecasts = Table(
    "forecasts",
    _columns,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True),
    Column("dtime", DateTime, primary_key=True),
    Column("day", Date),
    Column("value", Float),
    Column("issued_at", DateTime),
    Column("weather_run_id", Integer),
    Column("weather", String(255)),
    Column("created", DateTime),
)


def _move_replays(connection):
    """Every day of the forecast table not made before it began, to the replays."""
    rows = [dict(row._mapping) for row in connection.execute(select(_forecasts))]
    days = {}
    for row in rows:
        days.setdefault((row["farm_id"], row["graph_id"], row["day"]), []).append(row)
    for (farm_id, graph_id, day), group in days.items():
        start = min(row["dtime"] for row in group)
        if all(row["created"] is not None and row["created"] < start for row in group):
            continue
        moved = [
            {
                "farm_id": farm_id,
                "graph_id": graph_id,
                "dtime": row["dtime"],
                "issued_at": row["issued_at"],
                "weather": row["weather"] or _MEASURED,
                "day": day,
                "value": row["value"],
                "weather_run_id": row["weather_run_id"],
                # Unknown: the issue time is the earliest it can have been made.
                "created": row["created"] or row["issued_at"],
            }
            for row in group
        ]
        connection.execute(insert(replays), moved)
        connection.execute(
            delete(_forecasts).where(and_(_forecasts.c.farm_id == farm_id, _forecasts.c.graph_id == graph_id, _forecasts.c.day == day))
        )


def upgrade():
    connection = op.get_bind()
    present = set(inspect(connection).get_table_names())
    if "forecast_replays" not in present:
        metadata.create_all(connection, tables=[replays], checkfirst=False)
        if "forecasts" in present:
            _move_replays(connection)
    for table, names in (("live_scores", ("hours",)), ("monitor_checks", ("hours", "reason"))):
        if table not in present:
            continue
        have = {column["name"] for column in inspect(connection).get_columns(table)}
        with op.batch_alter_table(table) as batch:
            for name in names:
                if name not in have:
                    batch.add_column(Column(name, String(16) if name == "hours" else String(1024), nullable=True))


def downgrade():
    raise NotImplementedError("downgrades are not supported")
