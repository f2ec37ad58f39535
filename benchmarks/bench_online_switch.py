"""What it costs a process to use both a deployed (online) copy of a stored-code
component and a newer catalogue version of the same class.

The code cache keeps one file per class name, so every switch between the two
records rewrites that file and re-executes the module. Measured in one run, on
a temporary SQLite workspace with the component table and its online copy:

- warm ``Module.use_online`` of the online copy, again and again (no switch);
- warm ``Module(id)`` of the catalogue record, again and again (no switch);
- the two alternated, so that every handle is a switch;
- for scale, the load of the online graph and a day-ahead forecast from it.

Run: PYTHONPATH=src python benchmarks/bench_online_switch.py [--number N]
"""
import argparse
import os
import tempfile
import time

CODE = '''\
import numpy as np

FACTOR = {factor}


class BenchShare(object):
    def __init__(self, share=1.0):
        self.share = share

    def fit(self, X, y):
        beam = X["beam"].to_numpy(dtype=float)
        self.k_ = float(np.dot(beam, np.asarray(y, dtype=float)) / max(float(np.dot(beam, beam)), 1e-9))
        return self

    def predict(self, X):
        return X["beam"].to_numpy(dtype=float) * self.k_ * self.share * FACTOR
'''


def best_us(function, number, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            function()
        best = min(best, (time.perf_counter() - start) / number)
    return best * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200, help="calls per measurement (best of 5)")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="tessaril-bench-online-")
    os.environ["TESSARIL_HOME"] = home
    from Tessaril import components, workspace
    from Tessaril.operation import deployment
    from Tessaril.config import settings
    from Tessaril.constants import GRAPHTYPE, STATUS
    from Tessaril.core.module import Module
    from Tessaril.db.models import GraphsTB
    from Tessaril.farms.registry import graph_filter
    from Tessaril.graph import Graph, Node
    from Tessaril.storage import store

    settings.HOME = home
    workspace.prepare()
    mod_id = components.add_component("Estimator", code=CODE.format(factor=1.0), class_name="BenchShare")
    keys = graph_filter("pv-denver")
    graph_id = GraphsTB.insert(
        name="bench", status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN, score=0.9, e_status=STATUS.SUCCESS, **keys
    )
    graph = Graph(GraphsTB.find_one(id=graph_id))
    graph.add(Node(102, {"start_dt": "2019-03-01", "end_dt": "2019-05-31", "params": {"farm_id": "pv-denver"}}))
    graph.add(Node(mod_id, {}))
    graph.fit()
    store.save_graph(graph)
    online_id = deployment.promote("pv-denver")["id"]
    components.update_component(mod_id, code=CODE.format(factor=0.5))

    def online():
        return Module.use_online(mod_id, online_id)

    def catalogue():
        return Module(mod_id)

    turn = [0]

    def switch():
        turn[0] ^= 1
        return online() if turn[0] else catalogue()

    def forecast():
        return deployment.forecast("pv-denver", "2019-06-30")

    online()
    catalogue()
    rows = [
        ("online copy, no switch", best_us(online, args.number)),
        ("catalogue record, no switch", best_us(catalogue, args.number)),
        ("alternating: every handle a switch", best_us(switch, args.number)),
        ("one forecast (load online graph, run a day, write)", best_us(forecast, max(1, args.number // 20))),
    ]
    print("%-52s %12s" % ("handle", "µs per call"))
    for label, value in rows:
        print("%-52s %12.1f" % (label, value))


if __name__ == "__main__":
    main()
