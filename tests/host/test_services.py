import importlib
import logging
import os
import subprocess
import sys
from types import SimpleNamespace

import pandas as pd
import pytest

import Tessaril
from Tessaril import constants
from Tessaril.core.modcls.base import ModclsBase
from Tessaril.core.modcls.transformer import Transformer
from Tessaril.core.modules.transformer.lagfeatures import LagFeatures
from Tessaril.utils.str_handle import tid


def test_the_library_logs_nowhere_until_the_program_asks():
    # A process of its own: the commands run in this one have put a handler on the logger.
    script = (
        "import logging\n"
        "from Tessaril.logger import rlog, show_log\n"
        "assert [type(h) for h in rlog.handlers] == [logging.NullHandler], rlog.handlers\n"
        "rlog.warning('not shown')\n"
        "show_log(logging.INFO); show_log(logging.INFO)\n"
        "rlog.info('要评估的模型：12'); rlog.debug('below the level')\n"
    )
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
    environ = dict(os.environ, PYTHONPATH=package_root, PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, env=environ, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.decode("utf-8").splitlines()
    assert len(lines) == 1 and lines[0].endswith("INFO Tessaril: 要评估的模型：12")


def test_tid_is_unique_text():
    ids = {tid() for _ in range(1000)}
    assert len(ids) == 1000 and all(isinstance(i, str) and i.isalnum() for i in ids)


def test_the_catalogue_is_coherent():
    mtypes = [getattr(constants.MTYPE, n) for n in ("NON_CUSTOM", "CUSTOM", "INNER_CUSTOM", "INNER_NON_CUSTOM", "OUTER")]
    assert len(set(mtypes)) == 5
    names = {v for k, v in vars(constants.MODULES).items() if k.isupper()}
    families = (constants.TRANSFORMER_MODULES + constants.ESTIMATOR_MODULES + constants.RUN_CUSTOM_MODULES
                + constants.RUN_MODULES)
    assert set(families) <= names and set(constants.MODULES_ID) == names
    assert len(set(constants.MODULES_ID.values())) == len(names)
    for name in names - {constants.MODULES.EVALUATE}:  # Evaluate is compiled separately
        node_class = getattr(importlib.import_module("Tessaril.core.modcls." + name.lower()), name)
        assert issubclass(node_class, ModclsBase)
        assert all(isinstance(getattr(node_class, a), list) for a in ("INPUT", "OUTPUT", "TEMPLATE"))


class Algorithm:
    built = 0

    def __init__(self, **kwargs):
        Algorithm.built += 1
        self.kwargs = kwargs


def node_with(params=None, cls=Algorithm):
    node = SimpleNamespace(module=SimpleNamespace(cls=cls))
    if params is not None:
        node.params = params
    return node


def test_all_params_is_a_new_dict_of_node_params_then_keywords():
    params = {"a": 1, "b": 2}
    base = ModclsBase(node_with(params), b=3, c=4)
    assert base.all_params == {"a": 1, "b": 3, "c": 4}
    base.all_params["periods"] = []
    assert params == {"a": 1, "b": 2}
    assert ModclsBase(node_with()).all_params == {}


@pytest.mark.parametrize(
    "params, kwargs",
    [(None, {}), ("", {}), ("{}", {}), ('{"lags": [1, 2]}', {"lags": [1, 2]}), ({"alpha": 0.5}, {"alpha": 0.5})],
)
def test_get_instance_builds_the_algorithm_once(params, kwargs):
    base = ModclsBase(node_with({} if params is None else {"params": params}))
    before = Algorithm.built
    instance = base.get_instance()
    assert base.get_instance() is instance and Algorithm.built == before + 1
    assert isinstance(instance, Algorithm) and instance.kwargs == kwargs


@pytest.mark.parametrize("params, message", [("{oops", "not valid JSON"), ("[1]", "must be a JSON object"), (3, "must be")])
def test_bad_algorithm_parameters_are_value_errors(params, message):
    with pytest.raises(ValueError, match=message):
        ModclsBase(node_with({"params": params})).get_instance()


def test_a_transformer_node_runs_lag_features():
    frame = pd.DataFrame({"power": [1.0, 2.0, 3.0], "wind": [5.0, 6.0, 7.0]})
    node = node_with({"params": '{"columns": ["power"], "lags": [1, 2]}'}, cls=LagFeatures)
    transformer = Transformer(node)
    assert transformer.fit(frame)[0] is node
    out = transformer.predict(frame.iloc[1:])[1]
    assert list(out.columns) == ["power", "wind", "power_lag1", "power_lag2"]
    assert out["power_lag1"].tolist()[1:] == [2.0] and out["power"].tolist() == [2.0, 3.0]


@pytest.mark.parametrize(
    "make, fit_on, message",
    [
        (lambda: LagFeatures(columns=["speed"]), pd.DataFrame({"power": [1.0]}), "not in the frame"),
        (lambda: LagFeatures(lags=[0]), None, "positive"),
        (lambda: LagFeatures(), pd.DataFrame({"power": [1.0], "power_lag1": [0.0]}), "already has a column"),
    ],
)
def test_lag_features_reject_bad_input(make, fit_on, message):
    with pytest.raises(ValueError, match=message):
        make().fit_transform(fit_on)
