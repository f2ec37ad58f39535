import os
import shutil
import subprocess
import sys
from types import SimpleNamespace
from unittest import mock

import pandas as pd
import pytest

import Tessaril
from Tessaril.config import settings
from Tessaril.core.modcls.estimator import Estimator
from Tessaril.core.modcls.transformer import Transformer
from Tessaril.graph import Graph, Node, node_class
from Tessaril.storage import store

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def handle(cls, parent=None):
    return SimpleNamespace(cls=cls, parent=parent)


def test_a_node_runs_through_the_nearest_built_in_ancestor_class():
    class Ridge(object):
        pass

    class MyScaler(Transformer):
        pass

    estimator = handle(Estimator)
    assert node_class(handle(Ridge, estimator)) is Estimator
    assert node_class(handle(Ridge, handle(Ridge, estimator))) is Estimator
    # A component class that is itself a node class runs as itself.
    assert node_class(handle(MyScaler, handle(Transformer))) is MyScaler
    with pytest.raises(TypeError, match="no built-in node class among its ancestors"):
        node_class(handle(Ridge, handle(Ridge)))


def test_an_online_node_reads_its_component_from_the_online_graph():
    class FakeModule(object):
        calls = []

        def __init__(self, mod_id):
            self.info = {"name": "offline"}

        @classmethod
        def use_online(cls, mod_id, graph_id):
            cls.calls.append((mod_id, graph_id))
            return SimpleNamespace(info={"name": "online"})

    with mock.patch("Tessaril.core.module.Module", FakeModule):
        node = Node(5, graph_info={"id": 40}, use_online_db=True)
    assert FakeModule.calls == [(5, 40)] and str(node) == "online[5]"


def ridge_graph(ids, record):
    steps = [
        ("LagFeatures", {"params": {"columns": ["power"], "lags": [48], "freq": "h"}}),
        ("CalendarFeatures", {}),
        ("sklearn.preprocessing.StandardScaler", {"with_labels": False}),
        ("sklearn.linear_model.Ridge", {}),
        ("ClipPower", {"params": {"upper": 3.0}}),
    ]
    graph = Graph(record)
    graph.add(Node(ids["FarmCSV"], {"start_dt": "2019-05-01", "end_dt": "2019-05-14"}))
    for cls_name, params in steps:
        graph.add(Node(ids[cls_name], params))
    return graph


def test_a_graph_trains_forecasts_and_back_tests_with_the_history_its_lags_need(registered):
    graph = ridge_graph(registered, {"id": 1, "name": "ridge"})
    with pytest.raises(ValueError, match=r"node Lag features\[111\] is not trained"):
        graph.predict(start_dt="2019-06-01", end_dt="2019-06-01")

    in_sample = graph.fit()
    assert list(in_sample.columns) == ["power"] and len(in_sample) == 14 * 24
    # The first two days have no 48-hour lag, hence no forecast.
    assert in_sample["power"].isna().sum() == 48
    assert graph.nodes[0].algorithm is None and all(n.algorithm is not None for n in graph.nodes[1:])
    assert all(n.graph_info is graph.info for n in graph.nodes)

    frame = graph.backtest("2019-06-01", "2019-06-01")
    measured = graph.load("2019-06-01", "2019-06-01")["power"]
    assert frame.index.name == "dtime" and list(frame.columns) == ["power", "power_forecast"]
    assert frame.index.equals(measured.index) and len(frame) == 24
    # The label was passed around the scaler, not rescaled.
    assert frame["power"].tolist() == measured.tolist()
    forecast = frame["power_forecast"]
    assert forecast.notna().all() and forecast.between(0.0, 3.0).all() and forecast.max() > 1.0
    pd.testing.assert_series_equal(graph.predict(start_dt="2019-06-01", end_dt="2019-06-01")["power"], forecast, check_names=False)


def test_a_stored_graph_with_stored_code_loads_in_a_new_process_without_the_code_cache(registered, tmp_home):
    ids = registered
    graph = Graph({"id": 3, "name": "by-hour"})
    graph.add(Node(ids["FarmCSV"], {"start_dt": "2019-05-01", "end_dt": "2019-05-31"}))
    graph.add(Node(ids["IrradianceByHour"], {}))
    graph.fit()
    store.save_graph(graph)
    expected = graph.predict(start_dt="2019-06-01", end_dt="2019-06-01")["power"].round(9).tolist()
    # The handle is rebuilt on load, never stored.
    assert graph.nodes[1].__getstate__()["module"] is None

    shutil.rmtree(settings.CUSTOM_CACHE_PATH)
    code = (
        "from Tessaril.storage import store\n"
        "g = store.load_graph(3)\n"
        "print(g.predict(start_dt='2019-06-01', end_dt='2019-06-01')['power'].round(9).tolist())\n"
    )
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(tmp_home))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(expected)
    assert os.path.isfile(os.path.join(settings.CUSTOM_CACHE_PATH, "estimator", "irradiancebyhour.py"))
