"""Forecasting tomorrow: weather forecast runs, live accuracy, and the forecast
table in UTC with what each row was made from.

- new tables: weather_runs and weather_run_data (a farm's weather forecasts),
  live_scores and monitor_checks (live accuracy of the issued days);
- forecasts: the columns weather_run_id, weather and created; its times, kept
  until now in each farm's local time, are converted to UTC (a farm's local
  time repeats an hour each autumn where it has summer time, which the table's
  key cannot hold). The issue times were UTC already.

A farm's series needs nothing here: a series stored in local time stays
readable as it is and is written in UTC when it next changes.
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
    UniqueConstraint,
    and_,
    delete,
    inspect,
    insert,
    select,
)

revision = "0004_forecast_tomorrow"
down_revision = "0003_claims"
branch_labels = None
depends_on = None

metadata = MetaData()


def _figures():
    return [
        Column("score", Float, nullable=True),
        Column("nrmse", Float, nullable=True),
        Column("nmae", Float, nullable=True),
        Column("nmbe", Float, nullable=True),
        Column("skill", Float, nullable=True),
        Column("coverage", Float, nullable=True),
        Column("steps", Integer, nullable=False),
    ]


Table(
    "weather_runs",
    metadata,
    Column("run_id", Integer, primary_key=True, autoincrement=True),
    Column("farm_id", String(64), nullable=False),
    Column("issued_at", DateTime, nullable=False),
    Column("first", DateTime, nullable=False),
    Column("last", DateTime, nullable=False),
    Column("rows", Integer, nullable=False),
    Column("columns", Text, nullable=False),
    Column("source", String(1024), nullable=False),
    Column("digest", String(64), nullable=False),
    Column("created", String(32), nullable=True),
    UniqueConstraint("farm_id", "issued_at", name="uq_weather_runs_farm_issued"),
    Index("ix_weather_runs_farm_issued", "farm_id", "issued_at"),
)

Table(
    "weather_run_data",
    metadata,
    Column("run_id", Integer, primary_key=True, autoincrement=False),
    Column("format", String(32), nullable=False),
    Column("data", LargeBinary, nullable=False),
)

Table(
    "live_scores",
    metadata,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("day", Date, primary_key=True),
    Column("issued_at", DateTime, nullable=False),
    Column("weather", String(255), nullable=True),
    *_figures(),
    Column("scored_at", DateTime, nullable=False),
)

Table(
    "monitor_checks",
    metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("farm_id", String(64), nullable=False),
    Column("graph_id", Integer, nullable=False),
    Column("first_day", Date, nullable=True),
    Column("last_day", Date, nullable=True),
    Column("days", Integer, nullable=False),
    *_figures(),
    Column("backtest_score", Float, nullable=True),
    Column("margin", Float, nullable=False),
    Column("alert", Integer, nullable=False),
    Column("checked_at", DateTime, nullable=False),
    Index("ix_monitor_checks_farm", "farm_id", "checked_at"),
)

# The two tables as this revision reads and writes them.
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
)
_farms = Table("farms", _columns, Column("farm_id", String(64), primary_key=True), Column("timezone", String(64)))


def _check_unique(farm_id, zone, rows, local, utc):
    """Refuse, in one line, rows that a local time summer time skips would move
    onto another row's time (the table's key would refuse them less clearly)."""
    import pandas as pd

    keys = pd.DataFrame({"graph_id": [row["graph_id"] for row in rows], "dtime": utc})
    clash = keys.duplicated(keep=False).to_numpy()
    if not clash.any():
        return
    skipped = local.tz_localize(zone, ambiguous=True, nonexistent="NaT").isna() & clash
    first = int(skipped.argmax()) if skipped.any() else int(clash.argmax())
    from Tessaril.errors import BadInputError

    raise BadInputError(
        "the forecasts of farm %s (graph %s) hold a row at %s, a local time that summer time skips in %s: in UTC it meets "
        "another row's time; delete the forecasts of that day (%s) and upgrade again"
        % (farm_id, rows[first]["graph_id"], local[first], zone, local[first].date())
    )


def _to_utc(connection):
    """Every stored forecast's time from its farm's local time to UTC."""
    import pandas as pd

    zones = dict(connection.execute(select(_farms.c.farm_id, _farms.c.timezone)).all())
    farm_ids = [row[0] for row in connection.execute(select(_forecasts.c.farm_id).distinct())]
    for farm_id in farm_ids:
        rows = [dict(row._mapping) for row in connection.execute(select(_forecasts).where(_forecasts.c.farm_id == farm_id))]
        if not rows:
            continue
        local = pd.DatetimeIndex([row["dtime"] for row in rows])
        # A farm gone since keeps its rows' times as they were: no zone to read them in.
        zone = zones.get(farm_id) or "UTC"
        utc = local.tz_localize(zone, ambiguous=True, nonexistent="shift_forward").tz_convert("UTC").tz_localize(None)
        _check_unique(farm_id, zone, rows, local, utc)
        for row, stamp in zip(rows, utc):
            row["dtime"] = stamp.to_pydatetime()
        # Deleted and written again: times moved one by one could meet another row's old time.
        connection.execute(delete(_forecasts).where(and_(_forecasts.c.farm_id == farm_id)))
        connection.execute(insert(_forecasts), rows)


def upgrade():
    connection = op.get_bind()
    present = set(inspect(connection).get_table_names())
    missing = [table for table in metadata.sorted_tables if table.name not in present]
    metadata.create_all(connection, tables=missing, checkfirst=False)
    if "forecasts" in present:
        have = {column["name"] for column in inspect(connection).get_columns("forecasts")}
        _to_utc(connection)
        with op.batch_alter_table("forecasts") as batch:
            if "weather_run_id" not in have:
                batch.add_column(Column("weather_run_id", Integer, nullable=True))
            if "weather" not in have:
                batch.add_column(Column("weather", String(255), nullable=True))
            if "created" not in have:
                batch.add_column(Column("created", DateTime, nullable=True))


def downgrade():
    raise NotImplementedError("downgrades are not supported")
