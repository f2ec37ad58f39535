"""Step labels: farms.step_label says whether a step's time stamp marks the
start or the end of the period it measures (a step labelled by its start is
known only once it ends).

Farms stored before keep today's reading (NULL: the end), except the shipped
series, which are labelled by their start.
"""
from alembic import op
from sqlalchemy import Column, MetaData, String, Table, inspect, update

revision = "0006_step_labels"
down_revision = "0005_lineage"
branch_labels = None
depends_on = None

# The shipped farms and the file each is loaded from.
_SHIPPED = {"pv-denver": "pv_hourly.csv", "pvdaq-50": "pvdaq_system50_15min.csv", "serf-east": "serf_east_15min.csv"}

_farms = Table(
    "farms",
    MetaData(),
    Column("farm_id", String(64), primary_key=True),
    Column("source", String(1024)),
    Column("step_label", String(8)),
)


def upgrade():
    connection = op.get_bind()
    if "farms" not in set(inspect(connection).get_table_names()):
        return
    have = {column["name"] for column in inspect(connection).get_columns("farms")}
    if "step_label" not in have:
        with op.batch_alter_table("farms") as batch:
            batch.add_column(Column("step_label", String(8), nullable=True))
    for farm_id, name in _SHIPPED.items():
        connection.execute(
            update(_farms).where(_farms.c.farm_id == farm_id, _farms.c.source.like("%" + name)).values(step_label="start")
        )


def downgrade():
    raise NotImplementedError("downgrades are not supported")
