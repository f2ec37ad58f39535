import builtins
import collections
import os
import sys
import traceback
import types

import pytest

from component_records import component, read_bytes
from Tessaril.config import settings
from Tessaril.constants import MTYPE
from Tessaril.core.modcls.ensemble import Ensemble
from Tessaril.core.modcls.estimator import Estimator
from Tessaril.core.modcls.transformer import Transformer
from Tessaril.core.modules.transformer.lagfeatures import LagFeatures


@pytest.fixture
def runs(monkeypatch):
    """Names of the code modules, one entry each time one is executed: stored code
    reports itself with `import gen_probe; gen_probe.runs.append(__name__)`."""
    probe = types.ModuleType("gen_probe")
    probe.runs = []
    monkeypatch.setitem(sys.modules, "gen_probe", probe)
    return probe.runs


def custom_code(cls_name, value, extra=""):
    return (
        "import gen_probe\n"
        "gen_probe.runs.append(__name__)\n"
        "from Tessaril.core.modcls.transformer import Transformer\n\n\n"
        "class %s(Transformer):\n"
        "    def value(self):\n"
        "        return %r\n%s" % (cls_name, value, extra)
    )


@pytest.fixture
def imports(monkeypatch):
    """Records the imports that executed statements ask for (module, names)."""
    seen = []
    original = builtins.__import__

    def recording(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, tuple(fromlist or ())))
        return original(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording)
    return seen


@pytest.mark.parametrize(
    "record, statement, cls, bound",
    [
        (component(3, "Ensemble", mtype=MTYPE.NON_CUSTOM, parent_id=0), ("Tessaril.core.modcls.ensemble", ("Ensemble",)), Ensemble, "Ensemble"),
        (component(3, "Estimator", mtype=MTYPE.CUSTOM, parent_id=0), ("Tessaril.core.modcls.estimator", ("Estimator",)), Estimator, "Estimator"),
        (
            component(3, "LagFeatures", mtype=MTYPE.INNER_NON_CUSTOM),
            ("Tessaril.core.modules.transformer.lagfeatures", ("LagFeatures",)),
            LagFeatures,
            "LagFeatures",
        ),
        (component(3, "collections.OrderedDict", mtype=MTYPE.OUTER, parent_id=0), ("collections", ("OrderedDict",)), collections.OrderedDict, "OrderedDict"),
    ],
)
def test_class_from_an_import_path(mod, tables, imports, record, statement, cls, bound):
    tables()
    namespace = mod._import_namespace
    namespace.pop(bound, None)
    handle = mod.Module(3, info=record)
    assert handle.cls is cls
    assert statement in imports
    assert namespace[bound] is cls and bound not in vars(mod)


def test_statements_that_only_rebind_skip_the_import_system_with_the_same_effect(mod, tables, log):
    tables()
    record = component(3, "collections.abc.Mapping", mtype=MTYPE.OUTER, parent_id=0)
    mod._import_namespace["Mapping"] = None
    assert mod.Module(3, info=record).cls is collections.abc.Mapping
    assert mod._import_namespace["Mapping"] is collections.abc.Mapping


def test_first_generation_of_custom_code(mod, tables, cache, runs):
    tables()
    code = custom_code("MyLgb", 1, "# a lone\r# CR is kept\n")
    handle = mod.Module(5, info=component(5, "MyLgb", code=code.replace("\n", "\r\n"), version="1.0"))
    package = os.path.join(cache, "transformer")
    assert sorted(os.listdir(package)) == ["__init__.py", "mylgb.py"]
    assert read_bytes(package, "__init__.py") == b"# coding:utf8"
    assert read_bytes(package, "mylgb.py") == code.encode("utf-8")  # CR LF became LF, the lone CR stayed
    assert runs == ["custom.transformer.mylgb"] * 2  # imported, then reloaded
    assert handle.cls.__module__ == "custom.transformer.mylgb" and handle.cls.__version__ == "1.0"
    assert issubclass(handle.cls, Transformer) and handle.cls(None).value() == 1
    assert mod._import_namespace["mylgb"] is sys.modules["custom.transformer.mylgb"]
    assert "mylgb" not in vars(mod)


