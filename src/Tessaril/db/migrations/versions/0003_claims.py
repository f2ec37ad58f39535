"""The table of claims on running graphs: which process works on a graph (host,
process id and start) and its heartbeat, so that a graph left running by a
process that died is taken over. No stored row changes: the table starts
empty, and a graph that an older release left running has no claim, which
counts as let go."""
from alembic import op
from sqlalchemy import Column, Float, Integer, String, inspect

revision = "0003_claims"
down_revision = "0002_issue_times_evaluations"
branch_labels = None
depends_on = None


def upgrade():
    # A database without a recorded revision runs every revision, and may hold the table already.
    if "claims" in inspect(op.get_bind()).get_table_names():
        return
    op.create_table(
        "claims",
        Column("graph_id", Integer, primary_key=True, autoincrement=False),
        Column("token", String(36), nullable=False),
        Column("host", String(255), nullable=False),
        Column("pid", Integer, nullable=False),
        Column("process_start", Float, nullable=False),
        Column("claimed_at", String(32), nullable=False),
        Column("heartbeat_at", String(32), nullable=False),
    )


def downgrade():
    raise NotImplementedError("downgrades are not supported")
