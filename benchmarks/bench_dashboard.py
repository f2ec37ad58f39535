"""Server-side time of the dashboard's farm page: 60 graphs, 30 days of 15-minute back-test.

A temporary workspace gets a farm of 15-minute power (a clear-sky-like curve with
noise, 60 days), 60 ridge graphs of it (the alpha differs) trained on its first
30 days and evaluated over the last 30, and an online graph. Then the farm page
and its back-test chart (``backtest.json``, which the page's browser fetches) are
requested through the application (in process, no network, no browser) and timed:

- the first page of the evaluation, and the first back-test chart, which
  computes the back-test again from the 60 stored graphs (nothing written) and
  keeps it in memory;
- every later page and chart, best of ``--repeat``.

Also shown: the sizes and the points sent per chart series.

    PYTHONPATH=src python benchmarks/bench_dashboard.py [--graphs 60] [--repeat 7]
"""
import argparse
import asyncio
import json
import os
import tempfile
import time

import numpy as np
import pandas as pd


def _farm_frame(days):
    index = pd.date_range("2021-05-01", periods=days * 96, freq="15min")
    hours = index.hour + index.minute / 60.0
    sun = np.clip(np.sin((hours - 6.0) / 12.0 * np.pi), 0.0, None)
    rng = np.random.default_rng(0)
    power = np.clip(sun * 8.0 * (0.8 + 0.2 * rng.random(len(index))), 0.0, 10.0)
    return pd.DataFrame({"dtime": index.strftime("%Y-%m-%d %H:%M"), "power": power})


def _plan(graphs):
    parts = []
    for n in range(graphs):
        parts.append(
            '[[graph]]\nname = "ridge-%02d"\nstep = [\n  {component = "Calendar features"},\n'
            '  {component = "Ridge regression", alpha = %.2f},\n  {component = "Clip power", lower = 0.0, upper = 10.0},\n]\n'
            % (n, 0.1 + n * 0.5)
        )
    return "\n".join(parts)


def _get(app, path):
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "headers": [], "client": ("127.0.0.1", 1),
             "server": ("127.0.0.1", 8050), "root_path": ""}
    asyncio.run(app(scope, receive, send))
    status = [m["status"] for m in sent if m["type"] == "http.response.start"][0]
    return status, b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--graphs", type=int, default=60)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        os.environ["TESSARIL_HOME"] = home
        from Tessaril import api
        from Tessaril.config import settings
        from Tessaril.logger import rlog
        from Tessaril.ui.app import create_app

        settings.HOME = home
        rlog.setLevel(100)
        api.add_farm("bench-15min", _farm_frame(60), 10.0, "UTC", name="Benchmark farm")
        started = time.perf_counter()
        api.train("bench-15min", _plan(args.graphs), "2021-05-01", "2021-05-30")
        api.evaluate_farm("bench-15min", "2021-05-31", "2021-06-29")
        api.promote("bench-15min")
        api.forecast("bench-15min", "2021-06-29", weather="measured")
        print("workspace: %d graphs trained, evaluated and one promoted in %.1f s" % (args.graphs, time.perf_counter() - started))

        app = create_app()
        page, chart = "/farms/bench-15min", "/farms/bench-15min/backtest.json"
        first = {}
        for path in (page, chart):
            start = time.perf_counter()
            status, body = _get(app, path)
            first[path] = time.perf_counter() - start
            assert status == 200, body[:500]
        later = {page: [], chart: []}
        bodies = {}
        for _ in range(args.repeat):
            for path in (page, chart):
                start = time.perf_counter()
                status, bodies[path] = _get(app, path)
                later[path].append(time.perf_counter() - start)
        data = json.loads(bodies[chart])
        print("farm page, %d graphs, %d days of 15-minute back-test:" % (args.graphs, 30))
        for name, path in (("page", page), ("back-test chart", chart)):
            times = sorted(later[path])
            print("  %-16s first %5.0f ms, later %3.0f ms (best of %d), median %3.0f ms, %.2f MB"
                  % (name, first[path] * 1000, times[0] * 1000, args.repeat, times[len(times) // 2] * 1000, len(bodies[path]) / 1e6))
        print("  back-test chart: %d series of %d points" % (len(data["series"]), len(data["x"])))

if __name__ == "__main__":
    main()