def test_regeneration_rules(mod, tables, cache, runs):
    """Nothing changed: same class, nothing written or run. Version changed: reload,
    no write. Code changed: rewrite and reload. Line breaks only: nothing."""
    tables()
    path = os.path.join(cache, "transformer", "mylgb.py")
    record = component(5, "MyLgb", code=custom_code("MyLgb", 1), version="1")
    first = mod.Module(5, info=record).cls
    del runs[:]
    before = os.stat(path)

    assert mod.Module(5, info=record).cls is first
    assert runs == [] and os.stat(path).st_ino == before.st_ino

    record["version"] = "2"
    second = mod.Module(5, info=record).cls
    assert second is not first and second.__version__ == "2" and second(None).value() == 1
    assert runs == ["custom.transformer.mylgb"] and os.stat(path).st_ino == before.st_ino

    record["code"] = custom_code("MyLgb", 2)
    third = mod.Module(5, info=record).cls
    assert third is not second and third(None).value() == 2 and third.__version__ == "2"
    assert runs == ["custom.transformer.mylgb"] * 2 and os.stat(path).st_ino != before.st_ino

    written = read_bytes(path)
    record["code"] = "\r\n\n" + record["code"].replace("\n", "\r\n\r\n")
    assert mod.Module(5, info=record).cls is third
    assert runs == ["custom.transformer.mylgb"] * 2 and read_bytes(path) == written  # old line breaks kept


def test_code_with_lone_cr_line_ends_is_rewritten_every_time(mod, tables, cache, runs):
    tables()
    record = component(5, "MyLgb", code=custom_code("MyLgb", 1).replace("\n", "\r"))
    first = mod.Module(5, info=record).cls
    second = mod.Module(5, info=record).cls
    assert second is not first and second(None).value() == 1 and len(runs) == 3


def test_without_version_the_class_carries_none(mod, tables, cache, runs):
    tables()
    assert mod.Module(5, info=component(5, "MyLgb", code=custom_code("MyLgb", 1))).cls.__version__ is None


def test_a_package_folder_without_its_init_file_gets_one(mod, tables, cache, runs):
    """Whoever made the folder: a process that made it may have failed before writing
    "__init__.py" (a full disk), and the folder must not stay without it."""
    tables()
    os.makedirs(os.path.join(cache, "transformer"))
    handle = mod.Module(5, info=component(5, "MyLgb", code=custom_code("MyLgb", 1)))
    assert sorted(os.listdir(os.path.join(cache, "transformer"))) == ["__init__.py", "mylgb.py"]
    assert read_bytes(cache, "transformer", "__init__.py") == b"# coding:utf8" and handle.cls(None).value() == 1
    # Lost later, with the component file up to date: a new process (nothing loaded) restores it.
    os.remove(os.path.join(cache, "transformer", "__init__.py"))
    for name in [n for n in sys.modules if n.startswith("custom.")]:
        del sys.modules[name]
    mod.Module(5, info=component(5, "MyLgb", code=custom_code("MyLgb", 1)))
    assert read_bytes(cache, "transformer", "__init__.py") == b"# coding:utf8"


def test_components_of_one_parent_share_a_folder(mod, tables, cache, runs):
    tables([component(1, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0)])
    for i, name in enumerate(["CompA", "CompB"]):
        record = component(10 + i, name, code=custom_code(name, i), parent_cls_name="")
        assert mod.Module(10 + i, info=record).cls(None).value() == i
    assert sorted(os.listdir(os.path.join(cache, "transformer"))) == ["__init__.py", "compa.py", "compb.py"]


def test_patched_code_file_functions_are_honoured(mod, tables, cache, runs, monkeypatch):
    tables()
    calls = []

    def is_same_code(code_path, code):
        calls.append(("code", code_path, code))
        return os.path.exists(code_path)

    def is_same_version(source_str, _file, _cls, new_version):
        calls.append(("version", source_str, _file, _cls, new_version))
        return True

    monkeypatch.setattr(mod, "is_same_code", is_same_code)
    monkeypatch.setattr(mod, "is_same_version", is_same_version)
    record = component(5, "MyLgb", code=custom_code("MyLgb", 1), version="7")
    mod.Module(5, info=record)
    mod.Module(5, info=record)
    path = os.path.join(cache, "transformer", "mylgb.py")
    assert calls == [
        ("code", path, record["code"]),
        ("code", path, record["code"]),
        ("version", "from custom.transformer import mylgb", "mylgb", "MyLgb", "7"),
    ]


