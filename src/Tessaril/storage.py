"""The graph store: one pickle file per trained graph under ``settings.GRAPH_STORE_PATH``."""
import numbers
import os
import pickle
import re
import tempfile

from Tessaril.config import settings

__all__ = ["GraphNotFoundError", "GraphStore", "store"]

_SAFE_ID = re.compile(r"[A-Za-z0-9_-]+\Z")
_SUFFIX = ".pkl"


class GraphNotFoundError(FileNotFoundError):
    """The graph store holds no graph with the requested id."""


def _file_word(graph_id):
    # Ids come from the database, but they become file names: anything that
    # could leave the store's folder is refused before the file system is touched.
    if isinstance(graph_id, numbers.Integral) and not isinstance(graph_id, bool):
        return str(int(graph_id))
    if isinstance(graph_id, str) and _SAFE_ID.match(graph_id):
        return graph_id
    raise ValueError("invalid graph id %r: use an integer or letters, digits, '_' and '-'" % (graph_id,))


class GraphStore(object):
    """Stored graphs by id; the folder is read from the settings at every call."""

    def path(self, graph_id):
        """The file that holds (or would hold) the graph ``graph_id``."""
        return os.path.join(settings.GRAPH_STORE_PATH, _file_word(graph_id) + _SUFFIX)

    def has_graph(self, graph_id):
        """Whether the graph ``graph_id`` is stored."""
        return os.path.isfile(self.path(graph_id))

    def load_graph(self, graph_id):
        """The stored graph ``graph_id``; ``GraphNotFoundError`` when there is none."""
        path = self.path(graph_id)
        try:
            handle = open(path, "rb")
        except FileNotFoundError:
            raise GraphNotFoundError("graph %s is not in the graph store (%s)" % (graph_id, path)) from None
        with handle:
            return pickle.load(handle)

    def save_graph(self, graph):
        """Store ``graph`` under ``graph.id``, replacing any earlier version, and return its path.

        The file is written whole beside the target and then renamed over it, so
        a reader sees either the old graph or the new one, never a partial file.
        """
        path = self.path(graph.id)
        folder = os.path.dirname(path)
        os.makedirs(folder, exist_ok=True)
        fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "wb") as handle:
                pickle.dump(graph, handle, protocol=pickle.HIGHEST_PROTOCOL)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
        _sync_folder(folder)
        return path


def _sync_folder(folder):
    # Makes the rename itself durable; not every platform can open a folder.
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


store = GraphStore()
