"""The graph store: trained graphs by id, pickled.

By default a graph is kept in the database, in the table ``graph_store``
(``Tessaril/db/graph_store_tables.py``), so that every process and every worker
that reaches ``settings.DATABASE_URL`` can load it, whatever its own workspace
holds, and a graph can be saved in the same transaction as its row in the graph
table. With ``settings.GRAPH_STORE = "folder"`` graphs are saved as one file each
under ``settings.GRAPH_STORE_PATH`` instead (a folder every worker must then
share). Either way both places are searched, the configured one first, so the
files of a workspace from before the table existed are still found;
``import_files`` copies them into the table.

Every stored graph carries a MAC made with the workspace key
(``Tessaril.signing``): a graph whose MAC does not verify, or that has none,
is refused before it is unpickled. A file of the folder store starts with two
lines of its own: a marker, then the pickle's MAC and size.
"""
import contextlib
import datetime
import hashlib
import numbers
import os
import pickle
import threading

from sqlalchemy import delete, insert
from sqlalchemy.dialects.postgresql import insert as postgresql_insert
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.engine import make_url

from Tessaril import signing
from Tessaril.config import settings
from Tessaril.db import models
from Tessaril.db.graph_store_tables import graph_store, graph_summaries
from Tessaril.errors import BadInputError, TessarilError
from Tessaril.graph_files import SAFE_ID, SUFFIX, GraphUnreadableError, signed_file, split_file
from Tessaril.utils.files import write_file

__all__ = ["GraphNotFoundError", "GraphUnreadableError", "GraphStore", "store"]

_KINDS = ("database", "folder")
# The first line of a signed file of the folder store, before its MAC's line.
class GraphNotFoundError(TessarilError, FileNotFoundError):
    """The graph store holds no graph with the requested id."""


def file_word(graph_id):
    # Ids come from the database, but they become file names and keys: anything
    # that could leave the store's folder is refused before anything is touched.
    if isinstance(graph_id, numbers.Integral) and not isinstance(graph_id, bool):
        return str(int(graph_id))
    if isinstance(graph_id, str) and SAFE_ID.match(graph_id):
        return graph_id
    raise ValueError("invalid graph id %r: use an integer or letters, digits, '_' and '-'" % (graph_id,))


def _kind():
    kind = settings.GRAPH_STORE
    if kind not in _KINDS:
        raise ValueError("settings.GRAPH_STORE is %r: use %s" % (kind, " or ".join(repr(k) for k in _KINDS)))
    return kind


def _safe_url(url):
    try:
        return make_url(url).render_as_string(hide_password=True)
    except Exception:
        return "<unreadable database URL>"


def _unpickle(blob, graph_id, where):
    try:
        return pickle.loads(blob)
    except (pickle.UnpicklingError, EOFError) as exc:
        raise GraphUnreadableError(
            "graph %s in %s cannot be read (%s: %s): the stored graph is truncated or corrupt; save it again (train it again) to replace it"
            % (graph_id, where, type(exc).__name__, exc),
            graph_id=graph_id,
            where=where,
        ) from None


_models = {}


def _store_rows(columns):
    """The graph store's table model whose rows carry ``columns``: its reads are
    one round trip each, on the table models' reading connections."""
    model = _models.get(columns)
    if model is None:
        model = _models[columns] = models.TableModel(graph_store, only=columns)
    return model


def _upsert(connection, values):
    table = graph_store
    dialect = connection.dialect.name
    if dialect in ("sqlite", "postgresql"):
        dialect_insert = sqlite_insert if dialect == "sqlite" else postgresql_insert
        statement = dialect_insert(table).values(values)
        changed = {k: statement.excluded[k] for k in values if k != "graph_id"}
        connection.execute(statement.on_conflict_do_update(index_elements=["graph_id"], set_=changed))
    else:
        connection.execute(delete(table).where(table.c.graph_id == values["graph_id"]))
        connection.execute(insert(table).values(values))


