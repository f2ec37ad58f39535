import pytest

import Tessaril.core.module as cm


def node_cls(name, **declared):
    return type(name, (), declared)


@pytest.fixture
def chain(node_classes, monkeypatch, fake_table):
    """Components 3 -> 2 -> 1 (child, parent, grandparent) and 4, which has no parent."""
    rows = [
        {"id": 1, "name": "g", "cls_name": "Grand", "parent_id": 0},
        {"id": 2, "name": "p", "cls_name": "Parent", "parent_id": 1},
        {"id": 3, "name": "c", "cls_name": "Child", "parent_id": 2},
        {"id": 4, "name": "o", "cls_name": "Alone", "parent_id": 0},
    ]
    monkeypatch.setattr(cm, "ModulesTB", fake_table(rows))
    return node_classes.classes


def test_each_name_falls_back_to_parent_then_grandparent(chain):
    chain["Grand"] = node_cls("Grand", INPUT=["g"], OUTPUT=["g"], TEMPLATE=["g"])
    chain["Parent"] = node_cls("Parent", OUTPUT=["p"])
    chain["Child"] = node_cls("Child", INPUT=None, TEMPLATE=[])
    result = cm.get_template_type(3)
    # an empty template counts as declared
    assert list(result.items()) == [("INPUT", ["g"]), ("OUTPUT", ["p"]), ("TEMPLATE", [])]
    assert cm.get_template_type(mod_id=3, _type="OUTPUT") == ["p"]
    with pytest.raises(KeyError):
        cm.get_template_type(3, "PARAMS")


@pytest.mark.parametrize("_type", [None, "TEMPLATE", "PARAMS"])
def test_a_name_declared_nowhere_gives_none_before_type_is_read(chain, _type):
    chain["Grand"] = node_cls("Grand", INPUT=["g"], TEMPLATE=["g"])
    chain["Child"] = node_cls("Child", INPUT=["c"])
    assert cm.get_template_type(3, _type) is None


@pytest.mark.parametrize(
    "declared, expected",
    [
        ({"INPUT": ["a"], "OUTPUT": ["b"], "TEMPLATE": ["t"]}, {"INPUT": ["a"], "OUTPUT": ["b"], "TEMPLATE": ["t"]}),
        ({"INPUT": ["a"], "TEMPLATE": ["t"]}, None),
    ],
)
def test_a_missing_ancestor_declares_nothing(chain, declared, expected):
    chain["Alone"] = node_cls("Alone", **declared)
    assert cm.get_template_type(4) == expected


def test_a_missing_grandparent_declares_nothing(chain):
    chain["Parent"] = node_cls("Parent", INPUT=["p"], OUTPUT=["p"])
    assert cm.get_template_type(2) is None
