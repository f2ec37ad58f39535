import os
import shutil
import subprocess
import sys

import Tessaril
from Tessaril import catalogue, demo
from Tessaril.config import settings
from Tessaril.constants import GRAPHTYPE, STATUS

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

    catalogue.register()
    plans = [plan for plan in demo.TRAINING_GRAPHS if plan[0] in ("ridge", "irradiance-by-hour", "persistence")]
    farms = [dict(demo.FARM, biz_id="pv-east"), dict(demo.FARM, biz_id="pv-west")]
    evaluations = []
    for farm in farms:
        demo.train_graphs(farm, plans, period=("2019-05-01", "2019-05-31"), progress=False)
        evaluations.append(demo.evaluation_graph(farm, period=("2019-06-01", "2019-06-07")).id)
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
