"""Every command that reports something prints JSON of the shape the guide's table
documents, with ``-o`` before its name as after it, and CSV with a header line.
A time anywhere in the JSON carries its UTC offset."""
import csv
import io
import json
import os
import re

import pytest
from cli_support import cli_runner

from Tessaril.cli import main
from Tessaril.logger import rlog

GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "docs", "user-guide", "scripts.md")
_ROW = re.compile(r"^\| ((?:`[^`]+`(?:, )?)+) \| (object|list of): (.*) \|$")
_TIME = re.compile(r"^\d{4}-\d\d-\d\d[T ]\d\d:\d\d")
_OFFSET = re.compile(r"(Z|[+-]\d\d:\d\d)$")


def documented_shapes():
    """{command: (kind, keys)} from the guide's table "Every command's JSON"."""
    shapes = {}
    with open(GUIDE, encoding="utf-8") as handle:
        for line in handle:
            match = _ROW.match(line.strip())
            if not match:
                continue
            commands = re.findall(r"`([^`]+)`", match.group(1))
            keys = match.group(3)
            for command in commands:
                shapes[command] = (match.group(2), keys)
    for command, (kind, keys) in list(shapes.items()):
        referred = re.match(r"the keys of `([^`]+)`", keys)
        shapes[command] = (kind, shapes[referred.group(1)][1] if referred else keys)
    return {c: (kind, re.findall(r"`([^`]+)`", keys)) for c, (kind, keys) in shapes.items()}


SHAPES = documented_shapes()
PLAN = """
[[graph]]
name = "persistence"
step = [{component = "Lag features", columns = ["power"], lags = [48], freq = "h"}, {component = "Day-ahead persistence"}]
"""
CODE = '''
from sklearn.linear_model import Ridge


class SmallRidge(Ridge):
    """A ridge regression of its own."""
'''


@pytest.fixture(scope="module")
def ws(demo_run, tmp_path_factory):
    """The demo's workspace with a second farm's files, a plan and a stored-code component."""
    import pandas as pd

    from Tessaril import farms

    home, result = demo_run
    assert result.exit_code == 0, result.output
    files = tmp_path_factory.mktemp("files")
    demo = pd.read_csv(farms.DEMO_CSV)
    demo.iloc[:96].to_csv(files / "roof.csv", index=False)
    june = demo[demo["dtime"].str.startswith("2019-06-30")]
    june[["dtime", "beam", "diffuse", "temp_air", "wind_speed"]].to_csv(files / "weather.csv", index=False)
    (files / "plan.toml").write_text(PLAN)
    (files / "small_ridge.py").write_text(CODE)
    ws = {"home": str(home), "files": str(files)}
    added = run(ws, ["component", "add", "--family", "Estimator", "--code-file", "{files}/small_ridge.py"], "json")
    assert added.exit_code == 0, added.stderr
    ws["code_id"] = str(json.loads(added.stdout)["id"])
    yield ws


def run(ws, args, output):
    args = [a.format(**ws) for a in args]
    level = rlog.level
    try:
        if output == "json":
            # Before the command's name: honoured as after it.
            return cli_runner().invoke(main, ["-o", "json", "--home", ws["home"]] + args)
        return cli_runner().invoke(main, args + ["--home", ws["home"], "-o", output])
    finally:
        rlog.setLevel(level)


def check_times(value, where="$"):
    if isinstance(value, dict):
        for key, item in value.items():
            check_times(item, "%s.%s" % (where, key))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            check_times(item, "%s[%d]" % (where, index))
    elif isinstance(value, str) and _TIME.match(value):
        assert _OFFSET.search(value), "%s: %r has no UTC offset" % (where, value)


