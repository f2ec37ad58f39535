import os
import pickle
from types import SimpleNamespace

import numpy as np
import pytest
from sqlalchemy import select, update

from Tessaril.config import settings
from Tessaril.storage import GraphNotFoundError, GraphUnreadableError, store

KINDS = ["database", "folder"]


def graph(graph_id, **info):
    return SimpleNamespace(id=graph_id, nodes=[], info=info)


def rows():
    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import get_engine
    from Tessaril.db.models import ensure_tables

    ensure_tables()
    with get_engine().connect() as connection:
        return [tuple(r) for r in connection.execute(select(graph_store.c.graph_id, graph_store.c.size))]


def files():
    folder = settings.GRAPH_STORE_PATH
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


@pytest.fixture(params=KINDS)
def kind(request, tmp_home):
    settings.GRAPH_STORE = request.param
    return request.param


@pytest.mark.parametrize("graph_id, same_id", [(12, "12"), (np.int64(3), 3), ("train-7_a", "train-7_a")])
def test_saved_graphs_load_back(kind, graph_id, same_id):
    assert not store.has_graph(same_id)
    store.save_graph(graph(graph_id, name="first"))
    where = store.save_graph(graph(graph_id, name="second"))
    assert store.has_graph(same_id)
    assert store.load_graph(same_id).info == {"name": "second"}
    assert store.location(same_id) == where
    word = str(same_id)
    if kind == "database":
        assert [r[0] for r in rows()] == [word] and files() == []
        assert where.startswith("the graph_store table of sqlite:///")
    else:
        # Only the graph's own file: no temporary is left behind.
        assert files() == [word + ".pkl"] and rows() == []
        assert where == store.path(graph_id)


def test_missing_graph_names_its_id_and_both_places(kind):
    store.save_graph(graph(1))
    with pytest.raises(GraphNotFoundError, match=r"graph 12 is not in the graph store \(the graph_store table of .*, .*12\.pkl\)") as info:
        store.load_graph(12)
    assert isinstance(info.value, FileNotFoundError)


def test_each_call_reads_the_settings(tmp_home, tmp_path):
    settings.GRAPH_STORE = "folder"
    store.save_graph(graph(4))
    settings.GRAPH_STORE_PATH = str(tmp_path / "other")
    assert not store.has_graph(4)
    settings.GRAPH_STORE = "elsewhere"
    with pytest.raises(ValueError, match="settings.GRAPH_STORE is 'elsewhere': use 'database' or 'folder'"):
        store.has_graph(4)


@pytest.mark.parametrize("graph_id", ["../x", "a/b", "..", "", "x.pkl", "é", " 1", None, True, 1.5, b"1"])
@pytest.mark.parametrize("operation", ["has_graph", "load_graph", "save_graph", "location"])
def test_unsafe_ids_are_refused_before_anything_is_touched(tmp_home, graph_id, operation):
    argument = graph(graph_id) if operation == "save_graph" else graph_id
    with pytest.raises(ValueError, match="invalid graph id"):
        getattr(store, operation)(argument)
    assert not os.path.exists(settings.GRAPH_STORE_PATH)
    assert not os.path.exists(os.path.join(str(tmp_home), "tessaril.db"))


def test_a_failed_save_keeps_the_old_graph_and_no_temporary(kind):
    store.save_graph(graph(8, name="good"))
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        store.save_graph(graph(8, name="bad", broken=lambda: None))
    assert store.load_graph(8).info == {"name": "good"}
    assert (len(rows()), files()) == ((1, []) if kind == "database" else (0, ["8.pkl"]))


def test_files_of_an_older_workspace_are_found_and_copied_into_the_table(tmp_home):
    settings.GRAPH_STORE = "folder"
    for graph_id in (1, 2):
        store.save_graph(graph(graph_id, name="file %d" % graph_id))
    settings.GRAPH_STORE = None  # the default: the database
    assert store.has_graph(1) and store.load_graph(2).info == {"name": "file 2"}
    assert store.location(1) == store.path(1)
    store.save_graph(graph(2, name="row 2"))
    # A file that is not signed (written by hand, or before signatures) is not copied: it would be signed then.
    with open(os.path.join(settings.GRAPH_STORE_PATH, "3.pkl"), "wb") as handle:
        pickle.dump(graph(3), handle)
    assert store.import_files() == ["1"]
    assert store.import_files() == []
    assert not store._row_exists("3")
    os.unlink(store.path(3))
    os.unlink(store.path(1))
    assert store.load_graph(1).info == {"name": "file 1"}
    # The table comes first; the files stay.
    assert store.load_graph(2).info == {"name": "row 2"} and files() == ["2.pkl"]


def _cut_row(graph_id):
    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.db.models import get_engine

    table = graph_store
    with get_engine().begin() as connection:
        data = connection.execute(select(table.c.data).where(table.c.graph_id == str(graph_id))).scalar_one()
        connection.execute(update(table).where(table.c.graph_id == str(graph_id)).values(data=data[: len(data) // 2]))


def _cut_file(graph_id):
    path = store.path(graph_id)
    with open(path, "rb") as handle:
        data = handle.read()
    with open(path, "wb") as handle:
        handle.write(data[: len(data) // 2])


def test_a_truncated_graph_is_an_error_naming_it_and_its_place_and_saving_again_replaces_it(kind):
    store.save_graph(graph(5, name="whole"))
    (_cut_row if kind == "database" else _cut_file)(5)
    where = store.table_location() if kind == "database" else store.path(5)
    with pytest.raises(GraphUnreadableError) as info:
        store.load_graph(5)
    message = str(info.value)
    assert message.startswith("graph 5 in %s cannot be read" % where) and "truncated or corrupt" in message
    assert "\n" not in message and isinstance(info.value, ValueError)
    assert store.has_graph(5)
    store.save_graph(graph(5, name="again"))
    assert store.load_graph(5).info == {"name": "again"}


def test_a_graph_and_its_row_commit_or_roll_back_together(db):
    settings.GRAPH_STORE = "database"
    with pytest.raises(RuntimeError):
        with db.get_engine().begin() as connection:
            store.save_graph(graph(6), connection=connection)
            connection.execute(update(db.graphs).values(status="success"))
            raise RuntimeError("the training failed after the save")
    assert not store.has_graph(6)
    with db.get_engine().begin() as connection:
        store.save_graph(graph(6, name="kept"), connection=connection)
    assert store.load_graph(6).info == {"name": "kept"}
