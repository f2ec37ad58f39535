"""Every write path is one transaction: failed at its last statement, it
leaves nothing of itself visible.

Each case runs once to find its last write statement, then again on a fresh
workspace with that statement failing; every table is then as it was before.
"""
import contextlib

import pandas as pd
import pytest
from sqlalchemy import event, select

from deploy_support import DAY, FARM, beam_code, train_graph


class Planted(Exception):
    """The failure planted at a write statement."""


_WRITES = ("INSERT", "UPDATE", "DELETE", "REPLACE")


@contextlib.contextmanager
def write_statements(fail_at=None):
    """The write statements run inside the block, in order; with ``fail_at``
    (an index) that statement raises ``Planted`` instead of running."""
    from Tessaril.db import models

    engine = models.get_engine()
    seen = []

    def before(conn, cursor, statement, parameters, context, executemany):
        if statement.lstrip().upper().startswith(_WRITES):
            seen.append(statement)
            if fail_at is not None and len(seen) - 1 == fail_at:
                raise Planted("planted at: %s" % statement.split("(")[0][:80])

    event.listen(engine, "before_cursor_execute", before)
    try:
        yield seen
    finally:
        event.remove(engine, "before_cursor_execute", before)


def snapshot():
    """Every row of every table, by table."""
    from Tessaril.db import models

    with models.get_engine().connect() as connection:
        return {
            table.name: sorted(repr(tuple(row)) for row in connection.execute(select(table)))
            for table in models.metadata.sorted_tables
        }


def _issue(days):
    from Tessaril.operation import deployment

    for day in days:
        as_of = (pd.Timestamp(day) - pd.Timedelta(days=1)).strftime("%Y-%m-%d 10:00")
        deployment.forecast(FARM, day, weather="measured", as_of=as_of)


def _promoted(ids):
    from Tessaril.operation import deployment

    deployment.promote(FARM)


def _issued(ids):
    _promoted(ids)
    _issue(["2019-06-27", "2019-06-28", "2019-06-29"])


def _evaluated(ids):
    # The farm's evaluation graph is made by its first evaluation, in a transaction of its own.
    _evaluate(ids)


def _evaluate(ids):
    from Tessaril.modelling import evaluation

    evaluation.evaluate_farm(FARM, start="2019-06-01", end="2019-06-07")


def _forecast_again(ids):
    from Tessaril.operation import deployment

    # A forecast issued anew replaces the day's rows: the delete and the insert together.
    deployment.forecast(FARM, DAY, weather="measured", as_of="2019-06-29 10:00")


def _promote(ids):
    from Tessaril.operation import deployment

    deployment.promote(FARM, graph_id=ids["ridge"])


def _monitor(ids):
    from Tessaril.operation import monitoring

    monitoring.monitor(FARM, days=2)


def _claim(ids):
    from Tessaril.constants import STATUS
    from Tessaril.modelling import training

    # The graph turned to running and the claim on it, together.
    assert training.claim_row(ids["ridge"], STATUS.SUCCESS) is not None


def _store_graph(ids):
    from Tessaril.storage import store

    store.save_graph(store.load_graph(ids["ridge"]))


def _append_series(ids):
    import os

    from Tessaril.config import settings
    from Tessaril.farms import registry as farms

    # The last day measured anew: its rows replaced.
    shipped = pd.read_csv(farms.DEMO_CSV)
    shipped.loc[shipped.index[-24:], "power"] *= 0.5
    path = os.path.join(settings.HOME, "again.csv")
    shipped.tail(48).to_csv(path, index=False)
    farms.append_farm(FARM, path, replace_overlap=True)


def _add_weather(ids):
    from Tessaril.farms import weather

    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)


def _retire_graph(ids):
    from Tessaril import retirement

    retirement.retire_graph(ids["ridge"])


def _add_component(ids):
    from Tessaril import components

    components.add_component("Estimator", import_path="sklearn.linear_model.Lasso", name="Lasso, again")


# The farm's evaluation graph, stored anew with the period before it runs; the evaluation is written after.
_EVALUATION_GRAPH = ("graph_store", "graph_summaries")

# (what is written, what is there before, the write[, tables it writes before its write on purpose])
CASES = [
    ("the evaluation and its scores", _evaluated, _evaluate, _EVALUATION_GRAPH),
    ("a forecast issued anew", _issued, _forecast_again),
    ("a promotion", _promoted, _promote),
    ("a live check", _issued, _monitor),
    ("a training claim", None, _claim),
    ("a stored graph", None, _store_graph),
    ("a farm's series", None, _append_series),
    ("a weather run", None, _add_weather),
    ("a retired graph", None, _retire_graph),
    ("a component", None, _add_component),
]


def make_farm():
    """The workspace of the deployment tests' ``farm``: the demo farm, ridge and the beam share, scored."""
    from Tessaril import components, workspace

    workspace.prepare()
    beam = components.add_component("Estimator", code=beam_code(1.0), class_name="BeamShare", name="Beam share")
    clip = (131, {"params": {"lower": 0.0, "upper": 4.0}})
    ridge = train_graph("ridge", [(112, {}), (122, {"params": {"alpha": 1.0}}), clip], score=0.91)
    best = train_graph("beam", [(beam, {"params": {"share": 1.0}}), clip], score=0.95)
    return {"beam": beam, "ridge": ridge, "best": best}


@pytest.mark.parametrize("what, before, write, apart", [c + ((),) * (4 - len(c)) for c in CASES], ids=[c[0] for c in CASES])
def test_a_write_that_fails_at_its_last_statement_leaves_nothing_visible(tmp_home, monkeypatch, what, before, write, apart):
    import sys

    from Tessaril.config import settings
    from Tessaril.db import models

    def fresh(name):
        monkeypatch.setenv("TESSARIL_HOME", str(tmp_home.parent / name))
        settings.reset()
        models.dispose_engine()
        for module in [n for n in sys.modules if n == "custom" or n.startswith("custom.")]:
            del sys.modules[module]
        ids = make_farm()
        if before is not None:
            before(ids)
        return ids

    ids = fresh("probe")
    with write_statements() as seen:
        write(ids)
    assert seen, "%s wrote nothing" % what

    ids = fresh("failed")
    kept = snapshot()
    with write_statements(fail_at=len(seen) - 1), pytest.raises(Exception) as raised:
        write(ids)
    assert raised.errisinstance(Planted) or "planted at" in str(raised.value), raised.value
    after = snapshot()
    assert {t: rows for t, rows in after.items() if t not in apart} == {t: rows for t, rows in kept.items() if t not in apart}
