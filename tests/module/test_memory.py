"""Warm handle construction must leave memory and reference counts flat: a leaked
reference in the C++ would show as a growing count or growing traced memory."""
import gc
import sys
import tracemalloc

import pytest

from component_records import component
from Tessaril.constants import MTYPE

# A class name no other module uses: the count of an interned name that the
# package also uses (its own cache class is called Kept) moves with other threads.
# A leak or an extra release happens on every call, so it moves a count by about
# the number of calls; garbage of earlier tests collected meanwhile (a class of the
# same name, a finished thread's frame) moves it by a few. Only the first is a fault.
DRIFT = 8
CODE = "class MemoryProbe(object):\n    INPUT = ['x']\n    OUTPUT = TEMPLATE = None\n\n    def value(self):\n        return 1\n"


def grows(make, loops, watched):
    """Traced bytes that `loops` more calls leave behind after a warm-up, and the
    change in reference counts of the watched objects (0 for a drift of at most DRIFT)."""
    for _ in range(1000):
        make()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(loops):
            make()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(obj) for obj in watched]
    return grown, [0 if abs(a - b) <= DRIFT else a - b for a, b in zip(after, counts)]


class ById(object):
    """A table that keeps no record of its calls."""

    def __init__(self, *rows):
        self.rows = dict((row["id"], row) for row in rows)

    def find_one(self, id):
        return self.rows.get(id)


def test_warm_handles_leave_memory_flat(mod, cache, monkeypatch):
    custom = component(5, "MemoryProbe", code=CODE, version="3")
    parent = component(1, "Transformer", mtype=MTYPE.CUSTOM, parent_id=0)
    by_id = component(6, "collections.OrderedDict", mtype=MTYPE.OUTER, parent_cls_name="")
    monkeypatch.setattr(mod, "ModulesTB", ById(parent, by_id))
    node_cls = mod.Module(5, info=custom).cls
    watched = [custom, custom["code"], custom["cls_name"], node_cls, parent, by_id, mod.Module]

    grown, counts = grows(lambda: mod.Module(5, info=custom), 100000, watched)
    assert grown < 64 * 1024 and counts == [0] * len(watched)
    # A parent by id, and a class at an import path.
    grown, counts = grows(lambda: mod.Module(6), 10000, watched)
    assert grown < 64 * 1024 and counts == [0] * len(watched)


def test_failures_leave_memory_flat(mod, log):
    record = component(7, "X", mtype="unknown", parent_id=0)

    def fail():
        try:
            mod.Module(7, info=record)
        except Exception:
            pass
        del log.errors[:]

    grown, counts = grows(fail, 3000, [record, record["mtype"]])
    assert grown < 64 * 1024 and counts == [0, 0]


def test_the_code_file_functions_leave_memory_flat(mod, tmp_path):
    path = str(tmp_path / "kept.py")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(CODE)
    code = CODE.replace("\n", "\r\n")
    statement = "from collections import OrderedDict"

    def check():
        mod.is_same_code(path, code)
        mod.is_same_version(statement, "OrderedDict", "fromkeys", "1")
        mod.get_code_file(str(tmp_path), code)

    grown, counts = grows(check, 3000, [path, code, statement])
    assert grown < 64 * 1024 and counts == [0, 0, 0]


@pytest.mark.parametrize(
    "record",
    # "__init__" built at run time: the interned literal is shared with every class in the process.
    [component(8, "MemoryProbe", code=None), component(8, "".join(["__init", "__"]), code=CODE),
     component(8, "MemoryProbe", code=b"x = 1")],
    ids=["code None", "package file name", "code bytes"],
)
def test_refused_records_leave_memory_flat(mod, cache, log, record):
    def fail():
        try:
            mod.Module(8, info=record)
        except Exception:
            pass
        del log.errors[:]

    watched = [record, record["cls_name"]] + ([record["code"]] if record["code"] is not None else [])
    grown, counts = grows(fail, 3000, watched)
    assert grown < 64 * 1024 and counts == [0] * len(watched)
