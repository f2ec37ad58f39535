"""The forecast tables: the day-ahead forecasts issued from online graphs, and
the replays of days made once they had begun.

``forecasts`` is the record of what was issued: one row per farm, online graph
and time, every one made before its day began. Issuing a day again from the
same graph before the day begins replaces that day's rows (the primary key
forbids a second copy), while a forecast of the same day from another online
graph is kept beside it. A forecast made once its day has begun (a later or
backdated one) is a replay: it goes to ``forecast_replays``, never to
``forecasts``, and live accuracy never scores it; a replay made again with the
same issue time and weather replaces its rows, other replays stay beside it.
Times are UTC (``dtime``, ``issued_at``, ``created``); ``day`` is the farm's
local day. Each row keeps what it was made from: the issue time (what was
known then), and the weather: a weather run's id with its source, or the
measured weather of the day, and its quantiles ("quantiles", JSON by output
column such as "p10"; NULL for a graph that forecasts points only).
"""
from sqlalchemy import Column, Date, DateTime, Float, Index, Integer, String, Table, Text

from Tessaril.db import models

__all__ = ["forecasts", "forecast_replays", "ForecastsTB", "ForecastReplaysTB"]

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
    # When the forecast was made: the clock, or the moment the command was run as of (--as-of).
    Column("created", DateTime, nullable=True),
    # The daily task that issued the day's rows: run again, it finds them. NULL otherwise.
    Column("request_key", String(128), nullable=True),
    # The step's quantiles as JSON by output column ({"p10": 1.2, ...}); NULL for a point forecast.
    Column("quantiles", Text, nullable=True),
    Index("ix_forecasts_farm_day", "farm_id", "day"),
)

forecast_replays = Table(
    "forecast_replays",
    models.metadata,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("dtime", DateTime, primary_key=True),
    Column("issued_at", DateTime, primary_key=True),
    # Part of the key: a replay on measured weather and one on a weather run stay apart.
    Column("weather", String(255), primary_key=True),
    Column("day", Date, nullable=False),
    Column("value", Float, nullable=True),
    Column("weather_run_id", Integer, nullable=True),
    Column("created", DateTime, nullable=False),
    Column("quantiles", Text, nullable=True),
    Index("ix_forecast_replays_farm_day", "farm_id", "day"),
)

ForecastsTB = models.TableModel(forecasts)
ForecastReplaysTB = models.TableModel(forecast_replays)
