import json
import os
import subprocess
import sys

import pytest
from click.testing import CliRunner

import Tessaril
from Tessaril.cli import main
from Tessaril.constants import GRAPHTYPE, STATUS

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
NAMES = {"persistence", "ridge", "boosting", "neighbours", "forest", "irradiance-by-hour"}


def invoke(*args, **env):
    return CliRunner(env=env or None).invoke(main, [str(a) for a in args])


def ranked_rows(output):
    """(rank, graph id, name, score) of the score table in the output."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("rank")) + 2
    rows = []
    for line in lines[start:]:
        if not line.strip():
            break
        rank, graph_id, name, score = line.split()[:4]
        rows.append((int(rank), int(graph_id), name, float(score)))
    return rows


def trained_records():
    from Tessaril.db.models import GraphsTB

    return GraphsTB.find(category=GRAPHTYPE.TRAIN)


def test_the_demo_trains_evaluates_ranks_and_draws(demo_run, workspace):
    _, result = demo_run
    assert "Catalogue: 17 components under 5 node classes" in result.output
    assert "Irradiance by hour" in result.output and "stored code" in result.output
    assert "Training" not in result.stderr  # no progress frames on a stderr that is no terminal

    rows = ranked_rows(result.output)
    assert {r[2] for r in rows} == NAMES and [r[0] for r in rows] == list(range(1, 7))
    assert [r[3] for r in rows] == sorted((r[3] for r in rows), reverse=True)
    assert all(0.5 < r[3] < 1 for r in rows)
    # The winner goes online and issues the day-ahead forecast of the last day.
    assert "Online graph of farm pv-denver: 8, a copy of %s [%d]" % (rows[0][2], rows[0][1]) in result.output
    assert "Day-ahead forecast for 2019-06-30: 24 values" in result.output

    picture = os.path.join(str(workspace), "demo.png")
    assert result.output.rstrip().endswith("Picture: %s" % picture)
    with open(picture, "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"

    # The scores went to the graph table through the evaluation node.
    records = {r["id"]: r for r in trained_records()}
    for rank, graph_id, name, score in rows:
        record = records[graph_id]
        assert (record["name"], record["status"], record["e_status"]) == (name, STATUS.SUCCESS, STATUS.SUCCESS)
        assert record["score"] == pytest.approx(score, abs=6e-4) and record["evaluate_time"]


def saved_stamps():
    from sqlalchemy import select

    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import get_engine

    with get_engine().connect() as connection:
        return dict(connection.execute(select(graph_store.c.graph_id, graph_store.c.saved_at)).all())


def test_a_second_demo_reuses_the_trained_graphs_and_gives_the_same_scores(demo_run, workspace):
    trained = {str(r["id"]) for r in trained_records()}
    stamps = {k: v for k, v in saved_stamps().items() if k in trained}
    assert set(stamps) == trained
    again = invoke("demo", "--home", workspace)
    assert again.exit_code == 0, again.output
    assert ranked_rows(again.output) == ranked_rows(demo_run[1].output)
    # The trained graphs were reused, not saved again.
    assert {k: v for k, v in saved_stamps().items() if k in trained} == stamps


def test_the_catalogue_and_the_graphs_are_listed(workspace):
    listing = invoke("catalogue", "--home", workspace)
    assert listing.exit_code == 0
    assert "17 components under 5 node classes" in listing.output
    assert "sklearn.ensemble.GradientBoostingRegressor" in listing.output

    graphs = invoke("graphs", "--home", workspace, "--farm", "pv-denver")
    assert graphs.exit_code == 0
    lines = graphs.output.splitlines()
    assert lines[0].split() == [
        "id", "farm", "name", "category", "status", "score", "evaluation", "scored", "over", "(evaluation)", "evaluated", "at", "(UTC)"
    ]
    # Each trained graph's score names the period of the evaluation that gave it.
    assert sum("2019-06-01 to 2019-06-30 (" in line for line in lines) == 6, graphs.output
    # Six trained graphs, the evaluation graph, the online graph, and the line naming the online graph.
    assert len(lines) == 2 + 8 + 1 and "day-ahead accuracy" in graphs.output
    assert lines[-1].startswith("Online graph of farm pv-denver: ")
    nowhere = invoke("graphs", "--home", workspace, "--farm", "elsewhere")
    assert nowhere.exit_code == 1 and "unknown farm 'elsewhere'" in nowhere.output


TIME = "an ISO 8601 time with its UTC offset"


def conforms(value, schema, where="$"):
    """Checks ``value`` against ``schema``: a type, TIME, a tuple of
    alternatives, a [schema] list of items, or a {key: schema} object with
    exactly those keys. A bool is no number here, as in JSON."""
    import datetime

    if isinstance(schema, tuple):
        failures = []
        for alternative in schema:
            try:
                conforms(value, alternative, where)
                return
            except AssertionError as exc:
                failures.append(str(exc))
        raise AssertionError("; ".join(failures))
    if schema is TIME:
        assert isinstance(value, str), "%s: %r is no time" % (where, value)
        # Record times end in Z, which fromisoformat reads only from Python 3.11.
        parsed = datetime.datetime.fromisoformat(value[:-1] + "+00:00" if value.endswith("Z") else value)
        assert parsed.utcoffset() is not None, "%s: %r has no UTC offset" % (where, value)
    elif isinstance(schema, list):
        assert isinstance(value, list), "%s: %r is no array" % (where, value)
        for index, item in enumerate(value):
            conforms(item, schema[0], "%s[%d]" % (where, index))
    elif isinstance(schema, dict):
        assert isinstance(value, dict) and set(value) == set(schema), "%s: keys %s, not %s" % (where, sorted(value), sorted(schema))
        for key, item in value.items():
            conforms(item, schema[key], "%s.%s" % (where, key))
    else:
        assert isinstance(value, schema) and (schema is bool or not isinstance(value, bool)), "%s: %r is not %s" % (where, value, schema)


GRAPH_ROW = {
    "id": int, "farm": str, "name": str, "category": str, "status": str, "score": (float, type(None)),
    "evaluation": (str, type(None)), "scored_from": (str, type(None)), "scored_to": (str, type(None)),
    "scored_by": (int, type(None)), "evaluated_at": (TIME, type(None)), "online_graph": (int, type(None)),
    "scored_version": (str, type(None)), "score_state": (str, type(None)),
}
FARM_ROW = {
    "farm_id": str, "name": str, "capacity": float, "timezone": str, "freq": str,
    "start": TIME, "end": TIME, "rows": int, "issue_time": str, "step_label": str, "retrain_every": (int, type(None)), "latitude": (float, type(None)),
    "longitude": (float, type(None)), "columns": [str],
}
CATALOGUE_ROW = {"family": str, "node_class": str, "id": int, "name": str, "cls_name": str, "kind": str}
PARAMETER = {"name": str, "scope": str, "required": bool, "default": (str, int, float, bool, list, dict, type(None)), "doc": (str, type(None)), "doc_en": (str, type(None))}
COMPONENT = {
    "id": int, "name": str, "cls_name": str, "mtype": str, "level": int, "available": int, "parent_id": int,
    "parent_cls_name": str, "version": type(None), "algo_type_id": int, "kind": str, "family": str, "class": str,
    "parents": [{"id": int, "name": str, "cls_name": str}], "check": str, "error": type(None), "passes": str,
    "parameters": [PARAMETER],
}


RANKED_ROW = {
    "rank": int, "graph_id": int, "name": str, "score": (float, type(None)), "nrmse": (float, type(None)),
    "nmae": (float, type(None)), "nmbe": (float, type(None)), "skill": (float, type(None)),
    "coverage": (float, type(None)), "status": (str, type(None)), "evaluated_at": (TIME, type(None)), "reason": str,
    "version": (str, type(None)), "trained_from": (str, type(None)), "trained_to": (str, type(None)), "in_sample": bool,
    # The quantile figures: null for the demo's point-only graphs, never 0.
    "pinball": type(None), "crps": type(None), "interval_coverage": type(None), "interval_coverage_low": type(None),
    "interval_coverage_high": type(None), "interval_width": type(None), "winkler": type(None), "pinball_skill": type(None),
    "pinball_skill_persistence": type(None), "reliability": type(None),
}
EVALUATION = {
    "farm_id": str, "evaluation_id": int, "graph_id": int, "start": str, "end": str, "capacity": float,
    "issue_time": str, "weather": str, "hours": str, "steps": int, "ranked": [RANKED_ROW],
    "in_sample": bool, "weather_days": (dict, type(None)), "refit_every": (int, type(None)), "refit_holdout": (int, type(None)),
    "interval_hours": str, "rank_by": str,
}
STORED_EVALUATION = {
    "id": int, "start": str, "end": str, "days": int, "issue_time": str, "hours": str, "weather": str, "steps": int,
    "graphs": int, "best": (str, type(None)), "score": (float, type(None)), "created": TIME, "graph_id": (int, type(None)),
    "ranked": [RANKED_ROW], "in_sample": bool, "weather_days": (dict, type(None)), "refit_every": (int, type(None)), "refit_holdout": (int, type(None)),
    "interval_hours": (str, type(None)),
}


def csv_cell(value):
    """A JSON scalar as the CSV output writes it."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value) if isinstance(value, float) else str(value)


