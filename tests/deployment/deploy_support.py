import json
import os
import subprocess
import sys

import Tessaril

# Child processes import the package the tests import: the source tree or the installed one.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))

FARM = "pv-denver"
DAY = "2019-06-30"
TRAIN_PERIOD = ("2019-03-01", "2019-05-31")

# A stored-code estimator: a fitted share of the beam irradiance, times a
# constant that the tests change to tell one version of the code from another.
BEAM_CODE = '''\
import numpy as np

FACTOR = {factor}


class BeamShare(object):
    MARK = FACTOR  # the class itself tells which code built it

    def __init__(self, share=1.0):
        self.share = share

    def fit(self, X, y):
        beam = X["beam"].to_numpy(dtype=float)
        self.k_ = float(np.dot(beam, np.asarray(y, dtype=float)) / max(float(np.dot(beam, beam)), 1e-9))
        return self

    def predict(self, X):
        return X["beam"].to_numpy(dtype=float) * self.k_ * self.share * FACTOR
'''


def beam_code(factor):
    return BEAM_CODE.format(factor=factor)


def farm_keys(farm_id=FARM):
    from Tessaril import farms

    return farms.graph_filter(farms.get_farm(farm_id))


def train_graph(name, steps, score=None, farm_id=FARM, graph_id=None, period=TRAIN_PERIOD):
    """A trained, stored graph of the farm: its FarmSeries source, then
    ``steps`` as (component id, node parameters); scored when ``score`` is
    given. With ``graph_id`` the graph is trained again under that id."""
    from Tessaril.constants import GRAPHTYPE, STATUS
    from Tessaril.db.models import GraphsTB
    from Tessaril.graph import Graph, Node
    from Tessaril.storage import store

    if graph_id is None:
        fields = {"score": score, "e_status": STATUS.SUCCESS} if score is not None else {}
        graph_id = GraphsTB.insert(
            name=name, status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN, **dict(farm_keys(farm_id), **fields)
        )
    graph = Graph(GraphsTB.find_one(id=graph_id))
    graph.add(Node(102, {"start_dt": period[0], "end_dt": period[1], "params": {"farm_id": farm_id}}))
    for mod_id, params in steps:
        graph.add(Node(mod_id, params))
    graph.fit()
    store.save_graph(graph)
    return graph_id


def run_child(code, home, **env):
    """Run ``code`` in a new interpreter on the workspace; its last stdout line, read as JSON."""
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(home), **env)
    for name in ("TESSARIL_DATABASE_URL", "TESSARIL_CUSTOM_CACHE_PATH", "TESSARIL_GRAPH_STORE_PATH"):
        if name not in env:
            environment.pop(name, None)
    done = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
