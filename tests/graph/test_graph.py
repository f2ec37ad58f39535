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


def test_a_graph_fitted_without_its_in_sample_forecast_forecasts_the_same(registered):
    full = ridge_graph(registered, {"id": 1, "name": "ridge"})
    full.fit()
    lean = ridge_graph(registered, {"id": 2, "name": "ridge"})
    assert lean.fit(forecast=False) is None
    pd.testing.assert_frame_equal(lean.backtest("2019-06-01", "2019-06-03"), full.backtest("2019-06-01", "2019-06-03"))


class CountingModel(object):
    predictions = 0

    def fit(self, X, y):
        self.mean_ = float(y.mean())
        return self

    def predict(self, X):
        CountingModel.predictions += 1
        return [self.mean_] * len(X)


class Shift(object):
    def transform(self, df):
        return df + 1.0


class FittedShift(Shift):
    def fit(self, df):
        self.seen_ = df.copy()
        return self


@pytest.mark.parametrize("post, forecast, predictions", [(Shift, False, 0), (FittedShift, False, 1), (Shift, True, 1)])
def test_fitting_skips_only_the_outputs_that_nothing_reads(post, forecast, predictions):
    from Tessaril.core.modcls.postprocessor import PostProcessor

    def step(cls, parent):
        return SimpleNamespace(module=handle(cls, handle(parent)), params={}, algorithm=None)

    graph = Graph({"id": 9}, [step(CountingModel, Estimator), step(post, PostProcessor)])
    frame = pd.DataFrame({"power": [1.0, 2.0, 3.0], "x": [1.0, None, 3.0]}, index=pd.date_range("2020-01-01", periods=3, freq="h"))
    CountingModel.predictions = 0
    result = graph.fit(frame, forecast=forecast)
    assert CountingModel.predictions == predictions
    if forecast:
        assert result["power"].tolist()[0] == 3.0 and pd.isna(result["power"].tolist()[1])
    else:
        assert result is None
    if post is FittedShift:
        # A post-processor that fits still sees the model's in-sample forecast.
        assert graph.nodes[1].algorithm.seen_["power"].tolist()[::2] == [2.0, 2.0]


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