@pytest.mark.parametrize(
    "args, schema, rows_of",
    [
        (("graphs", "--farm", "pv-denver"), [GRAPH_ROW], None),
        (("farm", "list"), [FARM_ROW], None),
        (("catalogue",), [CATALOGUE_ROW], None),
        (("component", "show", "122"), COMPONENT, "parameters"),
        # The demo's evaluation graph, again over its own period: the stored scores stay.
        (("evaluate", "7"), EVALUATION, "ranked"),
        (("evaluations", "--farm", "pv-denver"), [STORED_EVALUATION], None),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, tuple) else "",
)
def test_json_output_is_typed_and_csv_has_the_same_rows(workspace, args, schema, rows_of):
    import csv
    import io
    import json

    from cli_support import cli_runner

    shown = cli_runner().invoke(main, list(args) + ["--home", str(workspace), "--output", "json"])
    assert shown.exit_code == 0, shown.stderr
    document = json.loads(shown.stdout)
    conforms(document, schema)
    rows = document[rows_of] if rows_of else document
    assert rows
    listed = cli_runner().invoke(main, ["-o", "csv"] + list(args) + ["--home", str(workspace)])
    assert listed.exit_code == 0, listed.stderr
    table = list(csv.DictReader(io.StringIO(listed.stdout)))
    assert len(table) == len(rows)
    for line, row in zip(table, rows):
        # A second evaluation writes its scores at another time.
        shared = [k for k in row if k in line and not (args[0] == "evaluate" and k == "evaluated_at")]
        assert shared and all(csv_cell(row[k]) == line[k] for k in shared if not isinstance(row[k], (list, dict))), (line, row)
    if args[0] == "graphs":
        evaluated = [r for r in document if r["evaluated_at"]]
        assert evaluated and all(r["evaluated_at"].endswith("Z") for r in evaluated)
        assert [r["online_graph"] for r in document if r["online_graph"]] and all(isinstance(r["score"], float) for r in evaluated)
    if args[0] == "component":
        ridge = {p["name"]: p for p in rows}
        assert (ridge["alpha"]["default"], ridge["alpha"]["scope"]) == (1.0, "component") and ridge["alpha"]["doc"]
        assert ridge["label_columns"]["scope"] == "node class"
    if args[0] == "evaluate":
        assert [r["rank"] for r in rows] == list(range(1, 7)) and (document["start"], document["end"]) == ("2019-06-01", "2019-06-30")
        assert {line["farm_id"] for line in table} == {"pv-denver"}


