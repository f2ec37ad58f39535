"""What a script and a person rely on across the commands: formula cells guarded
with numbers kept numbers, one default workspace, parameter texts with their
English, descriptions in whole sentences, and a log that says what happens."""
import csv
import io
import json
import logging
import os
import re

import pytest
from cli_support import cli_runner

from Tessaril.cli import main
from Tessaril.logger import rlog
from Tessaril.utils.printed import guard_cell, utc_iso, utc_text


@pytest.mark.parametrize(
    "cell, written",
    [
        ("=SUM(A1:A9)", "'=SUM(A1:A9)"),
        ("+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"),
        ("-2+3", "'-2+3"),
        ("@SUM(1)", "'@SUM(1)"),
        ("-", "'-"),
        # Numbers are numbers, whatever their sign.
        ("-0.5", "-0.5"),
        ("+3", "+3"),
        ("-1e-05", "-1e-05"),
        ("pv-denver", "pv-denver"),
        (-105.18, -105.18),
    ],
)
def test_a_formula_cell_is_guarded_and_a_number_is_not(cell, written):
    assert guard_cell(cell) == written


def test_the_cli_csv_guards_text_and_keeps_numbers_as_the_dashboard_does(tmp_path):
    from Tessaril.ui.app import Table

    (tmp_path / "f.csv").write_text("time,power\n2024-05-01 10:00,1.0\n2024-05-01 11:00,1.5\n2024-05-01 12:00,1.2\n")
    home = ["--home", str(tmp_path / "ws")]
    added = cli_runner().invoke(main, ["farm", "add", "f", "--csv", str(tmp_path / "f.csv"), "--capacity", "2", "--name", "=HYPERLINK(1)",
                                       "--latitude", "-33.9", "--longitude", "18.4"] + home)
    assert added.exit_code == 0, added.stderr
    listed = cli_runner().invoke(main, ["farm", "list", "-o", "csv"] + home)
    [row] = list(csv.DictReader(io.StringIO(listed.stdout)))
    assert (row["name"], row["latitude"], row["longitude"]) == ("'=HYPERLINK(1)", "-33.9", "18.4")
    dashboard = list(csv.reader(io.StringIO(Table("t", ["name", "latitude"], [["=HYPERLINK(1)", -33.9]]).csv_text())))
    assert dashboard[1] == [row["name"], row["latitude"]]


@pytest.mark.parametrize(
    "value, naive_offset, table, program",
    [
        # The graph table's stored text of UTC+8, read back to UTC.
        ("2027-01-02 20:00:00.250000", "stored", "2027-01-02 12:00:00Z", "2027-01-02T12:00:00.250000Z"),
        ("2019-06-29 16:00:00", None, "2019-06-29 16:00:00Z", "2019-06-29T16:00:00Z"),
        ("2019-06-29T10:00:00-06:00", None, "2019-06-29 16:00:00Z", "2019-06-29T16:00:00Z"),
        ("2019-06-29T16:00:00Z", None, "2019-06-29 16:00:00Z", "2019-06-29T16:00:00Z"),
    ],
)
def test_record_times_are_printed_in_utc_with_z(value, naive_offset, table, program):
    from Tessaril.utils.printed import STORED_EVALUATION_OFFSET

    offset = STORED_EVALUATION_OFFSET if naive_offset == "stored" else None
    assert (utc_text(value, offset), utc_iso(value, offset)) == (table, program)


# --- one default workspace ----------------------------------------------------------


def test_the_cli_and_the_library_share_one_default_and_the_demo_keeps_its_own(monkeypatch):
    from Tessaril.cli.options import DEMO_HOME, Setup
    from Tessaril.config import DEFAULT_HOME, Settings

    monkeypatch.delenv("TESSARIL_HOME", raising=False)
    setup = Setup()
    assert setup.home == DEFAULT_HOME and Settings().HOME == os.path.abspath(os.path.expanduser(DEFAULT_HOME))
    monkeypatch.setenv("TESSARIL_HOME", "/srv/forecasts")
    assert setup.home == "/srv/forecasts"
    setup.demo = True
    assert setup.home == DEMO_HOME
    setup.command_home = "/tmp/mine"
    assert setup.home == "/tmp/mine"


