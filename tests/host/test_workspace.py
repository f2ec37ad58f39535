import contextlib
import io
import os
import subprocess
import sys

from sqlalchemy import inspect

import Tessaril
from Tessaril import workspace
from Tessaril.config import settings

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def tables():
    from Tessaril.db import models

    return set(inspect(models.get_engine()).get_table_names())


def test_a_new_workspace_needs_no_setup_step(tmp_home):
    from Tessaril.core.module import Module
    from Tessaril.db import models

    # The first table access, even from the compiled catalogue, finds the tables.
    with contextlib.redirect_stdout(io.StringIO()):
        assert dict(Module.show_all()) == {}
    assert set(models.metadata.tables) <= tables()
    assert os.path.isfile(os.path.join(str(tmp_home), "tessaril.db"))

    workspace.prepare()
    with contextlib.redirect_stdout(io.StringIO()):
        listing = Module.show_all()
    assert ("Data source", "DataSource") in listing and len(sum(listing.values(), [])) == 17


def test_dropped_tables_are_made_again(tmp_home):
    from Tessaril.db import models

    workspace.ensure_tables()
    models.metadata.drop_all(models.get_engine())
    assert tables() == {"alembic_version"}
    workspace.ensure_tables()
    workspace.ensure_tables()
    assert set(models.metadata.tables) <= tables()


def test_processes_preparing_a_fresh_workspace_at_once(tmp_home):
    script = "from Tessaril import workspace, farms; workspace.prepare(); farms.get_farm(farms.DEMO_FARM_ID); print(len(farms.list_farms()))"
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(tmp_home))
    runs = [subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    results = [run.communicate(timeout=180) for run in runs]
    assert [(run.returncode, out.strip()) for run, (out, _) in zip(runs, results)] == [(0, "1")] * 6, [e for _, e in results]
    from Tessaril.db.models import ModulesTB

    assert settings.HOME == str(tmp_home)
    assert len(ModulesTB.find(level=2)) == 17


def test_a_program_opens_its_workspace_once_at_its_start(tmp_home, tmp_path):
    from Tessaril import api
    from Tessaril.db import models

    elsewhere = tmp_path / "elsewhere"
    api.open(elsewhere, "sqlite:///%s" % (tmp_path / "shared.db"))
    assert (settings.HOME, settings.DATABASE_URL) == (str(elsewhere), "sqlite:///%s" % (tmp_path / "shared.db"))
    # The tables and the shipped catalogue are there, in that database.
    assert set(models.metadata.tables) <= tables() and api.component_ids()["sklearn.linear_model.Ridge"] == 122
    assert os.path.isfile(str(tmp_path / "shared.db")) and api.list_farms() == []
