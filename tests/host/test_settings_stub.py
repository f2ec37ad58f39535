import ast
import os
import subprocess
import sys

import pytest

import Tessaril.config as config

STUB = os.path.join(os.path.dirname(os.path.abspath(config.__file__)), "__init__.pyi")


def test_the_stub_declares_every_setting_with_getter_setter_and_deleter():
    with open(STUB, encoding="utf-8") as handle:
        tree = ast.parse(handle.read())
    (settings_class,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Settings"]
    declared = {}
    for item in settings_class.body:
        if isinstance(item, ast.FunctionDef) and item.name.isupper():
            kinds = {d.id if isinstance(d, ast.Name) else d.attr for d in item.decorator_list}
            declared.setdefault(item.name, set()).update(kinds)
    assert declared == {name: {"property", "setter", "deleter"} for name in config._NAMES}


def test_assigning_settings_type_checks(tmp_path):
    version = pytest.importorskip("mypy.version").__version__
    if tuple(int(part) for part in version.split("+")[0].split(".")[:2]) < (1, 16):
        pytest.skip("mypy %s checks a setter as its getter's type: 1.16 and later do not" % version)
    good = tmp_path / "good.py"
    good.write_text('import pathlib\nfrom Tessaril.config import settings\nsettings.HOME = "/x"\nsettings.HOME = pathlib.Path("/y")\n'
                    'settings.DATABASE_URL = None\nhome: str = settings.HOME\n')
    bad = tmp_path / "bad.py"
    bad.write_text('from Tessaril.config import settings\nsettings.HOME = 3\nsettings.HOMEE = "/x"\n')
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(config.__file__))))
    if os.path.basename(root) != "site-packages":
        # The source tree; an installed package is found by mypy as a typed package.
        env["MYPYPATH"] = root
    run = [sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent"]
    assert subprocess.run(run + [str(good)], env=env, capture_output=True, text=True).returncode == 0
    checked = subprocess.run(run + [str(bad)], env=env, capture_output=True, text=True)
    assert "bad.py:2: error" in checked.stdout and 'has no attribute "HOMEE"' in checked.stdout
