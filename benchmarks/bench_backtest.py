"""Time of the day-by-day back-test against a single pass over the same period.

The demo's six graphs are trained in a temporary workspace (March to May), then
their 30-day back-test of June is timed two ways in the same run, alternating:

- single pass: ``Graph.backtest``, every day forecast at once from the whole
  frame (what evaluations did before: a forecast could see the day it forecast);
- day by day: ``dayahead.backtest``, every day forecast from what was known at
  its issue time (10:00 the day before), as evaluations do now.

Each figure is the best of ``--repeat`` rounds; the per-graph split shows where
the day-by-day work goes. Last, a simulated weather run issued each day before
is stored, and the six graphs are back-tested day by day on those runs, as an
evaluation of a farm with weather forecasts does: the first round reads and
decodes the runs, later ones find them decoded. The demo's scores must come out the same both ways
for the graphs that only use what is known at the issue time (all six do).

    PYTHONPATH=src python benchmarks/bench_backtest.py [--repeat 7]
"""
import argparse
import os
import tempfile
import time

import numpy as np


def _best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        os.environ["TESSARIL_HOME"] = home
        from Tessaril import demo
        from Tessaril.graph import backtest as dayahead
        from Tessaril.modelling import training
        from Tessaril.config import settings

        settings.HOME = home
        records = training.train(demo.FARM_ID, demo.DEMO_PLAN, *demo.TRAIN_PERIOD)
        graphs = [training.load_stored_graph(record) for record in records]
        start, end = demo.EVALUATION_PERIOD

        def single(graph):
            return graph.backtest(start, end)

        def daily(graph):
            return dayahead.backtest(graph, start, end).frame

        for graph in graphs:  # warm-up, and the same forecasts both ways
            a, b = single(graph), daily(graph)
            if not np.allclose(a["power_forecast"].to_numpy(), b["power_forecast"].to_numpy(), equal_nan=True):
                raise SystemExit("graph %s forecasts differently day by day" % graph.name)

        rows = []
        totals = [0.0, 0.0]
        for graph in graphs:
            one = _best(lambda: single(graph), args.repeat)
            by_day = _best(lambda: daily(graph), args.repeat)
            totals[0] += one
            totals[1] += by_day
            rows.append((graph.name, one, by_day))
        whole_single = _best(lambda: [single(g) for g in graphs], args.repeat)
        whole_daily = _best(lambda: [daily(g) for g in graphs], args.repeat)

        # As in operation: every day's weather from a forecast run issued the day before.
        import pandas as pd

        from Tessaril.farms import weather

        for day in pd.date_range(start, end):
            issued = (day - pd.Timedelta(days=1)).strftime("%Y-%m-%d 10:00")
            weather.add_simulated_run(demo.FARM_ID, issued, days=2, seed=day.day)
        started = time.perf_counter()
        [daily(g) for g in graphs]
        runs_first = time.perf_counter() - started
        runs_later = _best(lambda: [daily(g) for g in graphs], args.repeat)

    print("| graph | single pass (ms) | day by day (ms) | ratio |")
    print("|---|---|---|---|")
    for name, one, by_day in rows:
        print("| %s | %.1f | %.1f | %.2f× |" % (name, one * 1e3, by_day * 1e3, by_day / one))
    print("| all six, one round | %.1f | %.1f | %.2f× |" % (whole_single * 1e3, whole_daily * 1e3, whole_daily / whole_single))
    print("| all six, a weather run a day, first round | | %.1f | %.2f× |" % (runs_first * 1e3, runs_first / whole_single))
    print("| all six, a weather run a day, later rounds | | %.1f | %.2f× |" % (runs_later * 1e3, runs_later / whole_single))
    print("load: %s" % " ".join("%.2f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
