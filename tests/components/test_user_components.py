import os
import subprocess
import sys
import textwrap

import pytest

import Tessaril
from Tessaril import components
from Tessaril.constants import MTYPE
from Tessaril.db.models import ModulesTB

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))

MODEL = textwrap.dedent(
    '''
    class Constant(object):
        """Forecasts one number."""

        def __init__(self, value=1.0):
            self.value = value

        def fit(self, X, y):
            return self

        def predict(self, X):
            return [self.value * FACTOR] * len(X)


    FACTOR = 1
    '''
)


def model_file(tmp_path, factor=1, name="model.py"):
    path = tmp_path / name
    path.write_text(MODEL.replace("FACTOR = 1", "FACTOR = %d" % factor), encoding="utf-8")
    return str(path)


def stored():
    return sorted(r["id"] for r in ModulesTB.find())


def test_the_three_kinds_are_registered_from_1001_and_adding_again_gives_the_same_id(tmp_home, tmp_path):
    path = model_file(tmp_path)
    code_id = components.add_component("estimator", code_file=path)
    import_id = components.add_component("Estimator", import_path="sklearn.linear_model.Lasso", name="Lasso")
    shipped_id = components.add_component("post-processor", shipped="ClipPower", name="Clip again")
    assert (code_id, import_id, shipped_id) == (1001, 1002, 1003)
    assert components.add_component("estimator", code_file=path) == code_id
    assert components.add_component("Estimator", import_path="sklearn.linear_model.Lasso", name="Lasso") == import_id

    record = ModulesTB.find_one(id=code_id)
    assert (record["mtype"], record["cls_name"], record["name"], record["version"], record["level"]) == (
        MTYPE.INNER_CUSTOM, "Constant", "Constant", "1", 2)
    assert ModulesTB.find_one(id=shipped_id)["mtype"] == MTYPE.INNER_NON_CUSTOM

    ids = components.component_ids()
    assert (ids["Constant"], ids["sklearn.linear_model.Lasso"], ids["ClipPower"], ids["FarmCSV"]) == (code_id, import_id, 131, 101)
    for ref, expected in [(code_id, code_id), (str(import_id), import_id), ("Lasso", import_id), ("constant", code_id),
                          ("sklearn.linear_model.Ridge", 122), ("Ridge", 122), ("Clip again", shipped_id)]:
        assert components.resolve_component(ref) == expected
    with pytest.raises(components.ComponentError, match="'ClipPower' is ambiguous: 131 .*, 1003 "):
        components.resolve_component("ClipPower")
    with pytest.raises(components.UnknownComponentError, match="unknown component 'nothing'"):
        components.resolve_component("nothing")
    with pytest.raises(components.UnknownComponentError, match="unknown component 999"):
        components.resolve_component(999)


