import importlib
import os
import subprocess
import sys

import Tessaril
from Tessaril.config import settings


def write(path, text):
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(str(path), "w", encoding="utf-8") as handle:
        handle.write(text)


def test_the_cache_folder_is_the_custom_package(tmp_home):
    cache = tmp_home / "custom"
    write(cache / "lgb" / "__init__.py", "# coding:utf8")
    write(cache / "lgb" / "mylgb.py", "class MyLgb:\n    pass\n")

    from custom.lgb import mylgb

    assert mylgb.MyLgb.__module__ == "custom.lgb.mylgb"
    assert os.path.dirname(mylgb.__file__) == str(cache / "lgb")
    assert str(tmp_home) not in sys.path and str(cache) not in sys.path


def test_new_files_and_rewrites_are_seen_at_once(tmp_home, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    package = tmp_home / "custom" / "lgb"
    write(package / "__init__.py", "")
    write(package / "a.py", "VALUE = 'a'\n")
    assert importlib.import_module("custom.lgb.a").VALUE == "a"

    # Written right after the previous import from the same folder, and
    # rewritten with text of the same length within the same second.
    write(package / "b.py", "VALUE = 'b'\n")
    module = importlib.import_module("custom.lgb.b")
    write(package / "b.py", "VALUE = 'B'\n")
    assert importlib.reload(module).VALUE == "B"


def test_a_package_folder_without_init_still_imports(tmp_home):
    write(tmp_home / "custom" / "bare" / "comp.py", "VALUE = 1\n")
    assert importlib.import_module("custom.bare.comp").VALUE == 1


def test_the_package_follows_the_setting(tmp_home, tmp_path):
    write(tmp_home / "custom" / "one" / "__init__.py", "")
    importlib.import_module("custom.one")

    settings.CUSTOM_CACHE_PATH = str(tmp_path / "moved")
    write(tmp_path / "moved" / "two" / "__init__.py", "WHERE = 'moved'\n")
    assert importlib.import_module("custom.two").WHERE == "moved"
    assert list(sys.modules["custom"].__path__) == [str(tmp_path / "moved")]


def test_importing_the_package_is_light(tmp_path):
    write(tmp_path / "cache" / "pkg" / "__init__.py", "NAME = 'from cache'\n")
    code = (
        "import sys, Tessaril\n"
        "heavy = sorted(m for m in ('pandas', 'sqlalchemy') if m in sys.modules)\n"
        "import custom.pkg\n"
        "print(heavy, custom.pkg.NAME)\n"
    )
    env = dict(os.environ, TESSARIL_CUSTOM_CACHE_PATH=str(tmp_path / "cache"),
               PYTHONPATH=os.path.dirname(os.path.dirname(Tessaril.__file__)))
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[] from cache"
