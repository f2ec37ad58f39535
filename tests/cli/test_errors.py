"""What a failure inside a command prints, and its exit status, through the real group."""

import click
import pytest
from cli_support import cli_runner

from Tessaril.cli import main
from Tessaril.cli.errors import AlertRaised, CliError

URL = "postgresql://someone:secret@127.0.0.1:9/none"


def _database_down():
    from sqlalchemy.exc import OperationalError

    return OperationalError("SELECT 1", {}, Exception("connection refused\nis the server running?"))


def _no_driver():
    return ModuleNotFoundError("No module named 'psycopg2'", name="psycopg2")


def _worker_failure():
    import pickle

    from Tessaril.operation import deployment

    # As it comes back from a Dask worker: pickled and rebuilt.
    return pickle.loads(pickle.dumps(deployment.UnknownGraphError("no graph with id 7: `tessaril graphs` lists them", graph_id=7)))


def _error(kind, text):
    from Tessaril import errors, storage
    from Tessaril.farms import registry as farms

    return {
        "unknown farm": farms.UnknownFarmError,
        "bad input": errors.BadInputError,
        "farm data": farms.FarmDataError,
        "not bad input": storage.GraphNotFoundError,
        "plain ValueError": ValueError,
        "plain LookupError": KeyError,
        "failure": RuntimeError,
    }[kind](text)


@pytest.mark.parametrize(
    "raised, status, says",
    [
        (lambda: _error("unknown farm", "unknown farm 'x': `tessaril farm list` lists them"), 1, "Error: unknown farm 'x': `tessaril farm list` lists them"),
        # A message of several lines shows its first.
        (lambda: _error("farm data", "shed.csv: no time column\n(columns: a, b)"), 1, "Error: shed.csv: no time column"),
        (lambda: _error("bad input", "give a day"), 1, "Error: give a day"),
        (_worker_failure, 1, "Error: no graph with id 7: `tessaril graphs` lists them"),
        # The package's own error that is no bad input, and others' errors: named by their class.
        (lambda: _error("not bad input", "graph 5 is not in the graph store"), 1, "Error: GraphNotFoundError: graph 5 is not in the graph store"),
        (lambda: _error("plain ValueError", "no day\nat all"), 1, "Error: ValueError: no day"),
        (lambda: _error("plain LookupError", "k"), 1, "Error: KeyError: 'k'"),
        (lambda: _error("failure", "boom"), 1, "Error: RuntimeError: boom"),
        (_database_down, 1, "Error: cannot use the database postgresql://someone:***@127.0.0.1:9/none: connection refused"),
        (
            _no_driver,
            1,
            "Error: the database postgresql://someone:***@127.0.0.1:9/none needs the driver psycopg2, which is not installed; "
            'for PostgreSQL install "Tessaril[postgres]"',
        ),
        (lambda: ModuleNotFoundError("No module named 'gone'", name="gone"), 1, "Error: ModuleNotFoundError: No module named 'gone'"),
        (KeyboardInterrupt, 130, "Interrupted."),
        # click's own, as click shows them.
        (lambda: CliError("--workers goes alone"), 1, "Error: --workers goes alone"),
        (lambda: AlertRaised("below the back-test"), 3, "Error: below the back-test"),
        (lambda: click.exceptions.Exit(3), 3, ""),
    ],
)
def test_a_failure_in_a_command_is_one_line_and_its_status(tmp_home, monkeypatch, raised, status, says):
    from Tessaril import workspace
    from Tessaril.farms import registry as farms

    def fail(*args, **kwargs):
        raise raised()

    monkeypatch.setattr(workspace, "prepare", lambda: None)
    monkeypatch.setattr(farms, "list_farms", fail)
    result = cli_runner().invoke(main, ["farm", "list", "--database-url", URL])
    assert (result.exit_code, result.stderr) == (status, says + "\n" if says else ""), result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("raised, exits", [(ValueError("no day"), CliError), (KeyboardInterrupt(), click.exceptions.Exit)])
def test_not_standalone_the_group_raises_what_click_shows(tmp_home, monkeypatch, raised, exits):
    from Tessaril.farms import registry as farms

    def fail(*args, **kwargs):
        raise raised

    monkeypatch.setattr(farms, "list_farms", fail)
    if exits is CliError:
        with pytest.raises(CliError) as caught:
            main.main(["farm", "list"], standalone_mode=False)
        assert caught.value.format_message() == "ValueError: no day"
    else:
        # click answers an exit status by returning it.
        assert main.main(["farm", "list"], standalone_mode=False) == 130


@pytest.mark.parametrize("command", [["daily"], ["fleet", "forecast", "--date", "2019-06-30"]])
def test_no_farm_with_an_online_graph_is_its_own_line(tmp_home, command):
    result = cli_runner().invoke(main, command)
    assert (result.exit_code, result.stderr) == (1, "Error: no farm has an online graph: promote some first (`tessaril promote --farm FARM_ID`)\n")
