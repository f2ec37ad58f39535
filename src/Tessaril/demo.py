"""The demo: train the forecasting graphs of the demo farm (a modelled PV
series) and of the two shipped farms of measured power, evaluate them with the
day-ahead accuracy, rank them, draw the demo farm's back-test, and deploy
each farm's winner to replay its day-ahead forecast of the data's last day.

It uses the package's API as any program would: the shipped demo farm
(``farms``), a plan file (``DEMO_PLAN``, read by ``plans``), ``training``,
``evaluation`` and ``deployment``.
"""
import os

from Tessaril import report, workspace
from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.modelling import training
from Tessaril.catalogue import show_catalogue
from Tessaril.config import settings

__all__ = [
    "FARM_ID",
    "TRAIN_PERIOD",
    "EVALUATION_PERIOD",
    "DEMO_PLAN",
    "show_catalogue",
    "deploy_winner",
    "quantile_demo",
    "run",
]

FARM_ID = farms.DEMO_FARM_ID
TRAIN_PERIOD = ("2019-03-01", "2019-05-31")
EVALUATION_PERIOD = ("2019-06-01", "2019-06-30")

# The plan of the demo's six graphs. The weather columns stand in for the
# day-ahead weather forecast a farm buys; ClipPower keeps forecasts within the
# farm's 4 kW.
DEMO_PLAN = """\
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "boosting"
step = [
  {component = "Calendar features"},
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Gradient boosting", n_estimators = 200, random_state = 0},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "neighbours"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Nearest neighbours", n_neighbors = 10},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "forest"
step = [
  {component = "Calendar features"},
  {component = "Random forest", n_estimators = 60, min_samples_leaf = 3, random_state = 0, n_jobs = 1},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]

[[graph]]
name = "irradiance-by-hour"
step = [
  {component = "Irradiance by hour"},
  {component = "Clip power", lower = 0.0, upper = 4.0},
]
"""


def _peak_text(stamp, timezone):
    # The farm's local time of day with its offset.
    if stamp.tzinfo is None and timezone:
        stamp = stamp.tz_localize(timezone, ambiguous=True, nonexistent="shift_forward")
    return stamp.strftime("%H:%M%z")


def deploy_winner(farm_id, echo=print):
    """Promote the farm's best-scored graph and make its day-ahead forecast
    for the last day of the farm's data (a replay: the day is past); returns
    what ``forecast`` returns."""
    online = deployment.promote(farm_id)
    echo(
        "Online graph of farm %s: %s, a copy of %s [%s] (score %s)."
        % (farm_id, online["id"], online["name"], online["source_graph_id"], report.score_text(online["score"]))
    )
    day = str(farms.get_farm(farm_id)["end"])[:10]
    # The shipped farms have no weather forecasts: the day is replayed on its measured weather.
    issued = deployment.forecast(farm_id, day, weather="measured")
    frame = issued["frame"]["forecast"]
    echo(
        "Day-ahead forecast for %s: %d values, peak %.2f kW at %s; accuracy %s against the %s power (weather: %s)%s."
        % (
            day,
            issued["rows_written"],
            frame.max(),
            _peak_text(frame.idxmax(), issued.get("timezone")),
            report.score_text(issued["accuracy"]),
            issued["actual"],
            issued["weather"],
            # Made long after the day: stored apart from issued forecasts, never scored live.
            "; a replay, the day is past" if issued.get("replay") else "",
        )
    )
    return issued


# The quantile graph of each measured farm: trained on the first month, so that
# the residual days its calibration reads before each evaluated day (the
# month before it) lie outside its training period.
QUANTILE_TRAIN_DAYS = 31
QUANTILE_PLAN = """\
[[graph]]
name = "quantile-boosting"
step = [
  {component = "Calendar features"},
  {component = "Quantile boosting"},
  {component = "Calibrated quantiles"},
]
"""


