"""Fleet training and evaluation on real Dask clusters: a local one, one started
by hand with `dask scheduler` and `dask worker`, and one that loses a worker."""
import os
import signal
import subprocess
import threading
import time

import pandas as pd
import pytest

from Tessaril import signing
from Tessaril.modelling import evaluation
from Tessaril.operation import fleet
from Tessaril.constants import GRAPHTYPE, STATUS

from .conftest import FARMS, GRAPH_NAMES, PLAN, PYTHON, child_environment, free_port, scores


def graph_rows(**filters):
    from Tessaril.db.models import GraphsTB

    return GraphsTB.find(available=1, **filters)


def stored_graph_ids():
    from sqlalchemy import select

    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import get_engine

    with get_engine().connect() as connection:
        return sorted(connection.execute(select(graph_store.c.graph_id)).scalars())


def test_fleet_train_stores_every_graph_once_and_a_second_run_reuses_them(fleet_workspace, cluster):
    rows = fleet_workspace.rows
    assert list(rows) == FARMS
    assert all([r["name"] for r in rows[f]] == GRAPH_NAMES for f in FARMS)
    assert {r["outcome"] for f in FARMS for r in rows[f]} == {"trained"}
    trained = graph_rows(category=GRAPHTYPE.TRAIN)
    assert len(trained) == len(FARMS) * len(GRAPH_NAMES) and {r["status"] for r in trained} == {STATUS.SUCCESS}
    # Every graph is in the database; the workspace holds no graph file.
    assert set(stored_graph_ids()) >= {str(r["id"]) for r in trained}
    assert not os.path.exists(os.path.join(fleet_workspace.home, "graphs"))

    with open(PLAN) as handle:
        again = fleet.fleet_train(FARMS[:1], handle.read(), scheduler=cluster[0])
    assert [(r["id"], r["outcome"]) for r in again[FARMS[0]]] == [(r["id"], "reused") for r in rows[FARMS[0]]]


def test_local_cluster_scores_are_those_of_per_farm_evaluation(fleet_workspace, cluster):
    results = fleet.fleet_evaluate(scheduler=cluster[0])
    # By default: every farm with trained graphs (not the demo farm, which has none), by id.
    assert list(results) == sorted(FARMS)
    for farm_id in FARMS:
        alone = evaluation.evaluate_farm(farm_id)
        assert scores(results[farm_id]) == scores(alone)
        assert {s[2] for s in scores(alone)} == {STATUS.SUCCESS}
        pd.testing.assert_frame_equal(results[farm_id]["backtest"], alone["backtest"])
        assert results[farm_id]["graph_id"] == alone["graph_id"]
    # A replica has the same data as its farm, so the same scores.
    assert [s[1] for s in scores(results["pvdaq-50"])] == [s[1] for s in scores(results["pvdaq-50-replica"])]
    assert len(graph_rows(category=GRAPHTYPE.EVALUATE)) == len(FARMS)


def test_bad_input_is_reported_per_farm_after_the_others_finish(fleet_workspace, cluster):
    with pytest.raises(fleet.FleetError) as info:
        fleet.fleet_evaluate(["pv-denver", "serf-east"], scheduler=cluster[0])
    assert str(info.value) == "1 of the farms failed: pv-denver: farm pv-denver has no trained graphs to evaluate"
    assert list(info.value.results) == ["serf-east"]
    with pytest.raises(LookupError, match="unknown farm 'nowhere'"):
        fleet.fleet_evaluate(["nowhere"], scheduler=cluster[0])


def _start(arguments, env, log):
    return subprocess.Popen([PYTHON, "-m", "dask"] + arguments, env=env, stdout=log, stderr=subprocess.STDOUT)


def _score_tables(output):
    """{farm id: [(name, score, status)]} of the tables `tessaril fleet evaluate` prints."""
    tables, farm = {}, None
    for line in output.splitlines():
        if line.startswith("Day-ahead accuracy of farm "):
            farm = line.split()[4].rstrip(",")
            tables[farm] = []
        elif farm and line[:1] == " " and line.split()[0].isdigit():
            parts = line.split()
            tables[farm].append((parts[2], float(parts[3]), parts[9]))
    return {k: sorted(v) for k, v in tables.items()}


