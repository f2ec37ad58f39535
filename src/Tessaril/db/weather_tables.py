"""Tables of the weather forecasts: one row per run (a farm's forecast of some
of its weather columns, issued at one time) and the run's values.

Runs are kept apart from the farm's measured series: a measurement is never
overwritten by a forecast, nor read as one. Times are UTC. The values are
gzip-compressed CSV text, as the farm series are.
"""
from sqlalchemy import Column, DateTime, Index, Integer, LargeBinary, String, Table, Text, UniqueConstraint

from Tessaril.db.models import TableModel, metadata

__all__ = ["weather_runs", "weather_run_data", "WeatherRunsTB", "WeatherRunDataTB"]

weather_runs = Table(
    "weather_runs",
    metadata,
    Column("run_id", Integer, primary_key=True, autoincrement=True),
    Column("farm_id", String(64), nullable=False),
    Column("issued_at", DateTime, nullable=False),  # UTC
    Column("first", DateTime, nullable=False),  # UTC, the run's first time
    Column("last", DateTime, nullable=False),  # UTC, its last time
    Column("rows", Integer, nullable=False),
    # JSON list of the farm's weather columns the run forecasts.
    Column("columns", Text, nullable=False),
    # Where the run came from: a file, "simulated" for runs made from measured weather.
    Column("source", String(1024), nullable=False),
    # sha256 of the stored values: a run added again is compared by it.
    Column("digest", String(64), nullable=False),
    Column("created", String(32), nullable=True),
    # UTC when the run was deleted: kept for the forecasts issued with it, used by nothing new.
    Column("retired_at", String(32), nullable=True),
    UniqueConstraint("farm_id", "issued_at", name="uq_weather_runs_farm_issued"),
    Index("ix_weather_runs_farm_issued", "farm_id", "issued_at"),
)

weather_run_data = Table(
    "weather_run_data",
    metadata,
    Column("run_id", Integer, primary_key=True, autoincrement=False),
    Column("format", String(32), nullable=False),
    Column("data", LargeBinary, nullable=False),
)

WeatherRunsTB = TableModel(weather_runs)
WeatherRunDataTB = TableModel(weather_run_data)
