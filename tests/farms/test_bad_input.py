"""Bad input that used to pass: each is refused in one line, exit status 1,
and nothing is stored."""
import inspect
import os
import sqlite3

import pandas as pd
import pytest
from click.testing import CliRunner

from Tessaril.cli import main

PARIS = "time,power\n2024-03-30 12:00,1\n2024-03-30 13:00,2\n2024-03-30 14:00,3\n"
LAGS = '[[graph]]\nname = "lags"\n  [[graph.step]]\n  component = "LagFeatures"\n  lags = "many"\n  [[graph.step]]\n  component = "Ridge regression"\n'
LABELS = '[[graph]]\nname = "labels"\n  [[graph.step]]\n  component = "CalendarFeatures"\n  [[graph.step]]\n  component = "Ridge regression"\n  label_columns = ["nope"]\n'
SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "schema", "previous_release", "sqlite.sql")


def _state(home):
    """What a refused command must leave as it was: every farm, series, graph, weather run and forecast."""
    from Tessaril.db.farm_tables import FarmSeriesTB, FarmsTB
    from Tessaril.db.forecast_tables import ForecastsTB
    from Tessaril.db.models import GraphsTB
    from Tessaril.db.weather_tables import WeatherRunsTB

    return [sorted(map(repr, model.find())) for model in (FarmsTB, FarmSeriesTB, GraphsTB, WeatherRunsTB, ForecastsTB)]


def _old_workspace_with_forecasts_at_a_skipped_hour(home):
    # The release before revisions kept forecasts in the farm's local time; farm-a is in Europe/Berlin,
    # where 2026-03-29 02:00 does not exist: it and 03:00 are one moment in UTC.
    os.makedirs(str(home), exist_ok=True)
    with sqlite3.connect(os.path.join(str(home), "tessaril.db")) as connection:
        with open(SCHEMA, encoding="utf-8") as handle:
            connection.executescript(handle.read())
        for hour, value in ((2, 0.5), (3, 0.75)):
            connection.execute(
                "INSERT INTO forecasts (farm_id, graph_id, dtime, day, value, issued_at) VALUES ('farm-a', 2, ?, '2026-03-29', ?, '2026-03-28 09:00:00.000000')",
                ("2026-03-29 %02d:00:00.000000" % hour, value),
            )


CASES = [
    # (files to write, command, the error's words)
    ({"a.csv": "time,power,power\n2024-05-01 00:00,1,1\n2024-05-01 01:00,2,2\n2024-05-01 02:00,3,3\n"}, ["farm", "add", "a", "--csv", "{a.csv}", "--capacity", "5"], "has repeated column names"),
    ({"a.csv": "time,power\n2024-05-01 00:00,1\n2024-05-01 01:00,1e300\n2024-05-01 02:00,3\n"}, ["farm", "add", "a", "--csv", "{a.csv}", "--capacity", "5"], "power 1e+300 kW at 2024-05-01 01:00 is"),
    ({"a.csv": "time,power\n2024-05-01 00:00,1\n2024-05-01 01:00,4000\n2024-05-01 02:00,3\n"}, ["farm", "add", "a", "--csv", "{a.csv}", "--capacity", "4"], "is 100000% of the capacity, 4 kW: is the power in W, or the capacity wrong?"),
    ({"a.csv": "time,power\n2019-07-01 00:00,6.5\n"}, ["farm", "append", "pv-denver", "--csv", "{a.csv}"], "power 6.5 kW at 2019-07-01 00:00 is 162% of the capacity, 4 kW"),
    ({"plan.toml": LAGS}, ["train", "--farm", "pv-denver", "--plan", "{plan.toml}"], "graph 'lags', step 1: LagFeatures refuses its arguments: ValueError: lags must be a positive whole number or a list of them, not 'many'"),
    ({"plan.toml": LABELS}, ["train", "--farm", "pv-denver", "--plan", "{plan.toml}"], "graph 'labels', step 2: label_columns names 'nope', which farm pv-denver does not have"),
    ({"w.csv": "time,temp\n2024-03-31 12:00,1\n"}, ["weather", "add", "paris", "--csv", "{w.csv}", "--issued-at", "2024-03-31 02:30"], "the local time 2024-03-31 02:30 does not exist in Europe/Paris"),
    ({}, ["db", "upgrade"], "the forecasts of farm farm-a (graph 2) hold a row at 2026-03-29 02:00:00, a local time that summer time skips in Europe/Berlin"),
]


