import collections
import pprint

import pytest

import Tessaril.core.module as cm


def component(id, name, cls_name, level, parent_id=0):
    return {"id": id, "name": name, "cls_name": cls_name, "level": level, "available": 1, "parent_id": parent_id}


@pytest.fixture
def catalogue(monkeypatch, fake_table):
    table = fake_table(
        [
            component(1, "转换", "Transformer", 1),
            component(2, "估计", "Estimator", 1),
            component(10, "滞后", "LagFeatures", 2, parent_id=1),
            component(11, "标准化", "StandardScaler", 2, parent_id=1),
            component(12, "孤儿", "Orphan", 2, parent_id=99),
            component(13, "差分", "Diff", 2, parent_id=1),
        ]
    )
    monkeypatch.setattr(cm, "ModulesTB", table)
    return table


def test_lists_available_children_under_their_parent(catalogue, capsys):
    listing = cm.Module.show_all()
    # grouped in table order; a parent without children and an orphan's missing parent are left out
    assert listing == {
        ("转换", "Transformer"): [
            {"name": "滞后", "cls_name": "LagFeatures"},
            {"name": "标准化", "cls_name": "StandardScaler"},
            {"name": "差分", "cls_name": "Diff"},
        ]
    }
    assert [list(entry) for entry in listing[("转换", "Transformer")]] == [["name", "cls_name"]] * 3
    assert type(listing) is collections.defaultdict and listing.default_factory is list
    assert catalogue.calls == [
        ("find", [("level", 1), ("available", 1)]),
        ("find", [("level", 2), ("available", 1)]),
    ]
    assert capsys.readouterr().out == pprint.pformat(listing) + "\n"


def test_prints_through_the_module_pprint(catalogue, monkeypatch):
    printed = []
    monkeypatch.setattr(cm, "pprint", type("P", (), {"pprint": staticmethod(printed.append)}))
    listing = cm.Module.show_all()
    assert printed == [listing]


def test_a_later_level_1_record_with_the_same_id_wins(catalogue):
    catalogue.rows.insert(1, component(1, "新转换", "Transformer2", 1))
    assert list(cm.Module.show_all()) == [("新转换", "Transformer2")]


def test_a_level_1_record_is_read_for_its_name_before_its_class_name(catalogue):
    catalogue.rows.append({"id": 3, "level": 1, "available": 1})
    with pytest.raises(KeyError) as caught:
        cm.Module.show_all()
    assert caught.value.args == ("name",)