# In order: later commands use what earlier ones made; the retirements come last.
CASES = [
    ("db current", ["db", "current"], (0,)),
    ("db upgrade", ["db", "upgrade"], (0,)),
    ("key show", ["key", "show"], (0,)),
    ("farm add", ["farm", "add", "roof", "--csv", "{files}/roof.csv", "--capacity", "4", "--timezone", "Europe/Berlin"], (0,)),
    ("farm append", ["farm", "append", "roof", "--csv", "{files}/roof.csv"], (0,)),
    ("farm set", ["farm", "set", "roof", "--issue-time", "09:30"], (0,)),
    ("farm list", ["farm", "list"], (0,)),
    ("catalogue", ["catalogue"], (0,)),
    ("component add", ["component", "add", "--family", "Estimator", "--import-path", "sklearn.linear_model.Lasso", "--name", "Lasso"], (0,)),
    ("component update", ["component", "update", "{code_id}", "--code-file", "{files}/small_ridge.py"], (0,)),
    ("weather add", ["weather", "add", "pv-denver", "--csv", "{files}/weather.csv", "--issued-at", "2019-06-29 08:00"], (0,)),
    ("weather simulate", ["weather", "simulate", "pv-denver", "--issued-at", "2019-06-28 09:00"], (0,)),
    ("weather list", ["weather", "list", "pv-denver"], (0,)),
    ("train", ["train", "--farm", "pv-denver", "--plan", "{files}/plan.toml", "--start", "2019-05-01", "--end", "2019-05-31"], (0,)),
    ("evaluate", ["evaluate", "--farm", "pv-denver", "--start", "2019-06-01", "--end", "2019-06-07"], (0,)),
    ("evaluations", ["evaluations", "--farm", "pv-denver"], (0,)),
    ("graphs", ["graphs", "--farm", "pv-denver"], (0,)),
    ("promote", ["promote", "--farm", "pv-denver"], (0,)),
    ("forecast", ["forecast", "--farm", "pv-denver", "--date", "2019-06-30", "--weather", "measured", "--show"], (0,)),
    ("monitor", ["monitor", "--farm", "pv-denver"], (0, 3)),
    ("daily", ["daily", "--farm", "pv-denver", "--workers", "1", "--as-of", "2019-06-29 11:00"], (0, 3)),
    ("fleet train", ["fleet", "train", "--farm", "roof", "--workers", "1", "--plan", "{files}/plan.toml", "--start", "2019-03-01", "--end", "2019-03-03"], (0,)),
    ("fleet evaluate", ["fleet", "evaluate", "--farm", "pv-denver", "--workers", "1", "--start", "2019-06-01", "--end", "2019-06-03"], (0,)),
    ("fleet forecast", ["fleet", "forecast", "--farm", "pv-denver", "--workers", "1", "--date", "2019-06-30", "--weather", "measured"], (0,)),
    ("weather delete", ["weather", "delete", "pv-denver", "1", "--force"], (0,)),
    ("component retire", ["component", "retire", "{code_id}"], (0,)),
    ("graph retire", ["graph", "retire", "1"], (0,)),
    ("farm retire", ["farm", "retire", "roof", "--force"], (0,)),
    ("key rotate", ["key", "rotate"], (0,)),
]


def test_the_table_documents_every_command_tested_here():
    assert set(SHAPES) >= {name for name, _, _ in CASES}


@pytest.mark.parametrize("name, args, statuses", CASES, ids=[c[0] for c in CASES])
def test_json_matches_the_documented_shape(ws, name, args, statuses):
    kind, keys = SHAPES[name]
    shown = run(ws, args, "json")
    assert shown.exit_code in statuses, shown.stdout + shown.stderr
    document = json.loads(shown.stdout)
    items = [document] if kind == "object" else document
    assert isinstance(document, dict if kind == "object" else list) and items, document
    for item in items:
        assert list(item) == keys or set(item) == set(keys), (sorted(item), keys)
    check_times(document)


@pytest.mark.parametrize(
    "name, args, statuses", [c for c in CASES if c[0] in ("farm list", "weather list", "graphs", "evaluations", "key show", "db current")], ids=lambda v: v if isinstance(v, str) else ""
)
def test_csv_has_a_header_of_keys_and_times_with_offsets(ws, name, args, statuses):
    listed = run(ws, args, "csv")
    assert listed.exit_code in statuses, listed.stdout + listed.stderr
    rows = list(csv.DictReader(io.StringIO(listed.stdout)))
    assert rows and set(rows[0]) <= set(SHAPES[name][1])
    for row in rows:
        check_times(dict(row))
