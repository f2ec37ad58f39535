"""Retirement: farms, graphs, weather runs and components get ``retired_at``
(UTC text), set when they are retired. Retired rows are kept, so the
evaluations, scores and forecasts made with them stay explainable; every row
stored before is in use (NULL).
"""
from alembic import op
from sqlalchemy import Column, String, inspect

revision = "0011_retired"
down_revision = "0010_request_keys"
branch_labels = None
depends_on = None

_TABLES = ("farms", "graphs", "weather_runs", "modules")


def upgrade():
    connection = op.get_bind()
    tables = set(inspect(connection).get_table_names())
    for table in _TABLES:
        if table not in tables:
            continue
        have = {column["name"] for column in inspect(connection).get_columns(table)}
        if "retired_at" in have:
            continue
        with op.batch_alter_table(table) as batch:
            batch.add_column(Column("retired_at", String(32), nullable=True))


def downgrade():
    raise NotImplementedError("downgrades are not supported")