SCALER_AS_ESTIMATOR = "is refused for the Estimator family, which needs fit and predict: sklearn.preprocessing.StandardScaler代码中必须存在fit和predict方法,"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"family": "Estimator", "import_path": "sklearn.preprocessing.StandardScaler"}, SCALER_AS_ESTIMATOR),
        ({"family": "Transformer", "code": "class T(object):\n    def fit(self, X):\n        return self\n"},
         "T is refused for the Transformer family, which needs transform, and fit_transform or fit: T代码中必须存在transform方法,并且fit_transform和fit方法至少存在一个"),
        ({"family": "Estimator", "import_path": "os import system; system('x')"}, "is not of the form package.module.Class"),
        ({"family": "Estimator", "import_path": "Ridge"}, "is not of the form package.module.Class"),
        ({"family": "Estimator", "import_path": "no.such.Model"}, "cannot load the class no.such.Model: ModuleNotFoundError"),
        ({"family": "Estimator", "shipped": "NoSuchThing"}, "cannot load the class NoSuchThing"),
        ({"family": "Forecaster", "shipped": "ClipPower"}, "unknown family 'Forecaster': use one of DataSource,"),
        ({"family": "Estimator", "code": "class A(:\n"}, "the code does not compile: line 1"),
        ({"family": "Estimator", "code": "x = 1\n"}, "the code defines no class: name the component's class"),
        ({"family": "Estimator", "code": MODEL + "\nclass Other(object):\n    pass\n"}, "defines the classes Constant, Other: name"),
        ({"family": "Estimator", "code": MODEL, "class_name": "Missing"}, "the code defines no class Missing"),
        ({"family": "Estimator", "code": "raise RuntimeError('boom')\nclass A(object):\n    pass\n"}, "fails when it runs: RuntimeError: boom"),
        ({"family": "Estimator", "code": MODEL, "shipped": "ClipPower"}, "give exactly one of"),
        ({"family": "Estimator"}, "give exactly one of an import path, code (or a code file) and a shipped class name, not none"),
        ({"family": "Estimator", "code": MODEL.replace("Constant", "IrradianceByHour")},
         "the Estimator family has a stored-code class IrradianceByHour already (component 126"),
        ({"family": "Estimator", "code_file": "/no/such/file.py"}, "no such file: /no/such/file.py"),
    ],
)
def test_refused_components_say_why_and_store_nothing(tmp_home, kwargs, message):
    components.component_ids()
    before = stored()
    with pytest.raises(components.ComponentError) as caught:
        components.add_component(**kwargs)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert stored() == before


def test_updated_code_is_used_by_a_running_process_and_by_a_new_one(tmp_home, tmp_path):
    from Tessaril.core.module import Module
    from Tessaril.graph import Node

    component_id = components.add_component("Estimator", code_file=model_file(tmp_path), name="Constant")
    node = Node(component_id, {"params": {"value": 2.0}})
    before = Module(component_id).cls
    assert before().fit(None, None).predict([0, 0]) == [1.0, 1.0]

    record = components.update_component(component_id, code_file=model_file(tmp_path, factor=3, name="new.py"))
    assert (record["version"], "FACTOR = 3" in record["code"]) == ("2", True)
    # The same process: the next handle, and a graph node rebuilding its handle, run the new code.
    assert Module(component_id).cls(value=2.0).predict([0]) == [6.0]
    assert node.update_module().cls(value=2.0).predict([0]) == [6.0]

    script = "from Tessaril.core.module import Module; print(Module(%d).cls().predict([0]))" % component_id
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[3.0]"


@pytest.mark.parametrize("overtaken", [1, components._INSERT_ATTEMPTS], ids=["once", "every time"])
def test_an_update_overtaken_by_another_counts_both_or_gives_up_leaving_theirs(tmp_home, tmp_path, monkeypatch, overtaken):
    component_id = components.add_component("Estimator", code_file=model_file(tmp_path))
    real_set = ModulesTB.set
    theirs = []

    def overtaken_set(**values):
        if len(theirs) < overtaken:
            # Another process's update commits between this one's read of the version and its write.
            theirs.append(str(int(ModulesTB.find_one(id=component_id)["version"]) + 1))
            real_set(version=theirs[-1]).where(id=component_id)
        return real_set(**values)

    monkeypatch.setattr(ModulesTB, "set", overtaken_set)
    new = model_file(tmp_path, factor=3, name="new.py")
    if overtaken < components._INSERT_ATTEMPTS:
        record = components.update_component(component_id, code_file=new)
        assert (record["version"], "FACTOR = 3" in record["code"]) == (str(int(theirs[-1]) + 1), True)
    else:
        with pytest.raises(components.ComponentError, match="^component %d is being changed by another process: try again$" % component_id):
            components.update_component(component_id, code_file=new)
        record = ModulesTB.find_one(id=component_id)
        assert (record["version"], "FACTOR = 1" in record["code"]) == (theirs[-1], True)
    assert len(theirs) == overtaken  # each attempt read again what the last one lost to


