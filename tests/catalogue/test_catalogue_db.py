"""The factories and the listing end to end, on the host's SQLite tables."""
import pytest
from sklearn.linear_model import Ridge
from sklearn.preprocessing import StandardScaler

import Tessaril.core.module as cm
from Tessaril.constants import DATATYPE, MODULES, MODULES_ID, MTYPE
from Tessaril.core.modcls.estimator import Estimator
from Tessaril.core.modcls.transformer import Transformer
from Tessaril.core.modules.transformer.lagfeatures import LagFeatures


@pytest.fixture
def catalogue(db):
    tb = db.ModulesTB
    ids = {}
    for name, cls_name, available in [("转换", MODULES.TRANSFORMER, 1), ("估计", MODULES.ESTIMATOR, 1),
                                      ("运行", MODULES.RUNNER, 0)]:
        ids[cls_name] = tb.insert(name=name, cls_name=cls_name, mtype=MTYPE.CUSTOM, level=1, available=available)
    assert ids[MODULES.TRANSFORMER] == MODULES_ID[MODULES.TRANSFORMER]
    assert ids[MODULES.ESTIMATOR] == MODULES_ID[MODULES.ESTIMATOR]
    ids["LagFeatures"] = tb.insert(name="滞后", cls_name="LagFeatures", mtype=MTYPE.INNER_NON_CUSTOM, level=2,
                                   parent_id=ids[MODULES.TRANSFORMER])
    ids["Scaler"] = tb.insert(name="标准化", cls_name="sklearn.preprocessing.StandardScaler", mtype=MTYPE.OUTER,
                              level=2, parent_id=ids[MODULES.TRANSFORMER])
    # a child of a family that is switched off
    tb.insert(name="计划", cls_name="Plan", mtype=MTYPE.INNER_NON_CUSTOM, level=2, parent_id=ids[MODULES.RUNNER])
    return ids


class Handle(cm.Module):
    pass


def test_use_resolves_a_shipped_component(catalogue):
    module = Handle.use("LagFeatures")
    assert type(module) is Handle
    assert module.id == catalogue["LagFeatures"]
    assert module.cls is LagFeatures
    assert module.parent.cls is Transformer and module.parent.parent is None


def test_use_does_not_find_built_in_node_classes(catalogue):
    with pytest.raises(Exception, match=r"^不存在此组件\(Transformer\)$"):
        cm.Module.use(MODULES.TRANSFORMER)


def test_use_online_reads_the_online_table(catalogue, db):
    lag = catalogue["LagFeatures"]
    db.OnlineGraphsModulesTB.insert(graph_id=9, mod_id=lag, name="滞后", cls_name="LagFeatures",
                                    mtype=MTYPE.INNER_NON_CUSTOM, level=2, parent_id=catalogue[MODULES.TRANSFORMER])
    module = cm.Module.use_online(lag, 9)
    assert module.tb is db.OnlineGraphsModulesTB
    assert module.info == db.OnlineGraphsModulesTB.find_one(mod_id=lag, graph_id=9)
    assert module.cls is LagFeatures
    with pytest.raises(Exception, match=r"^不存在此组件\(%d\)$" % lag):
        cm.Module.use_online(lag, 10)


def test_create_wraps_real_classes(catalogue):
    module = cm.Module.create(MODULES.ESTIMATOR, Ridge)
    assert module.cls is Ridge and module.info["cls_name"] == "Ridge"
    assert module.parent.cls is Estimator and module.parent.info["id"] == MODULES_ID[MODULES.ESTIMATOR]
    assert cm.Module.create(MODULES.TRANSFORMER, StandardScaler, name="标准化").info["name"] == "标准化"
    with pytest.raises(Exception) as caught:
        cm.Module.create(MODULES.TRANSFORMER, Ridge)
    assert caught.value.args == ("Ridge代码中必须存在transform方法,并且fit_transform和fit方法至少存在一个",)


def test_show_all_lists_the_available_catalogue(catalogue, capsys):
    listing = cm.Module.show_all()
    assert dict(listing) == {
        ("转换", MODULES.TRANSFORMER): [
            {"name": "滞后", "cls_name": "LagFeatures"},
            {"name": "标准化", "cls_name": "sklearn.preprocessing.StandardScaler"},
        ]
    }
    assert "LagFeatures" in capsys.readouterr().out


def test_template_of_a_component_that_declares_nothing_comes_from_its_family(catalogue):
    assert cm.get_template_type(catalogue["LagFeatures"]) == {
        "INPUT": [DATATYPE.DATAFRAME],
        "OUTPUT": [DATATYPE.DATAFRAME],
        "TEMPLATE": Transformer.TEMPLATE,
    }
