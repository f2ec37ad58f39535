"""Several processes generate the same custom component while its code keeps
changing under them; every one of them must always import a complete file."""
import json
import os
import subprocess
import sys
import textwrap
import time

import Tessaril

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))

WORKERS = 4

WORKER = textwrap.dedent(
    """
    import json, sys, time
    import Tessaril.core.module as m
    from Tessaril.constants import MTYPE

    worker, start, stop = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])

    class NoTable(object):
        def find_one(self, **filters):
            return None

    m.ModulesTB = NoTable()
    m.rlog = NoTable()
    m.rlog.error = lambda text: None
    # Large enough that a half-written file would be seen now and then.
    padding = ("# " + "x" * 78 + "\\n") * 3000

    def code(variant):
        return (
            "VARIANT = %d\\n" % variant
            + padding
            + "class Conc(object):\\n    VARIANT = %d\\n" % variant
            + "COMPLETE = True\\n"
        )

    record = {"id": 5, "name": "Conc", "mtype": MTYPE.INNER_CUSTOM, "cls_name": "Conc",
              "parent_id": 1, "parent_cls_name": "Transformer"}
    done, bad = 0, []
    while time.time() < start:
        time.sleep(0.001)
    while time.time() < stop or done < 5:
        record["code"] = code((done + worker) % 3)
        try:
            cls = m.Module(5, info=record).cls
            module = sys.modules[cls.__module__]
            if not getattr(module, "COMPLETE", False) or module.VARIANT != cls.VARIANT:
                bad.append("incomplete module")
        except Exception as error:
            bad.append(repr(error))
        done += 1
    print(json.dumps({"done": done, "bad": bad[:5], "failures": len(bad)}))
    """
)


def test_processes_share_the_cache_while_the_code_changes(tmp_path):
    cache = tmp_path / "cache"
    env = dict(os.environ, TESSARIL_HOME=str(tmp_path / "home"), TESSARIL_CUSTOM_CACHE_PATH=str(cache),
               PYTHONPATH=PACKAGE_ROOT)
    start = time.time() + 3  # time for every process to import the package first
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER, str(i), str(start), str(start + 1.5)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in range(WORKERS)
    ]
    results = []
    for process in processes:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        results.append(json.loads(out))
    assert all(r["failures"] == 0 for r in results), results
    assert all(r["done"] >= 5 for r in results)

    package = cache / "transformer"
    assert sorted(os.listdir(str(package))) == ["__init__.py", "conc.py"]  # no temporary file left
    assert (package / "__init__.py").read_bytes() == b"# coding:utf8"
    assert (package / "conc.py").read_text(encoding="utf-8").endswith("COMPLETE = True\n")
