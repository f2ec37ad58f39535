"""One farm context per command: the farm's record is read once, and every part
of the command (its checks, the evaluation node's data source) sees that one."""
import re

import pytest
from sqlalchemy import event

from deploy_support import FARM


@pytest.fixture
def farm_reads(monkeypatch):
    """The SQL statements that read the farm table, as they run."""
    from Tessaril.db import models
    from Tessaril.db.reads import Reader

    seen = []

    def note(sql):
        if re.search(r"\bFROM farms\b", sql):
            seen.append(sql)

    run = Reader._run

    def counting(self, connection, statement, params):
        note(statement.sql)
        return run(self, connection, statement, params)

    monkeypatch.setattr(Reader, "_run", counting)
    engine = models.get_engine()
    listener = lambda conn, cursor, statement, *rest: note(statement)  # noqa: E731
    event.listen(engine, "before_cursor_execute", listener)
    yield seen
    event.remove(engine, "before_cursor_execute", listener)


def test_evaluating_a_farm_reads_its_record_once(farm, farm_reads):
    from Tessaril.modelling import evaluation

    result = evaluation.evaluate_farm(FARM, start="2019-06-01", end="2019-06-03")
    assert len(result["ranked"]) == 2 and len(farm_reads) == 1


def test_a_retired_farm_is_refused_from_the_same_read(farm, farm_reads):
    from Tessaril import retirement
    from Tessaril.db.retired import RetiredError
    from Tessaril.modelling import evaluation

    retirement.retire_farm(FARM, force=True)
    del farm_reads[:]
    with pytest.raises(RetiredError, match="farm pv-denver was retired at"):
        evaluation.evaluate_farm(FARM, start="2019-06-01", end="2019-06-03")
    assert len(farm_reads) == 1
