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
- the same two statements on SQLAlchemy's public API: built once with
  ``bindparam``, run with ``Connection.execute`` (its compiled cache) on an engine
  in autocommit mode, rows read with ``Result.all``, either checking a connection
  out of the engine's pool for each read or on one connection kept open;
- the graph store's read of a stored graph of 2.8 MB, through the table layer, the
  public API (one checkout a read) and the driver alone, at a hundredth of the calls;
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

from sqlalchemy import bindparam, create_engine, event, select
from sqlalchemy.engine import make_url

URL_VARIABLE = "TESSARIL_TEST_POSTGRES_URL"
FARM = {"userid": "bench", "biz_id": "pv-east", "biz_type_code": "pv"}
# A pickled forest of this size: what a stored graph weighs.
BLOB_BYTES = 2800000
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
    models.dispose_engine()  # the next engine makes the tables anew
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


def binary_cursor():
    """A psycopg cursor asking for results in binary, as the table layer's reads of
    binary columns do: bytea as hex text is several times slower to read."""
    import psycopg

    class BinaryCursor(psycopg.Cursor):
        def __init__(self, *args, **kwargs):
            super(BinaryCursor, self).__init__(*args, **kwargs)
            self.format = psycopg.pq.Format.BINARY

    return BinaryCursor


def public_calls(url, models, graph_filters):
    """The reads on SQLAlchemy's public API, at its fastest: statements built once with
    bindparam, an engine in autocommit mode that neither pings nor rolls back a
    connection, the table layer's connection set-up (SQLite) and binary results
    (psycopg); one read per pool checkout, or on one connection kept open."""
    parsed = make_url(url)
    kwargs = {"isolation_level": "AUTOCOMMIT", "skip_autocommit_rollback": True}
    if parsed.get_backend_name() == "sqlite":
        kwargs["connect_args"] = {"timeout": 30}
    else:
        parsed = parsed.set(drivername="postgresql+psycopg")
        kwargs["connect_args"] = {"cursor_factory": binary_cursor()}
    engine = create_engine(parsed, **kwargs)
    if parsed.get_backend_name() == "sqlite":
        event.listen(engine, "connect", models._sqlite_journal(True))
    modules, graphs = models.modules, models.graphs
    by_id = (select(*models.ModulesTB._selected).where(modules.c.id == bindparam("id", type_=modules.c.id.type))
             .order_by(modules.c.id).limit(1))
    graph_select = select(*models.GraphsTB._selected).where(
        *[graphs.c[key] == bindparam(key, type_=graphs.c[key].type) for key in graph_filters]).order_by(graphs.c.id)
    component_columns, graph_columns = models.ModulesTB.columns, models.GraphsTB.columns
    kept = engine.connect()

    def per_checkout(statement, values, columns):
        with engine.connect() as connection:
            return [dict(zip(columns, row)) for row in connection.execute(statement, values).all()]

    def on_kept(statement, values, columns):
        return [dict(zip(columns, row)) for row in kept.execute(statement, values).all()]

    calls = {
        "public by id": lambda: per_checkout(by_id, {"id": 126}, component_columns)[0],
        "kept by id": lambda: on_kept(by_id, {"id": 126}, component_columns)[0],
        "public graphs": lambda: per_checkout(graph_select, graph_filters, graph_columns),
        "kept graphs": lambda: on_kept(graph_select, graph_filters, graph_columns),
    }
    return engine, kept, calls, per_checkout


def blob_calls(url, models, connection, per_checkout):
    """A stored graph's row read through the table layer, the public API and the driver."""
    from Tessaril import storage
    from Tessaril.db.graph_store_tables import graph_store

    blob = os.urandom(BLOB_BYTES)
    storage.GraphStore()._write_row("bench", blob)
    columns = ("data", "size", "sha256")
    layer = storage._store_rows(columns)
    statement = (select(*[graph_store.c[name] for name in columns])
                 .where(graph_store.c.graph_id == bindparam("graph_id", type_=graph_store.c.graph_id.type)).limit(1))
    sqlite = make_url(url).get_backend_name() == "sqlite"
    sql = "SELECT data, size, sha256 FROM graph_store WHERE graph_id = %s LIMIT 1" % ("?" if sqlite else "%s")

    def driver():
        cursor = connection.cursor() if sqlite else connection.cursor(binary=True)
        cursor.execute(sql, ("bench",))
        row = dict(zip(columns, cursor.fetchone()))
        cursor.close()
        return row

    calls = {
        "blob layer": lambda: layer.find_one(graph_id="bench"),
        "blob public": lambda: per_checkout(statement, {"graph_id": "bench"}, columns)[0],
        "blob driver": driver,
    }
    for call in calls.values():
        assert call()["data"] == blob
    return calls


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
        engine, kept, public, per_checkout = public_calls(settings.DATABASE_URL, models, graph_filters)
        assert public["public by id"]() == public["kept by id"]() == driver_by_id()
        assert public["public graphs"]() == public["kept graphs"]() == driver_graphs()
        blobs = blob_calls(settings.DATABASE_URL, models, connection, per_checkout)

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
        timings.update((label, (call, nothing, nothing)) for label, call in public.items())
        handles = []
        for mtype, mod_id, parent in HANDLES:
            mod_id = mod_id or MODULES_ID[MODULES.ESTIMATOR]
            fn = (lambda i: lambda: module.Module(i))(mod_id)
            fn()  # warm: code files written, modules imported
            timings[mtype] = (fn, nothing, nothing)
            timings[mtype + " in memory"] = (fn, use_in_memory, use_real)
            handles.append((mtype, mod_id, parent))
        best = best_us(timings, number, repeat)
        best.update(best_us(dict((label, (call, nothing, nothing)) for label, call in blobs.items()),
                            max(5, number // 100), repeat))
        kept.close()
        engine.dispose()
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
    for way, prefix in (("public API, a checkout a read", "public"), ("public API, one kept connection", "kept")):
        print("  %-44s %10.1f %10.1f %6.2fx" % ("by id: " + way, best[prefix + " by id"], driver,
                                                 best[prefix + " by id"] / driver))
        print("  %-44s %10.1f %10.1f %6.2fx" % ("graphs: " + way, best[prefix + " graphs"], best["driver graphs"],
                                                 best[prefix + " graphs"] / best["driver graphs"]))
    for way, label in (("table layer", "blob layer"), ("public API", "blob public")):
        print("  %-44s %10.1f %10.1f %6.2fx" % ("stored graph of %.1f MB: %s" % (BLOB_BYTES / 1e6, way), best[label],
                                                 best["blob driver"], best[label] / best["blob driver"]))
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
