"""Several processes generate the same custom component while its code keeps
changing under them; every one of them must always import a complete file."""
import json
import os
import subprocess
import sys
import textwrap
import time

import Tessaril
from Tessaril.constants import MTYPE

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


# --- one writer, seven readers ------------------------------------------------------

SHARED_RECORD = textwrap.dedent(
    """
    import json, os, sys, time
    import Tessaril.core.module as m
    from Tessaril.constants import MTYPE

    role, record_path, versions, start, stop = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])

    class NoLog(object):
        def error(self, text):
            pass

    m.rlog = NoLog()

    def code(change):
        return "class Shared(object):\\n    CHANGE = %d\\n" % change

    def stored(change, done=False):
        # The component table as every process reads it: the writer replaces it whole.
        version = {"null": None, "fixed": "1", "new": str(change)}[versions]
        return {"id": 5, "name": "Shared", "mtype": MTYPE.INNER_CUSTOM, "cls_name": "Shared", "parent_id": 1,
                "parent_cls_name": "Transformer", "code": code(change), "version": version, "done": done}

    def read_record():
        while True:
            try:
                with open(record_path) as handle:
                    return json.load(handle)
            except ValueError:
                continue

    def build(record):
        cls = m.Module(5, info=record).cls
        return cls.CHANGE, int(record["code"].split("CHANGE = ")[1])

    while time.time() < start:
        time.sleep(0.001)
    built, differing, errors = 0, 0, []
    if role == "writer":
        change = 0
        while time.time() < stop or change < 100:
            change += 1
            with open(record_path + ".new", "w") as handle:
                json.dump(stored(change), handle)
            os.replace(record_path + ".new", record_path)
            got, meant = build(read_record())
            built, differing = built + 1, differing + (got != meant)
            time.sleep(0.005)
        with open(record_path + ".new", "w") as handle:
            json.dump(stored(change, done=True), handle)
        os.replace(record_path + ".new", record_path)
        print(json.dumps({"built": built, "differing": differing, "errors": [], "final": build(read_record())}))
    else:
        while True:
            record = read_record()
            try:
                got, meant = build(record)
                built, differing = built + 1, differing + (got != meant)
            except Exception as error:
                errors.append(repr(error))
            if record["done"]:
                break
        print(json.dumps({"built": built, "differing": differing, "errors": errors, "final": build(read_record())}))
    """
)


def run_writer_and_readers(tmp_path, versions, start):
    cache = tmp_path / versions
    record_path = str(tmp_path / (versions + ".json"))
    env = dict(os.environ, TESSARIL_HOME=str(tmp_path / "home"), TESSARIL_CUSTOM_CACHE_PATH=str(cache),
               PYTHONPATH=PACKAGE_ROOT)
    with open(record_path, "w") as handle:
        json.dump({"id": 5, "name": "Shared", "mtype": MTYPE.INNER_CUSTOM, "cls_name": "Shared", "parent_id": 1,
                   "parent_cls_name": "Transformer", "code": "class Shared(object):\n    CHANGE = 0\n",
                   "version": None, "done": False}, handle)
    return [
        subprocess.Popen([sys.executable, "-c", SHARED_RECORD, role, record_path, versions, str(start), str(start + 1)],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for role in ["writer"] + ["reader"] * 7
    ]


def test_readers_never_serve_another_records_class_and_end_current(tmp_path):
    """One process changes a stored-code component 100 times or more while seven others
    on the same cache build its handle, with each kind of version field. A class that
    differs from its own handle's record, or a reader left on old code once the writer
    stopped, would show in the counts."""
    start = time.time() + 3
    runs = dict((versions, run_writer_and_readers(tmp_path, versions, start)) for versions in ["null", "fixed", "new"])
    for versions, processes in runs.items():
        results = []
        for process in processes:
            out, err = process.communicate(timeout=180)
            assert process.returncode == 0, err
            results.append(json.loads(out))
        final = results[0]["final"][1]
        assert final >= 100
        assert [r["differing"] for r in results] == [0] * 8, (versions, results)
        assert [r["final"] for r in results] == [[final, final]] * 8, (versions, results)
        assert all(r["built"] > 0 for r in results), (versions, results)
        # A reader that read the record just before a change fights the others over the file
        # for a moment: that may end in the clear error (its next handle is right), never
        # in a class of other code.
        errors = [e for r in results for e in r["errors"]]
        assert all("在加载时被其他进程改写了8次" in e and "'Shared'" in e for e in errors), (versions, errors[:3])
