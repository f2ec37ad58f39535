"""Retraining policy: farms.retrain_every (days between retrainings by the
daily job; NULL: never) and evaluations.refit_every (NULL: the evaluation
scored the stored graphs; N: a back-test of graphs refitted every N days,
which scored no stored graph version) and evaluations.refit_holdout (the
whole days before each refit's issue day that it left out, as the daily job
does; NULL: none).

Rows stored before keep everything and read as: no retraining policy, an
evaluation of the stored graphs.
"""
import sqlalchemy as sa
from alembic import op

revision = "0012_retrain_policy"
down_revision = "0011_retired"
branch_labels = None
depends_on = None

_NEW = {
    "farms": (sa.Column("retrain_every", sa.Integer, nullable=True),),
    "evaluations": (sa.Column("refit_every", sa.Integer, nullable=True), sa.Column("refit_holdout", sa.Integer, nullable=True)),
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
