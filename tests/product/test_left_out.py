"""Evaluation and promotion name every trained graph they leave out, and why;
a database that fails under them is reported as the database's failure."""
import pytest
from click.testing import CliRunner

from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.constants import STATUS
from Tessaril.db.models import GraphsTB
from Tessaril.logger import rlog

from product_support import EVALUATE, FARM


def run(home, *arguments):
    level = rlog.level
    from Tessaril.cli import main

    result = CliRunner().invoke(main, list(arguments) + ["--home", str(home)])
    rlog.setLevel(level)
    return result


def test_graphs_still_training_or_failed_are_named_by_evaluate_and_promote(evaluated, trained, tmp_home):
    # The best graph left running by a killed training (no claim), another failed.
    best = max(evaluated["ranked"], key=lambda row: row.score).graph_id
    failed = next(r["id"] for r in trained if r["id"] != best)
    GraphsTB.set(status=STATUS.RUNNING).where(id=best)
    GraphsTB.set(status=STATUS.ERROR).where(id=failed)
    names = {r["id"]: r["name"] for r in trained}

    # Thirty days: a promotion ranks by this one.
    result = evaluation.evaluate_farm(FARM, EVALUATE[0], "2019-06-30")
    assert sorted(result["left_out"]) == sorted([
        (best, names[best], "left running by a training that did not finish: the next train takes it over"),
        (failed, names[failed], "its last training failed: train it again"),
    ])
    assert best not in [row.graph_id for row in result["ranked"]]
    shown = run(tmp_home, "evaluate", "--farm", FARM, "--start", EVALUATE[0], "--end", EVALUATE[1])
    assert shown.exit_code == 0, shown.output
    assert "Left out: graph %d (%s): left running by a training that did not finish" % (best, names[best]) in shown.output

    promoted = deployment.promote(FARM)
    assert promoted["source_graph_id"] not in (best, failed)
    assert {entry[0] for entry in promoted["left_out"]} == {best, failed}
    shown = run(tmp_home, "promote", "--farm", FARM)
    assert "Left out: graph %d (%s): its last training failed" % (failed, names[failed]) in shown.output

    GraphsTB.set(status=STATUS.ERROR).where(id=("not in", [-1]))
    with pytest.raises(deployment.NoScoredGraphError, match="graph %d \\(%s\\): its last training failed" % (failed, names[failed])):
        deployment.promote(FARM)


def test_a_database_failing_during_evaluate_is_not_called_a_damaged_graph(trained, tmp_home, monkeypatch):
    from sqlalchemy import exc as sa_exc

    from Tessaril.storage import GraphStore

    def gone(self, word):
        raise sa_exc.OperationalError("SELECT data FROM graph_store", {}, Exception("server closed the connection unexpectedly"))

    monkeypatch.setattr(GraphStore, "_row", gone)
    shown = run(tmp_home, "evaluate", "--farm", FARM, "--start", EVALUATE[0], "--end", EVALUATE[1])
    assert shown.exit_code == 1
    assert "cannot use the database" in shown.output and "server closed the connection unexpectedly" in shown.output
    assert "cannot be read" not in shown.output and "training it again" not in shown.output
