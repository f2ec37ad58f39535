"""Live quantile figures: the pinball loss and the 80 % interval coverage of
every scored issued day (live_scores) and of every check's window
(monitor_checks), and the coverage band a check alerts outside
(monitor_checks.coverage_band, in points).

Rows stored before keep everything and read as: no quantile figures (empty,
as for a point-only graph).
"""
import sqlalchemy as sa
from alembic import op

revision = "0015_live_quantiles"
down_revision = "0014_forecast_quantiles"
branch_labels = None
depends_on = None

_NEW = {
    "live_scores": ("pinball", "interval_coverage"),
    "monitor_checks": ("pinball", "interval_coverage", "coverage_band"),
}


def upgrade():
    inspector = sa.inspect(op.get_bind())
    tables = set(inspector.get_table_names())
    for table, names in _NEW.items():
        if table not in tables:
            continue
        present = {column["name"] for column in inspector.get_columns(table)}
        missing = [name for name in names if name not in present]
        if missing:
            with op.batch_alter_table(table) as batch:
                for name in missing:
                    batch.add_column(sa.Column(name, sa.Float, nullable=True))


def downgrade():
    raise NotImplementedError("downgrades are not supported")
