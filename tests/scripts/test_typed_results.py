"""A user's script that reads the API's results by key type-checks under mypy --strict,
and a misspelt key or a wrong type in it is caught."""
import os
import subprocess
import sys

import pytest

import Tessaril

GOOD = '''\
from typing import List, Optional

from Tessaril import api
from Tessaril.api import AddedComponent, AddedFarm, ComponentRecord, FarmRecord, ForecastResult, RankedRow


def total_capacity(farms: List[FarmRecord]) -> float:
    return sum(farm["capacity"] for farm in farms)


def main() -> None:
    farms = api.list_farms()
    print(total_capacity(farms), [farm["start"] for farm in farms], farms[0]["columns"][0].upper())
    added: AddedFarm = api.add_farm("roof", "roof.csv", 9.6, timezone="Europe/Berlin")
    rows: int = added["rows"] + api.get_farm("roof")["gaps"]
    shown: ComponentRecord = api.show_component(122)
    names: List[str] = [p["name"] for p in shown["parameters"] if not p["required"]]
    loaded: Optional[str] = shown["class"]
    component: AddedComponent = api.add_component_outcome("Estimator", import_path="sklearn.linear_model.Lasso")
    same: int = api.add_component("Estimator", import_path="sklearn.linear_model.Lasso") + component["id"]
    issued: ForecastResult = api.forecast("pv-denver", "2019-06-30")
    accuracy: Optional[float] = issued["accuracy"]
    print(rows, names, loaded, same, accuracy, issued["issued_at"].isoformat(), issued["rows_written"] + 1)
    ranked: List[RankedRow] = api.score_table("pv-denver")
    best: str = ranked[0].name
    stored: Optional[float] = api.evaluations("pv-denver")[-1].rows[0].score
    print(best, stored)
'''

BAD = '''\
from Tessaril import api

farm = api.get_farm("roof")
print(farm["capacty"])
rows: str = farm["rows"]
print(api.show_component(122)["parameters"][0]["defualt"])
when: int = api.forecast("pv-denver", "2019-06-30")["day"]
print(api.score_table("pv-denver")[0].nmae_percent)
'''


def test_a_script_using_the_typed_results_passes_mypy_strict_and_its_mistakes_are_caught(tmp_path):
    if sys.version_info < (3, 9):
        pytest.skip("the test extra has no mypy on Python 3.8")
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
    if os.path.basename(root) != "site-packages":
        # The source tree; an installed package is found by mypy as a typed package.
        env["MYPYPATH"] = root
    command = [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir", str(tmp_path / "cache")]
    checked = subprocess.run(command + ["good.py", "bad.py"], cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=600)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if line.startswith("good.py")], checked.stdout
    assert sorted(int(line.split(":")[1]) for line in errors) == [4, 5, 6, 7, 8], checked.stdout
    assert '"capacty"' in checked.stdout and '"defualt"' in checked.stdout
