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
    assert "Catalogue: 13 components under 5 node classes" in result.output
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
    assert "13 components under 5 node classes" in listing.output
    assert "sklearn.ensemble.GradientBoostingRegressor" in listing.output

    graphs = invoke("graphs", "--home", workspace, "--farm", "pv-denver")
    assert graphs.exit_code == 0
    lines = graphs.output.splitlines()
    assert lines[0].split() == ["id", "farm", "name", "category", "status", "score", "evaluation", "evaluated", "at", "(UTC+8)"]
    # Six trained graphs, the evaluation graph, the online graph, and the line naming the online graph.
    assert len(lines) == 2 + 8 + 1 and "day-ahead accuracy" in graphs.output
    assert lines[-1].startswith("Online graph of farm pv-denver: ")
    nowhere = invoke("graphs", "--home", workspace, "--farm", "elsewhere")
    assert nowhere.exit_code == 1 and "unknown farm 'elsewhere'" in nowhere.output


def test_evaluate_prints_daily_scores_and_draws(workspace, tmp_path):
    from Tessaril.db.models import GraphsTB

    evaluation = GraphsTB.find_one(category=GRAPHTYPE.EVALUATE)
    picture = tmp_path / "pictures" / "june.png"
    result = invoke("evaluate", evaluation["id"], "--home", workspace, "--daily", "--plot", picture)
    assert result.exit_code == 0, result.output
    assert len(ranked_rows(result.output)) == 6
    daily = result.output.split("Daily scores:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert daily[0].split()[0] == "day" and set(daily[0].split()[1:]) == NAMES
    assert [line.split()[0] for line in daily[2:]] == ["2019-06-%02d" % d for d in range(1, 31)]
    assert picture.is_file() and "Picture: %s" % picture in result.output


def test_a_farm_without_trained_graphs_cannot_be_evaluated(workspace):
    from Tessaril import evaluation, farms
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
    # No setup step: the first command makes the tables, the catalogue and the demo farm.
    home = tmp_path / "new"
    assert invoke("graphs", "--home", home).output == "No graphs.\n"
    listing = invoke("catalogue", "--home", home)
    assert listing.exit_code == 0 and "13 components under 5 node classes" in listing.output
    farms = invoke("farm", "list", "--home", home)
    assert farms.exit_code == 0 and "pv-denver" in farms.output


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
