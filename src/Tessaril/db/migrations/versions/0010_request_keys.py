"""Keys of the fleet's requests, and a farm's column mapping.

- evaluations and monitor_checks: a unique request_key, forecasts a
  request_key: the key of the fleet task that wrote the row, so that the task
  run again (its worker died after it committed) finds its own write;
- farms: time_column and power_column, the names its CSV files use, which
  `farm append` reads instead of asking every day.

Every existing row is kept, with NULL in the new columns.
"""
from alembic import op
from sqlalchemy import Column, String, inspect

revision = "0010_request_keys"
down_revision = "0009_signatures"
branch_labels = None
depends_on = None

_COLUMNS = {
    "evaluations": [("request_key", True)],
    "monitor_checks": [("request_key", True)],
    "forecasts": [("request_key", False)],
    "farms": [("time_column", False), ("power_column", False)],
}
_WIDTH = {"request_key": 128}


def upgrade():
    connection = op.get_bind()
    for table, columns in _COLUMNS.items():
        have = {column["name"] for column in inspect(connection).get_columns(table)}
        wanted = [(name, unique) for name, unique in columns if name not in have]
        if not wanted:
            continue
        with op.batch_alter_table(table) as batch:
            for name, unique in wanted:
                batch.add_column(Column(name, String(_WIDTH.get(name, 255)), nullable=True))
                if unique:
                    batch.create_unique_constraint("uq_%s_%s" % (table, name), [name])


def downgrade():
    raise NotImplementedError("downgrades are not supported")
