"""The evaluation node on the real host: components in the SQLite catalogue, graphs
in the graph table and the graph store, scores read back from the table."""
import datetime
import logging

import numpy as np
import pandas as pd
import pytest

import Tessaril.core.modcls.evaluate as ev
from evaluate_support import EvaluationNode, Graph, farm_now
from Tessaril.constants import GRAPHTYPE, MTYPE, STATUS
from Tessaril.core.module import Module
from Tessaril.storage import store

ALGORITHM = '''\
class WindBackTest(object):
    def __init__(self, **params):
        self.params = params

    def run(self, graphs):
        frames, scores = [], []
        for graph in graphs:
            self.print("回测 %s" % graph.info["name"])
            frame = graph.backtest
            frames.append(frame)
            scores.append(float(1 - (frame["power"] - frame["predict"]).abs().mean()))
        return frames, scores
'''


def add_component(db, **record):
    fields = dict(name=record["cls_name"], level=2, available=1, parent_id=0, parent_cls_name="")
    fields.update(record)
    return db.ModulesTB.insert(**fields)


@pytest.mark.parametrize("mtype", [MTYPE.CUSTOM, MTYPE.NON_CUSTOM])
def test_a_component_named_evaluate_resolves_to_the_evaluation_node(db, mtype):
    component = add_component(db, cls_name="Evaluate", mtype=mtype, level=1)
    assert Module(component).cls is ev.Evaluate


def test_evaluation_on_the_real_host(db, caplog):
    evaluate_id = add_component(db, cls_name="Evaluate", mtype=MTYPE.CUSTOM, level=1)
    algorithm_id = add_component(db, cls_name="WindBackTest", mtype=MTYPE.INNER_CUSTOM, parent_id=evaluate_id,
                                 code=ALGORITHM, version="1")

    farm = dict(userid="u1", biz_id="farm-1", biz_type_code="wind")
    trained = dict(farm, status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN)
    index = pd.date_range("2024-03-01", periods=4, freq="15min", name="dtime")
    power = np.array([1.0, 2.0, 3.0, 4.0])
    graphs = {}
    for name, predict, at in (("a", power + 0.25, index), ("b", power + 1, index), ("c", power - 0.5, index[1:])):
        graph_id = db.GraphsTB.insert(name=name, score=0.3, **trained)
        graph = Graph(graph_id, name, score=0.3)
        graph.backtest = pd.DataFrame({"power": power[: len(at)], "predict": predict[: len(at)]}, index=at)
        store.save_graph(graph)
        graphs[name] = graph_id
    unstored = db.GraphsTB.insert(name="not stored", **trained)
    other_farm = db.GraphsTB.insert(name="other farm", **dict(trained, biz_id="farm-2"))
    store.save_graph(Graph(other_farm, "other farm"))
    own = db.GraphsTB.insert(name="evaluation", category=GRAPHTYPE.EVALUATE, **farm)

    graph_node = EvaluationNode(graph_info=db.GraphsTB.find_one(id=own), params={"update_score": True})
    graph_node.module = Module(algorithm_id)
    node_class = graph_node.module.parent.cls
    assert node_class is ev.Evaluate
    node = node_class(graph_node)

    before = farm_now()
    with caplog.at_level(logging.INFO, logger="Tessaril"):
        result_node, (all_evaluate, all_score) = node.run()
    after = farm_now()

    assert result_node is graph_node
    ids = [graphs["a"], graphs["b"], graphs["c"]]
    assert all_score["graph_id"].tolist() == ids
    assert all_score["score"].tolist() == [0.75, 0.0, 0.5]
    assert list(all_evaluate.columns) == ["a_power", "a_predict", "b_power", "b_predict", "c_power", "c_predict"]
    assert all_evaluate.index.equals(index) and np.isnan(all_evaluate["c_power"].iloc[0])

    messages = [r.getMessage() for r in caplog.records if r.name == "Tessaril"]
    assert ["要评估的模型：%s" % i for i in ids] == [m for m in messages if m.startswith("要评估的模型")]
    assert ["回测 a", "回测 b", "回测 c"] == [m for m in messages if m.startswith("回测")]

    rows = {row["id"]: row for row in db.GraphsTB.find(**farm)}
    assert [(rows[i]["score"], rows[i]["e_status"]) for i in ids] == [
        (0.75, STATUS.SUCCESS), (-999999.0, STATUS.ERROR), (0.5, STATUS.SUCCESS)]
    for i in ids:
        assert before <= datetime.datetime.fromisoformat(rows[i]["evaluate_time"]) <= after
    for untouched in (unstored, own):
        assert rows[untouched]["e_status"] is None and rows[untouched]["evaluate_time"] is None
    assert db.GraphsTB.find_one(id=other_farm)["e_status"] is None
