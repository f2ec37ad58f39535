"""Time a warm ``Module(id)`` for each of the five component types.

Every component has a class-named parent (Transformer). The tables are in-memory
stand-ins whose ``find_one`` is a dict lookup, and the code cache is a temporary
folder, so what is timed is the handle itself. Beside each figure stands the floor
measured in the same run: the system calls that an unchanged custom component
cannot avoid, ``os.stat`` of its package folder and ``os.open``, ``os.read`` and
``os.close`` of its code file.

Run: PYTHONPATH=src python benchmarks/bench_module.py [--number N]
"""
import argparse
import os
import shutil
import tempfile
import timeit

CUSTOM_CODE = '''from Tessaril.core.modcls.transformer import Transformer


class BenchScaler(Transformer):
    """A custom transformer as users store them: a class with a few methods."""

    def fit(self, df):
        return self.node, df

    def predict(self, df):
        return self.node, df
'''


class StandInTable(object):
    """A table model whose find_one is a dict lookup by id."""

    def __init__(self, rows):
        self.rows = dict((row["id"], row) for row in rows)

    def find_one(self, id):
        return self.rows.get(id)


def component(id, mtype, cls_name, **extra):
    row = {
        "id": id,
        "name": cls_name,
        "mtype": mtype,
        "cls_name": cls_name,
        "parent_id": 1,
        "parent_cls_name": "Transformer",
        "algo_type_id": 0,
    }
    row.update(extra)
    return row


def best_us(timings, number, repeat):
    """Best time per call of each function, in µs. The timings are interleaved so that
    a load on the machine weighs on all of them alike."""
    best = dict((label, float("inf")) for label in timings)
    for _ in range(repeat):
        for label, fn in timings.items():
            best[label] = min(best[label], timeit.timeit(fn, number=number) / number * 1e6)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--number", type=int, default=5000, help="calls per timing (default 5000)")
    parser.add_argument("--repeat", type=int, default=15, help="timings of each; the best is shown (default 15)")
    args = parser.parse_args()

    cache = tempfile.mkdtemp(prefix="tessaril-bench-")
    from Tessaril.config import settings

    settings.CUSTOM_CACHE_PATH = cache
    import Tessaril.core.module as module
    from Tessaril.constants import MTYPE

    components = [
        ("NON_CUSTOM", component(11, MTYPE.NON_CUSTOM, "Ensemble")),
        ("CUSTOM", component(12, MTYPE.CUSTOM, "Estimator")),
        ("INNER_CUSTOM", component(13, MTYPE.INNER_CUSTOM, "BenchScaler", code=CUSTOM_CODE, version="1.0")),
        ("INNER_NON_CUSTOM", component(14, MTYPE.INNER_NON_CUSTOM, "LagFeatures")),
        ("OUTER", component(15, MTYPE.OUTER, "collections.OrderedDict")),
    ]
    table = StandInTable([row for _, row in components])
    saved = dict((name, getattr(module, name)) for name in ("ModulesTB", "OnlineGraphsModulesTB", "AlgoModTypeTB"))
    for name in saved:
        setattr(module, name, table)
    try:
        package = os.path.join(cache, "transformer")
        code_file = os.path.join(package, "benchscaler.py")
        size = os.path.getsize(code_file) if os.path.exists(code_file) else 1 << 16

        def floor():
            os.stat(package)
            fd = os.open(code_file, os.O_RDONLY)
            os.read(fd, size + 1)
            os.close(fd)

        timings = {}
        for label, row in components:
            module.Module(row["id"])  # warm: files written, modules imported
            timings[label] = (lambda id: lambda: module.Module(id))(row["id"])
        timings["floor"] = floor
        best = best_us(timings, args.number, args.repeat)
        print("%-18s %10s %10s %8s" % ("type", "Module(id)", "floor", "ratio"))
        for label, _ in components:
            print("%-18s %8.2f µs %8.2f µs %7.1fx" % (label, best[label], best["floor"], best[label] / best["floor"]))
    finally:
        for name, value in saved.items():
            setattr(module, name, value)
        shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    main()
