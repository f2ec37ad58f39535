"""A small workspace for the dashboard's tests, made and served in child processes."""
import inspect
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from click.testing import CliRunner

import Tessaril

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
FARM = "pv-denver"
# A farm with gaps in its series and weather runs, never evaluated.
GAPPY = "gappy"
# A graph name that a page would run as a script if it were not escaped.
PROBE = "<script>alert(1)</script>"

PLAN = '''
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "irradiance-by-hour"
step = [
  {component = "Hourly irradiance"},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "%s"
step = [
  {component = "Calendar features"},
  {component = "Ridge regression", alpha = 10.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]
''' % PROBE.replace('"', '\\"')

# Trains, evaluates twice (a history), promotes, forecasts; prints what the API says.
_MAKE = '''
import inspect
import json
from Tessaril import api, overview
from Tessaril.modelling import evaluation
# A stored-code component of our own: the shipped one's code under another class name.
shipped = api.show_component(api.resolve_component("Irradiance by hour"))["code"]
mine = api.add_component("Estimator", code=shipped.replace("IrradianceByHour", "HourlyIrradiance"), name="Hourly irradiance")
api.train(%(farm)r, %(plan)r, "2019-03-01", "2019-05-31")
# A like-for-like month, then shorter ones and a daylight one: the ranking follows the month, not the latest.
evaluation.evaluate_farm(%(farm)r, "2019-06-01", "2019-06-30")
evaluation.evaluate_farm(%(farm)r, "2019-06-01", "2019-06-14")
evaluation.evaluate_farm(%(farm)r, "2019-06-15", "2019-06-30")
evaluation.evaluate_farm(%(farm)r, "2019-06-15", "2019-06-30", hours="daylight")
# A first online graph, then the one the month ranks best: two generations.
ranking, _ = evaluation.ranking_evaluation(%(farm)r)
api.promote(%(farm)r, [r for r in ranking.rows if r.status == "success"][-1].graph_id)
early = {"weather": "measured"} if "weather" in inspect.signature(api.forecast).parameters else {}
if "as_of" in inspect.signature(api.forecast).parameters:
    early["as_of"] = "2019-06-25 10:00"
api.forecast(%(farm)r, "2019-06-26", **early)
if hasattr(api, "monitor"):
    api.monitor(%(farm)r)
api.promote(%(farm)r)
# Past days, replayed on their measured weather where forecasts read weather runs.
replay = {"weather": "measured"} if "weather" in inspect.signature(api.forecast).parameters else {}
for day, before in (("2019-06-27", "26"), ("2019-06-28", "27"), ("2019-06-29", "28"), ("2019-06-30", "29")):
    # Made at 10:00 the day before, as the day's job makes it: issued, not a replay.
    made = {"as_of": "2019-06-%%s 10:00" %% before} if "as_of" in inspect.signature(api.forecast).parameters else {}
    api.forecast(%(farm)r, day, **dict(replay, **made))
if hasattr(api, "monitor"):
    api.monitor(%(farm)r)
live = api.live_accuracy(%(farm)r)
# New code in the catalogue after the promotion: the online graph keeps its frozen copy.
api.update_component(mine, code=api.show_component(mine)["code"] + "\\n# reviewed\\n")
# A farm with holes in its series and two weather runs, never evaluated.
import os, tempfile
import pandas as pd
folder = tempfile.mkdtemp()
times = pd.date_range("2024-05-01", periods=72, freq="h")
frame = pd.DataFrame({"time": times.strftime("%%Y-%%m-%%d %%H:%%M"), "power": [float(i %% 24) / 4 for i in range(72)], "ghi": [float(i) for i in range(72)]})
frame.loc[50, "power"] = None
frame.drop(index=range(30, 36)).to_csv(os.path.join(folder, "gappy.csv"), index=False)
api.add_farm(%(gappy)r, os.path.join(folder, "gappy.csv"), 6.0, timezone="Etc/GMT-2", name=%(probe)r)
with open(os.path.join(folder, "runs.csv"), "w") as handle:
    handle.write("issued_at,time,ghi\\n2024-05-01 08:00,2024-05-02 00:00,1\\n2024-05-01 08:00,2024-05-02 23:00,2\\n"
                 "2024-05-02 08:00,2024-05-03 00:00,3\\n2024-05-02 08:00,2024-05-03 23:00,4\\n")
api.add_weather(%(gappy)r, os.path.join(folder, "runs.csv"))
ranked = [[r.rank, r.graph_id, r.name, r.score] for r in evaluation.ranking_evaluation(%(farm)r)[0].rows]
print(json.dumps({
    "farms": [f["farm_id"] for f in api.list_farms()],
    "ranked": ranked,
    "online": api.online_graph(%(farm)r)["id"],
    "catalogue": len(api.catalogue_listing()),
    "live_days": len(live["daily"]) if live else 0,
    "ranking_evaluation": evaluation.ranking_evaluation(%(farm)r)[0].id,
    "evaluations": [[e.id, e.start, e.end, e.days, e.hours] for e in evaluation.evaluations(%(farm)r)],
    "latest": [[r.rank, r.graph_id, r.name, r.score] for r in api.score_table(%(farm)r)],
    "generations": [[g["graph_id"], g["source_graph_id"], g["days"]] for g in overview.online_generations(%(farm)r)],
}))
'''


def child_env(home, **extra):
    env = dict(os.environ, TESSARIL_HOME=str(home), PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]))
    env.pop("TESSARIL_DATABASE_URL", None)
    env.update(extra)
    return env


def make_workspace(home):
    """The workspace in ``home``; returns what the API says of it."""
    done = subprocess.run(
        [sys.executable, "-c", _MAKE % {"farm": FARM, "plan": PLAN, "gappy": GAPPY, "probe": PROBE}],
        env=child_env(home), capture_output=True, text=True, timeout=300,
    )
    if done.returncode:
        raise AssertionError("making the workspace failed:\n%s" % done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(home, port):
    """``tessaril ui`` on the workspace, in a child process, once it answers."""
    process = subprocess.Popen(
        [sys.executable, "-m", "Tessaril", "ui", "--home", str(home), "--port", str(port)],
        env=child_env(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    deadline = time.time() + 60
    while time.time() < deadline:
        if process.poll() is not None:
            raise AssertionError("tessaril ui exited: %s" % process.stderr.read()[-3000:])
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/static/style.css" % port, timeout=2).read()
            return process
        except (urllib.error.URLError, OSError):
            time.sleep(0.2)
    process.kill()
    raise AssertionError("tessaril ui did not answer within a minute")


def get(url):
    """(status, body text) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=60) as response:
            return response.status, response.read().decode("utf-8")
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode("utf-8")


def cli_runner():
    """A runner that keeps standard error apart (click before 8.2 only when asked)."""
    kwargs = {"mix_stderr": False} if "mix_stderr" in inspect.signature(CliRunner).parameters else {}
    return CliRunner(**kwargs)
