"""Quantiles of stored forecasts: forecasts.quantiles and
forecast_replays.quantiles, the step's quantiles as a JSON object by output
column ({"p10": 1.2, "p50": 2.0, ...}); NULL for a graph that forecasts
points only.

Rows stored before keep everything and read as point forecasts.
"""
import sqlalchemy as sa
from alembic import op

revision = "0014_forecast_quantiles"
down_revision = "0013_probabilistic_scores"
branch_labels = None
depends_on = None

_TABLES = ("forecasts", "forecast_replays")


def upgrade():
    inspector = sa.inspect(op.get_bind())
    tables = set(inspector.get_table_names())
    for table in _TABLES:
        if table not in tables:
            continue
        present = {column["name"] for column in inspector.get_columns(table)}
        if "quantiles" not in present:
            with op.batch_alter_table(table) as batch:
                batch.add_column(sa.Column("quantiles", sa.Text, nullable=True))


def downgrade():
    raise NotImplementedError("downgrades are not supported")
