"""The forecast table: the day-ahead forecasts issued from online graphs.

One row per farm, online graph and time: issuing a day again from the same
graph replaces that day's rows (the primary key forbids a second copy), while
a forecast of the same day from another online graph is kept beside it.
Times are the farm's local time, as its series has them; ``issued_at`` is UTC.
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
    Index("ix_forecasts_farm_day", "farm_id", "day"),
)

ForecastsTB = models.TableModel(forecasts)
