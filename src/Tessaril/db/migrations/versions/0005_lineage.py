"""Lineage of scores: each evaluation row names the graph version it scored.

- evaluation_scores: version (the digest of the stored graph it scored),
  trained_from and trained_to (that version's training period) and in_sample
  (1 when the period scored overlaps that training period);
- evaluations: in_sample (1 when it was asked to score such days anyway) and
  weather_days (how many of its days took their weather from where);
- online_promotions: source_version (the version of the graph it copies).

Rows stored before keep everything and read as: version unknown (so their
scores rank no promotion until the farm is evaluated again), not in-sample,
weather per day unknown.
"""
import sqlalchemy as sa
from alembic import op

revision = "0005_lineage"
down_revision = "0004_forecast_tomorrow"
branch_labels = None
depends_on = None

_NEW = {
    "evaluation_scores": (
        sa.Column("version", sa.String(64), nullable=True),
        sa.Column("trained_from", sa.String(32), nullable=True),
        sa.Column("trained_to", sa.String(32), nullable=True),
        sa.Column("in_sample", sa.Integer, nullable=False, server_default="0"),
    ),
    "evaluations": (
        sa.Column("in_sample", sa.Integer, nullable=False, server_default="0"),
        sa.Column("weather_days", sa.Text, nullable=True),
    ),
    "online_promotions": (sa.Column("source_version", sa.String(64), nullable=True),),
}


def upgrade():
    inspector = sa.inspect(op.get_bind())
    tables = set(inspector.get_table_names())
    for table, columns in _NEW.items():
        if table not in tables:
            continue
        present = {column["name"] for column in inspector.get_columns(table)}
        missing = [column for column in columns if column.name not in present]
        if missing:
            with op.batch_alter_table(table) as batch:
                for column in missing:
                    batch.add_column(column)


def downgrade():
    raise NotImplementedError("downgrades are not supported")
