"""The forecast table: the day-ahead forecasts issued from online graphs.

One row per farm, online graph and time: issuing a day again from the same
graph replaces that day's rows (the primary key forbids a second copy), while
a forecast of the same day from another online graph is kept beside it.
Times are UTC (``dtime``, ``issued_at``, ``created``); ``day`` is the farm's
local day. Each row keeps what it was made from: the issue time (what was
known then), and the weather: a weather run's id with its source, or the
measured weather of the day.
"""
from sqlalchemy import Column, Date, DateTime, Float, Index, Integer, String, Table

from Tessaril.db import models

__all__ = ["forecasts", "ForecastsTB"]

forecasts = Table(
    "forecasts",
    models.metadata,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("dtime", DateTime, primary_key=True),
    Column("day", Date, nullable=False),
    Column("value", Float, nullable=True),  # NULL where the graph gives no forecast
    Column("issued_at", DateTime, nullable=False),
    # The weather run the day's weather inputs came from; NULL for measured weather.
    Column("weather_run_id", Integer, nullable=True),
    # Where the weather came from, as shown: "run 3 (simulated)", "measured, as if forecast perfectly".
    Column("weather", String(255), nullable=True),
    # When the forecast was computed (issuing a past day again comes later than its issue time).
    Column("created", DateTime, nullable=True),
    # The daily task that issued the day's rows: run again, it finds them. NULL otherwise.
    Column("request_key", String(128), nullable=True),
    Index("ix_forecasts_farm_day", "farm_id", "day"),
)

ForecastsTB = models.TableModel(forecasts)
