import pandas as pd
import pytest

import Tessaril.core.modcls.evaluate as ev
from evaluate_support import EvaluationNode
from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase


def test_module_binds_its_globals_in_order():
    names = [n for n in vars(ev) if not n.startswith("__")]
    assert names == ["os", "shutil", "traceback", "pd", "datetime", "timedelta", "GraphsTB", "DATATYPE", "GRAPHTYPE",
                     "STATUS", "store", "ModclsBase", "settings", "rlog", "LIMIT_TYPES", "update_score", "Evaluate"]
    import datetime
    import os
    import shutil
    import traceback

    from Tessaril.config import settings
    from Tessaril.db.models import GraphsTB
    from Tessaril.logger import rlog
    from Tessaril.storage import store

    assert (ev.os, ev.shutil, ev.traceback, ev.pd) == (os, shutil, traceback, pd)
    assert (ev.datetime, ev.timedelta) == (datetime.datetime, datetime.timedelta)
    assert (ev.GraphsTB, ev.store, ev.ModclsBase, ev.settings, ev.rlog) == (GraphsTB, store, ModclsBase, settings, rlog)
    assert ev.__doc__ is None
    assert list(ev.LIMIT_TYPES.items()) == [("无", ""), ("自动限电", "limit_auto"), ("现场返回限电", "limit_farm"),
                                            ("oms限电", "limit_oms"), ("手动限电", "limit_artificial")]


def test_evaluate_class_surface():
    cls = ev.Evaluate
    assert cls.__bases__ == (ModclsBase,) and cls.__module__ == "Tessaril.core.modcls.evaluate"
    assert cls.__doc__ is None
    members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    assert members == ["INPUT", "OUTPUT", "TEMPLATE", "params_rules", "__init__", "get_graph_ids", "run", "predict"]
    assert cls.INPUT == [] and cls.OUTPUT == [DATATYPE.DATAFRAME, DATATYPE.DATAFRAME]
    keys = ["key", "name", "type", "plugin", "need", "value", "desc"]
    assert [list(d) for d in cls.TEMPLATE] == [keys] * 5
    assert [list(d.values()) for d in cls.TEMPLATE] == [
        ["windows", "评估时间跨度(天)", "int", "input", True, 20, "字段说明"],
        ["start_dt", "起始日期", "string", "input", False, "", "字段说明"],
        ["end_dt", "结束日期", "string", "input", False, "", "字段说明"],
        ["label_columns", "标签列", "string", "input", True, "['power']", "要传递的标签列(多选)"],
        ["params", "传参", "string", "text", True, "{}", "必须是正确的json格式"],
    ]
    assert type(cls.TEMPLATE[0]["value"]) is int and type(cls.TEMPLATE[0]["need"]) is bool
    rules = cls.params_rules
    assert list(rules) == ["windows", "label_columns", "params"]
    assert list(rules["windows"].items()) == [("type", int), ("need", True), ("range", [1, 100]), ("source", [])]
    assert rules["label_columns"] == {"need": True}
    assert list(rules["params"].items()) == [("type", dict), ("need", False)]
    assert cls.get_graph_ids.__doc__ == "获取评估模型同一实体下所有已训练完的图"
    assert cls.run.__doc__ == " 执行评估\n            graph: 要评估的模型\n            return_daily_score:是否需要返回每日评分\n        "
    assert cls.__init__.__doc__ is None and cls.predict.__doc__ is None and ev.update_score.__doc__ is None


@pytest.mark.parametrize(
    "params, periods, limit_type",
    [
        ({"start_dt": "2023-01-01", "end_dt": "2023-01-31"}, [{"s": "2023-01-01", "e": "2023-01-31"}], None),
        ({"start_dt": "2023-01-01", "end_dt": ""}, None, None),
        ({"start_dt": "", "end_dt": "2023-01-31", "periods": ["kept"]}, ["kept"], None),
        ({"limit_type_zh": "无"}, None, ""),
        ({"limit_type_zh": "oms限电", "limit_type": "old"}, None, "limit_oms"),
        ({"limit_type_zh": "", "limit_type": "old"}, None, "old"),
    ],
)
def test_constructor_derives_period_and_curtailment_column(params, periods, limit_type):
    node = ev.Evaluate(EvaluationNode(params=params))
    assert node.all_params.get("periods") == periods
    assert node.all_params.get("limit_type") == limit_type
    if periods is not None and "periods" not in params:
        assert list(periods[0]) == ["s", "e"]


