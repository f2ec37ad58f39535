"""One node of a graph: a component of the catalogue, its parameters and, once
its graph is trained, the fitted algorithm object."""
import pickle

from Tessaril.core import module as catalogue

__all__ = ["Node"]


class Node(object):
    """A graph node.

    ``mod_id`` is the component's id; ``module`` its handle, rebuilt by
    ``update_module()`` so that changed custom code is picked up; ``params`` the
    node parameters; ``graph_info`` the record of the graph the node belongs
    to; ``algorithm`` the fitted algorithm object (None until trained).
    A node of an online graph (``use_online_db``) reads its component from the
    online component table.
    """

    def __init__(self, mod_id, params=None, name=None, graph_info=None, use_online_db=False):
        self.mod_id = mod_id
        self.params = dict(params or {})
        self.graph_info = {} if graph_info is None else graph_info
        self.use_online_db = bool(use_online_db)
        self.algorithm = None
        self.module = None
        self.update_module()
        self.name = name if name else self.module.info["name"]

    def update_module(self):
        """Build the component handle again from the catalogue."""
        from Tessaril.db.models import AlgoModTypeTB, ModulesTB, rows_by_key

        # Read at call time: the class is the compiled catalogue's, and tests stand in for it.
        Module = catalogue.Module
        # The record and its parent chain in one read of the catalogue.
        with rows_by_key(ModulesTB, AlgoModTypeTB):
            if self.use_online_db:
                self.module = Module.use_online(self.mod_id, self.graph_info.get("id"))
            else:
                self.module = Module(self.mod_id)
        return self.module

    def __str__(self):
        return "%s[%s]" % (self.name, self.mod_id)

    def __repr__(self):
        return "Node(mod_id=%r, name=%r)" % (self.mod_id, self.name)

    # A stored graph is loaded in other processes. The handle is not kept: it is
    # rebuilt from the records, which also writes a custom component's code file
    # into the cache when it is missing there. Only then can the fitted object,
    # whose class may live in that file, be unpickled; so it is kept as its own
    # pickle inside the node's state.
    def __getstate__(self):
        state = self.__dict__.copy()
        state["module"] = None
        algorithm = state.pop("algorithm", None)
        state["algorithm_pickle"] = None if algorithm is None else pickle.dumps(algorithm, protocol=pickle.HIGHEST_PROTOCOL)
        return state

    def __setstate__(self, state):
        state = dict(state)
        blob = state.pop("algorithm_pickle", None)
        self.__dict__.update(state)
        self.algorithm = None
        self.update_module()
        if blob is not None:
            self.algorithm = pickle.loads(blob)
