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
    from Tessaril.farms import registry as farms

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
    if score is not None:
        record_score(graph_id, name, score, farm_id=farm_id)
    return graph_id


def record_score(graph_id, name, score, farm_id=FARM, status="success", **fields):
    """Store an evaluation of the farm as `tessaril evaluate` would: 30 days
    after the training period, all hours, at the farm's issue time, with the
    rows of the farm's latest evaluation and this graph's row (its version now)
    in place of its earlier one; ``fields`` change the evaluation's record."""
    from sqlalchemy import insert

    from Tessaril.modelling import evaluation
    from Tessaril.farms import registry as farms
    from Tessaril.modelling import lineage
    from Tessaril.db import models
    from Tessaril.db.evaluation_tables import evaluation_scores, evaluations

    keys = farm_keys(farm_id)
    farm = farms.get_farm(farm_id)
    history = evaluation.evaluations(farm_id)
    rows = [
        {
            "graph_id": r.graph_id, "name": r.name, "score": r.score, "status": r.status, "coverage": r.coverage, "steps": 720,
            "version": r.version, "trained_from": r.trained_from, "trained_to": r.trained_to, "in_sample": int(r.in_sample),
        }
        for r in (history[-1].rows if history else ())
        if r.graph_id != graph_id
    ]
    rows.append(
        {
            "graph_id": graph_id, "name": name, "score": score, "status": status, "coverage": 1.0, "steps": 720,
            "version": lineage.graph_version(graph_id), "trained_from": TRAIN_PERIOD[0], "trained_to": TRAIN_PERIOD[1], "in_sample": 0,
        }
    )
    record = dict(
        farm_id=keys["biz_id"], userid=keys["userid"], biz_type_code=keys["biz_type_code"], graph_id=None, start="2019-06-01",
        end="2019-06-30", days=30, issue_time=farm.get("issue_time") or "10:00", weather="measured, as if forecast perfectly",
        hours="all", steps=720, created="2019-07-01T00:00:00+00:00", in_sample=0,
    )
    record.update(fields)
    with models.get_engine().begin() as connection:
        evaluation_id = connection.execute(insert(evaluations).values(record)).inserted_primary_key[0]
        connection.execute(insert(evaluation_scores), [dict(row, evaluation_id=evaluation_id) for row in rows])
    return evaluation_id


def run_child(code, home, **env):
    """Run ``code`` in a new interpreter on the workspace; its last stdout line, read as JSON."""
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, TESSARIL_HOME=str(home), **env)
    for name in ("TESSARIL_DATABASE_URL", "TESSARIL_CUSTOM_CACHE_PATH", "TESSARIL_GRAPH_STORE_PATH"):
        if name not in env:
            environment.pop(name, None)
    done = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