def test_a_cluster_started_by_hand_gives_the_scores_of_per_farm_evaluation(fleet_workspace, tmp_path):
    port = free_port()
    address = "tcp://127.0.0.1:%d" % port
    log = open(str(tmp_path / "cluster.log"), "w")
    processes = [_start(["scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"], child_environment(), log)]
    homes = [tmp_path / ("worker-%d" % n) for n in (1, 2)]
    key = signing.key().hex()
    try:
        for home in homes:
            # Only the package, the database URL, the workspace key and a home of its own.
            env = child_environment(TESSARIL_HOME=home, TESSARIL_DATABASE_URL=fleet_workspace.url, TESSARIL_KEY=key)
            processes.append(
                _start(["worker", address, "--nworkers", "1", "--nthreads", "1", "--no-dashboard", "--host", "127.0.0.1"], env, log)
            )
        command = [PYTHON, "-m", "Tessaril", "fleet", "evaluate", "--home", fleet_workspace.home, "--scheduler", address]
        env = child_environment(TESSARIL_DATABASE_URL=fleet_workspace.url)
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                # A worker slow to shut down on a loaded machine is not what this test checks.
                process.kill()
                process.wait(timeout=30)
        log.close()
    assert done.returncode == 0, done.stderr + open(str(tmp_path / "cluster.log")).read()
    assert "Evaluating" not in done.stderr  # a pipe, not a terminal: no progress frames
    tables = _score_tables(done.stdout)
    assert list(tables) == sorted(FARMS)
    for farm_id in FARMS:
        expected = [(name, float("%.3f" % score), status) for name, score, status in scores(evaluation.evaluate_farm(farm_id))]
        assert tables[farm_id] == expected
    # Each worker re-created the stored component's code in its own cache, and kept nothing else.
    for home in homes:
        assert sorted(os.listdir(str(home))) == ["custom"]
        assert any(name.endswith(".py") for _, _, files in os.walk(str(home / "custom")) for name in files)


def daily_rows():
    from sqlalchemy import select

    from Tessaril.db.forecast_tables import forecasts
    from Tessaril.db.models import get_engine
    from Tessaril.db.monitor_tables import live_scores

    with get_engine().connect() as connection:
        return [sorted(tuple(row) for row in connection.execute(select(table))) for table in (forecasts, live_scores)]


def test_daily_issues_tomorrow_where_its_weather_run_is_in_reports_the_others_and_runs_again_the_same(fleet_workspace, cluster):
    from Tessaril.operation import deployment
    from Tessaril.farms import weather

    fleet.fleet_evaluate(["pvdaq-50", "serf-east"], scheduler=cluster[0])
    for farm_id in ("pvdaq-50", "serf-east"):
        deployment.promote(farm_id)
    # Runs simulated from the measured weather; serf-east's data is of another year, so it has none for the day.
    run = weather.add_simulated_run("pvdaq-50", "2012-08-30 10:00", days=1)
    outcomes = []
    for _ in range(2):
        with pytest.raises(fleet.FleetError) as info:
            fleet.fleet_daily(["pvdaq-50", "serf-east"], scheduler=cluster[0], as_of="2012-08-30 12:00")
        assert str(info.value).startswith("1 of the farms failed: serf-east: farm serf-east has no weather run issued by 2012-08-30 12:00-0700 that covers 2012-08-31")
        outcomes.append((info.value.results["pvdaq-50"], daily_rows()))
    (first, rows), (second, again) = outcomes
    assert (first["forecast"]["day"], first["forecast"]["rows_written"], first["forecast"]["weather_run_id"]) == ("2012-08-31", 96, run["run_id"])
    assert second["forecast"]["already"] and again == rows
    # The day was measured already: its live score is in, the same both times.
    assert [d["day"].isoformat() for d in first["monitor"]["days"]] == ["2012-08-31"]
    assert first["monitor"]["window"] == second["monitor"]["window"] and first["monitor"]["window"]["steps"] == 96


