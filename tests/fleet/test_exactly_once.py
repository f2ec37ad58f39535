"""Four processes started at the same moment on one fresh workspace: the
tables are created once without an error, the farm is registered once and
every graph of the plan is trained and stored exactly once."""
import json
import subprocess
import time

import pytest

from Tessaril.constants import GRAPHTYPE, STATUS

from .conftest import GRAPH_NAMES, PLAN, PYTHON, Workspace, child_environment

PROCESSES = 4

# Every process imports first, then waits for the common start time, so that
# their first database work really happens at once.
CHILD = """
import json, sys, time
from Tessaril import workspace
from Tessaril.farms import measured as measured_farms
from Tessaril.modelling import training

start, plan = float(sys.argv[1]), sys.argv[2]
while time.time() < start:
    time.sleep(0.001)
workspace.ensure_tables()
measured_farms.register_measured_farms(["serf-east"])
rows = training.train("serf-east", plan, start="2016-07-01", end="2016-07-20")
print(json.dumps([[r["id"], r["name"], r["outcome"]] for r in rows]))
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_processes_started_at_once_store_every_graph_once(backend, tmp_path):
    from sqlalchemy import func, select

    from Tessaril.db.farm_tables import farms as farm_table
    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import GraphsTB, get_engine

    with Workspace(backend, tmp_path / "home") as workspace:
        env = child_environment(TESSARIL_HOME=workspace.home, TESSARIL_DATABASE_URL=workspace.url)
        start = time.time() + 5
        children = [
            subprocess.Popen([PYTHON, "-c", CHILD, repr(start), PLAN], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(PROCESSES)
        ]
        outputs = [child.communicate(timeout=150) for child in children]
        for child, (out, err) in zip(children, outputs):
            assert child.returncode == 0, err
        runs = [json.loads(out.strip().splitlines()[-1]) for out, _ in outputs]

        # Every process got the same graphs; exactly one of them trained each.
        assert all([row[1] for row in run] == GRAPH_NAMES for run in runs)
        assert len({tuple(row[0] for row in run) for run in runs}) == 1
        outcomes = [[run[i][2] for run in runs] for i in range(len(GRAPH_NAMES))]
        assert all(sorted(o) == ["reused"] * (PROCESSES - 1) + ["trained"] for o in outcomes), outcomes

        trained = GraphsTB.find(category=GRAPHTYPE.TRAIN, biz_id="serf-east")
        assert sorted(r["name"] for r in trained) == sorted(GRAPH_NAMES)
        assert {r["status"] for r in trained} == {STATUS.SUCCESS}
        with get_engine().connect() as connection:
            stored = set(connection.execute(select(graph_store.c.graph_id)).scalars())
            farm_rows = connection.execute(select(func.count()).select_from(farm_table).where(farm_table.c.farm_id == "serf-east")).scalar()
        assert stored == {str(r["id"]) for r in trained} and farm_rows == 1
