"""Time of Evaluate.run against one pd.concat(axis=1) of the same back-test frames.

Each graph's back-test frame is one year of 15-minute data (35,040 rows) with two
float columns. Two layouts: every graph on the same time index, and each graph's
index shifted by one day from the previous one (indexes partly overlap). The graph
store, the graph table and the logger are stand-ins, so only the evaluation node's
own work and pandas are measured; scores are not written back.

    PYTHONPATH=src python benchmarks/bench_evaluate.py [--repeat 5] [--reference]

--reference also times merging the frames one graph after the other in plain
pandas (slow: minutes at 200 graphs with shifted indexes).
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd

import Tessaril.core.modcls.evaluate as ev

ROWS = 35040
COUNTS = (2, 10, 50, 200)


class Quiet(object):
    def info(self, text):
        pass


class Graph(object):
    def __init__(self, graph_id):
        self.id = graph_id
        self.nodes = []
        self.info = {"id": graph_id, "name": "g%d" % graph_id, "score": 0.5}


class Store(object):
    def __init__(self, graphs):
        self.graphs = {g.id: g for g in graphs}

    def has_graph(self, graph_id):
        return graph_id in self.graphs

    def load_graph(self, graph_id):
        return self.graphs[graph_id]


class Algorithm(object):
    def __init__(self, frames):
        self.frames = frames
        self.print = None

    def run(self, graphs):
        return list(self.frames), [0.5] * len(graphs)


class Component(object):
    def __init__(self, cls):
        self.cls = cls


class Node(object):
    def __init__(self, graph_ids, algorithm):
        self.graph_info = {"id": 0, "userid": "u", "biz_id": "farm", "biz_type_code": "wind"}
        self.params = {"graph_ids": graph_ids}
        self.module = Component(lambda: algorithm)


def make_frames(count, shifted, seed=0):
    rng = np.random.default_rng(seed)
    frames = []
    for i in range(count):
        start = pd.Timestamp("2023-01-01") + (pd.Timedelta(days=i) if shifted else pd.Timedelta(0))
        index = pd.date_range(start, periods=ROWS, freq="15min", name="dtime")
        frames.append(pd.DataFrame({"power": rng.random(ROWS), "predict": rng.random(ROWS)}, index=index))
    return frames


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def merge_graph_by_graph(graphs, frames):
    merged = pd.DataFrame()
    for graph, frame in zip(graphs, frames):
        df = frame.rename(columns={c: graph.info["name"] + "_" + c for c in frame.columns if c != "day_flag"})
        merged = df if merged.empty else merged.merge(df, left_index=True, right_index=True, how="outer")
    return merged


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is shown (default 3)")
    parser.add_argument("--reference", action="store_true", help="also time the graph-by-graph merge")
    args = parser.parse_args()

    ev.rlog = Quiet()
    print("pandas %s, %d rows and 2 columns per graph, best of %d" % (pd.__version__, ROWS, args.repeat))
    header = "%-9s %7s %10s %10s %7s" % ("indexes", "graphs", "run (ms)", "concat", "ratio")
    if args.reference:
        header += " %12s" % "graph-by-graph"
    print(header)
    for shifted in (False, True):
        for count in COUNTS:
            frames = make_frames(count, shifted)
            graphs = [Graph(i + 1) for i in range(count)]
            ev.store = Store(graphs)
            node = ev.Evaluate(Node([g.id for g in graphs], Algorithm(frames)))
            run_time = best_of(args.repeat, node.run)
            with warnings.catch_warnings():
                # pandas 3 warns that its default sorting of unaligned time indexes will change.
                warnings.simplefilter("ignore")
                concat_time = best_of(args.repeat, lambda: pd.concat(frames, axis=1))
            line = "%-9s %7d %10.1f %10.1f %7.2f" % ("shifted" if shifted else "same", count, run_time * 1e3,
                                                    concat_time * 1e3, run_time / concat_time)
            if args.reference:
                line += " %12.1f" % (best_of(1, lambda: merge_graph_by_graph(graphs, frames)) * 1e3)
            print(line, flush=True)


if __name__ == "__main__":
    main()
