import os
import signal

import pytest

from Tessaril.modelling import evaluation
from Tessaril.constants import STATUS
from Tessaril.modelling.evaluation import EvaluationError
from Tessaril.storage import store

from product_support import EVALUATE, FARM, graph_rows


def scores():
    return {r["id"]: (r["score"], r["e_status"], r["evaluate_time"]) for r in graph_rows()}


def test_the_farm_is_scored_ranked_and_the_rows_show_the_scores_as_stored(evaluated, trained):
    ranked = evaluated["ranked"]
    assert sorted(row.graph_id for row in ranked) == sorted(r["id"] for r in trained)
    assert [row.rank for row in ranked] == [1, 2, 3]
    assert [row.score for row in ranked] == sorted((row.score for row in ranked), reverse=True)
    stored = scores()
    for row in ranked:
        assert stored[row.graph_id] == (row.score, row.status, row.evaluated_at) and row.status == STATUS.SUCCESS
        assert row.score == round(row.score, 3) and 0.5 < row.score < 1 and row.coverage == 1.0
    assert evaluation.score_table(FARM) == ranked
    assert evaluated["period"] == list(EVALUATE) and len(evaluated["backtest"]) == 7 * 24
    assert evaluated["daily"] is None
    # The farm's evaluation graph is made once and reused.
    again = evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-03", daily=True)
    assert again["graph_id"] == evaluated["graph_id"]
    assert list(again["daily"].columns) == [r["id"] for r in trained] and len(again["daily"]) == 3


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"start": "2019-06-31"}, "is not a date"),
        ({"start": "", "end": "2019-06-07"}, "is not a date"),
        ({"start": "2019-06-07", "end": "2019-06-01"}, "is empty"),
        ({"start": "2020-01-01", "end": "2020-01-31"}, "has no measured power from 2020-01-01 to 2020-01-31"),
        ({"label": "nope"}, "unknown label 'nope': farm pv-denver has the columns power, "),
        ({"label": "beam"}, "unknown label 'beam': graph "),
        ({"windows": 0}, "windows=0 is outside 1 to 100"),
        ({"windows": 101}, "windows=101 is outside 1 to 100"),
        ({"windows": "7"}, "windows='7': expected int"),
        ({"plot": "scores.gif"}, "cannot draw scores.gif: name a file ending in .png, .svg, .pdf, .jpg, .jpeg"),
        ({"plot": "scores"}, "cannot draw scores: name a file ending in"),
        ({"out": "backtest.txt"}, "cannot write backtest.txt: name a file ending in .csv"),
        ({"out": "missing/backtest.csv"}, "cannot write missing/backtest.csv: its folder does not exist or it is a folder"),
    ],
)
def test_bad_evaluation_parameters_are_refused_and_the_stored_scores_stay(evaluated, tmp_path, monkeypatch, kwargs, message):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    before = scores()
    with pytest.raises(EvaluationError) as error:
        evaluation.evaluate_farm(FARM, **kwargs)
    assert message in str(error.value) and "\n" not in str(error.value)
    assert scores() == before and os.listdir(str(cwd)) == []


def test_a_graph_that_fails_its_back_test_is_ranked_last_with_its_reason(evaluated, trained):
    broken = store.load_graph(trained[0]["id"])
    broken.nodes[0].params["params"] = {"farm_id": "gone"}
    store.save_graph(broken)
    result = evaluation.evaluate_farm(FARM, *EVALUATE)
    last = result["ranked"][-1]
    assert (last.rank, last.graph_id, last.name, last.score, last.status, last.evaluated_at) == (
        3, trained[0]["id"], "persistence", -999999, STATUS.ERROR, scores()[trained[0]["id"]][2]
    )
    assert last.reason == "UnknownFarmError: unknown farm 'gone': `tessaril farm list` lists them"
    assert all(row.status == STATUS.SUCCESS and not row.reason for row in result["ranked"][:2])


def test_a_picture_is_written_to_the_file_named_in_its_format(evaluated, tmp_path):
    tmp_path = tmp_path / "pictures"
    for name, magic in (("june.svg", b"<?xml"), ("deep/er/june.PNG", b"\x89PNG"), ("june.pdf", b"%PDF")):
        result = evaluation.evaluate_farm(FARM, *EVALUATE, plot=str(tmp_path / name))
        assert result["plot"] == str(tmp_path / name)
        with open(result["plot"], "rb") as handle:
            assert handle.read(5).startswith(magic)
    assert sorted(os.listdir(str(tmp_path))) == ["deep", "june.pdf", "june.svg"]


def test_an_interrupted_evaluation_writes_no_score(evaluated, monkeypatch):
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import DayAheadAccuracy

    before = scores()

    def interrupted(self, graphs, return_daily_score=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(DayAheadAccuracy, "run", interrupted)
    with pytest.raises(KeyboardInterrupt):
        evaluation.evaluate_farm(FARM, *EVALUATE)
    assert scores() == before


def test_ctrl_c_during_the_write_back_waits_until_every_score_is_written(evaluated, trained, monkeypatch):
    real = evaluation._history_columns
    calls = []

    def interrupt_then_write(rows):
        # Inside the write-back's transaction: the interrupt must wait for its end.
        calls.append(len(rows))
        os.kill(os.getpid(), signal.SIGINT)
        return real(rows)

    monkeypatch.setattr(evaluation, "_history_columns", interrupt_then_write)
    before = scores()
    history = len(evaluation.evaluations(FARM))
    # Python's own Ctrl-C handler, as in a terminal, even where the suite runs as a background job.
    outer = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-02")
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, outer)
    after = scores()
    assert calls == [len(trained)] and all(after[r["id"]][2] != before[r["id"]][2] for r in trained)
    assert len(evaluation.evaluations(FARM)) == history + 1


def test_evaluating_by_graph_id_checks_the_graph(evaluated, trained):
    result = evaluation.evaluate_graph(evaluated["graph_id"])
    assert [row.graph_id for row in result["ranked"]] == [row.graph_id for row in evaluated["ranked"]]
    with pytest.raises(EvaluationError, match="graph %d \\(persistence\\) is a train graph" % trained[0]["id"]):
        evaluation.evaluate_graph(trained[0]["id"])
    with pytest.raises(EvaluationError, match="no graph with id 999"):
        evaluation.evaluate_graph(999)


def test_a_stored_evaluation_graph_whose_period_has_no_data_is_refused_before_writing(evaluated):
    from Tessaril.farms import registry as farms

    graph = evaluation.evaluation_graph(farms.get_farm(FARM), ("2020-01-01", "2020-01-31"))
    before = scores()
    with pytest.raises(EvaluationError, match="has no measured power from 2020-01-01 to 2020-01-31"):
        evaluation.evaluate_graph(graph.id)
    assert scores() == before


def test_each_trained_graph_is_read_from_the_store_once_per_evaluation(trained, monkeypatch):
    from Tessaril import storage

    reads = []
    unpickle = storage._unpickle

    def counting(data, graph_id, where):
        reads.append(graph_id)
        return unpickle(data, graph_id, where)

    monkeypatch.setattr(storage, "_unpickle", counting)
    evaluation.evaluate_farm(FARM, *EVALUATE)
    trained_ids = sorted(r["id"] for r in trained)
    assert sorted(i for i in reads if i in trained_ids) == trained_ids