def quantile_demo(farm, echo=print, progress=False):
    """Train the farm's quantile graph on its first ``QUANTILE_TRAIN_DAYS``
    days, back-test it over its last 30 and print its interval figures over
    daylight; returns (graph record, figures)."""
    import pandas as pd

    from Tessaril.forecasting import dayahead as rules
    from Tessaril.forecasting import solar
    from Tessaril.graph import backtest as dayahead
    from Tessaril.graph import quantiles
    from Tessaril.storage import store

    first = pd.Timestamp(farm["start"]).normalize()
    last = pd.Timestamp(farm["end"]).normalize()
    train_end = (first + pd.Timedelta(days=QUANTILE_TRAIN_DAYS - 1)).strftime("%Y-%m-%d")
    record = training.train(farm["farm_id"], QUANTILE_PLAN, first.strftime("%Y-%m-%d"), train_end, progress=progress)[0]
    start = (last - pd.Timedelta(days=29)).strftime("%Y-%m-%d")
    end = last.strftime("%Y-%m-%d")
    graph = store.load_graph(record["id"])
    frame = dayahead.backtest(graph, start, end, farm.get("issue_time") or rules.DEFAULT_ISSUE_TIME).frame
    lit = solar.daylight(frame.index, farm["latitude"], farm["longitude"], farm["timezone"], pd.Timedelta(farm["freq"]))
    figures = quantiles.interval_figures(frame, "power", float(farm["capacity"]), lit)
    if figures is None:
        echo("Quantile graph %s [%s] of farm %s gave no quantiles for %s to %s." % (record["name"], record["id"], farm["farm_id"], start, end))
        return record, None
    pinball, inside, width, nominal = figures
    echo(
        "Quantile graph %s [%s] of farm %s, trained %s to %s, %s to %s over daylight: %.0f %% interval held %.1f %% of the measured "
        "steps, mean width %.1f %% of capacity, pinball loss %.2f %% of capacity (calibrated on the graph's own day-ahead residuals "
        "of the last 30 days known at each issue time)."
        % (record["name"], record["id"], farm["farm_id"], first.strftime("%Y-%m-%d"), train_end, start, end,
           100 * nominal, 100 * inside, 100 * width, 100 * pinball)
    )
    return record, figures


def _measured_farms(echo, progress):
    """The shipped farms of measured power: the same path, their default periods."""
    from Tessaril.farms import measured as measured_farms

    for farm in measured_farms.register_measured_farms():
        farm_id = farm["farm_id"]
        records = training.train(farm_id, measured_farms.MEASURED_PLAN, progress=progress)
        echo("Trained graphs of farm %s (%s): %s" % (farm_id, farm["name"], ", ".join("%s [%s]" % (r["name"], r["id"]) for r in records)))
        result = evaluation.evaluate_farm(farm_id)
        echo(report.ranked_text(farm_id, result, farm["capacity"]))
        echo("")
        deploy_winner(farm_id, echo)
        quantile_demo(farm, echo, progress)
        echo("")


def run(home, echo=print, progress=True):
    """The whole demo in the workspace ``home``; returns (ranked rows, PNG path)."""
    settings.HOME = home
    os.makedirs(settings.HOME, exist_ok=True)
    # Tables and the catalogue, as for every command; the demo farm only here.
    workspace.prepare()
    farms.register_demo_farm()
    families, count, table = show_catalogue()
    echo("Catalogue: %d components under %d node classes" % (count, families))
    echo(table)
    echo("")
    farm = farms.get_farm(FARM_ID)
    records = training.train(FARM_ID, DEMO_PLAN, *TRAIN_PERIOD, progress=progress)
    # Its power is PVWatts output computed from its own weather, not a measurement.
    echo("Trained graphs of farm %s (modelled power): %s" % (FARM_ID, ", ".join("%s [%s]" % (r["name"], r["id"]) for r in records)))
    echo("")
    start, end = EVALUATION_PERIOD
    path = os.path.join(settings.HOME, "demo.png")
    result = evaluation.evaluate_farm(FARM_ID, start, end, plot=path)
    echo(report.ranked_text(FARM_ID, result, farm["capacity"]))
    echo("")
    deploy_winner(FARM_ID, echo)
    echo("")
    _measured_farms(echo, progress)
    echo("Picture: %s" % path)
    return result["ranked"], path
