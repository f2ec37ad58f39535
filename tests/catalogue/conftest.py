import types

import pytest

import Tessaril.core.module as cm


class FakeTable(object):
    """A table model over rows in memory that records every lookup's keywords, in the
    order they were passed. Filters: a plain value for equality, ("not in", [...])."""

    def __init__(self, rows=()):
        self.rows = [dict(row) for row in rows]
        self.calls = []

    @staticmethod
    def _matches(row, filters):
        for key, value in filters.items():
            if isinstance(value, tuple) and value[:1] == ("not in",):
                if row.get(key) in value[1]:
                    return False
            elif row.get(key) != value:
                return False
        return True

    def find(self, **filters):
        self.calls.append(("find", list(filters.items())))
        return [row for row in self.rows if self._matches(row, filters)]

    def find_one(self, **filters):
        self.calls.append(("find_one", list(filters.items())))
        found = [row for row in self.rows if self._matches(row, filters)]
        return found[0] if found else None


@pytest.fixture
def fake_table():
    return FakeTable


@pytest.fixture
def node_classes(monkeypatch):
    """Node classes by class name, handed out by a Module whose _gen_cls looks them up
    (a plain empty class for unknown names). It replaces the global Module, so the
    parents that handles build are stubbed too."""

    classes = {}

    class StubModule(cm.Module):
        def _gen_cls(self):
            name = self.info["cls_name"]
            return classes[name] if name in classes else type(str(name), (), {})

    monkeypatch.setattr(cm, "Module", StubModule)
    return types.SimpleNamespace(classes=classes, Module=StubModule)
