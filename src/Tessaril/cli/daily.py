"""``tessaril monitor`` and ``tessaril daily``: live accuracy of the issued
forecasts, and the day's job of every farm."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.errors import EXIT_ALERT
from Tessaril.cli.options import check_cluster, cluster_options, home_option, output_option, pass_workspace, show_progress
from Tessaril.cli.output import Column, emit, emit_document, records
from Tessaril.api import LIVE_QUANTILE_METRICS, POINT_METRICS, utc_text
from Tessaril.api import percent_text as _percent

# Exit status of a check that alerts.
ALERT_STATUS = EXIT_ALERT


def _number(value, pattern):
    return "-" if value is None else pattern % value


def _figures_row(figures):
    return [
        _number(figures["score"], "%.3f"),
        _number(figures["nrmse"], "%.2f"),
        _number(figures["nmae"], "%.2f"),
        _number(figures["nmbe"], "%+.2f"),
        _number(figures["skill"], "%.3f"),
        _percent(figures["coverage"]),
    ] + [m.text(figures.get(m.name)) for m in LIVE_QUANTILE_METRICS]


FIGURE_HEADERS = [m.header for m in POINT_METRICS + LIVE_QUANTILE_METRICS]
# JSON and CSV: one record per scored day of every graph (issue times in UTC).
DAY_COLUMNS = [
    Column("day", kind="any"),
    Column("graph_id", kind="int"),
    Column("issued_at", kind="utc"),
    Column("weather"),
] + [Column(m.name, kind="float") for m in POINT_METRICS] + [Column("steps", kind="int"), Column("hours")] + [
    Column(m.name, kind="float") for m in LIVE_QUANTILE_METRICS
]
WINDOW_KEYS = ("days", "first_day", "last_day") + tuple(m.name for m in POINT_METRICS) + ("steps",) + tuple(
    m.name for m in LIVE_QUANTILE_METRICS
) + ("interval_days",)
DAYS_HELP = "The window: the last N scored days of the online graph; an alert on its live figures needs N of them."
MARGIN_HELP = "How far below the back-test score the live score may fall."
BAND_HELP = "How many points the live 80 % interval coverage may stray from 80 % (graphs that store quantiles)."


def _interval_text(checked):
    """The window's quantile figures as the line shows them; "" for a point-only graph."""
    window = checked["window"]
    if window.get("interval_coverage") is None and window.get("pinball") is None:
        return ""
    hours = " (daylight)" if checked.get("interval_hours") == "daylight" and checked.get("hours") != "daylight" else ""
    return ", pinball %s %%, 80 %% interval coverage %s %%%s" % (_number(window["pinball"], "%.2f"), _percent(window["interval_coverage"]), hours)


def _verdict(checked):
    """What the check found: its alert, what is wrong but does not alert yet, or that all is well."""
    if checked["alert"]:
        return "ALERT: %s" % "; ".join(checked["alerts"])
    if checked.get("findings"):
        days = checked["window"]["days"]
        if days >= checked["min_days"]:
            # Only the interval coverage's finding is short of days: those with quantiles.
            return "%s, but an alert needs %d scored days with quantiles, not %d" % (
                "; ".join(checked["findings"]), checked["min_days"], checked["window"].get("interval_days", 0)
            )
        return "%s, but an alert needs %d scored days, not %d" % ("; ".join(checked["findings"]), checked["min_days"], days)
    return "within %g of the back-test score %s" % (checked["margin"], _number(checked["backtest_score"], "%.3f"))


