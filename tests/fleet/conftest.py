import os
import socket
import sys
from types import SimpleNamespace

import pytest

import Tessaril
from Tessaril.config import settings

from postgres_support import postgres_url

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
PLAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plan.toml")
GRAPH_NAMES = ["persistence", "ridge", "irradiance-by-hour"]
# The two measured farms and a replica of one, so that a two-worker cluster has a queue.
FARMS = ["pvdaq-50", "serf-east", "pvdaq-50-replica"]
SETTING_VARIABLES = (
    "TESSARIL_HOME",
    "TESSARIL_DATABASE_URL",
    "TESSARIL_CUSTOM_CACHE_PATH",
    "TESSARIL_GRAPH_STORE",
    "TESSARIL_GRAPH_STORE_PATH",
    "TESSARIL_CLAIM_EXPIRY",
    "TESSARIL_CODE_CHECK_TIMEOUT",
    "TESSARIL_SQLITE_WAL",
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_environment(**values):
    """The environment of a child process: the package on its path, no
    Tessaril setting but those given."""
    env = {k: v for k, v in os.environ.items() if k not in SETTING_VARIABLES}
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env.update({k: str(v) for k, v in values.items()})
    return env


def database_url(backend, home):
    if backend == "sqlite":
        return "sqlite:///" + os.path.join(str(home), "tessaril.db")
    return postgres_url()


class Workspace(object):
    """Settings pointed at a workspace and a database; a PostgreSQL database
    is emptied before and after."""

    def __init__(self, backend, home):
        self.backend = backend
        self.home = str(home)
        self.url = database_url(backend, home)
        self.patch = pytest.MonkeyPatch()

    def __enter__(self):
        from Tessaril.db import models

        for variable in SETTING_VARIABLES:
            self.patch.delenv(variable, raising=False)
        self.patch.setenv("TESSARIL_HOME", self.home)
        self.patch.setenv("TESSARIL_DATABASE_URL", self.url)
        settings.reset()
        models.dispose_engine()
        self.empty()
        return self

    def empty(self):
        from Tessaril.farms import registry as farms
        from Tessaril.db import models

        if self.backend == "postgres":
            models.metadata.drop_all(models.get_engine())
            models.dispose_engine()
        # The series cache outlives a dropped database.
        farms._cache.clear()

    def __exit__(self, *exc):
        from Tessaril.db import models

        self.empty()
        models.dispose_engine()
        self.patch.undo()
        settings.reset()


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def fleet_workspace(request, tmp_path_factory):
    """A workspace whose FARMS have the test plan trained by ``fleet_train`` on
    a local cluster of two worker processes: (backend, home, url, rows)."""
    from Tessaril.operation import fleet
    from Tessaril.farms import measured as measured_farms

    with Workspace(request.param, tmp_path_factory.mktemp("fleet-" + request.param)) as workspace:
        measured_farms.register_measured_farms()
        measured_farms.register_replica("pvdaq-50", "pvdaq-50-replica")
        rows = fleet.fleet_train(FARMS, PLAN, workers=2)
        yield SimpleNamespace(backend=workspace.backend, home=workspace.home, url=workspace.url, rows=rows)


@pytest.fixture(scope="module")
def cluster(fleet_workspace):
    """A local cluster of two worker processes for the tests of a workspace:
    (its scheduler address, the cluster)."""
    from distributed import LocalCluster

    local = LocalCluster(
        n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}, env={"TESSARIL_HOME": fleet_workspace.home}
    )
    try:
        yield local.scheduler_address, local
    finally:
        local.close()


def scores(result):
    """(name, score, status) of a farm's ranked rows."""
    return sorted((row.name, row.score, row.status) for row in result["ranked"])


PYTHON = sys.executable
