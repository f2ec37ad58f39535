from types import SimpleNamespace

import pytest

import Tessaril.core.modcls.evaluate as ev
from evaluate_support import EvaluationNode, GraphTable, Log, Store


@pytest.fixture
def host(monkeypatch):
    """Fake graph table, graph store and logger in place of the module's globals."""
    fakes = SimpleNamespace(table=GraphTable(), store=Store(), log=Log())
    monkeypatch.setattr(ev, "GraphsTB", fakes.table)
    monkeypatch.setattr(ev, "store", fakes.store)
    monkeypatch.setattr(ev, "rlog", fakes.log)
    return fakes


@pytest.fixture
def make_node():
    """An evaluation node on a fake graph node: make_node(params, **node_attributes)."""

    def make(params=None, **node_attributes):
        node = EvaluationNode(params=params, **node_attributes)
        return ev.Evaluate(node)

    return make
