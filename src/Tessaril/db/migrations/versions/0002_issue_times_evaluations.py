"""Farms get an issue time and a location; evaluations are kept as a history.

The new farm columns may be NULL: a farm stored before reads as issued at
10:00 with no location, as the package treats it.
"""
import sqlalchemy as sa
from alembic import op

revision = "0002_issue_times_evaluations"
down_revision = "0001_baseline"
branch_labels = None
depends_on = None


def upgrade():
    inspector = sa.inspect(op.get_bind())
    tables = set(inspector.get_table_names())
    present = {column["name"] for column in inspector.get_columns("farms")}
    with op.batch_alter_table("farms") as batch:
        for column in (
            sa.Column("issue_time", sa.String(8), nullable=True),
            sa.Column("latitude", sa.Float, nullable=True),
            sa.Column("longitude", sa.Float, nullable=True),
        ):
            if column.name not in present:
                batch.add_column(column)
    # A workspace whose tables were made before it recorded revisions may have them already.
    if "evaluations" in tables:
        return
    op.create_table(
        "evaluations",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("farm_id", sa.String(64), nullable=False),
        sa.Column("userid", sa.String(64), nullable=False),
        sa.Column("biz_type_code", sa.String(32), nullable=False),
        sa.Column("graph_id", sa.Integer, nullable=True),
        sa.Column("start", sa.String(32), nullable=False),
        sa.Column("end", sa.String(32), nullable=False),
        sa.Column("days", sa.Integer, nullable=False),
        sa.Column("issue_time", sa.String(8), nullable=False),
        sa.Column("weather", sa.String(255), nullable=False),
        sa.Column("hours", sa.String(16), nullable=False),
        sa.Column("steps", sa.Integer, nullable=False),
        sa.Column("created", sa.String(32), nullable=False),
    )
    op.create_index("ix_evaluations_farm", "evaluations", ["farm_id", "id"])
    op.create_table(
        "evaluation_scores",
        sa.Column("evaluation_id", sa.Integer, primary_key=True, autoincrement=False),
        sa.Column("graph_id", sa.Integer, primary_key=True, autoincrement=False),
        sa.Column("name", sa.String(255), nullable=False),
        sa.Column("score", sa.Float, nullable=True),
        sa.Column("nrmse", sa.Float, nullable=True),
        sa.Column("nmae", sa.Float, nullable=True),
        sa.Column("nmbe", sa.Float, nullable=True),
        sa.Column("skill", sa.Float, nullable=True),
        sa.Column("coverage", sa.Float, nullable=True),
        sa.Column("steps", sa.Integer, nullable=True),
        sa.Column("status", sa.String(16), nullable=False),
        sa.Column("reason", sa.Text, nullable=True),
        sa.Column("evaluated_at", sa.String(32), nullable=True),
    )
    op.create_index("ix_evaluation_scores_graph", "evaluation_scores", ["graph_id"])


def downgrade():
    raise NotImplementedError("downgrades are not supported")