def test_reload_is_read_from_the_globals(mod, tables, cache, runs, monkeypatch):
    tables()
    reloaded = []
    original = mod.reload

    def reload(module):
        reloaded.append(module.__name__)
        return original(module)

    monkeypatch.setattr(mod, "reload", reload)
    record = component(5, "MyLgb", code=custom_code("MyLgb", 1), version="1")
    mod.Module(5, info=record)
    record["version"] = "2"
    mod.Module(5, info=record)
    assert reloaded == ["custom.transformer.mylgb"] * 2


def test_a_changed_cache_setting_or_import_path_is_followed(mod, tables, cache, runs, tmp_path, monkeypatch):
    tables()
    record = component(5, "MyLgb", code=custom_code("MyLgb", 1))
    mod.Module(5, info=record)
    settings.CUSTOM_CACHE_PATH = str(tmp_path / "moved")
    for name in [n for n in sys.modules if n.startswith("custom.")]:
        monkeypatch.delitem(sys.modules, name)
    assert mod.Module(5, info=record).cls.__module__ == "custom.transformer.mylgb"
    assert os.path.exists(str(tmp_path / "moved" / "transformer" / "mylgb.py"))

    statements = []
    monkeypatch.setattr(mod, "is_same_version", lambda source_str, *rest: statements.append(source_str) or True)
    monkeypatch.setattr(mod, "CUSTOM_MODULES_IMPORT_PATH", "elsewhere")
    with pytest.raises(ModuleNotFoundError, match="'elsewhere'"):
        mod.Module(5, info=record)
    assert statements == ["from elsewhere.transformer import mylgb"]


def test_component_names_cannot_replace_the_modules_globals(mod, tables, cache, runs):
    tables()
    names = ["Random", "Settings", "Module", "Os", "Reload"]
    for i, name in enumerate(names):
        mod.Module(20 + i, info=component(20 + i, name, code=custom_code(name, i)))
    assert mod.random is __import__("random") and mod.settings is settings and mod.os is os
    assert len(mod.gen_random_str()) == 10
    assert isinstance(mod.Module, type) and mod.Module.__module__ == "Tessaril.core.module"
    assert mod._import_namespace["random"].__name__ == "custom.transformer.random"
    # Everything still works after the bindings: class-named parents, reloads.
    record = component(30, "MyLgb", code=custom_code("MyLgb", 1), version="1")
    mod.Module(30, info=record)
    record["version"] = "2"
    assert mod.Module(30, info=record).cls.__version__ == "2"


# --- failures ----------------------------------------------------------------------


def raising(error):
    def raise_it(*args):
        raise error

    return raise_it


def test_a_failure_is_logged_with_its_traceback_and_the_same_error_raised(mod, tables, cache, log, monkeypatch):
    tables()
    error = ValueError("boom")
    monkeypatch.setattr(mod, "is_same_code", raising(error))
    with pytest.raises(ValueError) as raised:
        mod.Module(5, info=component(5, "MyLgb", code="x = 1"))
    assert raised.value is error
    assert len(log.errors) == 1
    text = log.errors[0]
    assert text.startswith('Traceback (most recent call last):\n  File "<Tessaril.core.module>", line 0, in _gen_cls\n')
    assert "in raise_it" in text and raised.value.__traceback__ is not None
    assert text.endswith("ValueError: boom\n")


def test_the_log_text_comes_from_the_globals_traceback_inside_the_handling(mod, tables, log, monkeypatch):
    """As `rlog.error(traceback.format_exc())` in an except clause: a patched
    traceback is used, and it sees the failure as the exception being handled."""
    tables()
    handled = []

    def format_exc():
        handled.append(sys.exc_info()[1])
        return "formatted"

    monkeypatch.setattr(mod, "traceback", types.SimpleNamespace(format_exc=format_exc))
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=component(5, "X", mtype="weird", parent_id=0))
    assert handled == [raised.value] and log.errors == ["formatted"]
    assert sys.exc_info() == (None, None, None)

    # An error of the logger itself leaves with the failure as its context.
    monkeypatch.setattr(mod, "rlog", types.SimpleNamespace(error=raising(OSError("log full"))))
    with pytest.raises(OSError) as raised:
        mod.Module(5, info=component(5, "X", mtype="weird", parent_id=0))
    assert raised.value.__context__.args == ("组件类型错误：weird",)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_without_logging(mod, tables, cache, log, monkeypatch, error):
    tables()
    monkeypatch.setattr(mod, "is_same_code", raising(error))
    with pytest.raises(type(error)) as raised:
        mod.Module(5, info=component(5, "MyLgb", code="x = 1"))
    assert raised.value is error and log.errors == []