@pytest.mark.parametrize(
    "target, code, message",
    [
        ("mine", "class Constant(object):\n    def fit(self, X, y):\n        return self\n", "Constant is refused for the Estimator family"),
        ("mine", "class Renamed(object):\n    pass\n", "the code defines no class Constant"),
        ("mine", "def broken(:\n", "does not compile"),
        (126, MODEL, "component 126 (Irradiance by hour) belongs to the shipped catalogue"),
        (122, MODEL, "component 122 (Ridge regression) has no stored code (its kind: import path)"),
        (5000, MODEL, "unknown component 5000"),
    ],
)
def test_a_refused_update_keeps_the_stored_code(tmp_home, tmp_path, target, code, message):
    mine = components.add_component("Estimator", code_file=model_file(tmp_path))
    component_id = mine if target == "mine" else target
    before = ModulesTB.find_one(id=component_id)
    with pytest.raises((components.ComponentError, components.UnknownComponentError), match=message.replace("(", r"\(").replace(")", r"\)")):
        components.update_component(component_id, code=code)
    assert ModulesTB.find_one(id=component_id) == before


def test_show_gives_the_record_class_parents_and_verdict(tmp_home, tmp_path):
    component_id = components.add_component("Estimator", code_file=model_file(tmp_path), name="Constant")
    shown = components.show_component(component_id)
    assert (shown["kind"], shown["family"], shown["class"], shown["check"], shown["error"]) == (
        "stored code", "Estimator", "custom.estimator.constant.Constant", "passed", None)
    assert shown["parents"] == [{"id": 2, "name": "Estimator", "cls_name": "Estimator"}]
    assert components.show_component(122)["class"] == "sklearn.linear_model._ridge.Ridge"

    # A record that no longer resolves (its library went away) is shown with the reason.
    ModulesTB.insert(id=1500, name="Gone", cls_name="gone.lib.Model", mtype=MTYPE.OUTER, level=2, parent_id=2)
    gone = components.show_component(1500)
    assert gone["class"] is None and gone["error"].startswith("ModuleNotFoundError: No module named 'gone'")
    assert components.show_component(2)["check"] == "not run: a node class has no family"


STORED = '''\
import math
open({marker!r}, "w").close()  # runs only if the code is imported


class Shown({base}):
    """A model.

    Parameters
    ----------
    alpha : float
        How strongly it shrinks.
    """

    def __init__(self, alpha=0.5, *, scale=math.pi, columns=("beam",), optional=None, needed):
        self.alpha = alpha

{methods}
'''


@pytest.mark.parametrize(
    "base, methods, check",
    [
        ("object", "    def fit(self, X, y):\n        return self\n\n    def predict(self, X):\n        return X", "passed"),
        ("object", "    def fit(self, X, y):\n        return self", "the class does not define what the Estimator family needs: fit and predict"),
        ("Base", "    pass", "not run here: the class inherits its methods, and stored code is not imported to list it"),
    ],
)
def test_show_reads_stored_code_without_running_it(tmp_home, tmp_path, base, methods, check):
    component_id = components.add_component("Estimator", code_file=model_file(tmp_path), name="Shown")
    marker = tmp_path / "ran"
    code = STORED.format(marker=str(marker), base=base, methods=methods)
    # Stored through the table model (signed), as an update would, without the child's check.
    ModulesTB.set(code=code, cls_name="Shown").where(id=component_id)
    shown = components.show_component(component_id)
    assert not marker.exists()
    assert (shown["check"], shown["error"], shown["class"]) == (check, None, "custom.estimator.shown.Shown")
    own = [(p["name"], p["required"], p["default"], p["doc"]) for p in shown["parameters"] if p["scope"] == "component"]
    assert own == [("alpha", False, 0.5, "How strongly it shrinks."), ("scale", False, "math.pi", None),
                   ("columns", False, ("beam",), None), ("optional", False, None, None), ("needed", True, None, None)]
    assert ModulesTB.find_one(id=component_id)["code"] == code