@pytest.mark.parametrize("files, command, says", CASES, ids=[" ".join(c[1][:2]) + ": " + c[2][:30] for c in CASES])
def test_bad_input_is_one_line_exit_1_and_nothing_stored(tmp_home, tmp_path, files, command, says):
    from Tessaril import workspace
    from Tessaril.farms import registry as farms

    paths = {}
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
        paths[name] = str(tmp_path / name)
    if command[0] == "db":
        _old_workspace_with_forecasts_at_a_skipped_hour(tmp_home)
        with sqlite3.connect(os.path.join(str(tmp_home), "tessaril.db")) as connection:
            before = sorted(connection.execute("SELECT * FROM forecasts").fetchall())
    else:
        workspace.prepare()
        farms.register_demo_farm()  # the plans' cases train the demo farm
        (tmp_path / "paris.csv").write_text(PARIS.replace("power\n", "power,temp\n").replace(",1\n", ",1,5\n").replace(",2\n", ",2,5\n").replace(",3\n", ",3,5\n"))
        farms.add_farm("paris", str(tmp_path / "paris.csv"), 5.0, timezone="Europe/Paris")
        before = _state(tmp_home)
    arguments = [paths[part[1:-1]] if part.startswith("{") else part for part in command]
    result = CliRunner().invoke(main, arguments + ["--home", str(tmp_home)])
    assert result.exit_code == 1, result.output
    lines = result.output.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Error: ") and says in lines[0], lines
    if command[0] == "db":
        with sqlite3.connect(os.path.join(str(tmp_home), "tessaril.db")) as connection:
            assert sorted(connection.execute("SELECT * FROM forecasts").fetchall()) == before
    else:
        assert _state(tmp_home) == before


def test_power_over_the_capacity_is_stored_when_asked_and_a_little_over_it_with_a_warning(tmp_home, tmp_path):
    from Tessaril.farms import registry as farms

    (tmp_path / "a.csv").write_text("time,power\n2024-05-01 00:00,1\n2024-05-01 01:00,8\n2024-05-01 02:00,3\n")
    (tmp_path / "b.csv").write_text("time,power\n2024-05-01 03:00,5.5\n")
    # The standard error apart: click 8.2 and later always keep it so, earlier ones when asked.
    runner = CliRunner(**({"mix_stderr": False} if "mix_stderr" in inspect.signature(CliRunner).parameters else {}))
    added = runner.invoke(main, ["farm", "add", "a", "--csv", str(tmp_path / "a.csv"), "--capacity", "5", "--allow-over-capacity", "--home", str(tmp_home)])
    assert added.exit_code == 0 and farms.load_series("a")["power"].max() == 8
    appended = runner.invoke(main, ["farm", "append", "a", "--csv", str(tmp_path / "b.csv"), "--home", str(tmp_home)])
    assert appended.exit_code == 0, appended.output
    assert "WARNING Tessaril: %s: power up to 5.5 kW (at 2024-05-01 03:00) is above the capacity of 5 kW (110%%)" % (tmp_path / "b.csv") in appended.stderr


def test_component_update_with_the_stored_code_changes_nothing(tmp_home, tmp_path):
    from Tessaril import components
    from Tessaril.db.models import ModulesTB

    code = "class Half(object):\n    def fit(self, X, y):\n        return self\n    def predict(self, X):\n        return X.iloc[:, 0] * 0.5\n"
    component_id = components.add_component("Estimator", code=code)
    before = ModulesTB.find_one(id=component_id)
    (tmp_path / "same.py").write_text(code)
    result = CliRunner().invoke(main, ["component", "update", str(component_id), "--code-file", str(tmp_path / "same.py"), "--home", str(tmp_home)])
    assert result.exit_code == 0 and "unchanged, the same code is stored already" in result.output
    assert ModulesTB.find_one(id=component_id) == before
    (tmp_path / "new.py").write_text(code.replace("0.5", "0.25"))
    assert components.update_component(component_id, code_file=str(tmp_path / "new.py"))["version"] != before["version"]


@pytest.mark.parametrize("newest_first", [False, True])
def test_the_repeated_hour_of_autumn_keeps_its_values_in_either_order_of_rows(tmp_home, tmp_path, newest_first):
    from Tessaril.farms import registry as farms

    # Paris, 2024-10-27: 02:00-02:59 happens twice, first in summer time (UTC+2), then in winter time.
    times = pd.date_range("2024-10-27 00:00", periods=8, freq="30min", tz="UTC").tz_convert("Europe/Paris")
    rows = ["%s,%d" % (stamp.strftime("%Y-%m-%d %H:%M"), n) for n, stamp in enumerate(times)]
    text = "time,power\n" + "\n".join(reversed(rows) if newest_first else rows) + "\n"
    (tmp_path / "p.csv").write_text(text)
    farms.add_farm("p", str(tmp_path / "p.csv"), 10.0, timezone="Europe/Paris")
    series = farms.load_series("p")["power"]
    assert [stamp.tz_convert("UTC") for stamp in series.index] == list(times.tz_convert("UTC"))
    assert series.tolist() == list(range(8))


def test_rows_in_no_order_across_the_repeated_hour_are_refused(tmp_home, tmp_path):
    from Tessaril.farms import registry as farms

    (tmp_path / "p.csv").write_text("time,power\n2024-10-27 02:30,1\n2024-10-27 01:30,2\n2024-10-27 02:30,3\n2024-10-27 03:30,4\n2024-10-27 02:00,5\n2024-10-27 02:00,6\n")
    with pytest.raises(farms.FarmDataError, match="occurs twice in Europe/Paris where summer time ends, and the rows do not say which"):
        farms.add_farm("p", str(tmp_path / "p.csv"), 10.0, timezone="Europe/Paris")