# A listing runs the command in a process of its own and reports which of the heavy
# libraries it imported: none of them, however many graphs, farms and online graphs.
LISTING_IMPORTS = """
import runpy, sys
sys.argv = ["tessaril"] + sys.argv[1:]
try:
    runpy.run_module("Tessaril", run_name="__main__")
except SystemExit as stop:
    assert not stop.code, stop.code
heavy = ("sklearn", "dask", "distributed", "matplotlib", "pandas", "numpy", "tqdm", "alembic")
print("imported:", sorted({name.split(".")[0] for name in sys.modules} & set(heavy)))
"""


@pytest.mark.parametrize("command", [["graphs"], ["graphs", "--farm", "pv-denver"], ["farm", "list"], ["catalogue"]])
def test_listings_import_no_model_data_or_cluster_library(workspace, command):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    done = subprocess.run(
        [sys.executable, "-c", LISTING_IMPORTS] + command + ["--home", str(workspace)], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "imported: []"
    assert len(done.stdout.splitlines()) > 2  # the listing itself was printed


def test_evaluate_prints_daily_scores_and_draws(workspace, tmp_path):
    from Tessaril.db.models import GraphsTB

    evaluation = GraphsTB.find_one(category=GRAPHTYPE.EVALUATE)
    picture = tmp_path / "pictures" / "june.png"
    result = invoke("evaluate", evaluation["id"], "--home", workspace, "--daily", "--plot", picture)
    assert result.exit_code == 0, result.output
    assert len(ranked_rows(result.output)) == 6
    daily = result.output.split("Daily figures:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert daily[0].split()[:4] == ["day", "graph", "name", "score"] and {line.split()[2] for line in daily[2:]} == NAMES
    assert sorted({line.split()[0] for line in daily[2:]}) == ["2019-06-%02d" % d for d in range(1, 31)] and len(daily) == 2 + 6 * 30
    assert picture.is_file() and "Picture: %s" % picture in result.output


def test_a_farm_without_trained_graphs_cannot_be_evaluated(workspace):
    from Tessaril.modelling import evaluation
    from Tessaril.farms import registry as farms
    from Tessaril.core.modules.datasource.farmcsv import DEMO_CSV

    farm = farms.add_farm("pv-new", DEMO_CSV, 4.0)
    graph = evaluation.evaluation_graph(farm, ("2019-06-01", "2019-06-30"))
    for args in ([graph.id], ["--farm", "pv-new"]):
        result = invoke("evaluate", "--home", workspace, *args)
        assert (result.exit_code, result.output) == (1, "Error: farm pv-new has no trained graphs to evaluate\n")


@pytest.mark.parametrize(
    "args, message",
    [
        (["evaluate", "999"], "Error: no graph with id 999: `tessaril graphs` lists them"),
        (["evaluate", "1"], "Error: graph 1 (persistence) is a train graph, not an evaluation graph"),
    ],
)
def test_bad_graph_ids_are_one_line_errors(workspace, args, message):
    result = invoke(*(args + ["--home", workspace]))
    assert (result.exit_code, result.output) == (1, message + "\n")


def test_a_new_workspace_just_works(tmp_path):
    # No setup step: the first command makes the tables and the catalogue; the
    # demo farm belongs to the demo's workspace, not to every new one.
    home = tmp_path / "new"
    assert invoke("graphs", "--home", home).output == "No graphs.\n"
    listing = invoke("catalogue", "--home", home)
    assert listing.exit_code == 0 and "17 components under 5 node classes" in listing.output
    farms = invoke("farm", "list", "--home", home, "-o", "json")
    assert farms.exit_code == 0 and json.loads(farms.stdout) == []


@pytest.mark.parametrize("command", ["demo", "graphs", "catalogue"])
def test_an_unreachable_database_is_a_one_line_error_without_traceback(tmp_path, command):
    # A real process: nothing but the error may reach the terminal.
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_DATABASE_URL="postgresql://tessaril:secret@127.0.0.1:9/none")
    done = subprocess.run(
        [sys.executable, "-m", "Tessaril", command, "--home", str(tmp_path)], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 1 and done.stdout == ""
    lines = [line for line in done.stderr.splitlines() if not line.startswith("Training")]
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("Error: cannot use the database postgresql://tessaril:***@127.0.0.1:9/none: ")


@pytest.mark.parametrize("command, option", [("demo", "--home"), ("catalogue", "--home"), ("graphs", "--farm"), ("evaluate", "--daily")])
def test_every_command_explains_itself(command, option):
    result = invoke(command, "--help")
    assert result.exit_code == 0 and option in result.output and "TESSARIL_HOME" in result.output


def test_promote_by_pinball_refuses_the_demos_point_only_graphs_and_rank_by_keeps_the_score_order(workspace):
    from Tessaril import deployment

    before = deployment.online_graph("pv-denver")["id"]
    refused = invoke("promote", "--home", workspace, "--farm", "pv-denver", "--by", "pinball")
    assert refused.exit_code == 1 and "no graph with a pinball figure in evaluation" in refused.output
    assert len(refused.output.strip().splitlines()) == 1 and deployment.online_graph("pv-denver")["id"] == before
    bad = invoke("promote", "--home", workspace, "--farm", "pv-denver", "--by", "coverage")
    assert bad.exit_code == 2 and "'coverage' is not one of" in bad.output
    from Tessaril.db.models import GraphsTB

    from Tessaril import evaluation as evaluations

    by_score = [(row.graph_id, row.name) for row in evaluations.score_table("pv-denver")]
    evaluation = GraphsTB.find_one(category=GRAPHTYPE.EVALUATE)
    by_pinball = invoke("evaluate", evaluation["id"], "--home", workspace, "--rank-by", "pinball")
    assert by_pinball.exit_code == 0 and "Ranked by pinball (--rank-by)" in by_pinball.output
    # No graph has the figure: their order falls back to the score's.
    assert [(int(row[1]), row[2]) for row in ranked_rows(by_pinball.output)] == by_score
