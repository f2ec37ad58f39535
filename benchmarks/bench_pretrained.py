"""The Pretrained forecaster against the trained point graphs, on serf-east over
daylight and on the measured wind farm la-haute-borne.

For each farm, in a temporary workspace: the shipped farm gets its shipped plan
(serf-east: persistence, ridge, irradiance by hour; la-haute-borne: persistence,
ridge, gradient boosting) and one graph per pretrained model (followed by `Clip
power` at the farm's capacity), all trained on the training months; then one
evaluation of the 30 evaluation days (issued at 10:00 the day before, the
weather measured as if forecast perfectly) scores them, serf-east over daylight.
Beside it, each graph's own day-by-day back-test is timed (CPU seconds per
forecast day, the model already loaded) and scored here over the same steps: the
pinball loss (the mean over the levels 0.1 to 0.9, % of capacity) and the
coverage of the central 80 % interval (P10 to P90). A point graph's pinball is
that of its point taken as every level; climatology is the quantiles of the
power by time of day over the training months.

The wind farm is benchmarked twice: with the ERA5 reanalysis of the site as its
weather (a copy of the farm without the turbines' columns: the closer stand-in
for a forecast), and as shipped, with the turbines' own nacelle weather too (an
upper bound: the nacelle wind follows the power closely).

The pretrained graphs are scored on 30 earlier days too (`--settings` adds
chronos-2 graphs with other parameters, "context=1024" ...): a setting is to be
chosen on the earlier days, not on the evaluation days. Beside each nRMSE of a
quantile graph, that of the mean of its deciles: what `point = "mean"` issues.

    PYTHONPATH=src python benchmarks/bench_pretrained.py [--farms serf-east,la-haute-borne]
        [--threads 4] [--models amazon/chronos-2,amazon/chronos-bolt-tiny] [--settings "context=1024;context=4096"]

Needs the extra pretrained; fetches the models by name on first use.
"""
import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd

LEVELS = [level / 10.0 for level in range(1, 10)]
QUANTILES = ["power_p%02d" % int(round(level * 100)) for level in LEVELS]
SITE_COLUMNS = ["wind_speed", "wind_dir", "temp_air"]
# Per benchmarked farm: the shipped farm, the columns dropped from it, its periods and hours.
CASES = {
    "serf-east": dict(
        farm="serf-east", drop=[], train=("2016-07-01", "2016-08-31"), earlier=("2016-08-02", "2016-08-31"),
        evaluate=("2016-09-01", "2016-09-30"), hours="daylight",
    ),
    "la-haute-borne-reanalysis": dict(
        farm="la-haute-borne", drop=SITE_COLUMNS, train=("2015-01-01", "2015-11-30"), earlier=("2015-11-01", "2015-11-30"),
        evaluate=("2015-12-01", "2015-12-30"), hours="all",
    ),
    "la-haute-borne": dict(
        farm="la-haute-borne", drop=[], train=("2015-01-01", "2015-11-30"), earlier=("2015-11-01", "2015-11-30"),
        evaluate=("2015-12-01", "2015-12-30"), hours="all",
    ),
}


def pinball(measured, quantiles, levels=LEVELS):
    """The mean pinball loss over the steps and levels: ``quantiles`` steps x levels."""
    error = measured[:, None] - quantiles
    levels = np.asarray(levels)[None, :]
    return float(np.mean(np.maximum(levels * error, (levels - 1.0) * error)))


def coverage(measured, quantiles):
    return float(np.mean((measured >= quantiles[:, 0]) & (measured <= quantiles[:, -1])))


def pretrained_graph(name, model, threads, capacity, extra=""):
    covariates = "" if "chronos-2" in model else ", covariates = []"
    return (
        "\n[[graph]]\n"
        'name = "%s"\n'
        'step = [\n  {component = "Pretrained forecaster", model = "%s", threads = %d%s%s},\n'
        '  {component = "Clip power", lower = 0.0, upper = %r},\n]\n' % (name, model, threads, covariates, extra, capacity)
    )