@pytest.mark.parametrize(
    "record, error, message",
    [
        (component(5, "X", mtype="weird", parent_id=0), Exception, "组件类型错误：weird"),
        (component(5, "X", mtype=None, parent_id=0), Exception, "组件类型错误：None"),
        ({"id": 5, "name": "x", "parent_id": 0}, KeyError, "'mtype'"),
        ({"id": 5, "name": "x", "mtype": MTYPE.CUSTOM, "parent_id": 0}, KeyError, "'cls_name'"),
        (component(5, "MyLgb"), KeyError, "'code'"),
        (component(5, "MyLgb", code="x = 1", parent_id=0), AttributeError, "'NoneType' object has no attribute 'info'"),
        (component(5, "LagFeatures", mtype=MTYPE.INNER_NON_CUSTOM, parent_id=0), AttributeError, "'NoneType' object has no attribute 'info'"),
        (component(5, "Nope", mtype=MTYPE.CUSTOM, parent_id=0), ModuleNotFoundError, "No module named 'Tessaril.core.modcls.nope'"),
        (component(5, "MyLgb", code="class MyLgb(:\n"), SyntaxError, "invalid syntax"),
        (component(5, "MyLgb", code="raise RuntimeError('while importing')"), RuntimeError, "while importing"),
        (component(5, "MyLgb", code="class Other: pass"), AttributeError, "has no attribute 'MyLgb'"),
        (component(5, "collections.Missing", mtype=MTYPE.OUTER, parent_id=0), ImportError, "cannot import name 'Missing'"),
    ],
)
def test_failures(mod, tables, cache, log, record, error, message):
    tables()
    with pytest.raises(error) as raised:
        mod.Module(5, info=record)
    assert type(raised.value) is error and message in str(raised.value)
    assert len(log.errors) == 1
    assert log.errors[0].endswith("".join(traceback.format_exception_only(error, raised.value)))


def test_the_unknown_type_message_is_exact(mod, tables, log):
    tables()
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=component(5, "X", mtype=("a", "b"), parent_id=0))
    # % formatting of a tuple takes it as the arguments: the interpreter's TypeError.
    assert type(raised.value) is TypeError
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=component(5, "X", mtype=7, parent_id=0))
    assert raised.value.args == ("组件类型错误：7",)
    assert log.errors[-1] == (
        "Traceback (most recent call last):\n"
        '  File "<Tessaril.core.module>", line 0, in _gen_cls\n'
        "Exception: 组件类型错误：7\n"
    )


class Recorded(dict):
    """A record that notes each key read with a subscript."""

    def __init__(self, reads, *args, **kwargs):
        dict.__init__(self, *args, **kwargs)
        self.reads = reads

    def __getitem__(self, key):
        self.reads.append(key)
        return dict.__getitem__(self, key)


def test_the_type_is_read_from_the_record_before_each_member(mod, tables, monkeypatch):
    tables()
    reads = []

    class Members(object):
        def __getattr__(self, name):
            reads.append(name)
            return getattr(MTYPE, name)

    monkeypatch.setattr(mod, "MTYPE", Members())
    record = Recorded(reads, component(3, "collections.OrderedDict", mtype=MTYPE.OUTER, parent_id=0))
    mod.Module(3, info=record)
    members = ["NON_CUSTOM", "CUSTOM", "INNER_CUSTOM", "INNER_NON_CUSTOM", "OUTER"]
    assert reads == ["parent_id"] + [read for member in members for read in ("mtype", member)] + ["cls_name"]


def test_the_package_folder_is_made_before_the_code_is_read(mod, tables, cache, log):
    tables()
    with pytest.raises(KeyError, match="'code'"):
        mod.Module(5, info=component(5, "MyLgb"))
    assert os.listdir(cache) == ["transformer"]
    assert os.listdir(os.path.join(cache, "transformer")) == ["__init__.py"]