def _window_line(farm_id, checked):
    window = checked["window"]
    if not window["days"]:
        line = "Farm %s: no issued day of online graph %s has its measurements yet." % (farm_id, checked["graph_id"])
        return line if not checked["alert"] else "%s ALERT: %s." % (line, "; ".join(checked["alerts"]))
    hours = " (daylight steps, as in the back-test)" if checked.get("hours") == "daylight" else ""
    return "Farm %s, online graph %s, %d day(s) from %s to %s%s: live score %s, nRMSE %s %%, nMBE %s %%, coverage %s %%%s; %s." % (
        farm_id,
        checked["graph_id"],
        window["days"],
        window["first_day"],
        window["last_day"],
        hours,
        _number(window["score"], "%.3f"),
        _number(window["nrmse"], "%.2f"),
        _number(window["nmbe"], "%+.2f"),
        _percent(window["coverage"]),
        _interval_text(checked),
        _verdict(checked),
    )


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm to check.")
@click.option("--days", default=7, show_default=True, type=click.IntRange(min=1), help=DAYS_HELP)
@click.option("--margin", default=0.05, show_default=True, type=click.FloatRange(min=0), help=MARGIN_HELP)
@click.option("--coverage-band", "coverage_band", default=10.0, show_default=True, type=click.FloatRange(min=0, max=100), metavar="POINTS", help=BAND_HELP)
@output_option
@pass_workspace
def monitor(setup, farm_id, days, margin, coverage_band, output):
    """Live accuracy of the farm's issued forecasts.

    Scores every issued day whose measurements have come in (never a
    replay), with the figures of the back-test (score, nRMSE, nMAE, nMBE,
    skill against persistence, coverage) over the back-test's hours, per day
    and over the online graph's last N days; both are stored. Exit status 3
    on an alert: the window holds N scored days and its live score is below
    the online graph's back-test score by more than the margin, or its
    coverage is below 95 %; or the newest evaluation of the online graph's
    source that a promotion would rank by failed it. A graph that stores its
    quantiles is also scored by its pinball loss and its 80 % interval
    coverage (over daylight for a PV farm, as in the back-test); exit status
    3 too when that coverage, over N days with quantiles, strays from 80 % by
    more than the coverage band.
    """

    checked = api.monitor(farm_id, days=days, margin=margin, coverage_band=coverage_band)
    if output in ("json", "csv"):
        import json

        columns = DAY_COLUMNS
        if output == "csv":
            emit("csv", columns, checked["days"])
        else:
            window = {key: checked["window"].get(key) for key in WINDOW_KEYS}
            document = {
                "farm_id": farm_id,
                "graph_id": checked["graph_id"],
                "backtest_score": checked["backtest_score"],
                "margin": checked["margin"],
                "hours": checked["hours"],
                "interval_hours": checked["interval_hours"],
                "coverage_band": checked["coverage_band"],
                "min_days": checked["min_days"],
                "alert": bool(checked["alert"]),
                "alerts": list(checked["alerts"]),
                "window": records([Column(k, kind="any") for k in WINDOW_KEYS], [window])[0],
                "days": records(columns, checked["days"]),
            }
            click.echo(json.dumps(document, ensure_ascii=False, indent=2))
    else:
        rows = [
            [str(r["day"]), r["graph_id"], utc_text(r["issued_at"], seconds=False), r["weather"] or "-"] + _figures_row(r)
            for r in checked["days"]
        ]
        if rows:
            click.echo(api.format_table(["day", "graph", "issued at (UTC)", "weather"] + FIGURE_HEADERS, rows))
        click.echo(_window_line(farm_id, checked))
    if checked["alert"]:
        raise click.exceptions.Exit(ALERT_STATUS)


def _retrain_line(farm_id, retrain):
    """One line on the retraining policy's step of the day, or None without a policy."""
    if not retrain:
        return None
    if not retrain["graphs"] and retrain["evaluation_id"] is None:
        return "Farm %s: retraining every %d days: not due" % (farm_id, retrain["every"])
    promoted = retrain["promoted"] or {}
    done = "graphs %s retrained on %s to %s, " % (", ".join(str(g) for g in retrain["graphs"]), retrain["trained"][0], retrain["trained"][1]) if retrain["graphs"] else ""
    return "Farm %s: retraining every %d days: %sevaluated on %s to %s (evaluation %s); online graph %s, a copy of graph %s%s" % (
        farm_id, retrain["every"], done, retrain["evaluated"][0], retrain["evaluated"][1], retrain["evaluation_id"],
        promoted.get("id"), promoted.get("source_graph_id"), " (unchanged)" if promoted.get("unchanged") else "",
    )


DAILY_JOB_COLUMNS = [
    Column("farm_id"),
    Column("graph_id", kind="int"),
    Column("day"),
    Column("issued"),
    Column("rows", kind="int"),
    Column("replay", kind="any"),
    Column("live_score", kind="float"),
    Column("alert", kind="any"),
    Column("alerts", kind="list"),
    Column("retrain", kind="any"),
]