@pytest.mark.parametrize("old, new, noted", [(True, False, True), (True, True, False), (False, False, False)])
def test_the_old_default_folder_is_named_in_one_line_and_nothing_moves(tmp_path, monkeypatch, old, new, noted):
    monkeypatch.delenv("TESSARIL_HOME", raising=False)
    monkeypatch.delenv("TESSARIL_DATABASE_URL", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    monkeypatch.chdir(tmp_path)
    if old:
        (tmp_path / "tessaril-demo").mkdir()
        (tmp_path / "tessaril-demo" / "keep").write_text("x")
    if new:
        (tmp_path / "user" / ".tessaril").mkdir(parents=True)
    from Tessaril.config import settings

    try:
        result = cli_runner().invoke(main, ["farm", "list", "-o", "json"])
    finally:
        settings.reset()
    assert result.exit_code == 0 and json.loads(result.stdout) == []
    lines = [line for line in result.stderr.splitlines() if line.startswith("Note: the default workspace is ~/.tessaril")]
    assert len(lines) == (1 if noted else 0), result.stderr
    if old:
        assert sorted(os.listdir(tmp_path / "tessaril-demo")) == ["keep"]


# --- parameter texts -----------------------------------------------------------------


def test_every_node_class_text_not_in_english_has_its_english():
    from Tessaril.components import node_class_texts

    texts = node_class_texts()
    assert texts
    for row in texts:
        for key in ("name", "text"):
            if row[key] and not row[key].isascii():
                assert row[key + "_en"] and row[key + "_en"].isascii(), row


def test_component_show_keeps_the_original_text_with_its_english_beside_it(tmp_path):
    home = ["--home", str(tmp_path)]
    shown = cli_runner().invoke(main, ["component", "show", "122", "-o", "json"] + home)
    labels = {p["name"]: p for p in json.loads(shown.stdout)["parameters"]}["label_columns"]
    assert (labels["doc"], labels["doc_en"]) == ("要传递的标签列(多选)", "The label columns to pass on, one or more")
    table = cli_runner().invoke(main, ["component", "show", "122"] + home).stdout
    assert "要传递的标签列(多选) (The label columns to pass on, one or more)" in table


@pytest.mark.parametrize(
    "text, whole",
    [
        ("Short and whole.", "Short and whole."),
        ("Solver to use in the computational routines:", "Solver to use in the computational routines."),
        ("One. " + "Word " * 60 + "two. Three words here.", "One."),
        ("A single sentence " + "y" * 320 + " without an end", "A single sentence " + "y" * 320 + " without an end"),
    ],
)
def test_a_description_is_cut_only_after_a_sentence(text, whole):
    from Tessaril.components import whole_sentences

    assert whole_sentences(text) == whole


def test_docstring_descriptions_are_whole_paragraphs():
    from Tessaril.components import _doc_lines_of

    numpy_doc = "Parameters\n----------\nalpha : float\n    Strength of the\n    penalty. Note that the\n    value is scaled.\n\n    More text.\nbeta : int\n    Steps.\n"
    google_doc = "Args:\n    gamma (float): Rate of\n        decay per step.\n    delta: Size.\n"
    found = _doc_lines_of([numpy_doc, google_doc])
    assert found == {
        "alpha": "Strength of the penalty. Note that the value is scaled.",
        "beta": "Steps.",
        "gamma": "Rate of decay per step.",
        "delta": "Size.",
    }


# --- the log --------------------------------------------------------------------------


def test_a_bar_nobody_watches_logs_every_few_seconds_with_v(monkeypatch, caplog):
    from Tessaril.utils import progress

    clock = [0.0]
    monkeypatch.setattr(progress.time, "monotonic", lambda: clock[0])
    level = rlog.level
    rlog.setLevel(logging.INFO)
    try:
        with caplog.at_level(logging.INFO, logger="Tessaril"):
            bar = progress.progress_bar(False, total=10, desc="Training", unit="graph")
            for _ in range(10):
                clock[0] += 2.0
                bar.update(1)
            bar.close()
    finally:
        rlog.setLevel(level)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Training")]
    # Every 10 s of 20, not every step; then once when it ends.
    assert lines == ["Training: 5/10 graphs so far after 10 s", "Training: 10/10 graphs done after 20 s"]


def test_v_says_each_graph_trained_and_evaluated_with_its_time(tmp_path):
    plan = tmp_path / "plan.toml"
    plan.write_text('[[graph]]\nname = "persistence"\nstep = [{component = "Lag features", columns = ["power"], lags = [48], freq = "h"}, '
                    '{component = "Day-ahead persistence"}]\n')
    home = ["--home", str(tmp_path / "ws")]
    level = rlog.level
    try:
        trained = cli_runner().invoke(main, ["-v", "train", "--farm", "pv-denver", "--plan", str(plan), "--start", "2019-05-01", "--end", "2019-05-31"] + home)
        evaluated = cli_runner().invoke(main, ["-v", "-o", "json", "evaluate", "--farm", "pv-denver", "--start", "2019-06-01", "--end", "2019-06-03"] + home)
    finally:
        rlog.setLevel(level)
    assert trained.exit_code == 0 and evaluated.exit_code == 0, trained.stderr + evaluated.stderr
    assert re.search(r"INFO Tessaril: farm pv-denver: graph 1 \(persistence\) trained in \d+\.\d s", trained.stderr), trained.stderr
    assert re.search(r"evaluated graph 1 \(persistence\) over 2019-06-01 to 2019-06-03: score 0\.\d{3}, status success .*in \d+\.\d s", evaluated.stderr)
    assert "back-test of graph persistence [1]: 3 day(s); weather: measured, as if forecast perfectly (3 days)" in evaluated.stderr
    json.loads(evaluated.stdout)  # the log stays on standard error


def test_one_long_step_still_says_it_runs(monkeypatch, caplog):
    import time

    from Tessaril.utils import progress

    monkeypatch.setattr(progress, "LOG_EVERY_SECONDS", 0.05)
    level = rlog.level
    rlog.setLevel(logging.INFO)
    try:
        with caplog.at_level(logging.INFO, logger="Tessaril"):
            with progress.heartbeat("Evaluating with graph 7"):
                time.sleep(0.3)
    finally:
        rlog.setLevel(level)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Evaluating")]
    assert 2 <= len(lines) <= 8 and lines[0].startswith("Evaluating with graph 7: still running after")
    assert lines[-1].startswith("Evaluating with graph 7: done after"), lines
