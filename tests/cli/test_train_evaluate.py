import pytest
from cli_support import cli_runner

from Tessaril.cli import main

PLAN = """\
[[graph]]
name = "ridge"
step = [{component = "Calendar features"}, {component = "Standard scaler", with_labels = false}, {component = "Ridge regression", alpha = 1.0}]

[[graph]]
name = "persistence"
step = [{component = "Lag features", columns = ["power"], lags = [48], freq = "h"}, {component = "Day-ahead persistence"}]
"""


def invoke(*args):
    return cli_runner().invoke(main, [str(a) for a in args])


@pytest.fixture
def home(tmp_home, tmp_path, monkeypatch):
    """A fresh workspace, the current folder beside it holding plan.toml."""
    (tmp_path / "plan.toml").write_text(PLAN)
    monkeypatch.chdir(tmp_path)
    return tmp_home


@pytest.mark.parametrize(
    "terminal, environ, flags, drawn",
    [
        (True, {}, (), True),
        (False, {}, (), False),
        (True, {"TQDM_DISABLE": "1"}, (), False),
        (True, {"TQDM_DISABLE": "0"}, (), True),
        (True, {}, ("--no-progress",), False),
        (True, {}, ("--no-progress", "before"), False),
    ],
)
def test_progress_bars_only_on_a_terminal_unless_switched_off(home, monkeypatch, terminal, environ, flags, drawn):
    import io

    from Tessaril.utils import progress

    class Stream(io.StringIO):
        def isatty(self):
            return terminal

    monkeypatch.delenv("TQDM_DISABLE", raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    # CliRunner's standard error is never a terminal: whether it is one is asked of a stand-in.
    real = progress.progress_allowed
    monkeypatch.setattr(progress, "progress_allowed", lambda stream=None: real(Stream()))
    before = ["--no-progress"] if "before" in flags else []
    after = [f for f in flags if f == "--no-progress" and not before]
    result = invoke(*before, "train", "--home", home, "--farm", "pv-denver", "--plan", "plan.toml", "--start", "2019-05-01", "--end", "2019-05-03", *after)
    assert result.exit_code == 0, result.stderr
    assert ("Training: 100%" in result.stderr) == drawn


def score_column(output, name):
    return next(line.split()[3] for line in output.splitlines() if len(line.split()) > 3 and line.split()[2] == name)


def test_train_then_evaluate_a_farm_and_the_listing_agrees(home):
    first = invoke("train", "--home", home, "--farm", "pv-denver", "--plan", "plan.toml", "--start", "2019-05-01", "--end", "2019-05-31")
    assert first.exit_code == 0, first.stderr
    assert first.stdout.splitlines()[0] == "Graphs of farm pv-denver, trained on 2019-05-01 to 2019-05-31:"
    assert [line.split()[1:] for line in first.stdout.splitlines()[3:]] == [["ridge", "trained"], ["persistence", "trained"]]
    assert "Training" not in first.stderr  # standard error is no terminal here

    again = invoke("train", "--home", home, "--farm", "pv-denver", "--plan", "plan.toml", "--start", "2019-05-01", "--end", "2019-05-31", "-v")
    assert [line.split()[1:] for line in again.stdout.splitlines()[3:]] == [["ridge", "reused"], ["persistence", "reused"]]

    scored = invoke("evaluate", "--home", home, "--farm", "pv-denver", "--start", "2019-06-01", "--end", "2019-06-07", "--plot", "june.svg")
    assert scored.exit_code == 0, scored.stderr
    lines = scored.stdout.splitlines()
    assert lines[0] == "Day-ahead accuracy of farm pv-denver, 2019-06-01 to 2019-06-07, 1 - RMSE / 4 kW (evaluation 1, graph 3):"
    assert lines[1] == (
        "Issued at 10:00 on the day before; weather: measured, as if forecast perfectly; scored over every step with measured power (168)."
    )
    assert lines[2] == "Days by weather: 0 from weather forecast runs, 7 measured (as if forecast perfectly)."
    assert lines[3].split() == [
        "rank", "graph", "name", "score", "nRMSE", "%", "nMAE", "%", "nMBE", "%", "skill", "coverage", "%", "status", "evaluated", "at", "(UTC)"
    ]
    assert (home.parent / "june.svg").is_file() and lines[-1] == "Picture: %s" % (home.parent / "june.svg")
    listing = invoke("graphs", "--home", home)
    for name in ("ridge", "persistence"):
        shown = score_column(scored.stdout, name)
        assert len(shown.split(".")[1]) == 3
        assert next(line.split()[5] for line in listing.stdout.splitlines() if " %s " % name in line) == shown


@pytest.mark.parametrize(
    "args, message",
    [
        # Options that do not go together are a usage error: exit 2, the same one line.
        (["evaluate"], "2 Error: name either a GRAPH_ID or --farm FARM_ID"),
        (["evaluate", "1", "--farm", "pv-denver"], "2 Error: name either a GRAPH_ID or --farm FARM_ID"),
        (["evaluate", "1", "--start", "2019-06-01"], "2 Error: --start, --end, --windows, --label, --hours and --out go with --farm"),
        (["evaluate", "--farm", "pv-denver", "--refit-every", "7", "--in-sample"], "2 Error: --refit-every and --in-sample do not go together"),
        (["promote", "--farm", "pv-denver", "--graph", "1", "--evaluation", "1"], "2 Error: name either a graph or an evaluation to rank by, not both"),
        (["evaluate", "--farm", "pv-denver", "--windows", "0"], "Error: windows=0 is outside 1 to 100"),
        (["evaluate", "--farm", "nowhere"], "Error: unknown farm 'nowhere': `tessaril farm list` lists them"),
        (["evaluate", "--farm", "pv-denver", "--plot", "scores.bmp"], "Error: cannot draw scores.bmp: name a file ending in"),
        (["train", "--farm", "pv-denver", "--plan", "none.toml"], "Error: plan file none.toml does not exist"),
        (["train", "--farm", "pv-denver", "--plan", "plan.toml", "--start", "2019-06-10", "--end", "2019-06-01"], "Error: the training period 2019-06-10 to 2019-06-01 is empty"),
    ],
)
def test_bad_input_is_one_line(home, args, message):
    status, message = (2, message[2:]) if message.startswith("2 ") else (1, message)
    result = invoke(*(args + ["--home", home]))
    assert result.exit_code == status and result.stderr.startswith(message) and result.stderr.count("\n") == 1, result.stderr


def test_a_failed_back_test_shows_its_reason_and_the_traceback_with_v(home):
    from Tessaril.storage import store

    invoke("train", "--home", home, "--farm", "pv-denver", "--plan", "plan.toml", "--start", "2019-05-01", "--end", "2019-05-31")
    broken = store.load_graph(2)
    broken.nodes[2].algorithm = None
    store.save_graph(broken)
    result = invoke("evaluate", "--home", home, "--farm", "pv-denver", "--start", "2019-06-01", "--end", "2019-06-02", "-v")
    assert result.exit_code == 0, result.stderr
    header, rule, first, last = result.stdout.splitlines()[3:7]
    assert header.split()[-1] == "reason" and first.split()[2] == "ridge" and first.split()[9] == "success"
    assert last.split()[2:4] + last.split()[9:10] == ["persistence", "-999999", "error"]
    assert last.endswith("ValueError: node Day-ahead persistence[121] is not trained: fit its graph first")
    assert "Traceback (most recent call last)" in result.stderr


def test_ctrl_c_exits_130(home, monkeypatch):
    from Tessaril.modelling import training

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(training, "train", interrupted)
    result = invoke("train", "--home", home, "--farm", "pv-denver", "--plan", "plan.toml")
    assert result.exit_code == 130 and result.stderr == "Interrupted.\n"
