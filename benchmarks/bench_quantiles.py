"""Quantile graphs against climatology quantiles and the point graphs, on the shipped measured farms.

In a temporary workspace each shipped farm of measured power (serf-east, pvdaq-50)
gets these graphs, trained on its first 31 days: quantile boosting and linear
quantile regression, each with the calibration step; quantile boosting without it
(its quantiles as fitted); ridge with the calibration step; and ridge alone, a
point graph. Each is back-tested day by day over the farm's last 30 days (issued
at 10:00 the day before, the weather measured as if forecast perfectly), and
scored here over daylight: the pinball loss (the mean over the levels 0.1 to 0.9,
% of capacity), the share of measured steps in the central 80 % interval (P10 to
P90) and its mean width (% of capacity). A point graph's pinball is its point
taken as every level. Climatology is the quantiles of the power by time of day
over the training days. Times are CPU seconds: the training of each graph, its
back-test, and for calibrated graphs the ratio to the back-test of the same
graph's quantiles uncalibrated (what the calibration's own back-test of the
earlier days adds).

    PYTHONPATH=src python benchmarks/bench_quantiles.py [--farms serf-east,pvdaq-50]
"""
import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd

LEVELS = [level / 10.0 for level in range(1, 10)]
TRAIN_DAYS = 31

PLAN = """
[[graph]]
name = "quantile boosting, calibrated"
step = [
  {component = "Calendar features"},
  {component = "Quantile boosting"},
  {component = "Calibrated quantiles"},
]

[[graph]]
name = "linear quantile, calibrated"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Linear quantile regression"},
  {component = "Calibrated quantiles"},
]

[[graph]]
name = "quantile boosting, as fitted"
step = [
  {component = "Calendar features"},
  {component = "Quantile boosting"},
]

[[graph]]
name = "ridge, calibrated"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 6.0},
  {component = "Calibrated quantiles"},
]

[[graph]]
name = "ridge (point)"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]
"""


def figures(measured, quantiles, capacity):
    error = measured[:, None] - quantiles
    levels = np.asarray(LEVELS)[None, :]
    pinball = float(np.mean(np.maximum(levels * error, (levels - 1.0) * error)))
    inside = float(np.mean((measured >= quantiles[:, 0]) & (measured <= quantiles[:, -1])))
    width = float(np.mean(quantiles[:, -1] - quantiles[:, 0]))
    return 100 * pinball / capacity, 100 * inside, 100 * width / capacity


def run_farm(farm_id):
    from Tessaril.farms import registry as farms
    from Tessaril.forecasting import solar
    from Tessaril.graph import backtest as dayahead
    from Tessaril.graph import quantiles
    from Tessaril.modelling import training
    from Tessaril.storage import store

    farm = farms.get_farm(farm_id)
    first = pd.Timestamp(farm["start"]).normalize()
    last = pd.Timestamp(farm["end"]).normalize()
    train = (first.strftime("%Y-%m-%d"), (first + pd.Timedelta(days=TRAIN_DAYS - 1)).strftime("%Y-%m-%d"))
    period = ((last - pd.Timedelta(days=29)).strftime("%Y-%m-%d"), last.strftime("%Y-%m-%d"))
    capacity = float(farm["capacity"])
    rows = []
    for graph_plan in PLAN.split("[[graph]]")[1:]:
        started = time.process_time()
        record = training.train(farm_id, "[[graph]]" + graph_plan, *train)[0]
        trained = time.process_time() - started
        graph = store.load_graph(record["id"])
        started = time.process_time()
        frame = dayahead.backtest(graph, *period).frame
        tested = time.process_time() - started
        ratio = None
        if quantiles.calibration_of(graph) is not None:
            started = time.process_time()
            dayahead.backtest(graph, *period, calibrate=False)
            ratio = tested / max(time.process_time() - started, 1e-9)
        lit = solar.daylight(frame.index, farm["latitude"], farm["longitude"], farm["timezone"], pd.Timedelta(farm["freq"]))
        columns = [name for _, name in quantiles.quantile_columns(frame, "power")]
        values = frame[columns].to_numpy(dtype=float) if columns else np.repeat(frame[["power_forecast"]].to_numpy(dtype=float), len(LEVELS), axis=1)
        keep = lit & frame["power"].notna().to_numpy() & ~np.isnan(values).any(axis=1)
        pinball, inside, width = figures(frame["power"].to_numpy(dtype=float)[keep], values[keep], capacity)
        rows.append((record["name"], pinball, inside if columns else None, width if columns else None, trained, tested, ratio))
    # Climatology: the quantiles of the training days' power at each time of day.
    series = farms.load_series(farm_id, *train)
    by_time = series["power"].groupby(series.index.strftime("%H:%M")).quantile(LEVELS).unstack()
    test = farms.load_series(farm_id, *period)
    lit = solar.daylight(test.index, farm["latitude"], farm["longitude"], farm["timezone"], pd.Timedelta(farm["freq"]))
    values = np.clip(by_time.reindex(test.index.strftime("%H:%M")).to_numpy(dtype=float), 0.0, capacity)
    keep = lit & test["power"].notna().to_numpy()
    pinball, inside, width = figures(test["power"].to_numpy(dtype=float)[keep], values[keep], capacity)
    rows.append(("climatology by time of day", pinball, inside, width, None, None, None))
    return train, period, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--farms", default="serf-east,pvdaq-50")
    args = parser.parse_args()
    from Tessaril.config import settings

    settings.HOME = tempfile.mkdtemp(prefix="bench-quantiles-")
    from Tessaril import workspace
    from Tessaril.farms import measured as measured_farms

    workspace.prepare()
    wanted = args.farms.split(",")
    measured_farms.register_measured_farms(wanted)
    print("load average %.1f on %d cores" % (os.getloadavg()[0], os.cpu_count() or 0))
    for farm_id in wanted:
        train, period, rows = run_farm(farm_id)
        print("\n%s: trained %s to %s, back-tested %s to %s, over daylight" % (farm_id, train[0], train[1], period[0], period[1]))
        print("| graph | pinball % cap. | 80 % interval coverage % | width % cap. | training CPU s | back-test CPU s | × uncalibrated |")
        print("|---|---|---|---|---|---|---|")
        text = lambda v, f: "" if v is None else f % v  # noqa: E731
        for name, pinball, inside, width, trained, tested, ratio in rows:
            print("| %s | %.2f | %s | %s | %s | %s | %s |" % (
                name, pinball, text(inside, "%.1f"), text(width, "%.1f"), text(trained, "%.1f"), text(tested, "%.2f"), text(ratio, "%.1f×")))


if __name__ == "__main__":
    main()
