import types

import pytest
from sklearn.dummy import DummyRegressor
from sklearn.linear_model import Ridge
from sklearn.preprocessing import StandardScaler

import Tessaril.core.module as cm

ROW1 = "代码中必须存在transform方法,并且fit_transform和fit方法至少存在一个"
ROW2 = "代码中必须存在fit和predict方法,"
ROW3 = "代码中必须存在predict方法,"
ROW4 = "代码中必须存在transform方法,"
ROW6 = "代码中必须存在run和predict方法,"
ROW7 = "代码中必须存在run方法,"
REFUSED = "此类型不可以自定义组件"
EVERY_METHOD = ["transform", "fit_transform", "fit", "predict", "run"]


@pytest.fixture
def families(monkeypatch):
    """Family tables of made-up names; "TR" is both a transformer and a run family."""
    tables = dict(
        TRANSFORMER_MODULES=["T", "TR"],
        ESTIMATOR_MODULES=["E"],
        MODULES=types.SimpleNamespace(ENSEMBLE="Ens", POSTPROCESSOR="Post", METRICS="Met"),
        RUN_CUSTOM_MODULES=["RC"],
        RUN_MODULES=["R", "TR"],
    )
    for name, value in tables.items():
        monkeypatch.setattr(cm, name, value)
    return tables


def handle(family, node_cls, own="Own"):
    module = cm.Module(1, info={"id": 1, "name": "n", "cls_name": own, "parent_id": 0}, cls=node_cls)
    module.parent = types.SimpleNamespace(info={"cls_name": family})
    return module


def node(*names, **values):
    namespace = {name: (lambda self: None) for name in names}
    namespace.update(values)
    return type("Node", (object,), namespace)


class Predicts(object):
    def predict(self, x):
        return x


def assert_refused(module, message):
    with pytest.raises(Exception) as caught:
        module.check_code()
    assert type(caught.value) is Exception
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "family, node_cls, message",
    [
        ("T", node("transform", "fit"), None),
        ("T", node("transform", "fit_transform"), None),
        ("T", node("fit_transform", "fit"), ROW1),
        ("T", node("transform"), ROW1),
        ("E", node("fit", "predict"), None),
        ("E", node("fit"), ROW2),
        ("E", node("predict"), ROW2),
        ("Ens", type("Child", (Predicts,), {}), None),
        ("Ens", node("fit", "transform", "run"), ROW3),
        ("Post", node("transform"), None),
        ("Post", node("fit", "predict"), ROW4),
        ("Met", node(), None),
        ("RC", node("run", "predict"), None),
        ("RC", node("run"), ROW6),
        ("R", node(run=5), None),
        ("R", node("predict"), ROW7),
        # the first family that matches decides, even when a later one would pass
        ("TR", node("run"), ROW1),
    ],
)
def test_family_requirements(families, family, node_cls, message):
    module = handle(family, node_cls)
    if message is None:
        assert module.check_code() is True
    else:
        assert_refused(module, "Own" + message)


def test_unknown_family_is_refused_without_a_class_name(families):
    assert_refused(handle("Other", node(*EVERY_METHOD)), REFUSED)


def test_message_starts_with_the_components_own_class_name_as_text(families):
    assert_refused(handle("E", node(), own=123), "123" + ROW2)


def recording_node(*names, failing=(), error=RuntimeError):
    """A class whose metaclass records each attribute read; names in `failing` raise `error`."""
    seen = []

    class Meta(type):
        def __getattribute__(cls, name):
            seen.append(name)
            if name in failing:
                raise error(name)
            return type.__getattribute__(cls, name)

    return Meta("Node", (object,), {name: (lambda self: None) for name in names}), seen