def setting_text(setting):
    """ "context=1024,point=mean" as TOML keys: ", context = 1024, point = \"mean\"". """
    parts = []
    for item in setting.split(","):
        key, _, value = item.partition("=")
        value = value.strip()
        try:
            float(value)
        except ValueError:
            value = '"%s"' % value
        parts.append("%s = %s" % (key.strip(), value))
    return "".join(", " + part for part in parts)


def scored_steps(farm, data, hours):
    from Tessaril.forecasting.solar import daylight

    measured = data["power"].to_numpy(dtype=float)
    scored = ~np.isnan(measured)
    if hours == "daylight":
        step = pd.Timedelta(pd.tseries.frequencies.to_offset(farm["freq"]))
        scored &= daylight(data.index, farm["latitude"], farm["longitude"], farm["timezone"], step)
    return scored


def backtest_figures(graph, farm, start, end, hours):
    """(pinball, coverage or None, nRMSE, CPU s per day, wall s, nRMSE of the deciles' mean or None)
    of the graph's back-test of [start, end]."""
    from Tessaril.farms import registry as farms
    from Tessaril.forecasting import dayahead as rules
    from Tessaril.graph import backtest as dayahead

    wall, cpu = time.perf_counter(), time.process_time()
    frame = dayahead.backtest(graph, start, end, farm.get("issue_time") or rules.DEFAULT_ISSUE_TIME).frame
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    days = len(rules.forecast_days(pd.Timestamp(start), pd.Timestamp(end) + pd.Timedelta(days=1)))
    data = farms.load_series(farm["farm_id"], start, end)
    scored = scored_steps(farm, data, hours)
    y = data["power"].to_numpy(dtype=float)[scored]
    point = frame["power_forecast"].reindex(data.index).fillna(0.0).to_numpy(dtype=float)[scored]
    capacity = float(farm["capacity"])
    nrmse = 100.0 * float(np.sqrt(np.mean((point - y) ** 2))) / capacity
    if all(name in frame.columns for name in QUANTILES):
        quantiles = frame[QUANTILES].reindex(data.index).fillna(0.0).to_numpy(dtype=float)[scored]
        # What point = "mean" would issue: the mean of the deciles.
        mean = 100.0 * float(np.sqrt(np.mean((quantiles.mean(axis=1) - y) ** 2))) / capacity
        return 100.0 * pinball(y, quantiles) / capacity, coverage(y, quantiles), nrmse, cpu / days, wall, mean
    return 100.0 * pinball(y, np.repeat(point[:, None], len(LEVELS), axis=1)) / capacity, None, nrmse, cpu / days, wall, None


