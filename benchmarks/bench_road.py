"""The whole road, train then evaluate, of many graphs of the demo farm through
`Tessaril.api`, beside the same models' fit and predict on the same frames in a
plain pandas + scikit-learn loop, in one run; the scores of the two must agree
to 3 decimals.

    PYTHONPATH=src python benchmarks/bench_road.py [--graphs 60] [--repeat 3] [--warmup 1] [--database sqlite,postgresql]

The graphs are ridge regressions on calendar features, the same with the power
of two days before, and nearest neighbours, each with its own parameter (so
that no two are the same graph): models that fit in a few milliseconds, so
that what the package adds around them shows. Each repeat starts from a new
workspace (an SQLite file in a temporary folder; for PostgreSQL, the database
that TESSARIL_TEST_POSTGRES_URL names, its tables dropped and made anew), whose
set-up is not timed. The plain loop does what the graphs do, in the order they
do it, on the frames the farm's series gives for the same periods, without the
package's nodes, tables or stored graphs; it keeps its fitted models in memory.
The framework and the loop take turns (framework, loop, framework, loop, ...)
so that a drift of the machine's speed reaches both. Both back-test day by day
(each day forecast from what was known at the farm's issue time on the day
before) and score every measured step, a step without a forecast as 0. The
plain loop runs twice: window by window, as the days are issued, and in its
fastest equivalent, one pass over the period (every feature of these graphs is
known at the issue time), which is the floor; the script stops unless the two
give the same forecasts (``np.allclose``).
"""
import argparse
import math
import os
import statistics
import sys
import tempfile
import time
import warnings

KINDS = ("ridge", "ridge-lag", "neighbours")
CAPACITY = 4.0
HISTORY_HOURS = 72  # what a graph loads before a forecast period (Graph.history_hours)


def variants(count):
    """(kind, name, parameter) of ``count`` graphs, the kinds in turn."""
    graphs = []
    for i in range(count):
        kind = KINDS[i % len(KINDS)]
        n = i // len(KINDS)
        if kind == "neighbours":
            graphs.append((kind, "neighbours-k%d" % (5 + n), 5 + n))
        else:
            alpha = round(0.1 + 0.25 * n, 4)
            graphs.append((kind, "%s-a%s" % (kind, alpha), alpha))
    return graphs


def plan_text(graphs):
    steps = {
        "ridge": ['{component = "Calendar features"}', '{component = "Standard scaler", with_labels = false}', '{component = "Ridge regression", alpha = %r}'],
        "ridge-lag": [
            '{component = "Calendar features"}',
            '{component = "Lag features", columns = ["power"], lags = [48], freq = "h"}',
            '{component = "Standard scaler", with_labels = false}',
            '{component = "Ridge regression", alpha = %r}',
        ],
        "neighbours": ['{component = "Calendar features"}', '{component = "Standard scaler", with_labels = false}', '{component = "Nearest neighbours", n_neighbors = %r}'],
    }
    parts = []
    for kind, name, value in graphs:
        lines = [line % value if "%r" in line else line for line in steps[kind]]
        lines.append('{component = "Clip power", lower = 0.0, upper = %r}' % CAPACITY)
        parts.append('[[graph]]\nname = "%s"\nstep = [\n  %s,\n]\n' % (name, ",\n  ".join(lines)))
    return "\n".join(parts)


# --- the plain loop ---------------------------------------------------------


def plain_features(frame, kind, lagger=None):
    """The frame a graph's model sees: calendar features, and for "ridge-lag" the power 48 hours before."""
    from Tessaril.core.modules.transformer.calendarfeatures import CalendarFeatures

    frame = CalendarFeatures().transform(frame)
    if kind == "ridge-lag":
        frame = lagger.transform(frame)
    return frame


def plain_fit(kind, value, frame):
    import numpy as np
    from sklearn.linear_model import Ridge
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.preprocessing import StandardScaler

    from Tessaril.core.modules.transformer.lagfeatures import LagFeatures

    lagger = LagFeatures(["power"], [48], "h").fit(frame) if kind == "ridge-lag" else None
    data = plain_features(frame, kind, lagger)
    X = data.drop(columns=["power"]).to_numpy(dtype=float)
    y = data["power"].to_numpy(dtype=float)
    scaler = StandardScaler().fit(X)
    X = scaler.transform(X)
    rows = np.isfinite(X).all(axis=1) & np.isfinite(y)
    model = Ridge(alpha=value) if kind != "neighbours" else KNeighborsRegressor(n_neighbors=value)
    model.fit(X[rows], y[rows])
    return kind, lagger, scaler, model


def plain_predict(fitted, frame, data=None):
    """The clipped forecast of every row of ``frame`` that has all its features
    (NaN elsewhere); ``data``: its features, when made already."""
    import numpy as np

    kind, lagger, scaler, model = fitted
    if data is None:
        data = plain_features(frame, kind, lagger)
    X = scaler.transform(data.drop(columns=["power"]).to_numpy(dtype=float))
    rows = np.isfinite(X).all(axis=1)
    forecast = np.full(len(X), np.nan)
    if rows.any():
        forecast[rows] = model.predict(X[rows])
    return np.clip(forecast, 0.0, CAPACITY)


