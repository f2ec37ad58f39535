import os
import subprocess
import sys
import types

import pytest

import Tessaril.core.module as cm
from Tessaril.constants import MTYPE

TYPE_FILTER = ("not in", [MTYPE.CUSTOM, MTYPE.NON_CUSTOM])
ESTIMATOR_MESSAGE = "代码中必须存在fit和predict方法,"


def record(id, cls_name, **more):
    row = {"id": id, "name": cls_name.lower(), "cls_name": cls_name, "mtype": MTYPE.INNER_NON_CUSTOM, "parent_id": 0}
    row.update(more)
    return row


class Handle(cm.Module):
    """A subclass: the class methods must build instances of it."""

    def _gen_cls(self):
        return type(self.info["cls_name"], (), {"INPUT": ["x"]})


@pytest.fixture
def modules_tb(monkeypatch, fake_table):
    table = fake_table([record(1, "Transformer", mtype=MTYPE.CUSTOM), record(42, "Lag")])
    monkeypatch.setattr(cm, "ModulesTB", table)
    return table


@pytest.fixture
def online_tb(monkeypatch, fake_table):
    table = fake_table([dict(record(42, "Lag"), mod_id=42, graph_id=9)])
    monkeypatch.setattr(cm, "OnlineGraphsModulesTB", table)
    return table


def test_use_looks_up_by_class_name_outside_the_built_in_types(modules_tb):
    module = Handle.use("Lag")
    assert type(module) is Handle
    assert module.id == 42 and module.info["cls_name"] == "Lag" and module.INPUT == ["x"]
    assert modules_tb.calls[0] == ("find_one", [("cls_name", "Lag"), ("mtype", TYPE_FILTER)])
    # the handle is built from the id alone, so the record is read again
    assert modules_tb.calls[1] == ("find_one", [("id", 42)])


@pytest.mark.parametrize("cls_name", ["Transformer", "Missing"])
def test_use_of_an_unknown_or_built_in_class_name(modules_tb, cls_name):
    with pytest.raises(Exception) as caught:
        Handle.use(cls_name=cls_name)
    assert type(caught.value) is Exception
    assert caught.value.args == ("不存在此组件(%s)" % cls_name,)


def test_use_online_takes_the_online_row_as_the_record(modules_tb, online_tb):
    module = Handle.use_online(42, graph_id=9)
    assert type(module) is Handle
    assert module.id == 42
    assert module.info is online_tb.rows[0]
    assert module.tb is online_tb
    assert online_tb.calls == [("find_one", [("mod_id", 42), ("mtype", TYPE_FILTER), ("graph_id", 9)])]
    assert modules_tb.calls == []


def test_use_online_of_a_missing_component(modules_tb, online_tb):
    with pytest.raises(Exception) as caught:
        Handle.use_online(42, 10)
    assert type(caught.value) is Exception
    assert caught.value.args == ("不存在此组件(42)",)


@pytest.fixture
def counted():
    """A local estimator class that counts how often it is constructed."""

    class Forecast(object):
        made = 0

        def __init__(self):
            type(self).made += 1

        def fit(self, x):
            return self

        def predict(self, x):
            return x

    return Forecast


@pytest.fixture
def create_env(node_classes, monkeypatch):
    monkeypatch.setattr(cm, "tid", lambda: "0123abcd")
    monkeypatch.setattr(cm, "MODULES_ID", {"Estimator": 2})
    return node_classes


@pytest.mark.parametrize("name, expected_name, constructions", [(None, "Forecast", 2), ("预测", "预测", 1)])
def test_create_builds_an_unsaved_record(create_env, counted, name, expected_name, constructions):
    module = create_env.Module.create("Estimator", counted, name=name)
    assert type(module) is create_env.Module
    assert module.id == "m0123abcd"
    assert list(module.info.items()) == [
        ("id", "m0123abcd"),
        ("level", 1),
        ("name", expected_name),
        ("parent_id", 2),
        ("parent_cls_name", "Estimator"),
        ("mtype", MTYPE.INNER_CUSTOM),
        ("algo_mod_type_name", ""),
        ("cls_name", "Forecast"),
    ]
    assert counted.made == constructions
    assert module.cls is counted and module.tb is cm.ModulesTB
    assert module.parent.id == 0 and module.parent.info["cls_name"] == "Estimator"


class NotCalled(object):
    def __init__(self):
        raise AssertionError("mcls was instantiated")


@pytest.mark.parametrize("mcls", [5, NotCalled])
def test_create_refuses_an_unknown_type_before_anything_else(create_env, monkeypatch, mcls):
    monkeypatch.setattr(cm, "tid", NotCalled)
    with pytest.raises(ValueError) as caught:
        cm.Module.create("Nope", mcls)
    assert caught.value.args == ("不存在可自定义的组件类型(Nope)",)


@pytest.mark.parametrize("mcls", [5, "Forecast", types.SimpleNamespace()])
def test_create_refuses_a_value_that_is_not_a_class(create_env, monkeypatch, mcls):
    monkeypatch.setattr(cm, "tid", NotCalled)
    with pytest.raises(AssertionError) as caught:
        cm.Module.create("Estimator", mcls)
    assert caught.value.args == ("mcls()传值不是一个类",)


def test_the_class_check_holds_under_optimisation(tmp_path):
    code = (
        "import Tessaril.core.module as cm\n"
        "try:\n"
        "    cm.Module.create(%r, 5)\n"
        "except AssertionError as e:\n"
        "    print(repr(e))\n" % next(iter(cm.MODULES_ID))
    )
    env = {"PYTHONPATH": ":".join(sys.path), "TESSARIL_HOME": str(tmp_path), "PYTHONIOENCODING": "utf-8"}
    # A sanitizer build's runtime is preloaded: the child needs it as the parent does.
    env.update((k, v) for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"))
    out = subprocess.run([sys.executable, "-O", "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout == "AssertionError('mcls()传值不是一个类')\n"


def test_create_accepts_a_class_of_a_derived_metaclass(create_env, counted):
    meta = type("Meta", (type,), {})
    mcls = meta("Forecast", (counted,), {})
    assert create_env.Module.create("Estimator", mcls).cls is mcls


def test_create_checks_the_code_of_the_class(create_env):
    class Scaler(object):
        def transform(self, x):
            return x

    with pytest.raises(Exception) as caught:
        cm.Module.create("Estimator", Scaler)
    assert caught.value.args == ("Scaler" + ESTIMATOR_MESSAGE,)


def test_errors_of_the_class_constructor_propagate(create_env):
    class NeedsArgs(object):
        def __init__(self, x):
            pass

    with pytest.raises(TypeError):
        cm.Module.create("Estimator", NeedsArgs, "given")
