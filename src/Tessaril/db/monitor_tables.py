"""Tables of live accuracy: the figures of every issued day whose measurements
have come in, and every check of a farm's window of days against the back-test.

One row per farm, graph and day in ``live_scores``: scoring a day again
replaces its row. ``monitor_checks`` keeps every check made.
"""
from sqlalchemy import Column, Date, DateTime, Float, Index, Integer, String, Table, UniqueConstraint

from Tessaril.forecasting.metrics import POINT_METRICS, metric
from Tessaril.db import models

__all__ = ["LIVE_QUANTILE_METRICS", "live_scores", "monitor_checks", "LiveScoresTB", "MonitorChecksTB"]

# The quantile figures scored live: those a day's issued quantiles give
# without a bootstrap or a climatology (empty for a point-only graph).
LIVE_QUANTILE_METRICS = (metric("pinball"), metric("interval_coverage"))


def _figures():
    # The live figures are the point figures of the metric table, then the live quantile figures.
    return (
        [Column(m.name, Float, nullable=True) for m in POINT_METRICS if m.stored]
        + [Column("steps", Integer, nullable=False)]
        + [Column(m.name, Float, nullable=True) for m in LIVE_QUANTILE_METRICS]
    )


live_scores = Table(
    "live_scores",
    models.metadata,
    Column("farm_id", String(64), primary_key=True),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("day", Date, primary_key=True),
    Column("issued_at", DateTime, nullable=False),  # UTC
    Column("weather", String(255), nullable=True),
    *_figures(),
    # The hours scored, those of the back-test the live figures are compared with: all or daylight.
    Column("hours", String(16), nullable=True),
    Column("scored_at", DateTime, nullable=False),  # UTC
)

monitor_checks = Table(
    "monitor_checks",
    models.metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("farm_id", String(64), nullable=False),
    Column("graph_id", Integer, nullable=False),  # the online graph checked
    Column("first_day", Date, nullable=True),
    Column("last_day", Date, nullable=True),
    Column("days", Integer, nullable=False),  # scored days in the window
    *_figures(),
    Column("backtest_score", Float, nullable=True),
    Column("margin", Float, nullable=False),
    # The points the live 80 % interval coverage may stray from 80 % (NULL: a check stored before it was kept).
    Column("coverage_band", Float, nullable=True),
    Column("alert", Integer, nullable=False),
    Column("hours", String(16), nullable=True),
    # Why the check alerts, one reason after another; NULL without an alert.
    Column("reason", String(1024), nullable=True),
    Column("checked_at", DateTime, nullable=False),  # UTC
    # The daily task that made the check: run again, it finds it. NULL otherwise.
    Column("request_key", String(128), nullable=True),
    UniqueConstraint("request_key", name="uq_monitor_checks_request_key"),
    Index("ix_monitor_checks_farm", "farm_id", "checked_at"),
)

LiveScoresTB = models.TableModel(live_scores)
MonitorChecksTB = models.TableModel(monitor_checks)