def plain_backtest_by_day(fitted, series, start, stop, issue):
    """(measured, forecast) over [start, stop), each day forecast as it would have
    been issued at ``issue`` (a Timedelta after midnight) on the day before: the
    model sees every value measured up to then, nothing of the hours after it,
    and the day's own weather (as if forecast perfectly) without its power.
    Without lags each forecast step reads its own row alone, so one pass over the
    period with its power hidden gives every day's forecast at once; with the
    power of two days before, each day's features come from a window of its own,
    and the model then forecasts the days' rows together."""
    import numpy as np
    import pandas as pd

    day = pd.Timedelta(days=1)
    days = pd.date_range(start.normalize(), stop - pd.Timedelta(microseconds=1), freq="D")
    first = min(days[0] - pd.Timedelta(hours=HISTORY_HOURS), days[0] - day + issue - 2 * day)
    frame = series[(series.index >= first) & (series.index < stop)]
    own = frame.copy()
    own["power"] = np.nan
    index = frame.index
    inside = np.asarray(index >= start)
    if fitted[0] != "ridge-lag":
        forecast = plain_predict(fitted, own[inside])
    else:
        known, mine = frame.to_numpy(dtype=float), own.to_numpy(dtype=float)
        parts = []
        for midnight in days:
            a = index.searchsorted(midnight - pd.Timedelta(hours=HISTORY_HOURS))
            c = index.searchsorted(max(midnight, start))
            b = min(index.searchsorted(midnight - day + issue, side="right"), c)
            d = index.searchsorted(min(midnight + day, stop))
            values = np.concatenate([known[a:b], np.full((c - b, known.shape[1]), np.nan), mine[c:d]])
            window = pd.DataFrame(values, index=index[a:d], columns=frame.columns)
            parts.append(plain_features(window, fitted[0], fitted[1]).iloc[c - a :])
        days_rows = pd.concat(parts)
        forecast = plain_predict(fitted, None, days_rows)
    return frame["power"].to_numpy(dtype=float)[inside], forecast


def plain_backtest_one_pass(fitted, series, start, stop):
    """(measured, forecast) over [start, stop) in one pass over the period: the
    fastest equivalent of ``plain_backtest_by_day`` for these graphs, whose
    features are all known at the issue time (the calendar, the day's own
    weather, and power 48 hours before, which for every step of the day is
    older than 10:00 the day before: 38 hours would do). The power of the
    period is the model's label, never its input, so it need not be hidden."""
    import numpy as np

    first = start - pd_hours(HISTORY_HOURS)
    frame = series[(series.index >= first) & (series.index < stop)]
    inside = np.asarray(frame.index >= start)
    if fitted[0] != "ridge-lag":
        forecast = plain_predict(fitted, frame[inside])
    else:
        forecast = plain_predict(fitted, None, plain_features(frame, fitted[0], fitted[1])[inside])
    return frame["power"].to_numpy(dtype=float)[inside], forecast


def pd_hours(hours):
    import pandas as pd

    return pd.Timedelta(hours=hours)


def issue_offset():
    """The demo farm's issue time, as a time after midnight."""
    import pandas as pd

    from Tessaril import api, demo

    hours, minutes = str(api.get_farm(demo.FARM_ID).get("issue_time") or "10:00").split(":")
    return pd.Timedelta(hours=int(hours), minutes=int(minutes))


def accuracy(measured, forecast):
    """1 - RMSE / capacity over every measured step, a step without a forecast counting as 0."""
    import numpy as np

    keep = np.isfinite(measured)
    error = np.where(np.isfinite(forecast[keep]), forecast[keep], 0.0) - measured[keep]
    return 1.0 - math.sqrt(float(np.mean(error * error))) / CAPACITY


def plain_road(graphs, series, training, evaluation, issue, one_pass):
    """{name: score} of the whole road in the plain loop, and its seconds (fit,
    evaluate): back-tested in one pass (``one_pass``) or window by window."""
    import pandas as pd

    from Tessaril.graph.frames import in_period, period_bounds

    begin = time.perf_counter()
    train_frame = in_period(series, *period_bounds(*training))
    fitted = {name: plain_fit(kind, value, train_frame) for kind, name, value in graphs}
    middle = time.perf_counter()
    start, stop = (pd.Timestamp(bound) for bound in period_bounds(*evaluation))
    scores, forecasts = {}, {}
    for name, model in fitted.items():
        if one_pass:
            measured, forecast = plain_backtest_one_pass(model, series, start, stop)
        else:
            measured, forecast = plain_backtest_by_day(model, series, start, stop, issue)
        scores[name] = accuracy(measured, forecast)
        forecasts[name] = forecast
    end = time.perf_counter()
    return scores, (middle - begin, end - middle), forecasts


# --- the framework -----------------------------------------------------------


