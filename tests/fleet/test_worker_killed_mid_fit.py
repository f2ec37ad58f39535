"""A worker killed while it fits a graph: Dask runs the task again, the new run
takes the dead worker's claim over, and every graph ends trained once."""
import os
import signal
import threading
import time

from Tessaril import components
from Tessaril.operation import fleet
from Tessaril.constants import GRAPHTYPE, STATUS

from claim_support import FIT_SLEEP_VARIABLE, SLOW_MEAN, claims_left, slow_plan

from .conftest import Workspace

FARMS = ["pv-denver"]
NAMES = ["slow-1", "slow-2", "slow-3", "slow-4"]


def test_a_worker_killed_mid_fit_leaves_no_graph_stuck(tmp_home):
    from distributed import Client, LocalCluster

    from Tessaril.db.models import GraphsTB

    # tmp_home: no code of an earlier workspace's cache stays imported.
    with Workspace("sqlite", tmp_home) as workspace:
        components.add_component("Estimator", code=SLOW_MEAN)
        env = {"TESSARIL_HOME": workspace.home, "TESSARIL_CLAIM_EXPIRY": "5", FIT_SLEEP_VARIABLE: "1.5"}
        cluster = LocalCluster(
            n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}, env=env
        )
        try:
            with Client(cluster, set_as_default=False) as client:
                pids = set(client.run(os.getpid).values())
                outcome = {}
                runner = threading.Thread(
                    target=lambda: outcome.update(rows=fleet.fleet_train(FARMS, slow_plan(NAMES), scheduler=cluster.scheduler_address))
                )
                runner.start()
                victim = None
                deadline = time.monotonic() + 60
                while victim is None and time.monotonic() < deadline:
                    holders = [c["pid"] for c in claims_left() if c["pid"] in pids]
                    victim = holders[0] if holders else None
                    time.sleep(0.02)
                assert victim is not None, "no fit started"
                os.kill(victim, signal.SIGKILL)
                runner.join(timeout=120)
                assert not runner.is_alive(), "fleet train is stuck"
        finally:
            cluster.close()
        rows = outcome["rows"]["pv-denver"]
        assert [r["name"] for r in rows] == NAMES and {r["status"] for r in rows} == {STATUS.SUCCESS}
        taken_over = [r for r in rows if "process %d" % victim in r["reason"]]
        assert len(taken_over) == 1 and "stopped unfinished" in taken_over[0]["reason"]
        trained = GraphsTB.find(category=GRAPHTYPE.TRAIN, biz_id="pv-denver")
        assert sorted(r["name"] for r in trained) == sorted(NAMES) and {r["status"] for r in trained} == {STATUS.SUCCESS}
        assert claims_left() == []