@pytest.mark.parametrize(
    "family, names, expected",
    [
        ("T", [], ["transform"]),
        ("T", ["transform", "fit_transform"], ["transform", "fit_transform"]),
        ("T", ["transform", "fit"], ["transform", "fit_transform", "fit"]),
        ("E", ["predict"], ["fit"]),
        ("RC", ["predict"], ["run"]),
        ("Met", [], []),
        ("Other", EVERY_METHOD, []),
    ],
)
def test_lookups_stop_at_the_first_that_decides(families, family, names, expected):
    node_cls, seen = recording_node(*names)
    module = handle(family, node_cls)
    del seen[:]  # the constructor's reads of INPUT, OUTPUT, TEMPLATE
    try:
        module.check_code()
    except Exception:
        pass
    assert seen == expected


@pytest.mark.parametrize("error", [RuntimeError, ValueError, LookupError])
def test_an_error_of_the_lookup_counts_as_absent(families, error):
    node_cls, _ = recording_node("fit", "predict", failing=("predict",), error=error)
    assert_refused(handle("E", node_cls), "Own" + ROW2)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, SystemExit])
def test_interrupts_and_exhausted_memory_in_the_lookup_propagate(families, error):
    node_cls, _ = recording_node("fit", "predict", failing=("predict",), error=error)
    with pytest.raises(error, match="predict"):
        handle("E", node_cls).check_code()


def test_an_interrupt_from_a_metaclass_getattr_of_a_missing_method_propagates(families):
    class Meta(type):
        def __getattr__(cls, name):
            if name in EVERY_METHOD:
                raise KeyboardInterrupt(name)
            raise AttributeError(name)

    with pytest.raises(KeyboardInterrupt, match="fit_transform"):
        handle("T", Meta("Node", (object,), {"transform": lambda self: None})).check_code()


class Exploding(object):
    def __contains__(self, item):
        raise ValueError("table consulted")

    def __getattr__(self, name):
        raise ValueError("table consulted")


@pytest.mark.parametrize(
    "family, later",
    [
        ("T", ["ESTIMATOR_MODULES", "MODULES", "RUN_CUSTOM_MODULES", "RUN_MODULES"]),
        ("Met", ["RUN_CUSTOM_MODULES", "RUN_MODULES"]),
    ],
)
def test_later_family_tables_are_not_consulted(families, monkeypatch, family, later):
    for name in later:
        monkeypatch.setattr(cm, name, Exploding())
    assert handle(family, node("transform", "fit")).check_code() is True


def test_errors_of_a_family_table_reach_the_caller(families, monkeypatch):
    monkeypatch.setattr(cm, "ESTIMATOR_MODULES", Exploding())
    with pytest.raises(ValueError, match="table consulted"):
        handle("Other", node()).check_code()


class NeverEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


def test_family_equality_is_the_interpreters_eq(families, monkeypatch):
    # == asks __eq__ even of the very same object
    name = NeverEqual("Ens")
    monkeypatch.setattr(cm, "MODULES", types.SimpleNamespace(ENSEMBLE=name, POSTPROCESSOR="Post", METRICS="Met"))
    assert_refused(handle(name, node("predict")), REFUSED)


def test_missing_parent_or_parent_class_name_raise_the_interpreters_errors(families):
    orphan = handle("E", node("fit", "predict"))
    orphan.parent = None
    with pytest.raises(AttributeError):
        orphan.check_code()
    orphan.parent = types.SimpleNamespace(info={})
    with pytest.raises(KeyError):
        orphan.check_code()


class MeanBlend(DummyRegressor):
    """Defines nothing: predict is inherited."""


@pytest.mark.parametrize(
    "family, node_cls",
    [
        (cm.TRANSFORMER_MODULES[0], StandardScaler),
        (cm.ESTIMATOR_MODULES[0], Ridge),
        (cm.MODULES.ENSEMBLE, MeanBlend),
    ],
)
def test_real_components_pass_their_families(family, node_cls):
    assert handle(family, node_cls, own=node_cls.__name__).check_code() is True


def test_a_real_estimator_fails_the_transformer_family():
    assert_refused(handle(cm.TRANSFORMER_MODULES[0], Ridge, own="Ridge"), "Ridge" + ROW1)
