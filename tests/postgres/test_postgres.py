import os
import shutil
import subprocess
import sys

import Tessaril
from Tessaril import catalogue
from Tessaril.config import settings
from Tessaril.constants import GRAPHTYPE, STATUS

PLAN = """\
[[graph]]
name = "persistence"
step = [{component = "Lag features", columns = ["power"], lags = [48], freq = "h"}, {component = "Day-ahead persistence"}]

[[graph]]
name = "ridge"
step = [{component = "Calendar features"}, {component = "Standard scaler", with_labels = false}, {component = "Ridge regression"}]

[[graph]]
name = "irradiance-by-hour"
step = [{component = "Irradiance by hour"}]
"""

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def test_the_catalogue_registers_and_leaves_new_ids_free(postgres):
    from Tessaril.core.module import Module
    from Tessaril.db.models import ModulesTB

    assert catalogue.register() > 0
    assert catalogue.register() == 0
    # The catalogue's ids were given explicitly; the id sequence must be past them.
    new_id = ModulesTB.insert(name="mine", cls_name="sklearn.linear_model.Lasso", mtype="outer", level=2, parent_id=2)
    assert new_id > max(c[0] for c in catalogue.COMPONENTS)
    # The type filter ("not in", [...]) on the server.
    assert Module.use("sklearn.linear_model.Ridge").info["id"] == 122


def test_two_workers_evaluate_two_farms_at_once_and_every_score_is_written(postgres, tmp_home):
    from Tessaril.db.models import GraphsTB

    from Tessaril.modelling import evaluation
    from Tessaril.modelling import training
    from Tessaril.farms import registry as farms_api
    from Tessaril.core.modules.datasource.farmcsv import DEMO_CSV

    farms = [farms_api.add_farm(farm_id, DEMO_CSV, 4.0) for farm_id in ("pv-east", "pv-west")]
    evaluations = []
    for farm in farms:
        training.train(farm["farm_id"], PLAN, "2019-05-01", "2019-05-31")
        evaluations.append(evaluation.evaluation_graph(farm, ("2019-06-01", "2019-06-07")).id)
    # Both workers must rebuild the stored component's code file in the shared cache.
    shutil.rmtree(settings.CUSTOM_CACHE_PATH)

    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(tmp_home), TESSARIL_DATABASE_URL=postgres)
    workers = [
        subprocess.Popen(
            [sys.executable, "-m", "Tessaril", "evaluate", str(graph_id)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for graph_id in evaluations
    ]
    outputs = [worker.communicate(timeout=300) for worker in workers]
    for worker, (out, err) in zip(workers, outputs):
        assert worker.returncode == 0, err
    for farm, (out, _) in zip(farms, outputs):
        assert "farm %s:" % farm["biz_id"] in out
        records = GraphsTB.find(biz_id=farm["biz_id"], category=GRAPHTYPE.TRAIN)
        assert len(records) == 3
        for record in records:
            assert record["e_status"] == STATUS.SUCCESS and record["evaluate_time"], record
            assert 0.5 < record["score"] < 1 and record["name"] in out