def test_constructor_passes_keywords_to_the_base_and_keeps_its_dictionary(monkeypatch):
    seen = {}

    class Base(object):
        def __init__(self, node, **kwargs):
            seen["args"] = (node, kwargs)
            self.node = node
            self.all_params = seen["params"] = dict(kwargs, biz_info={"farm": 7})

    graph_node = EvaluationNode()
    node = ev.Evaluate(graph_node, start_dt="a", end_dt="b", limit_type_zh="自动限电")
    assert node.node is graph_node and node.graph_info is graph_node.graph_info and node.farm_info is None
    assert node.all_params["periods"] == [{"s": "a", "e": "b"}] and node.all_params["limit_type"] == "limit_auto"

    # The base class is the module global of that name, looked up at every construction.
    monkeypatch.setattr(ev, "ModclsBase", Base)
    node = ev.Evaluate(node=graph_node, start_dt="a", end_dt="b")
    assert seen["args"] == (graph_node, {"start_dt": "a", "end_dt": "b"})
    assert node.all_params is seen["params"] and seen["params"]["periods"] == [{"s": "a", "e": "b"}]
    assert node.farm_info == {"farm": 7}


def test_constructor_failures():
    class NoGraphInfo(EvaluationNode):
        def __getattribute__(self, name):
            if name == "graph_info":
                raise AttributeError(name)
            return object.__getattribute__(self, name)

    node = NoGraphInfo(params={"biz_info": "f"})
    instance = ev.Evaluate.__new__(ev.Evaluate)
    with pytest.raises(AttributeError):
        instance.__init__(node)
    assert instance.farm_info == "f" and not hasattr(instance, "graph_info")

    with pytest.raises(TypeError, match=r"__init__\(\) takes 2 positional arguments but 3 were given"):
        ev.Evaluate(EvaluationNode(), EvaluationNode())
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'node'"):
        ev.Evaluate()


def test_limit_label_error_leaves_period_written():
    instance = ev.Evaluate.__new__(ev.Evaluate)
    with pytest.raises(KeyError):
        instance.__init__(EvaluationNode(params={"start_dt": "a", "end_dt": "b", "limit_type_zh": "x"}))
    assert instance.all_params["periods"] == [{"s": "a", "e": "b"}]
    assert not hasattr(instance, "farm_info")


@pytest.mark.parametrize("graph_info", [{"id": 42, "biz_id": 0}, {"id": 42, "biz_id": ""}, {"id": 42}, {}])
def test_get_graph_ids_needs_a_farm(host, make_node, graph_info):
    node = make_node(graph_info=graph_info)
    with pytest.raises(Exception, match="^该评估模型%s没有配置实体$" % graph_info.get("id")) as info:
        node.get_graph_ids()
    assert type(info.value) is Exception and host.table.finds == []


def test_get_graph_ids_queries_the_farm_and_keeps_stored_graphs_in_order(host, make_node):
    host.table.rows = [{"id": 3}, {"id": 5}, {"id": 7}]
    host.store.graphs = {7: None, 3: None}
    node = make_node(graph_info={"id": 1, "userid": "u", "biz_id": "f", "biz_type_code": "pv"})
    assert node.get_graph_ids() == [3, 7]
    assert host.table.finds == [[("userid", "u"), ("biz_id", "f"), ("biz_type_code", "pv"), ("status", "success"),
                                 ("available", 1), ("category", "train")]]


@pytest.mark.parametrize("rows", [[], [{"id": 3}, {"id": 5}]])
def test_get_graph_ids_without_stored_graphs(host, make_node, rows):
    host.table.rows = rows
    with pytest.raises(Exception, match="^该实体下没有可用来评估的训练成功的模型$"):
        make_node().get_graph_ids()


def test_get_graph_ids_reads_a_missing_id_as_a_key_error(host, make_node):
    host.table.rows = [{"name": "no id"}]
    with pytest.raises(KeyError, match="id"):
        make_node().get_graph_ids()


def test_predict_returns_the_node_and_the_frame(make_node):
    node = make_node()
    df = pd.DataFrame({"a": [1]})
    result = node.predict(df)
    assert type(result) is tuple and result[0] is node.node and result[1] is df
