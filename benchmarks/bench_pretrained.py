"""The Pretrained forecaster against the trained point graphs on serf-east, over daylight.

In a temporary workspace the shipped farm serf-east (SERF East, 15-minute measured
power, satellite weather) gets the shipped measured farms' plan (persistence, ridge,
irradiance by hour) and one graph per pretrained model, all trained on July and
August 2016; then one evaluation of September (30 days, issued at 10:00 the day
before, the weather measured as if forecast perfectly) scores them over daylight.
Beside it, each pretrained graph's own day-by-day back-test is timed (CPU seconds
per forecast day, its model already loaded) and its quantiles scored here, over the
same daylight steps: the pinball loss (the mean over the levels 0.1 to 0.9, % of
capacity) and the coverage of the central 80 % interval (P10 to P90). The point
graphs' pinball is that of their point taken as every level; climatology is the
quantiles of the power by time of day over the training months. Last, for what the
hours between the issue time and the forecast day cost (the back-test hides their
measured weather with the power), chronos-2 once more with the measured weather
from the issue time on: a reading, not a back-test of what the product sees.

    PYTHONPATH=src python benchmarks/bench_pretrained.py [--threads 4] [--models amazon/chronos-2,amazon/chronos-bolt-tiny]

Needs the extra pretrained; fetches the models by name on first use.
"""
import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd

FARM = "serf-east"
TRAIN = ("2016-07-01", "2016-08-31")
EVALUATE = ("2016-09-01", "2016-09-30")
LEVELS = [level / 10.0 for level in range(1, 10)]


def pinball(measured, quantiles, levels):
    """The mean pinball loss over the steps and levels: ``quantiles`` steps x levels."""
    error = measured[:, None] - quantiles
    levels = np.asarray(levels)[None, :]
    return float(np.mean(np.maximum(levels * error, (levels - 1.0) * error)))