class GraphStore(object):
    """Stored graphs by id; the settings are read at every call."""

    def __init__(self):
        self._held = threading.local()

    @contextlib.contextmanager
    def holding(self, graphs):
        """Within the block, ``load_graph`` of one of ``graphs`` (loaded already
        by this thread) returns that object instead of reading and unpickling
        the graph again, and ``has_graph`` of one answers without a read: an
        evaluation loads each graph once. The component and farm records are
        held for the block too (``models.rows_by_key``)."""
        from Tessaril.db.farm_tables import FarmsTB

        previous = getattr(self._held, "graphs", None)
        self._held.graphs = dict(previous or {}, **{str(graph.id): graph for graph in graphs})
        try:
            # The held graphs' nodes rebuild their component handles and load their
            # farm's record again and again: one read of each table serves them.
            with models.rows_by_key(models.ModulesTB, models.AlgoModTypeTB, FarmsTB):
                yield
        finally:
            self._held.graphs = previous

    # --- where ------------------------------------------------------------
    def path(self, graph_id):
        """The file that holds (or would hold) the graph ``graph_id`` in the folder store."""
        return os.path.join(settings.GRAPH_STORE_PATH, file_word(graph_id) + SUFFIX)

    def table_location(self):
        """The graph store's table, as error messages name it."""
        return "the graph_store table of %s" % _safe_url(settings.DATABASE_URL)

    def location(self, graph_id):
        """Where the graph ``graph_id`` is stored (the place it is loaded from),
        or where it would be saved when it is stored nowhere."""
        word = file_word(graph_id)
        for place in self._places():
            if place == "database" and self._row_exists(word):
                return self.table_location()
            if place == "folder" and os.path.isfile(self.path(word)):
                return self.path(word)
        return self.table_location() if _kind() == "database" else self.path(word)

    def _places(self):
        return ("database", "folder") if _kind() == "database" else ("folder", "database")

    # --- the table --------------------------------------------------------
    def _row_exists(self, word):
        return _store_rows(("graph_id",)).find_one(graph_id=word) is not None

    def _row(self, word):
        row = _store_rows(("data", "size", "sha256", "mac")).find_one(graph_id=word)
        return None if row is None else (row["data"], row["size"], row["sha256"], row["mac"])

    def _write_row(self, word, blob, connection=None):
        values = {
            "graph_id": word,
            "data": blob,
            "size": len(blob),
            "sha256": hashlib.sha256(blob).hexdigest(),
            "saved_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f"),
            "mac": signing.graph_mac(word, blob),
        }
        if connection is not None:
            _upsert(connection, values)
            return
        with models.get_engine().begin() as own:
            _upsert(own, values)

    # --- the operations ---------------------------------------------------
    def has_graph(self, graph_id):
        """Whether the graph ``graph_id`` is stored."""
        word = file_word(graph_id)
        held = getattr(self._held, "graphs", None)
        if held and word in held:
            return True  # loaded from the store within the block that holds it
        return any(
            self._row_exists(word) if place == "database" else os.path.isfile(self.path(word)) for place in self._places()
        )

    def load_graph(self, graph_id):
        """The stored graph ``graph_id``; ``GraphNotFoundError`` when there is
        none, ``GraphUnreadableError`` (naming the graph and where it is) when
        what is stored cannot be read."""
        word = file_word(graph_id)
        held = getattr(self._held, "graphs", None)
        if held and word in held:
            return held[word]
        for place in self._places():
            if place == "database":
                row = self._row(word)
                if row is None:
                    continue
                data, size, sha256, mac = row
                data = bytes(data)
                where = self.table_location()
                if len(data) != size or hashlib.sha256(data).hexdigest() != sha256:
                    raise GraphUnreadableError(
                        "graph %s in %s cannot be read: %d bytes stored of %d saved, or a checksum that differs "
                        "(truncated or corrupt); save it again (train it again) to replace it" % (graph_id, where, len(data), size),
                        graph_id=graph_id,
                        where=where,
                    )
                signing.check_graph(word, data, mac, where)
                return self._unpickle(data, graph_id, where)
            path = self.path(word)
            try:
                handle = open(path, "rb")
            except FileNotFoundError:
                continue
            with handle:
                data, mac = split_file(handle.read(), graph_id, path)
            signing.check_graph(word, data, mac, path)
            return self._unpickle(data, graph_id, path)
        raise GraphNotFoundError(
            "graph %s is not in the graph store (%s, %s)" % (graph_id, self.table_location(), self.path(word)), graph_id=graph_id
        )

    @staticmethod
    def _unpickle(data, graph_id, where):
        from Tessaril.db.models import AlgoModTypeTB, ModulesTB, rows_by_key

        # Every node rebuilds its component handle, two or more record reads
        # each, mostly of the same few records: one read of the catalogue serves them.
        with rows_by_key(ModulesTB, AlgoModTypeTB):
            return _unpickle(data, graph_id, where)

    def save_graph(self, graph, connection=None):
        """Store ``graph`` under ``graph.id``, replacing any earlier version, and
        return where it is stored.

        In the database, the graph is written in the transaction of
        ``connection`` when one is given (so that it commits or rolls back with
        the caller's other writes, such as the graph's row), else in one of its
        own. In the folder, the file is written whole beside the target and then
        renamed over it, so that a reader sees either the old graph or the new one.
        """
        word = file_word(graph.id)
        blob = pickle.dumps(graph, protocol=pickle.HIGHEST_PROTOCOL)
        summary = _summary_text(graph)
        if _kind() == "database":
            if connection is None:
                # The graph and its summary together: a page never shows another version's steps.
                with models.get_engine().begin() as own:
                    self._write_row(word, blob, own)
                    _write_summary(word, summary, own)
            else:
                self._write_row(word, blob, connection)
                _write_summary(word, summary, connection)
            return self.table_location()
        _write_summary(word, summary, connection)
        return write_file(self.path(word), signed_file(word, blob))

    def summary(self, graph_id):
        """What the stored graph ``graph_id`` is made of, as saved beside it (a
        dict: "steps", "label", "training_period"), read without loading the
        graph; None for a graph saved before summaries were kept."""
        import json

        row = _summary_rows.find_one(graph_id=file_word(graph_id))
        return None if row is None else json.loads(row["summary"])

    def import_files(self):
        """Copy the graphs of the folder store that the table lacks into the
        table (the files stay); returns the ids copied. Workers on other
        machines then find the graphs of a workspace from before the table."""
        folder = settings.GRAPH_STORE_PATH
        try:
            names = sorted(os.listdir(folder))
        except FileNotFoundError:
            return []
        copied = []
        for name in names:
            word = name[: -len(SUFFIX)]
            if not name.endswith(SUFFIX) or not SAFE_ID.match(word) or self._row_exists(word):
                continue
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as handle:
                    blob, mac = split_file(handle.read(), word, path)
                # Signed again in the table, so it must verify here first.
                signing.check_graph(word, blob, mac, path)
            except (signing.SignatureError, GraphUnreadableError) as exc:
                from Tessaril.logger import rlog

                rlog.warning("%s: not copied into the table", exc)
                continue
            self._write_row(word, blob)
            copied.append(word)
        return copied


_summary_rows = models.TableModel(graph_summaries)


def _summary_text(graph):
    import json

    from Tessaril.logger import rlog

    try:
        from Tessaril.graph.summary import graph_summary

        return json.dumps(graph_summary(graph), sort_keys=True, default=str)
    except Exception as exc:
        # The page of the graph then says it has no summary; the graph itself is saved.
        rlog.warning("graph %s: no summary kept (%s: %s)", getattr(graph, "id", "?"), type(exc).__name__, exc)
        return None


def _write_summary(word, summary, connection=None):
    table = graph_summaries
    if summary is None:
        return

    def write(own):
        own.execute(delete(table).where(table.c.graph_id == word))
        own.execute(insert(table).values(graph_id=word, summary=summary))

    if connection is not None:
        write(connection)
        return
    with models.get_engine().begin() as own:
        write(own)


store = GraphStore()
