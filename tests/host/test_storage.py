import os
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

from Tessaril.config import settings
from Tessaril.storage import GraphNotFoundError, store


def graph(graph_id, **info):
    return SimpleNamespace(id=graph_id, nodes=[], info=info)


@pytest.mark.parametrize("graph_id, same_id", [(12, "12"), (np.int64(3), 3), ("train-7_a", "train-7_a")])
def test_saved_graphs_load_back(tmp_home, graph_id, same_id):
    assert not store.has_graph(same_id)
    store.save_graph(graph(graph_id, name="first"))
    store.save_graph(graph(graph_id, name="second"))
    assert store.has_graph(same_id)
    loaded = store.load_graph(same_id)
    assert loaded.info == {"name": "second"}
    # Only the graph's own file: no temporary is left behind.
    assert os.listdir(settings.GRAPH_STORE_PATH) == [os.path.basename(store.path(graph_id))]


def test_missing_graph_names_its_id(tmp_home):
    store.save_graph(graph(1))
    with pytest.raises(GraphNotFoundError, match=r"graph 12 is not in the graph store \(.*12\.pkl\)") as info:
        store.load_graph(12)
    assert isinstance(info.value, FileNotFoundError)


def test_the_store_folder_is_read_at_each_call(tmp_home, tmp_path):
    store.save_graph(graph(4))
    settings.GRAPH_STORE_PATH = str(tmp_path / "other")
    assert not store.has_graph(4)


@pytest.mark.parametrize("graph_id", ["../x", "a/b", "..", "", "x.pkl", "é", " 1", None, True, 1.5, b"1"])
@pytest.mark.parametrize("operation", ["has_graph", "load_graph", "save_graph"])
def test_unsafe_ids_are_refused_before_the_file_system(tmp_home, graph_id, operation):
    argument = graph(graph_id) if operation == "save_graph" else graph_id
    with pytest.raises(ValueError, match="invalid graph id"):
        getattr(store, operation)(argument)
    assert not os.path.exists(settings.GRAPH_STORE_PATH)


def test_a_failed_save_keeps_the_old_graph_and_no_temporary(tmp_home):
    store.save_graph(graph(8, name="good"))
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        store.save_graph(graph(8, name="bad", broken=lambda: None))
    assert store.load_graph(8).info == {"name": "good"}
    assert os.listdir(settings.GRAPH_STORE_PATH) == ["8.pkl"]
