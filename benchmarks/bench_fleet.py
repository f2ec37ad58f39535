"""`fleet_evaluate` of the same farms on local clusters of 1, 2, 4 and 8 workers,
beside a single-process evaluation of every farm, all in one run.

    PYTHONPATH=src python benchmarks/bench_fleet.py [--farms 32] [--workers 1,2,4,8] [--database sqlite,postgresql]

The farms are the two shipped measured farms and replicas of them under other
farm ids (named "replica of ..."): the same measured data, so that there are
enough farms to keep eight workers busy. Every farm's graphs are trained once
(by `fleet_train`) from the plan below; then each cluster is started, its
`fleet_evaluate` of all farms timed (the cluster's start-up is reported apart),
and its scores compared with those of the single-process evaluation: they must
be identical. It runs on SQLite in a temporary workspace, then on the PostgreSQL
database that TESSARIL_TEST_POSTGRES_URL names (its tables dropped and made
anew), when it is set; the per-worker figure is the speed-up over one worker
divided by the number of workers (1.00: perfect scaling).
"""
import argparse
import os
import sys
import tempfile
import time

PLAN = """\
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [192], freq = "15min"},
  {component = "Day-ahead persistence", column = "power_lag192"},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]

[[graph]]
name = "forest"
step = [
  {component = "Calendar features"},
  {component = "Random forest", n_estimators = 40, min_samples_leaf = 5, random_state = 0, n_jobs = 1},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]

[[graph]]
name = "irradiance-by-hour"
step = [
  {component = "Irradiance by hour", columns = ["ghi", "ghi_clear"]},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]
"""


def farm_ids(count):
    from Tessaril.farms import measured as measured_farms

    originals = [f["farm_id"] for f in measured_farms.MEASURED_FARMS]
    measured_farms.register_measured_farms()
    ids = list(originals)
    number = 0
    while len(ids) < count:
        number += 1
        for original in originals:
            if len(ids) < count:
                replica = "%s-replica-%d" % (original, number)
                measured_farms.register_replica(original, replica)
                ids.append(replica)
    return ids


def scores(results):
    return {farm_id: sorted((row.name, row.score, row.status) for row in result["ranked"]) for farm_id, result in results.items()}


def load_average():
    try:
        return "load average %.2f, %.2f, %.2f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def run(backend, farm_count, counts):
    """Train the farms on a new workspace of ``backend``, then time ``fleet_evaluate``
    on each cluster size; prints one table."""
    from distributed import Client, LocalCluster

    from Tessaril.modelling import evaluation
    from Tessaril.operation import fleet
    from Tessaril.config import settings
    from Tessaril.db import models

    home = tempfile.mkdtemp(prefix="tessaril-bench-fleet-")
    models.dispose_engine()
    settings.HOME = home
    if backend == "postgresql":
        settings.DATABASE_URL = os.environ["TESSARIL_TEST_POSTGRES_URL"]
        models.metadata.drop_all(models.get_engine())
        models.dispose_engine()
    else:
        settings.DATABASE_URL = None
    ids = farm_ids(farm_count)
    started = time.perf_counter()
    fleet.fleet_train(ids, PLAN, workers=max(counts))
    print("%s: %d farms (%d measured, the others replicas of them), %d graphs each; trained in %.1f s on %d workers; %s"
          % (backend, len(ids), 2, PLAN.count("[[graph]]"), time.perf_counter() - started, max(counts), load_average()))

    started = time.perf_counter()
    reference = scores({farm_id: evaluation.evaluate_farm(farm_id) for farm_id in ids})
    single = time.perf_counter() - started
    print("")
    print("| workers | cluster start (s) | `fleet_evaluate` (s) | speed-up vs 1 worker | per worker | scores as single-process |")
    print("|---|---|---|---|---|---|")
    print("| single process, no cluster | - | %.2f | - | - | (reference) |" % single)
    one = None
    # The workers reach the database that the client names, whatever their own settings.
    environment = {"TESSARIL_HOME": home, "TESSARIL_DATABASE_URL": settings.DATABASE_URL}
    for count in counts:
        started = time.perf_counter()
        cluster = LocalCluster(n_workers=count, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}, env=environment)
        with Client(cluster, set_as_default=False) as client:
            client.wait_for_workers(count)
            start_up = time.perf_counter() - started
            # One warm-up task per worker: imports and the first database use.
            fleet.fleet_evaluate(ids[:count], scheduler=cluster.scheduler_address)
            started = time.perf_counter()
            results = fleet.fleet_evaluate(ids, scheduler=cluster.scheduler_address)
            elapsed = time.perf_counter() - started
        cluster.close()
        one = elapsed if one is None else one
        same = scores(results) == reference
        print("| %d | %.1f | %.2f | %.2f× | %.2f | %s |" % (count, start_up, elapsed, one / elapsed, one / elapsed / count, "identical" if same else "DIFFERENT"))
        if not same:
            sys.exit("%s: the scores of %d workers differ from the single-process evaluation" % (backend, count))
    print("")
    print("%s at the end; workspace %s" % (load_average(), home))
    print("")
    if backend == "postgresql":
        models.metadata.drop_all(models.get_engine())
    models.dispose_engine()
    settings.DATABASE_URL = None
    settings.HOME = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--farms", type=int, default=32)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--database", default="sqlite,postgresql", help="sqlite, postgresql or both, comma-separated")
    options = parser.parse_args()
    counts = [int(n) for n in options.workers.split(",")]
    backends = [b.strip() for b in options.database.split(",") if b.strip()]
    if "postgresql" in backends and not os.environ.get("TESSARIL_TEST_POSTGRES_URL"):
        print("postgresql: skipped, TESSARIL_TEST_POSTGRES_URL is not set")
        backends.remove("postgresql")

    from Tessaril.logger import rlog

    rlog.setLevel(100)
    for backend in backends:
        run(backend, options.farms, counts)


if __name__ == "__main__":
    main()