def plan_text(models, threads):
    from Tessaril.farms.measured import MEASURED_PLAN

    text = MEASURED_PLAN
    for model in models:
        name = model.split("/")[-1]
        covariates = "" if "chronos-2" in model else ", covariates = []"
        text += (
            "\n[[graph]]\n"
            'name = "%s"\n'
            'step = [\n  {component = "Pretrained forecaster", model = "%s", threads = %d%s},\n'
            '  {component = "Clip power", lower = 0.0, upper = 6.0},\n]\n' % (name, model, threads, covariates)
        )
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--models", default="amazon/chronos-2,amazon/chronos-bolt-tiny")
    args = parser.parse_args()
    models = [m.strip() for m in args.models.split(",") if m.strip()]

    with tempfile.TemporaryDirectory() as home:
        os.environ["TESSARIL_HOME"] = home
        from Tessaril.forecasting import dayahead as rules
        from Tessaril.graph import backtest as dayahead
        from Tessaril.modelling import evaluation
        from Tessaril.farms import registry as farms
        from Tessaril.farms import measured as measured_farms
        from Tessaril.modelling import training
        from Tessaril.config import settings
        from Tessaril.forecasting.solar import daylight

        settings.HOME = home
        measured_farms.register_measured_farms([FARM])
        farm = farms.get_farm(FARM)
        capacity = float(farm["capacity"])
        plan = os.path.join(home, "plan.toml")
        with open(plan, "w") as handle:
            handle.write(plan_text(models, args.threads))
        started = time.perf_counter()
        records = training.train(FARM, plan, *TRAIN)
        print("trained %d graphs in %.1f s" % (len(records), time.perf_counter() - started))

        load = os.getloadavg()[0]
        wall, cpu = time.perf_counter(), time.process_time()
        result = evaluation.evaluate_farm(FARM, *EVALUATE, hours="daylight")
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        print(
            "one evaluation of %d graphs, %s to %s over daylight: %.1f s (%.1f CPU s; models loaded in it), load %.1f on %d cores"
            % (len(records), EVALUATE[0], EVALUATE[1], wall, cpu, load, os.cpu_count())
        )

        data = farms.load_series(FARM, TRAIN[0], EVALUATE[1] + " 23:59")
        september = data.loc[EVALUATE[0] : EVALUATE[1] + " 23:59"]
        index = september.index
        lit = daylight(index, farm["latitude"], farm["longitude"], farm["timezone"], pd.Timedelta(minutes=15))
        measured = september["power"].to_numpy(dtype=float)
        scored = lit & ~np.isnan(measured)
        y = measured[scored]

        # Climatology: quantiles of the training months' power by time of day.
        training_power = data.loc[TRAIN[0] : TRAIN[1] + " 23:59", "power"].dropna()
        slots = training_power.groupby(training_power.index.hour * 4 + training_power.index.minute // 15)
        table = np.vstack([slots.quantile(level).reindex(range(96)).to_numpy() for level in LEVELS]).T
        climate = table[(index.hour * 4 + index.minute // 15).to_numpy()][scored]
        figures = {"climatology (by time of day)": (pinball(y, climate, LEVELS), _coverage(y, climate), None, None)}

        by_name = {record["id"]: record["name"] for record in records}
        quantile_names = ["power_p%02d" % int(round(level * 100)) for level in LEVELS]
        from Tessaril.storage import store

        for record in records:
            graph = store.load_graph(record["id"])
            wall, cpu = time.perf_counter(), time.process_time()
            frame = dayahead.backtest(graph, EVALUATE[0], EVALUATE[1], farm.get("issue_time") or "10:00").frame
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            days = len(rules.forecast_days(pd.Timestamp(EVALUATE[0]), pd.Timestamp(EVALUATE[1]) + pd.Timedelta(days=1)))
            point = frame["power_forecast"].reindex(index).fillna(0.0).to_numpy(dtype=float)[scored]
            if all(name in frame.columns for name in quantile_names):
                quantiles = frame[quantile_names].reindex(index).fillna(0.0).to_numpy(dtype=float)[scored]
                figures[by_name[record["id"]]] = (pinball(y, quantiles, LEVELS), _coverage(y, quantiles), cpu / days, wall)
            else:
                figures[by_name[record["id"]]] = (pinball(y, np.repeat(point[:, None], len(LEVELS), axis=1), LEVELS), None, cpu / days, wall)

        # What the hidden hours cost: the first model with weather inputs given the
        # measured weather from the issue time on, the power still hidden after it.
        with_weather = [r for r in records if r["name"] == "chronos-2"]
        if with_weather:
            graph = store.load_graph(with_weather[0]["id"])
            days = []
            for day in pd.date_range(EVALUATE[0], EVALUATE[1]):
                issued = rules.issue_time(day, farm.get("issue_time") or "10:00")
                frame = data.loc[day - pd.Timedelta(hours=graph.history_hours) : day + pd.Timedelta(hours=23, minutes=59)].copy()
                frame.loc[frame.index > issued, "power"] = np.nan
                days.append(graph.predict(data=frame).loc[day : day + pd.Timedelta(hours=23, minutes=59)])
            forecast = pd.concat(days)
            quantiles = forecast[quantile_names].reindex(index).fillna(0.0).to_numpy(dtype=float)[scored]
            point = forecast["power"].reindex(index).fillna(0.0).to_numpy(dtype=float)[scored]
            nrmse = 100.0 * float(np.sqrt(np.mean((point - y) ** 2))) / capacity
            figures["chronos-2, weather from the issue time on"] = (pinball(y, quantiles, LEVELS), _coverage(y, quantiles), nrmse, None)

        print()
        print("| graph | score | nRMSE % | pinball % | 80 % coverage | CPU s per day | back-test s |")
        print("|---|---|---|---|---|---|---|")
        for row in result["ranked"]:
            loss, covered, per_day, seconds = figures[row.name]
            print(
                "| %s | %.3f | %.2f | %.2f | %s | %.2f | %.1f |"
                % (row.name, row.score, row.nrmse, 100.0 * loss / capacity, _percent(covered), per_day, seconds)
            )
        if "chronos-2, weather from the issue time on" in figures:
            loss, covered, nrmse, _ = figures["chronos-2, weather from the issue time on"]
            print("| chronos-2, weather from the issue time on (not the back-test's view) | | %.2f | %.2f | %s | | |" % (
                nrmse, 100.0 * loss / capacity, _percent(covered)))
        loss, covered, _, _ = figures["climatology (by time of day)"]
        print("| climatology (by time of day) | | | %.2f | %s | | |" % (100.0 * loss / capacity, _percent(covered)))


def _coverage(y, quantiles):
    return float(np.mean((y >= quantiles[:, 0]) & (y <= quantiles[:, -1])))


def _percent(value):
    return "" if value is None else "%.1f %%" % (100.0 * value)


if __name__ == "__main__":
    main()
