"""Time the table models against the database driver alone, and a warm ``Module(id)``
on the real tables against the same handle on in-memory tables.

For a SQLite file and, when TESSARIL_TEST_POSTGRES_URL is set, PostgreSQL (its
tables are dropped and made anew): the catalogue is registered, with one extra
NON_CUSTOM component so that every component type is there, and six trained
graphs of a farm among graphs of other farms. Timed, interleaved so that a load on
the machine weighs on all alike, best of --repeat:

- the driver alone (its own connection, in autocommit mode): the primary-key
  SELECT of a component made into a dict, and the graph SELECT made into dicts;
- ``ModulesTB.find_one(id=126)`` and the evaluation node's ``GraphsTB.find``;
- a warm ``Module(id)`` of each component type, on the real tables and on
  in-memory tables (``find_one`` a dict lookup) holding the same rows.

Run: PYTHONPATH=src python benchmarks/bench_tables.py [--number N] [--repeat R]
"""
import argparse
import os
import shutil
import sqlite3
import tempfile
import timeit

from sqlalchemy.engine import make_url

URL_VARIABLE = "TESSARIL_TEST_POSTGRES_URL"
FARM = {"userid": "bench", "biz_id": "pv-east", "biz_type_code": "pv"}
# Component type: (id, what its parent is). The ids are the catalogue's, and 901
# the extra NON_CUSTOM component.
HANDLES = [
    ("CUSTOM", None, "no parent"),
    ("NON_CUSTOM", 901, "no parent"),
    ("INNER_CUSTOM", 126, "stored code, one parent"),
    ("INNER_NON_CUSTOM", 111, "shipped, one parent"),
    ("OUTER", 122, "import path, one parent"),
]


class InMemoryTable(object):
    """A table model whose find_one is a dict lookup by id."""

    def __init__(self, rows):
        self.rows = dict((row["id"], row) for row in rows)

    def find_one(self, id):
        return self.rows.get(id)


def best_us(timings, number, repeat):
    """Best time per call of each (function, enter, leave), in µs, interleaved."""
    best = dict((label, float("inf")) for label in timings)
    for _ in range(repeat):
        for label, (fn, enter, leave) in timings.items():
            enter()
            try:
                best[label] = min(best[label], timeit.timeit(fn, number=number) / number * 1e6)
            finally:
                leave()
    return best


def nothing():
    pass


def fill(models, catalogue):
    from Tessaril.constants import GRAPHTYPE, MTYPE, STATUS

    models.metadata.drop_all(models.get_engine())
    catalogue.register()
    models.ModulesTB.insert(id=901, name="Ensemble", cls_name="Ensemble", mtype=MTYPE.NON_CUSTOM, level=1, parent_id=0)
    for farm in ("pv-west", FARM["biz_id"], "wind-north"):
        for n in range(6):
            models.GraphsTB.insert(name="g%d" % n, userid=FARM["userid"], biz_id=farm, biz_type_code="pv",
                                   status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN)
        models.GraphsTB.insert(name="evaluation", userid=FARM["userid"], biz_id=farm, biz_type_code="pv",
                               status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.EVALUATE)
    return dict(FARM, status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN)


def driver_calls(url, models, graph_filters):
    """The two SELECTs on a connection of the driver itself, rows made into dicts."""
    parsed = make_url(url)
    component_columns = list(models.ModulesTB.columns)
    graph_columns = list(models.GraphsTB.columns)
    by_id = "SELECT %s FROM modules WHERE id = {} LIMIT 1" % ", ".join(component_columns)
    graphs = "SELECT %s FROM graphs WHERE %s ORDER BY id" % (
        ", ".join(graph_columns), " AND ".join("%s = {}" % key for key in graph_filters))
    graph_values = tuple(graph_filters.values())
    if parsed.get_backend_name() == "sqlite":
        connection = sqlite3.connect(parsed.database, isolation_level=None)
        mark = "?"
    else:
        import psycopg

        connection = psycopg.connect(parsed.set(drivername="postgresql").render_as_string(hide_password=False),
                                     autocommit=True)
        mark = "%s"
    by_id, graphs = by_id.format(mark), graphs.format(*[mark] * len(graph_values))

    def find_one_by_id():
        cursor = connection.execute(by_id, (126,))
        row = cursor.fetchone()
        return dict(zip(component_columns, row))

    def find_graphs():
        cursor = connection.execute(graphs, graph_values)
        return [dict(zip(graph_columns, row)) for row in cursor.fetchall()]

    return connection, find_one_by_id, find_graphs


