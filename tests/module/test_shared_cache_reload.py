"""A stored-code class is served only when this process built it from the record's
code, whoever wrote the shared cache file and whatever the version field says."""
import os
import subprocess
import sys
import textwrap

import pytest

import Tessaril
from component_records import component, read_bytes

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))

CODE = (
    "import gen_probe\n"
    "gen_probe.runs.append(%(variant)d)\n"
    "class Shared(object):\n"
    "    VARIANT = %(variant)d\n"
    "%(tail)s"
)


def code(variant, tail=""):
    return CODE % {"variant": variant, "tail": tail}


@pytest.fixture
def runs(monkeypatch):
    """The variants of the stored code, one entry each time one is executed."""
    import types

    probe = types.ModuleType("gen_probe")
    probe.runs = []
    monkeypatch.setitem(sys.modules, "gen_probe", probe)
    return probe.runs


@pytest.fixture
def path(cache):
    return os.path.join(cache, "transformer", "shared.py")


def replace_file(path, text):
    """Another process's write: a whole new file renamed over the old one."""
    with open(path + ".other", "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(path + ".other", path)


def record(variant, version):
    return component(5, "Shared", code=code(variant), version=version)


@pytest.mark.parametrize("version", [None, "1"])
def test_code_another_process_wrote_is_loaded(mod, tables, cache, path, runs, version):
    """The file already holds the record's new code, written by a real other process:
    this process still serves its old class unless it reloads."""
    tables()
    assert mod.Module(5, info=record(1, version)).cls.VARIANT == 1
    script = textwrap.dedent(
        """
        import sys, types
        sys.modules["gen_probe"] = types.ModuleType("gen_probe"); sys.modules["gen_probe"].runs = []
        import Tessaril.core.module as m
        from Tessaril.constants import MTYPE
        code, version = sys.argv[1], sys.argv[2] or None
        record = {"id": 5, "name": "Shared", "mtype": MTYPE.INNER_CUSTOM, "cls_name": "Shared",
                  "parent_id": 1, "parent_cls_name": "Transformer", "code": code, "version": version}
        print(m.Module(5, info=record).cls.VARIANT)
        """
    )
    env = dict(os.environ, TESSARIL_CUSTOM_CACHE_PATH=cache, PYTHONPATH=PACKAGE_ROOT)
    done = subprocess.run([sys.executable, "-c", script, code(2), version or ""], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2" and read_bytes(path) == code(2).encode()
    del runs[:]
    written = os.stat(path)

    cls = mod.Module(5, info=record(2, version)).cls
    assert cls.VARIANT == 2 and cls.__version__ == version
    assert runs == [2] and os.stat(path).st_ino == written.st_ino  # reloaded once, not rewritten
    assert mod.Module(5, info=record(2, version)).cls is cls and runs == [2]  # then served as it is


def test_old_code_renamed_in_before_the_reload_is_repaired(mod, tables, cache, path, runs, log, monkeypatch):
    """A lagging process's rename of the old code lands between this process's write
    of the new code and its reload: the old code runs, is seen to, and the new code is
    written and reloaded again; the version goes only on the class of the new code."""
    tables()
    mod.Module(5, info=record(1, "1"))
    real_reload = mod.reload
    lagging = [code(1)]

    def reload_after_a_lagging_write(module):
        if lagging:
            replace_file(path, lagging.pop())
        return real_reload(module)

    monkeypatch.setattr(mod, "reload", reload_after_a_lagging_write)
    del runs[:]
    cls = mod.Module(5, info=record(2, "2")).cls
    assert cls.VARIANT == 2 and cls.__version__ == "2"
    assert runs == [1, 2] and read_bytes(path) == code(2).encode()
    assert mod.Module(5, info=record(2, "2")).cls is cls and runs == [1, 2]


def test_a_file_that_keeps_changing_gives_a_clear_error(mod, tables, cache, path, runs, log, monkeypatch):
    tables()
    mod.Module(5, info=record(1, "1"))
    real_reload = mod.reload

    def reload_after_a_lagging_write(module):
        replace_file(path, code(1))
        return real_reload(module)

    monkeypatch.setattr(mod, "reload", reload_after_a_lagging_write)
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=record(2, "2"))
    assert type(raised.value) is Exception and path in raised.value.args[0] and "'Shared'" in raised.value.args[0]
    assert len(log.errors) == 1 and raised.value.args[0] in log.errors[0]
    # The class of the old code, executed last, was not stamped with the new version.
    served = mod._import_namespace["shared"].Shared
    assert served.VARIANT == 1 and getattr(served, "__version__", None) is None


@pytest.mark.parametrize("version", [None, "1"])
def test_a_failed_execution_is_never_served(mod, tables, cache, runs, log, version):
    tables()
    assert mod.Module(5, info=record(1, version)).cls.VARIANT == 1
    half_run = component(5, "Shared", code=code(2, "raise RuntimeError('half way')\n"), version=version)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="half way"):
            mod.Module(5, info=half_run)
    broken = component(5, "Shared", code=code(3, "class (:\n"), version=version)
    for _ in range(2):
        with pytest.raises(SyntaxError):
            mod.Module(5, info=broken)
    assert len(log.errors) == 4
    assert mod.Module(5, info=record(4, version)).cls.VARIANT == 4


def test_code_with_its_own_source_encoding_is_served_as_written(mod, tables, cache, runs):
    """The file holds the record's code as UTF-8, whatever its coding line says: what was
    executed is those bytes, so the class is served without reloading it again."""
    tables()
    latin = component(5, "Shared", code="# coding: latin-1\n" + code(1, "    TEXT = 'é'\n"))
    cls = mod.Module(5, info=latin).cls
    assert cls.VARIANT == 1 and cls.TEXT == "Ã©" and runs == [1, 1]
    assert mod.Module(5, info=latin).cls is cls and runs == [1, 1]


def test_a_cache_file_that_is_not_utf8_is_rewritten(mod, tables, cache, path, runs, log):
    tables()
    mod.Module(5, info=record(1, None))
    with open(path, "wb") as handle:
        handle.write(b"x = '\xff'\n")
    cls = mod.Module(5, info=record(1, None)).cls
    assert cls.VARIANT == 1 and read_bytes(path) == code(1).encode() and log.errors == []


def test_the_longest_legal_class_name_is_written(mod, tables, cache, runs):
    tables()
    name = "L" * 252  # with ".py", the longest name a folder takes
    handle = mod.Module(5, info=component(5, name, code="class %s(object):\n    pass\n" % name))
    assert handle.cls.__name__ == name
    assert sorted(os.listdir(os.path.join(cache, "transformer"))) == ["__init__.py", name.lower() + ".py"]


@pytest.mark.parametrize("stored, shown", [(None, "NoneType"), (b"class Shared: pass", "bytes"), (7, "int")])
def test_code_that_is_not_text_is_a_clear_error(mod, tables, cache, log, stored, shown):
    tables()
    with pytest.raises(Exception) as raised:
        mod.Module(5, info=component(5, "Shared", code=stored))
    assert type(raised.value) is Exception
    assert raised.value.args == ("组件代码不合法('Shared')：必须是文本，不能是%s" % shown,)
    assert len(log.errors) == 1 and log.errors[0].endswith("Exception: %s\n" % raised.value.args[0])
    assert os.listdir(os.path.join(cache, "transformer")) == ["__init__.py"]
