"""Tables of the farms: one record per farm and its measured series.

The series is kept as gzip-compressed CSV text (ISO times, floats in their
shortest exact text), readable by any version of any CSV reader: nothing of
the database is ever unpickled.
"""
from sqlalchemy import Column, Float, Integer, LargeBinary, String, Table, Text

from Tessaril.db.models import TableModel, metadata

__all__ = ["FarmsTB", "FarmSeriesTB", "farms", "farm_series"]

farms = Table(
    "farms",
    metadata,
    Column("farm_id", String(64), primary_key=True, autoincrement=False),
    Column("name", String(255), nullable=False, default=""),
    Column("capacity", Float, nullable=False),
    Column("timezone", String(64), nullable=False, default="UTC"),
    Column("freq", String(32), nullable=False),
    Column("start", String(32), nullable=False),
    Column("end", String(32), nullable=False),
    Column("rows", Integer, nullable=False),
    # JSON list of the column names, "power" first.
    Column("columns", Text, nullable=False),
    Column("userid", String(64), nullable=False),
    Column("biz_type_code", String(32), nullable=False),
    Column("source", String(1024), nullable=True),
    # sha256 of the stored series: what a reader's cache compares.
    Column("digest", String(64), nullable=False),
    # Missing steps of the frequency.
    Column("gaps", Integer, nullable=False, default=0),
    Column("created", String(32), nullable=True),
    # Local "HH:MM" on the day before at which day-ahead forecasts are issued (NULL: 10:00).
    Column("issue_time", String(8), nullable=True),
    # Degrees north and east, for daylight scoring; NULL when not given.
    Column("latitude", Float, nullable=True),
    Column("longitude", Float, nullable=True),
    # What a step's time stamp marks: "start" or "end" of the period it measures (NULL: end).
    Column("step_label", String(8), nullable=True),
    # The column mapping of the farm's CSV files, remembered from `farm add` for
    # its appends (the time zone is ``timezone``); NULL: the default names.
    Column("time_column", String(255), nullable=True),
    Column("power_column", String(255), nullable=True),
    # UTC "YYYY-MM-DD HH:MM:SS" when the farm was retired; NULL while it is in use.
    Column("retired_at", String(32), nullable=True),
    # Days between retrainings of its graphs by the daily job (NULL: never).
    Column("retrain_every", Integer, nullable=True),
)

farm_series = Table(
    "farm_series",
    metadata,
    Column("farm_id", String(64), primary_key=True, autoincrement=False),
    Column("format", String(32), nullable=False),
    Column("data", LargeBinary, nullable=False),
)

FarmsTB = TableModel(farms)
FarmSeriesTB = TableModel(farm_series)