def test_a_worker_killed_mid_evaluation_loses_no_score(fleet_workspace, cluster):
    from distributed import Client

    from Tessaril.db.models import GraphsTB

    GraphsTB.set(score=None, e_status=None, evaluate_time=None).where(category=GRAPHTYPE.TRAIN)
    address = cluster[0]
    outcome = {}
    with Client(address, set_as_default=False) as client:
        pids = client.run(os.getpid)
        runner = threading.Thread(target=lambda: outcome.update(results=fleet.fleet_evaluate(FARMS, scheduler=address)))
        runner.start()
        victim = None
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline:
            busy = [worker for worker, keys in client.processing().items() if keys and worker in pids]
            if busy:
                victim = busy[0]
            else:
                time.sleep(0.01)
        assert victim is not None, "no task started"
        time.sleep(0.2)
        os.kill(pids[victim], signal.SIGKILL)
        runner.join(timeout=120)
        assert not runner.is_alive()
        # The nanny started a new worker process in its place (once the scheduler has let the dead one go,
        # which may come after the evaluation finished on the other worker).
        deadline = time.monotonic() + 60
        while victim in client.scheduler_info()["workers"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert pids[victim] not in client.run(os.getpid).values()
    results = outcome["results"]
    assert list(results) == FARMS
    for farm_id in FARMS:
        rows = graph_rows(category=GRAPHTYPE.TRAIN, biz_id=farm_id)
        assert len(rows) == len(GRAPH_NAMES)
        assert all(r["e_status"] == STATUS.SUCCESS and r["score"] is not None and r["evaluate_time"] for r in rows)
        assert len(graph_rows(category=GRAPHTYPE.EVALUATE, biz_id=farm_id)) == 1
        assert scores(results[farm_id]) == sorted((r["name"], r["score"], r["e_status"]) for r in rows)
        assert scores(results[farm_id]) == scores(evaluation.evaluate_farm(farm_id))


def test_a_worker_killed_after_its_commit_leaves_each_farm_one_evaluation(fleet_workspace, cluster, tmp_path):
    from distributed import Client

    from Tessaril.db.evaluation_tables import EvaluationsTB

    marks = str(tmp_path)

    def pause_after_commit(folder=marks):
        # In each worker: after the evaluation's commit, say so and wait to be killed.
        from Tessaril.modelling import evaluation

        write = evaluation._write

        def written(*args, **kwargs):
            done = write(*args, **kwargs)
            with open(os.path.join(folder, "%d" % os.getpid()), "w") as handle:
                handle.write(str(done[0]))
            time.sleep(5)
            return done

        evaluation._write = written

    address = cluster[0]
    before = {r["id"] for r in EvaluationsTB.find()}
    outcome = {}
    with Client(address, set_as_default=False) as client:
        client.run(pause_after_commit)
        runner = threading.Thread(target=lambda: outcome.update(results=fleet.fleet_evaluate(FARMS, scheduler=address)))
        runner.start()
        deadline = time.monotonic() + 120
        while not os.listdir(marks) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert os.listdir(marks), "no evaluation committed"
        victim = int(os.listdir(marks)[0])
        os.kill(victim, signal.SIGKILL)
        runner.join(timeout=240)
        assert not runner.is_alive()
    results = outcome["results"]
    new = [r for r in EvaluationsTB.find() if r["id"] not in before]
    # Every farm's evaluation stored once, under its key, and the one its result names.
    assert sorted(r["farm_id"] for r in new) == sorted(FARMS)
    assert {r["request_key"].split("/", 1)[1] for r in new} == set(FARMS) and len({r["request_key"].split("/")[0] for r in new}) == 1
    assert {farm_id: results[farm_id]["evaluation_id"] for farm_id in FARMS} == {r["farm_id"]: r["id"] for r in new}


def _tessaril(fleet_workspace, *arguments):
    return [PYTHON, "-m", "Tessaril"] + list(arguments) + ["--home", fleet_workspace.home]


def test_daily_on_a_healthy_fleet_prints_nothing_on_stderr_and_dasks_log_with_v(fleet_workspace, cluster):
    from Tessaril.operation import deployment
    from Tessaril.farms import weather

    fleet.fleet_evaluate(["pvdaq-50"], scheduler=cluster[0])
    deployment.promote("pvdaq-50")
    weather.add_simulated_run("pvdaq-50", "2012-08-29 10:00", days=1)
    env = child_environment(TESSARIL_DATABASE_URL=fleet_workspace.url)
    command = _tessaril(fleet_workspace, "daily", "--farm", "pvdaq-50", "--workers", "2", "--as-of", "2012-08-29 12:00")
    for _ in range(2):
        quiet = subprocess.run(command, env=env, capture_output=True, text=True, timeout=180)
        assert (quiet.returncode, quiet.stderr) == (0, "")
        assert quiet.stdout.splitlines()[2].split()[:3] == ["pvdaq-50", str(deployment.online_graph("pvdaq-50")["id"]), "2012-08-30"]
    shown = subprocess.run(command + ["-v"], env=env, capture_output=True, text=True, timeout=180)
    assert shown.returncode == 0 and " distributed.scheduler: " in shown.stderr


def _interrupted(command, env, when):
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        when(process)
        # As a terminal sends it: to the command and every process it started.
        os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
    return process.returncode, err


def test_ctrl_c_exits_130_with_one_line_in_start_up_and_amid_the_fleets_work(fleet_workspace):
    from Tessaril.db.evaluation_tables import EvaluationsTB

    env = child_environment(TESSARIL_DATABASE_URL=fleet_workspace.url)
    daily = _tessaril(fleet_workspace, "daily", "--workers", "2", "--as-of", "2012-08-29 12:00")
    for delay in (0.15, 0.6):
        assert _interrupted(daily, env, lambda process: time.sleep(delay)) == (130, "Interrupted.\n")

    before = len(EvaluationsTB.find())

    def first_farm_done(process):
        deadline = time.monotonic() + 120
        while len(EvaluationsTB.find()) == before and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)

    evaluate = _tessaril(fleet_workspace, "fleet", "evaluate", "--workers", "1")
    assert _interrupted(evaluate, env, first_farm_done) == (130, "Interrupted.\n")
