"""Code rewritten within one second, keeping its length, must be what runs next.

Bytecode is validated by the source's whole-second mtime and its size, and folder
listings are cached, so both tests switch bytecode writing on. The second one
imports the cache through the standard path-based machinery (the cache folder as a
plain package on sys.path), where stale bytecode and listings would show."""
import os
import sys
import time

import pytest

from component_records import component
from Tessaril.config import settings

CODE = "class Hot(object):\n    def value(self):\n        return %d\n"


def generate_in_turn(mod, values):
    record = component(5, "Hot", code=CODE % values[0])
    seen = []
    started = time.time()
    for value in values:
        record["code"] = CODE % value
        seen.append(mod.Module(5, info=record).cls().value())
    return seen, time.time() - started


@pytest.fixture
def bytecode_on(monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)


def test_rewrites_within_one_second_are_served(mod, tables, cache, bytecode_on):
    tables()
    seen, elapsed = generate_in_turn(mod, [1, 2, 3, 2])
    assert seen == [1, 2, 3, 2]
    assert elapsed < 1 or pytest.skip("too slow to show same-second rewrites")


@pytest.fixture
def plain_package(tmp_path, tmp_home, monkeypatch):
    """The cache folder as an ordinary package "custom" under a sys.path entry, found
    by the standard finders only."""
    root = tmp_path / "root"
    (root / "custom").mkdir(parents=True)
    (root / "custom" / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(root))
    monkeypatch.setattr(sys, "meta_path", [f for f in sys.meta_path if not getattr(f, "_tessaril_custom_finder", False)])
    settings.CUSTOM_CACHE_PATH = str(root / "custom")
    return root / "custom"


def test_rewrites_and_new_files_through_the_standard_import_machinery(mod, tables, plain_package, bytecode_on):
    tables()
    seen, elapsed = generate_in_turn(mod, [1, 2, 3])
    assert seen == [1, 2, 3]
    assert sys.modules["custom.transformer.hot"].__spec__.loader.__class__.__name__ == "SourceFileLoader"
    # A new file in the folder imported from a moment ago.
    record = component(6, "Cold", code="class Cold(object):\n    pass\n")
    assert mod.Module(6, info=record).cls.__name__ == "Cold"
    assert elapsed < 1 or pytest.skip("too slow to show same-second rewrites")
    assert sorted(os.listdir(str(plain_package / "transformer"))) == ["__init__.py", "__pycache__", "cold.py", "hot.py"]


def test_code_another_process_wrote_is_loaded_through_the_standard_machinery(mod, tables, plain_package):
    """A loader that records nothing of what it executed: the module then goes by its own
    reloads, and a file that already holds the new code still gets it reloaded."""
    tables()
    record = component(5, "Hot", code=CODE % 1)
    assert mod.Module(5, info=record).cls().value() == 1
    path = str(plain_package / "transformer" / "hot.py")
    with open(path + ".other", "w", encoding="utf-8") as handle:
        handle.write(CODE % 2)
    os.replace(path + ".other", path)
    record["code"] = CODE % 2
    assert mod.Module(5, info=record).cls().value() == 2