def climatology(farm, case):
    from Tessaril.farms import registry as farms

    data = farms.load_series(farm["farm_id"], case["train"][0], case["evaluate"][1])
    step = pd.Timedelta(pd.tseries.frequencies.to_offset(farm["freq"]))
    slot = lambda index: ((index - index.normalize()) // step).to_numpy()  # noqa: E731
    training_power = data.loc[: case["train"][1] + " 23:59", "power"].dropna()
    per_day = int(pd.Timedelta(days=1) / step)
    table = np.vstack([training_power.groupby(slot(training_power.index)).quantile(level).reindex(range(per_day)).to_numpy() for level in LEVELS]).T
    evaluated = data.loc[case["evaluate"][0] :]
    scored = scored_steps(farm, evaluated, case["hours"])
    y = evaluated["power"].to_numpy(dtype=float)[scored]
    quantiles = table[slot(evaluated.index)][scored]
    return 100.0 * pinball(y, quantiles) / float(farm["capacity"]), coverage(y, quantiles)


def register(name, case):
    from Tessaril.farms import measured as measured_farms
    from Tessaril.farms import registry as farms

    (shipped,) = measured_farms.register_measured_farms([case["farm"]])
    if not case["drop"]:
        return shipped
    # A copy of the shipped farm without the dropped weather columns.
    path = os.path.join(os.environ["TESSARIL_HOME"], name + ".csv")
    farms.load_series(case["farm"]).drop(columns=case["drop"]).to_csv(path)
    return farms.add_farm(
        name, path, shipped["capacity"], timezone=shipped["timezone"], name=shipped["name"] + ", reanalysis weather only",
        latitude=shipped["latitude"], longitude=shipped["longitude"], step_label=shipped["step_label"],
    )


def bench(name, case, models, settings, threads):
    from Tessaril.farms import measured as measured_farms
    from Tessaril.modelling import evaluation, training
    from Tessaril.storage import store

    farm = register(name, case)
    capacity = float(farm["capacity"])
    plan = measured_farms.MEASURED_PLAN if farm["farm_id"] == "serf-east" else measured_farms.MEASURED_WIND_PLAN
    for model in models:
        plan += pretrained_graph(model.split("/")[-1], model, threads, capacity)
    for setting in settings:
        plan += pretrained_graph("chronos-2 " + setting, "amazon/chronos-2", threads, capacity, setting_text(setting))
    started = time.perf_counter()
    records = training.train(farm["farm_id"], plan, *case["train"])
    print("\n## %s: trained %d graphs in %.1f s" % (name, len(records), time.perf_counter() - started))

    load = os.getloadavg()[0]
    wall, cpu = time.perf_counter(), time.process_time()
    result = evaluation.evaluate_farm(farm["farm_id"], *case["evaluate"], hours=case["hours"])
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(
        "one evaluation of %d graphs, %s to %s over %s hours: %.1f s (%.1f CPU s; models loaded in it), load %.1f on %d cores"
        % (len(records), case["evaluate"][0], case["evaluate"][1], case["hours"], wall, cpu, load, os.cpu_count())
    )
    figures = {}
    for record in records:
        graph = store.load_graph(record["id"])
        figures[record["name"]] = backtest_figures(graph, farm, case["evaluate"][0], case["evaluate"][1], case["hours"])
    print("load %.1f after the back-tests" % os.getloadavg()[0])
    print()
    print("| graph | score | nRMSE % | nRMSE, mean point % | pinball % | 80 % coverage | CPU s per day | 30-day back-test (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for row in result["ranked"]:
        loss, covered, _, per_day, seconds, mean = figures[row.name]
        print("| %s | %.3f | %.2f | %s | %.2f | %s | %.2f | %.1f |" % (
            row.name, row.score, row.nrmse, "" if mean is None else "%.2f" % mean, loss, _percent(covered), per_day, seconds))
    loss, covered = climatology(farm, case)
    print("| climatology (by time of day) | | | | %.2f | %s | | |" % (loss, _percent(covered)))

    # The pretrained graphs on the earlier days too: where a setting is chosen.
    pretrained = [r for r in records if figures[r["name"]][1] is not None]
    if pretrained:
        print()
        print("The pretrained graphs on the earlier days, %s to %s, and on the evaluation days:" % case["earlier"])
        print()
        print("| graph | earlier: pinball % | coverage | nRMSE % | nRMSE, mean point % | evaluation: pinball % | coverage | nRMSE % | nRMSE, mean point % |")
        print("|---|---|---|---|---|---|---|---|---|")
        for record in pretrained:
            graph = store.load_graph(record["id"])
            before = backtest_figures(graph, farm, case["earlier"][0], case["earlier"][1], case["hours"])
            after = figures[record["name"]]
            print("| %s | %.2f | %s | %.2f | %.2f | %.2f | %s | %.2f | %.2f |" % (
                record["name"], before[0], _percent(before[1]), before[2], before[5], after[0], _percent(after[1]), after[2], after[5]))


def _percent(value):
    return "" if value is None else "%.1f %%" % (100.0 * value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--farms", default="serf-east,la-haute-borne-reanalysis,la-haute-borne")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--models", default="amazon/chronos-2,amazon/chronos-bolt-tiny")
    parser.add_argument("--settings", default="", help='chronos-2 settings to compare, ";" between them: "context=1024;point=mean"')
    args = parser.parse_args()
    models = [m.strip() for m in args.models.split(",") if m.strip()]
    settings = [s.strip() for s in args.settings.split(";") if s.strip()]
    with tempfile.TemporaryDirectory() as home:
        os.environ["TESSARIL_HOME"] = home
        from Tessaril.config import settings as config

        config.HOME = home
        for name in [f.strip() for f in args.farms.split(",") if f.strip()]:
            bench(name, CASES[name], models, settings, args.threads)


if __name__ == "__main__":
    main()