def test_effects_already_made_stay_when_the_import_fails(mod, tables, cache, log, runs):
    tables()
    record = component(5, "MyLgb", code="import gen_probe\ngen_probe.runs.append(1)\nraise ValueError('x')\n")
    with pytest.raises(ValueError):
        mod.Module(5, info=record)
    path = os.path.join(cache, "transformer", "mylgb.py")
    written = os.stat(path)
    assert read_bytes(path) == record["code"].encode() and len(runs) == 1
    with pytest.raises(ValueError):
        mod.Module(5, info=record)
    # Up to date, so not rewritten; the import is tried by the version check and once more.
    assert os.stat(path).st_ino == written.st_ino and len(runs) == 3 and len(log.errors) == 2


# --- unsafe names ------------------------------------------------------------------


@pytest.fixture
def probe_module(tmp_path, monkeypatch):
    """A module that would record being imported, for statements that must not run."""
    (tmp_path / "unsafe_probe.py").write_text("import gen_probe\ngen_probe.runs.append('unsafe')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    return "unsafe_probe"


class FormatsAs(str):
    """A name whose str.format text is another one."""

    def __format__(self, spec):
        return str(self) + "; import unsafe_probe"


@pytest.mark.parametrize(
    "record, shown",
    [
        (component(5, "../../x", code="x = 1"), "'../../x'"),
        (component(5, "x import y; import unsafe_probe", code="x = 1"), "'x import y; import unsafe_probe'"),
        (component(5, "class", code="x = 1"), "'class'"),
        (component(5, "", code="x = 1"), "''"),
        (component(5, "1abc", code="x = 1"), "'1abc'"),
        (component(5, "ﬁle", code="x = 1"), "'ﬁle'"),  # the compiler would read it as "file"
        (component(5, 123, code="x = 1"), "123"),
        (component(5, "Ok", code="x = 1", parent_cls_name="../up"), "'../up'"),
        (component(5, "__init__", code="x = 1"), "'__init__'"),  # the package file of the family
        (component(5, "__INIT__", code="x = 1"), "'__INIT__'"),
        (component(5, "__init__", mtype=MTYPE.INNER_NON_CUSTOM), "'__init__'"),
        (component(5, "Transformer.x", mtype=MTYPE.CUSTOM, parent_id=0), "'Transformer.x'"),
        (component(5, "Estimator import unsafe_probe as", mtype=MTYPE.NON_CUSTOM, parent_id=0), "'Estimator import unsafe_probe as'"),
        (component(5, "Lag; import unsafe_probe", mtype=MTYPE.INNER_NON_CUSTOM), "'Lag; import unsafe_probe'"),
        (component(5, "OrderedDict", mtype=MTYPE.OUTER, parent_id=0), "'OrderedDict'"),
        (component(5, "collections..OrderedDict", mtype=MTYPE.OUTER, parent_id=0), "'collections..OrderedDict'"),
        (component(5, "a.class.C", mtype=MTYPE.OUTER, parent_id=0), "'a.class.C'"),
        (component(5, "unsafe_probe.x; import os", mtype=MTYPE.OUTER, parent_id=0), "'unsafe_probe.x; import os'"),
        (component(5, " collections.OrderedDict", mtype=MTYPE.OUTER, parent_id=0), "' collections.OrderedDict'"),
        (component(5, FormatsAs("Estimator"), mtype=MTYPE.CUSTOM, parent_id=0), "'Estimator; import unsafe_probe'"),
        (component(5, FormatsAs("LagFeatures"), mtype=MTYPE.INNER_NON_CUSTOM), "'LagFeatures; import unsafe_probe'"),
    ],
)
def test_unsafe_names_are_refused_before_anything_happens(mod, tables, cache, log, runs, probe_module, record, shown):
    tables()
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=record)
    assert type(raised.value) is Exception and shown in raised.value.args[0]
    assert len(log.errors) == 1 and shown in log.errors[0]
    assert not os.path.exists(cache) and not os.path.exists(os.path.join(cache, "..", "..", "x.py"))
    assert runs == [] and probe_module not in sys.modules


def test_a_parent_word_that_is_not_a_name_is_refused(mod, tables, cache, log):
    tables([component(1, "collections.OrderedDict", mtype=MTYPE.OUTER, parent_id=0)])
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=component(5, "Ok", code="x = 1", parent_cls_name=""))
    assert "'collections.OrderedDict'" in raised.value.args[0] and not os.path.exists(cache)
