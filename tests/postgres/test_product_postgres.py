import os
import subprocess
import sys

import Tessaril
from Tessaril import components, workspace
from Tessaril.farms import registry as farms
from Tessaril.constants import MTYPE
from Tessaril.db.models import ModulesTB

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def test_user_ids_start_above_the_catalogue_on_postgresql_too(postgres, tmp_path):
    path = tmp_path / "model.py"
    path.write_text("class M(object):\n    def fit(self, X, y):\n        return self\n\n    def predict(self, X):\n        return X\n")
    assert components.add_component("Estimator", import_path="sklearn.linear_model.Lasso") == 1001
    # The sequence follows, so a plain insert does not collide.
    assert ModulesTB.insert(name="x", cls_name="x.y.Z", mtype=MTYPE.OUTER, level=2, parent_id=2) == 1002
    assert components.add_component("Estimator", code_file=str(path)) == 1003


def test_a_farm_on_postgresql(postgres, tmp_path):
    path = tmp_path / "f.csv"
    path.write_text("time,power\n2024-01-01 00:00,1.5\n2024-01-01 01:00,2\n2024-01-01 03:00,3\n")
    assert farms.add_farm("f", str(path), 3.0)["gaps"] == 1
    assert list(farms.load_series("f")["power"]) == [1.5, 2.0, 3.0]


def test_processes_creating_the_tables_of_a_fresh_database_at_once(postgres):
    from Tessaril.db import models

    models.metadata.drop_all(models.get_engine())
    models.dispose_engine()
    script = "from Tessaril import workspace; workspace.ensure_tables(); print('ok')"
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_DATABASE_URL=postgres)
    runs = [subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    results = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0] * 6, [err for _, err in results]
    workspace.ensure_tables()
    assert set(models.metadata.tables) <= set(__import__("sqlalchemy").inspect(models.get_engine()).get_table_names())
