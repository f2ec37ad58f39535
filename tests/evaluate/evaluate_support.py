"""Small stand-ins for what the graph machinery hands the evaluation node.

Graph and GraphNode are plain picklable classes, so that the graph store can save
and load them like real graphs.
"""
import datetime

import pandas as pd


class Versioned(object):
    """A component class with a version."""

    __version__ = "1.0"


class Unversioned(object):
    """A component class without a version."""


class Component(object):
    def __init__(self, cls):
        self.cls = cls


class GraphNode(object):
    """A node of a stored graph."""

    def __init__(self, label, cls=Versioned):
        self.label = label
        self.module = Component(cls)
        self.updates = 0

    def update_module(self):
        self.updates += 1

    def __str__(self):
        return "Node(%s)" % self.label


class Graph(object):
    """A trained graph: an id, its nodes and its record."""

    def __init__(self, id, name, score=None, nodes=None):
        self.id = id
        self.nodes = list(nodes) if nodes is not None else [GraphNode("%s-n1" % name)]
        self.info = {"id": id, "name": name}
        if score is not None:
            self.info["score"] = score


class Algorithm(object):
    """The evaluation component's algorithm object: answers ``run`` with ``result``
    (or raises ``error``) and remembers what it was given."""

    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error
        self.calls = []
        self.print = None

    def run(self, graphs, *daily):
        self.calls.append((list(graphs), daily))
        self.print("algorithm ran")
        if self.error is not None:
            raise self.error
        return self.result


class EvaluationNode(object):
    """The graph node an evaluation node runs in; its algorithm object is ``algorithm``."""

    def __init__(self, graph_info=None, params=None, algorithm=None, **extra):
        self.graph_info = {"id": 99, "userid": "u1", "biz_id": "farm-1", "biz_type_code": "wind"}
        if graph_info is not None:
            self.graph_info = graph_info
        self.params = dict(params or {})
        self.algorithm = algorithm if algorithm is not None else Algorithm()
        self.module = Component(lambda: self.algorithm)
        for key, value in extra.items():
            setattr(self, key, value)

    def __str__(self):
        return "EvaluationNode"


class Store(object):
    """The graph store: graphs by id; records which ids were loaded."""

    def __init__(self, graphs=()):
        self.graphs = {g.id: g for g in graphs}
        self.loaded = []

    def has_graph(self, graph_id):
        return graph_id in self.graphs

    def load_graph(self, graph_id):
        self.loaded.append(graph_id)
        return self.graphs[graph_id]


class Update(object):
    def __init__(self, table, fields):
        self.table = table
        self.fields = fields

    def where(self, **filters):
        self.table.updates.append((self.fields, filters))
        if self.table.fail_on_where:
            raise RuntimeError("database is gone")


class GraphTable(object):
    """The graph table: ``find`` answers ``rows``; ``set(...).where(...)`` is recorded."""

    def __init__(self, rows=()):
        self.rows = list(rows)
        self.finds = []
        self.updates = []
        self.fail_on_where = False

    def find(self, **filters):
        self.finds.append(list(filters.items()))
        return list(self.rows)

    def set(self, **fields):
        return Update(self, list(fields.items()))


class Log(object):
    """The package logger: remembers the info lines."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(text)


class PandasSpy(object):
    """pandas, counting calls of ``concat`` made through the module global ``pd``."""

    def __init__(self):
        self.concats = 0

    def __getattr__(self, name):
        return getattr(pd, name)

    def concat(self, *args, **kwargs):
        self.concats += 1
        return pd.concat(*args, **kwargs)


def merge_reference(graphs, frames):
    """The back-test frames merged one graph after the other: what ``run`` returns
    as its first frame for several graphs."""
    all_evaluate = pd.DataFrame()
    for idx, g in enumerate(graphs):
        df = frames[idx].rename(columns={c: g.info["name"] + "_" + c for c in frames[idx].columns if c != "day_flag"})
        if all_evaluate.empty:
            all_evaluate = df
            continue
        if "day_flag" in all_evaluate.columns and "day_flag" in df.columns:
            all_evaluate = all_evaluate.reset_index()
            df = df.reset_index()
            if "dtime" not in all_evaluate.columns or "dtime" not in df.columns:
                raise Exception("(%s)评估结果的索引列的名称不是dtime" % g.info["name"])
            all_evaluate = all_evaluate.merge(df, left_on=["dtime", "day_flag"], right_on=["dtime", "day_flag"], how="outer")
            all_evaluate = all_evaluate.set_index("dtime")
        else:
            all_evaluate = all_evaluate.merge(df, left_index=True, right_index=True, how="outer")
    return all_evaluate


def farm_now():
    """The farms' local time (UTC+8), naive, as the evaluation time is written."""
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + datetime.timedelta(hours=8)
