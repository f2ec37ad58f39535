"""What a script relies on: exit statuses, the run's options before or after the
command, re-runs that change nothing."""
import json

import pytest
from cli_support import cli_runner

from Tessaril.cli import main
from Tessaril.config import Settings, settings

CSV = "time,power\n2024-05-01 10:00,1.0\n2024-05-01 11:00,1.5\n2024-05-01 12:00,1.2\n"


def invoke(*args):
    return cli_runner().invoke(main, [str(a) for a in args])


@pytest.fixture
def farm_csv(tmp_path):
    path = tmp_path / "shed.csv"
    path.write_text(CSV)
    return path


@pytest.mark.parametrize(
    "args, status, says",
    [
        (("graphs",), 0, ""),
        (("graphs", "--farm", "nowhere"), 1, "Error: unknown farm 'nowhere'"),
        (("promote", "--farm", "nowhere"), 1, "Error: unknown farm 'nowhere'"),
        (("component", "show", "99999"), 1, "Error: unknown component 99999"),
        (("graphs", "--frm", "nowhere"), 2, "No such option"),
        (("graphs", "--output", "yaml"), 2, "Invalid value"),
        (("component", "show"), 2, "Missing argument"),
    ],
)
def test_exit_statuses_are_the_same_for_every_command(tmp_home, args, status, says):
    result = invoke(*args)
    assert result.exit_code == status, result.output
    # Before click 8.2 the result's output is the standard output alone.
    assert says in (result.stderr if status else result.stdout)


@pytest.mark.parametrize("where", ["parsing", "working"])
def test_ctrl_c_exits_130_wherever_it_comes(tmp_home, monkeypatch, where):
    from Tessaril import workspace
    from Tessaril.cli import app

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    # While the options are read (the log level is set then), or in the command's work.
    monkeypatch.setattr(*((app, "_apply_log_level") if where == "parsing" else (workspace, "prepare")), interrupt)
    result = invoke("farm", "list")
    assert (result.exit_code, result.stderr.strip().splitlines()[-1]) == (130, "Interrupted.")


def farm_ids(*args):
    listed = invoke(*(args + ("-o", "json")))
    assert listed.exit_code == 0, listed.output
    return [row["farm_id"] for row in json.loads(listed.stdout)]


def test_home_and_database_url_go_before_or_after_the_command(tmp_home, tmp_path, farm_csv, monkeypatch):
    one, two = tmp_path / "one", tmp_path / "two"
    assert invoke("--home", one, "farm", "add", "shed", "--csv", farm_csv, "--capacity", 2).exit_code == 0
    assert farm_ids("farm", "list", "--home", one) == ["shed"]
    assert farm_ids("--home", two, "farm", "list") == []
    # The command's own --home wins over the one before it, which wins over TESSARIL_HOME.
    assert farm_ids("--home", two, "farm", "list", "--home", one) == ["shed"]
    monkeypatch.setenv("TESSARIL_HOME", str(one))
    assert farm_ids("--home", two, "farm", "list") == []
    assert farm_ids("farm", "list") == ["shed"]

    elsewhere = "sqlite:///%s" % (tmp_path / "elsewhere.db")
    try:
        assert invoke("--database-url", elsewhere, "farm", "add", "roof", "--csv", farm_csv, "--capacity", 2, "--home", two).exit_code == 0
        assert farm_ids("farm", "list", "--home", two, "--database-url", elsewhere) == ["roof"]
    finally:
        settings.DATABASE_URL = None
    assert farm_ids("farm", "list", "--home", two) == []


@pytest.mark.parametrize(
    "given, used",
    [
        ("postgres://user:secret@db.example:5432/forecasts", "postgresql://user:secret@db.example:5432/forecasts"),
        ("postgresql://user@db/forecasts", "postgresql://user@db/forecasts"),
        ("postgresql+psycopg://user@db/forecasts", "postgresql+psycopg://user@db/forecasts"),
        ("sqlite:///postgres://not-a-scheme.db", "sqlite:///postgres://not-a-scheme.db"),
    ],
)
def test_a_postgres_url_is_taken_as_postgresql(given, used):
    assert Settings({"TESSARIL_DATABASE_URL": given}).DATABASE_URL == used
    assigned = Settings({})
    assigned.DATABASE_URL = given
    assert assigned.DATABASE_URL == used


def test_a_setup_script_runs_again_and_says_unchanged(tmp_home, farm_csv):
    steps = [
        ("farm", "add", "shed", "--csv", farm_csv, "--capacity", 2),
        ("component", "add", "--family", "Estimator", "--import-path", "sklearn.linear_model.Lasso", "--name", "Lasso"),
    ]
    first = [invoke(*step) for step in steps]
    again = [invoke(*step) for step in steps]
    assert [r.exit_code for r in first + again] == [0] * 4, [r.stderr for r in first + again]
    assert "unchanged" not in first[0].stdout + first[1].stdout
    assert again[0].stdout == "Farm shed (shed): unchanged, the same data is stored already\n"
    assert again[1].stdout == first[1].stdout.rstrip("\n") + ", unchanged\n"
    farm_csv.write_text(CSV.replace("1.5", "1.6"))
    changed = invoke(*steps[0])
    assert changed.exit_code == 1 and "exists already with other series" in changed.stderr