def _daily_record(farm_id, result):
    """A farm's day as JSON and CSV have it: issued (failed, already, issued), live score, check."""
    issued, checked = result.get("forecast"), result.get("monitor")
    state = "failed" if issued is None else "already" if issued.get("already") else "issued"
    retrain = _retrain_line(farm_id, result.get("retrain"))
    return {
        "farm_id": farm_id,
        "graph_id": issued["graph_id"] if issued else checked["graph_id"] if checked else None,
        "day": str(issued["day"] if issued else result.get("day")) if (issued or result.get("day")) else None,
        "issued": state,
        "rows": issued.get("rows_written") if issued and not issued.get("already") else None,
        "replay": bool(issued and issued.get("replay")),
        "live_score": checked["window"]["score"] if checked else None,
        "alert": bool(checked and checked["alert"]),
        "alerts": list(checked["alerts"]) if checked else [],
        "retrain": retrain,
    }


@main.command()
@home_option
@cluster_options
@click.option("--as-of", metavar="TIME", help="Run the job as of this time (to catch up a missed day); default: now.")
@click.option("--days", default=7, show_default=True, type=click.IntRange(min=1), help=DAYS_HELP)
@click.option("--margin", default=0.05, show_default=True, type=click.FloatRange(min=0), help=MARGIN_HELP)
@click.option(
    "--retrain-every", "retrain_every", metavar="DAYS",
    help="Retrain, evaluate and promote each farm's graphs when they were last trained DAYS days or more before (overrides the farm's setting; 0: not today).",
)
@click.option("--coverage-band", "coverage_band", default=10.0, show_default=True, type=click.FloatRange(min=0, max=100), metavar="POINTS", help=BAND_HELP)
@output_option
@pass_workspace
def daily(setup, farm_ids, workers, scheduler, as_of, days, margin, retrain_every, coverage_band, output):
    """The day's job of every farm with an online graph (or of each --farm).

    One Dask task per farm: issue tomorrow's forecast where its weather run is
    in (a day already issued from that run is left as it is), then score every
    issued day whose measurements have come in and check the live figures as
    `tessaril monitor` does (--days, --margin, --coverage-band). Running it twice gives the
    same rows. With a retraining policy (--retrain-every, or the farm's own:
    `tessaril farm set FARM --retrain-every N`), a farm whose graphs are due
    first has them retrained on what was known at tomorrow's issue time (the
    newest 30 whole days held out), evaluated on the held-out days and the best
    promoted; one line per farm says what it did. A farm that fails is reported
    in one line and the others go on; every farm's alert is printed, even one
    whose forecast failed. The exit status is 1 if anything failed, 3 if
    nothing failed but a check alerts.
    """

    check_cluster(workers, scheduler)
    try:
        results = api.fleet_daily(
            list(farm_ids) or None, workers=workers, scheduler=scheduler, progress=show_progress(), as_of=as_of, days=days, margin=margin,
            retrain_every=retrain_every, coverage_band=coverage_band,
        )
        failure = None
    except api.FleetError as exc:
        results, failure = exc.results, exc
    if output != "table":
        listed = [_daily_record(farm_id, result) for farm_id, result in results.items()]
        emit_document(output, listed, columns=DAILY_JOB_COLUMNS, rows=listed)
        if failure is not None:
            raise failure
        if any(r["alert"] for r in listed):
            raise click.exceptions.Exit(ALERT_STATUS)
        return
    rows = []
    for farm_id, result in results.items():
        issued, checked = result.get("forecast"), result.get("monitor")
        if issued is None:
            state = "failed"
        elif issued.get("already"):
            state = "already issued"
        else:
            state = "%d %s" % (issued["rows_written"], "replay rows" if issued.get("replay") else "rows")
        live = checked["window"]["score"] if checked else None
        check = "-" if checked is None else "ALERT" if checked["alert"] else "ok"
        graph_id = issued["graph_id"] if issued else checked["graph_id"] if checked else "-"
        rows.append([farm_id, graph_id, issued["day"] if issued else result.get("day", "-"), state, _number(live, "%.3f"), check])
    if rows:
        click.echo(api.format_table(["farm", "online graph", "forecast of", "issued", "live score", "check"], rows))
    for farm_id, result in results.items():
        line = _retrain_line(farm_id, result.get("retrain"))
        if line:
            click.echo(line)
        if result.get("monitor") and result["monitor"]["alert"]:
            click.echo(_window_line(farm_id, result["monitor"]))
    if failure is not None:
        raise failure
    if any(r.get("monitor") and r["monitor"]["alert"] for r in results.values()):
        raise click.exceptions.Exit(ALERT_STATUS)
