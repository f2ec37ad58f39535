"""The evaluation history: one record per evaluation of a farm, and the figures
of every graph it scored.

The graph table keeps each graph's latest score; these tables keep every
evaluation beside it (its period, issue time, weather source and the hours it
scored), so that a ranking always says what it was measured on and a shorter
evaluation never silently replaces a longer one.
"""
from sqlalchemy import Column, Float, Index, Integer, String, Table, UniqueConstraint, Text

from Tessaril.forecasting.metrics import METRIC_TABLE
from Tessaril.db import models

__all__ = ["evaluations", "evaluation_scores", "EvaluationsTB", "EvaluationScoresTB"]

evaluations = Table(
    "evaluations",
    models.metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("farm_id", String(64), nullable=False),
    Column("userid", String(64), nullable=False),
    Column("biz_type_code", String(32), nullable=False),
    # The evaluation graph that ran it.
    Column("graph_id", Integer, nullable=True),
    Column("start", String(32), nullable=False),
    Column("end", String(32), nullable=False),
    Column("days", Integer, nullable=False),
    Column("issue_time", String(8), nullable=False),
    Column("weather", String(255), nullable=False),
    Column("hours", String(16), nullable=False),
    # Measured steps of the period that were scored.
    Column("steps", Integer, nullable=False),
    Column("created", String(32), nullable=False),  # UTC, ISO 8601
    # 1: asked to score days some graph was trained on (``--in-sample``).
    Column("in_sample", Integer, nullable=False, server_default="0", default=0),
    # {weather source: days}, as JSON; NULL for evaluations stored before it was kept.
    Column("weather_days", Text, nullable=True),
    # The fleet task that wrote it (its request and farm): a task run again finds
    # its own evaluation instead of adding another. NULL for other evaluations.
    Column("request_key", String(128), nullable=True),
    UniqueConstraint("request_key", name="uq_evaluations_request_key"),
    # N: a back-test of the graphs refitted every N days, not of a stored graph version (NULL: of the stored graphs).
    Column("refit_every", Integer, nullable=True),
    # The whole days before each refit's issue day that it left out, as the daily job holds them out (NULL: none).
    Column("refit_holdout", Integer, nullable=True),
    # The hours of the interval figures and the reliability: all, or daylight (a PV farm's); NULL before they were kept.
    Column("interval_hours", String(16), nullable=True),
    Index("ix_evaluations_farm", "farm_id", "id"),
)

evaluation_scores = Table(
    "evaluation_scores",
    models.metadata,
    Column("evaluation_id", Integer, primary_key=True, autoincrement=False),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("name", String(255), nullable=False, default=""),
    # One column per stored figure of the metric table.
    *[Column(m.name, Text if m.value == "levels" else Float, nullable=True) for m in METRIC_TABLE if m.stored],
    Column("steps", Integer, nullable=True),
    Column("status", String(16), nullable=False),
    Column("reason", Text, nullable=True),
    # The evaluation time as the graph table writes it (UTC+8).
    Column("evaluated_at", String(32), nullable=True),
    # The graph version scored (``Tessaril.modelling.lineage.graph_version``; NULL: stored
    # before versions were kept, unknown) and that version's training period.
    Column("version", String(64), nullable=True),
    Column("trained_from", String(32), nullable=True),
    Column("trained_to", String(32), nullable=True),
    # 1: the period scored overlaps that training period.
    Column("in_sample", Integer, nullable=False, server_default="0", default=0),
    Index("ix_evaluation_scores_graph", "graph_id"),
)

EvaluationsTB = models.TableModel(evaluations)
EvaluationScoresTB = models.TableModel(evaluation_scores)