class Workspace(object):
    """A new workspace of the demo farm on ``backend``, its set-up not timed."""

    def __init__(self, backend):
        self.backend = backend
        self.folder = None

    def __enter__(self):
        from Tessaril import api
        from Tessaril.config import settings
        from Tessaril.db import models

        self.folder = tempfile.TemporaryDirectory(prefix="tessaril-road-")
        models.dispose_engine()
        settings.HOME = self.folder.name
        if self.backend == "postgresql":
            settings.DATABASE_URL = os.environ["TESSARIL_TEST_POSTGRES_URL"]
            models.metadata.drop_all(models.get_engine())
            models.dispose_engine()
        else:
            settings.DATABASE_URL = None
        api.prepare()
        return self

    def __exit__(self, *exc):
        from Tessaril.config import settings
        from Tessaril.db import models

        if self.backend == "postgresql":
            models.metadata.drop_all(models.get_engine())
        models.dispose_engine()
        settings.DATABASE_URL = None
        settings.HOME = None
        self.folder.cleanup()


def framework_road(plan, farm_id, training, evaluation):
    """{name: score} of train then evaluate through the API, and its seconds (train, evaluate)."""
    from Tessaril import api

    begin = time.perf_counter()
    rows = api.train(farm_id, plan, start=training[0], end=training[1])
    middle = time.perf_counter()
    result = api.evaluate_farm(farm_id, start=evaluation[0], end=evaluation[1])
    end = time.perf_counter()
    names = {row["id"]: row["name"] for row in rows}
    assert all(row["outcome"] == "trained" for row in rows), "a new workspace reused a graph"
    return {names[row.graph_id]: row.score for row in result["ranked"]}, (middle - begin, end - middle)


def load_average():
    try:
        return "load average %.2f, %.2f, %.2f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def run(backend, graphs, repeat, warmup=1):
    from Tessaril import api, demo
    from Tessaril.logger import rlog

    import numpy as np

    rlog.setLevel("CRITICAL")
    plan = api.load_plan(plan_text(graphs))
    count = len(graphs)
    framework, plain, floor = [], [], []
    for turn in range(warmup + repeat):
        with Workspace(backend):
            series = api.load_series(demo.FARM_ID)
            issue = issue_offset()
            scores, seconds = framework_road(plan, demo.FARM_ID, demo.TRAIN_PERIOD, demo.EVALUATION_PERIOD)
        mine, plain_seconds, by_day = plain_road(graphs, series, demo.TRAIN_PERIOD, demo.EVALUATION_PERIOD, issue, False)
        fast, fast_seconds, at_once = plain_road(graphs, series, demo.TRAIN_PERIOD, demo.EVALUATION_PERIOD, issue, True)
        unequal = sorted(name for name in by_day if not np.allclose(by_day[name], at_once[name], equal_nan=True))
        if unequal:
            raise SystemExit("%s: one pass does not give the day-by-day forecasts of %s" % (backend, ", ".join(unequal[:5])))
        if turn >= warmup:  # the first imports, compiles and fills caches
            framework.append(seconds)
            plain.append(plain_seconds)
            floor.append(fast_seconds)
        apart = sorted(name for name in scores if round(mine[name], 3) != scores[name])
        if apart:
            raise SystemExit(
                "%s: the scores differ for %s: %s"
                % (backend, ", ".join(apart), "; ".join("%s %s vs %.4f" % (n, scores[n], mine[n]) for n in apart[:5]))
            )

    def ms(runs, part=None):
        values = [(sum(r) if part is None else r[part]) * 1000.0 / count for r in runs]
        return statistics.median(values), min(values), max(values)

    how = "day by day, issued at %s the day before" % str(issue)[-8:-3]
    print(
        "%s, %d graphs, back-tests %s, %d runs (median [min-max] ms per graph); scores equal to 3 decimals, "
        "the plain loop's one pass and window-by-window forecasts equal (np.allclose):" % (backend, count, how, repeat)
    )
    for label, part in (("train", 0), ("evaluate", 1), ("whole road", None)):
        f, p, q = ms(framework, part), ms(plain, part), ms(floor, part)
        print(
            "  %-10s  framework %7.1f [%.1f-%.1f]  plain loop, one pass %6.1f [%.1f-%.1f] (ratio %.1fx)  "
            "window by window %6.1f [%.1f-%.1f] (ratio %.1fx)"
            % (label, f[0], f[1], f[2], q[0], q[1], q[2], f[0] / q[0], p[0], p[1], p[2], f[0] / p[0])
        )
    return ms(framework)[0] / ms(floor)[0]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graphs", type=int, default=60)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1, help="runs not counted, first")
    parser.add_argument("--database", default="sqlite,postgresql", help="sqlite, postgresql or both, comma-separated")
    args = parser.parse_args(argv)
    backends = [b.strip() for b in args.database.split(",") if b.strip()]
    if "postgresql" in backends and not os.environ.get("TESSARIL_TEST_POSTGRES_URL"):
        print("postgresql: skipped, TESSARIL_TEST_POSTGRES_URL is not set")
        backends.remove("postgresql")
    warnings.simplefilter("ignore")
    print("Python %s; %s at the start" % (sys.version.split()[0], load_average()))
    graphs = variants(args.graphs)
    for backend in backends:
        run(backend, graphs, args.repeat, args.warmup)
    print("%s at the end" % load_average())


if __name__ == "__main__":
    main()
