"""Probabilistic scores: the quantile figures of every graph an evaluation
scored (evaluation_scores: pinball, crps, interval_coverage with its
bootstrap interval, interval_width, winkler, pinball_skill,
pinball_skill_persistence, reliability as JSON text) and the hours of the
interval figures (evaluations.interval_hours).

Rows stored before keep everything and read as: no quantile figures (empty,
as for a point-only graph), interval hours unknown.
"""
import sqlalchemy as sa
from alembic import op

revision = "0013_probabilistic_scores"
down_revision = "0012_retrain_policy"
branch_labels = None
depends_on = None

_NEW = {
    "evaluation_scores": tuple(
        sa.Column(name, sa.Float, nullable=True)
        for name in (
            "pinball", "crps", "interval_coverage", "interval_coverage_low", "interval_coverage_high", "interval_width", "winkler",
            "pinball_skill", "pinball_skill_persistence",
        )
    ) + (sa.Column("reliability", sa.Text, nullable=True),),
    "evaluations": (sa.Column("interval_hours", sa.String(16), nullable=True),),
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
