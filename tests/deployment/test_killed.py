"""Killed at any moment, farm append, weather add, forecast and the day's job
leave every table as it was or as the finished command leaves it.

Each command runs in a child process that reports every SQL statement before
sending it and pauses briefly there; the child is killed (SIGKILL) as it
reaches a statement drawn at random, more often among its last ones, where
the writes are. Then the tables are checked, and the command run to its end.
"""
import os
import pathlib
import random
import signal
import subprocess
import sys

import pandas as pd
import pytest

from Tessaril.operation import deployment
from Tessaril.farms import registry as farms
from Tessaril.farms import weather
from Tessaril.db.monitor_tables import LiveScoresTB, MonitorChecksTB
from Tessaril.db.weather_tables import WeatherRunDataTB, WeatherRunsTB

from deploy_support import FARM, PACKAGE_ROOT

CHILD = """
import json, sys, time
from sqlalchemy import event
from sqlalchemy.engine import Engine

def pause(*args):
    sys.stdout.write("statement\\n")
    sys.stdout.flush()
    time.sleep(0.01)

event.listen(Engine, "before_cursor_execute", pause)
what = json.loads(sys.argv[1])
if what[0] == "daily":
    from Tessaril.operation import fleet
    fleet.daily_farm(*what[1:])
else:
    from Tessaril.cli import main
    main(what, standalone_mode=False)
print("done")
"""
KILLS = 3


def child(args, home, kill_at=None):
    """Run the command; with ``kill_at``, kill it as it reaches that statement.
    Returns the statements it reached."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(home))
    import json

    process = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(args)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    reached = 0
    for line in process.stdout:
        if line.strip() == "statement":
            reached += 1
            if kill_at is not None and reached == kill_at:
                os.kill(process.pid, signal.SIGKILL)
                break
    _, err = process.communicate(timeout=120)
    if kill_at is None:
        assert process.returncode == 0, err
    return reached


def moments(count, rng):
    """Statements to kill at: one anywhere, the others among the last third."""
    return sorted({rng.randint(1, count)} | {rng.randint(max(1, count * 2 // 3), count) for _ in range(KILLS - 1)})


def kill_and_check(args, home, check, rng):
    """The command killed at random statements, ``check`` after each, then run to its end."""
    # A run that is thrown away tells how many statements a run sends: a copy of the workspace keeps the state.
    import shutil

    from Tessaril.db import models

    home = pathlib.Path(home)
    probe = home.parent / ("probe-%d" % rng.randint(0, 10**9))
    # Copying opens and closes the database's files in this process, which drops
    # every POSIX lock this process holds on them: its open connections go first,
    # or another process would take the WAL for its own and leave them a stale view.
    models.dispose_engine()
    shutil.copytree(str(home), str(probe))
    count = child(args, probe)
    shutil.rmtree(str(probe))
    for at in moments(count, rng):
        child(args, home, kill_at=at)
        check()
    child(args, home)
    check()


def series_state():
    record = farms.get_farm(FARM)
    farms._cache.clear()
    series = farms.load_series(FARM)
    assert record["rows"] == len(series) and record["end"] == series.index[-1].strftime("%Y-%m-%d %H:%M:%S")
    return len(series)


@pytest.fixture
def rng():
    seed = random.randrange(10**6)
    print("kill moments drawn with seed %d" % seed)
    return random.Random(seed)


def test_a_killed_append_or_weather_add_leaves_nothing_half_written(farm, tmp_path, rng):
    from Tessaril.config import settings

    home = settings.HOME
    day = pd.date_range("2019-07-01", periods=24, freq="h")
    pd.DataFrame({"dtime": day, "power": 1.0, "beam": 100.0}).to_csv(tmp_path / "append.csv", index=False)
    before = series_state()
    kill_and_check(["farm", "append", FARM, "--csv", str(tmp_path / "append.csv")], home, lambda: series_state() in (before, before + 24), rng)
    assert series_state() == before + 24

    archive = pd.DataFrame({"issued_at": ["2019-06-30 10:00"] * 24 + ["2019-07-01 10:00"] * 24, "time": list(day) + list(day + pd.Timedelta(days=1)), "beam": 5.0})
    archive.to_csv(tmp_path / "archive.csv", index=False)

    def runs_whole():
        runs, data = WeatherRunsTB.find(), WeatherRunDataTB.find()
        assert len(runs) in (0, 2) and sorted(r["run_id"] for r in runs) == sorted(d["run_id"] for d in data)

    kill_and_check(["weather", "add", FARM, "--csv", str(tmp_path / "archive.csv")], home, runs_whole, rng)
    assert len(weather.list_runs(FARM)) == 2


def test_a_killed_forecast_or_daily_job_leaves_nothing_half_written(farm, tmp_path, rng):
    from Tessaril.config import settings

    home = settings.HOME
    deployment.promote(FARM)
    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)

    def whole_days():
        issued = deployment.issued_forecasts(FARM)
        assert issued.groupby(["graph_id", "day"]).size().isin([24]).all()
        assert len(LiveScoresTB.find()) <= len(issued.groupby(["graph_id", "day"]))
        return issued

    kill_and_check(["forecast", "--farm", FARM, "--date", "2019-06-30", "--as-of", "2019-06-29 10:00"], home, whole_days, rng)
    assert len(whole_days()) == 24
    kill_and_check(["daily", FARM, "2019-06-29 12:00"], home, whole_days, rng)
    assert len(whole_days()) == 24 and len(LiveScoresTB.find()) == 1 and MonitorChecksTB.find()
