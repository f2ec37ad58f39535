"""A new user's path through the commands: their own farm CSV, an import-path,
a stored-code and a shipped component, a plan, training, a ranked score table;
then new code for the stored-code component, used by the next training and
evaluation in the same process and in a new one."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

import Tessaril
from Tessaril.cli import main

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))

HOURLY = textwrap.dedent(
    '''
    import numpy as np


    class HourlyProfile(object):
        """The mean power of each hour of the day, times SCALE."""

        def fit(self, X, y):
            hours = X.index.hour.to_numpy()
            y = np.asarray(y, dtype=float)
            self.mean_ = np.array([y[hours == h].mean() if (hours == h).any() else 0.0 for h in range(24)])
            return self

        def predict(self, X):
            return self.mean_[X.index.hour.to_numpy()] * SCALE


    SCALE = 1.0
    '''
)

PLAN = textwrap.dedent(
    """
    [[graph]]
    name = "tree"

      [[graph.step]]
      component = "Calendar features"

      [[graph.step]]
      component = "Tree"
      max_depth = 8
      random_state = 0

      [[graph.step]]
      component = "Clip to capacity"
      lower = 0.0
      upper = 6.0

    [[graph]]
    name = "profile"

      [[graph.step]]
      component = "Hourly profile"

      [[graph.step]]
      component = "Clip to capacity"
      lower = 0.0
      upper = 6.0
    """
)
TRAIN = ["--start", "2019-03-01", "--end", "2019-05-31"]
EVALUATE = ["--start", "2019-06-01", "--end", "2019-06-30"]


def own_farm_csv(path):
    """A 6 kW farm every 30 minutes, times in UTC with their offset, columns
    named the farm's way, rows in no order: made from the shipped weather."""
    from Tessaril.farms import registry as farms

    shipped = pd.read_csv(farms.DEMO_CSV, parse_dates=["dtime"]).set_index("dtime")
    series = shipped.resample("30min").interpolate()
    noise = np.random.default_rng(7).normal(0.0, 0.05, len(series))
    frame = pd.DataFrame(
        {
            "ac_kw": (series["power"].to_numpy() * 1.5 + noise).clip(0.0).round(4),
            "dni": series["beam"].to_numpy(),
            "dhi": series["diffuse"].to_numpy(),
            "t_amb": series["temp_air"].to_numpy(),
        },
        index=series.index.tz_localize("Etc/GMT+7").tz_convert("UTC"),
    )
    frame.index.name = "ts"
    frame.sample(frac=1.0, random_state=3).to_csv(str(path))


def run(*args):
    result = CliRunner().invoke(main, [str(a) for a in args], catch_exceptions=False)
    assert result.exit_code == 0, result.output
    return result.output


def ranked(output):
    """{name: (rank, score)} of the score table in the output."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("rank")) + 2
    rows = {}
    for line in lines[start:]:
        if not line.strip():
            break
        rank, _, name, score = line.split()[:4]
        rows[name] = (int(rank), float(score))
    return rows


@pytest.fixture
def user(tmp_home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    own_farm_csv(tmp_path / "site.csv")
    (tmp_path / "hourly.py").write_text(HOURLY)
    (tmp_path / "plan.toml").write_text(PLAN)
    return tmp_path


def test_own_farm_own_components_plan_training_and_a_ranked_score_table(user):
    added = run("farm", "add", "site-6", "--csv", "site.csv", "--capacity", "6", "--timezone", "Etc/GMT+7",
                "--time-column", "ts", "--power-column", "ac_kw", "--name", "Our site")
    assert "Farm site-6 (Our site): 5855 rows every 30min from 2019-03-01 00:00:00-07:00 to 2019-06-30 23:00:00-07:00" in added
    assert "site-6" in run("farm", "list")

    assert "Component 1001: Tree (import path sklearn.tree.DecisionTreeRegressor under Estimator)" in run(
        "component", "add", "--family", "Estimator", "--import-path", "sklearn.tree.DecisionTreeRegressor", "--name", "Tree")
    assert "Component 1002: Hourly profile (stored code HourlyProfile under Estimator)" in run(
        "component", "add", "--family", "Estimator", "--code-file", "hourly.py", "--name", "Hourly profile")
    assert "Component 1003: Clip to capacity (shipped ClipPower under PostProcessor)" in run(
        "component", "add", "--family", "PostProcessor", "--shipped", "ClipPower", "--name", "Clip to capacity")
    assert "check       passed" in run("component", "show", "1002")

    trained = run("train", "--farm", "site-6", "--plan", "plan.toml", *TRAIN)
    assert "tree" in trained and "profile" in trained
    first = ranked(run("evaluate", "--farm", "site-6", *EVALUATE))
    assert sorted(first) == ["profile", "tree"] and sorted(r for r, _ in first.values()) == [1, 2]
    assert all(0.5 < score < 1.0 for _, score in first.values())

    # New code, same long-running process: the next training and evaluation use it.
    (user / "hourly.py").write_text(HOURLY.replace("SCALE = 1.0", "SCALE = 0.5"))
    assert "Component 1002: Hourly profile, version 2" in run("component", "update", "1002", "--code-file", "hourly.py")
    retrained = run("train", "--farm", "site-6", "--plan", "plan.toml", *TRAIN)
    assert "a component's code changed" in retrained
    second = ranked(run("evaluate", "--farm", "site-6", *EVALUATE))
    assert second["tree"] == first["tree"]
    assert second["profile"][1] < first["profile"][1]

    # And a new process, after the code changed again.
    (user / "hourly.py").write_text(HOURLY.replace("SCALE = 1.0", "SCALE = 0.0"))
    run("component", "update", "1002", "--code-file", "hourly.py")
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    for args in (["train", "--farm", "site-6", "--plan", "plan.toml"] + TRAIN, ["evaluate", "--farm", "site-6"] + EVALUATE):
        done = subprocess.run([sys.executable, "-m", "Tessaril"] + args, env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
    third = ranked(done.stdout)
    assert third["tree"] == first["tree"]
    # Forecasting zero all day scores 1 - RMS(power) / capacity.
    assert third["profile"][1] < second["profile"][1]
