"""Training claims: a graph left running by a process that died, or whose
heartbeat stopped, is trained by whoever finds it; a live owner is waited for,
and the wait says for whom."""
import os
import signal
import socket
import subprocess
import sys
import time

import psutil
import pytest

import Tessaril
from Tessaril import components
from Tessaril.modelling import training
from Tessaril.config import settings
from Tessaril.constants import GRAPHTYPE, STATUS

from claim_support import FIT_SLEEP_VARIABLE, SLOW_MEAN, claims_left, slow_plan
from product_support import FARM, TRAIN

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))

CHILD = """
import sys
from Tessaril.modelling import training
training.train(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])
"""


@pytest.fixture
def slow_plan_file(tmp_home, tmp_path):
    components.add_component("Estimator", code=SLOW_MEAN)
    path = tmp_path / "slow.toml"
    path.write_text(slow_plan(["slow"]))
    return str(path)


def _running_row():
    from Tessaril.db.models import GraphsTB

    return GraphsTB.find_one(category=GRAPHTYPE.TRAIN, biz_id=FARM, status=STATUS.RUNNING)


def test_a_training_killed_mid_fit_is_taken_over_by_the_next_one(slow_plan_file, tmp_home):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(tmp_home), **{FIT_SLEEP_VARIABLE: "120"})
    child = subprocess.Popen([sys.executable, "-c", CHILD, FARM, slow_plan_file, TRAIN[0], TRAIN[1]], env=env)
    try:
        deadline = time.monotonic() + 60
        while not any(c["pid"] == child.pid for c in claims_left()) and time.monotonic() < deadline:
            assert child.poll() is None, "the training ended before it was killed"
            time.sleep(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    left = _running_row()
    assert left is not None and [c["graph_id"] for c in claims_left()] == [left["id"]]

    started = time.monotonic()
    (row,) = training.train(FARM, slow_plan_file, *TRAIN)
    assert time.monotonic() - started < 30
    assert (row["id"], row["status"], row["outcome"]) == (left["id"], STATUS.SUCCESS, "trained")
    assert "process %d on host %s" % (child.pid, socket.gethostname()) in row["reason"] and "stopped unfinished" in row["reason"]
    assert claims_left() == []


def _claim(graph_id, host, pid, process_start):
    from sqlalchemy import insert

    from Tessaril.db import models
    from Tessaril.db.claim_tables import claims

    models.GraphsTB.set(status=STATUS.RUNNING).where(id=graph_id)
    with models.get_engine().begin() as connection:
        connection.execute(
            insert(claims).values(
                graph_id=graph_id, token="t-%s" % pid, host=host, pid=pid, process_start=process_start,
                claimed_at="2026-01-01 00:00:00", heartbeat_at="2026-01-01 00:00:00",
            )
        )


def test_a_silent_owner_elsewhere_is_taken_over_after_the_expiry_and_a_live_one_is_waited_for(slow_plan_file, monkeypatch):
    (trained,) = training.train(FARM, slow_plan_file, *TRAIN)
    me = psutil.Process()

    # A live process of this host (this one) holds the claim, its heartbeat within the expiry:
    # waited for, then an error naming it.
    monkeypatch.setattr(settings, "CLAIM_EXPIRY", 60)
    _claim(trained["id"], socket.gethostname(), me.pid, me.create_time())
    said = []
    with pytest.raises(training.TrainingError) as error:
        training.train(FARM, slow_plan_file, *TRAIN, wait_seconds=0.3, notify=said.append)
    owner = "process %d on host %s since 2026-01-01 00:00:00 UTC" % (me.pid, socket.gethostname())
    assert owner in str(error.value) and "still running" in str(error.value)
    assert len(said) == 1 and said[0].startswith("slow: waiting for graph %d, training in %s" % (trained["id"], owner))
    assert "giving up after 0.3 s" in said[0]

    # Another host's owner without a heartbeat for CLAIM_EXPIRY seconds has let go.
    from sqlalchemy import delete

    from Tessaril.db import models
    from Tessaril.db.claim_tables import claims

    with models.get_engine().begin() as connection:
        connection.execute(delete(claims))
    monkeypatch.setattr(settings, "CLAIM_EXPIRY", 0.5)
    _claim(trained["id"], "elsewhere", 4242, 1.0)
    started = time.monotonic()
    (row,) = training.train(FARM, slow_plan_file, *TRAIN, notify=said.append)
    assert 0.5 <= time.monotonic() - started < 20
    assert (row["id"], row["status"], row["outcome"]) == (trained["id"], STATUS.SUCCESS, "trained")
    assert "process 4242 on host elsewhere" in row["reason"] and claims_left() == []