def measure(title, url, number, repeat):
    from Tessaril import catalogue
    from Tessaril.config import settings
    from Tessaril.constants import MODULES, MODULES_ID
    from Tessaril.db import models
    import Tessaril.core.module as module

    settings.DATABASE_URL = url or "sqlite:///" + os.path.join(settings.HOME, "tessaril.db")
    models.dispose_engine()
    try:
        graph_filters = fill(models, catalogue)
        connection, driver_by_id, driver_graphs = driver_calls(settings.DATABASE_URL, models, graph_filters)
        assert driver_by_id() == models.ModulesTB.find_one(id=126)
        assert driver_graphs() == models.GraphsTB.find(**graph_filters) and len(driver_graphs()) == 6

        real = dict((name, getattr(module, name)) for name in ("ModulesTB", "OnlineGraphsModulesTB", "AlgoModTypeTB"))
        in_memory = InMemoryTable(models.ModulesTB.find())

        def use_in_memory():
            for name in real:
                setattr(module, name, in_memory)

        def use_real():
            for name, table in real.items():
                setattr(module, name, table)

        timings = {
            "driver by id": (driver_by_id, nothing, nothing),
            "find_one by id": (lambda: models.ModulesTB.find_one(id=126), nothing, nothing),
            "driver graphs": (driver_graphs, nothing, nothing),
            "graph lookup": (lambda: models.GraphsTB.find(**graph_filters), nothing, nothing),
        }
        handles = []
        for mtype, mod_id, parent in HANDLES:
            mod_id = mod_id or MODULES_ID[MODULES.ESTIMATOR]
            fn = (lambda i: lambda: module.Module(i))(mod_id)
            fn()  # warm: code files written, modules imported
            timings[mtype] = (fn, nothing, nothing)
            timings[mtype + " in memory"] = (fn, use_in_memory, use_real)
            handles.append((mtype, mod_id, parent))
        best = best_us(timings, number, repeat)
        connection.close()
    finally:
        models.dispose_engine()

    driver = best["driver by id"]
    print("%s, best of %d x %d calls" % (title, repeat, number))
    print("  %-44s %10s %10s %7s" % ("", "µs", "driver", "ratio"))
    print("  %-44s %10.1f" % ("driver alone: SELECT by id -> dict", driver))
    print("  %-44s %10.1f %10.1f %6.2fx" % ("ModulesTB.find_one(id=126)", best["find_one by id"], driver,
                                             best["find_one by id"] / driver))
    print("  %-44s %10.1f %10.1f %6.2fx" % ("GraphsTB.find, a farm's 6 trained graphs", best["graph lookup"],
                                             best["driver graphs"], best["graph lookup"] / best["driver graphs"]))
    print("  %-44s %10s %10s %7s %12s" % ("warm Module(id)", "real", "in memory", "ratio", "/ driver"))
    for mtype, mod_id, parent in handles:
        label = "%s %d (%s)" % (mtype, mod_id, parent)
        print("  %-44s %10.1f %10.1f %6.2fx %11.2fx" % (label, best[mtype], best[mtype + " in memory"],
                                                      best[mtype] / best[mtype + " in memory"], best[mtype] / driver))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--number", type=int, default=2000, help="calls per timing on SQLite, a tenth of it on "
                        "PostgreSQL (default 2000)")
    parser.add_argument("--repeat", type=int, default=15, help="timings of each; the best is shown (default 15)")
    args = parser.parse_args()
    from Tessaril.config import settings

    # One workspace (code cache) for both databases: the custom modules imported stay valid.
    settings.HOME = tempfile.mkdtemp(prefix="tessaril-bench-")
    try:
        measure("SQLite file", None, args.number, args.repeat)
        url = os.environ.get(URL_VARIABLE)
        if url:
            measure("PostgreSQL (%s)" % make_url(url).render_as_string(hide_password=True), url,
                    max(1, args.number // 10), args.repeat)
        else:
            print("PostgreSQL: skipped, %s is not set" % URL_VARIABLE)
    finally:
        shutil.rmtree(settings.HOME, ignore_errors=True)


if __name__ == "__main__":
    main()
