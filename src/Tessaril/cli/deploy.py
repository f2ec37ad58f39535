"""``tessaril promote``, ``tessaril forecast`` and ``tessaril fleet forecast``."""
import click

from Tessaril import api
from Tessaril.api import RANKING_FIGURES, utc_text
from Tessaril.cli.app import main
from Tessaril.cli.errors import CliUsageError
from Tessaril.cli.fleet import fleet as fleet_group
from Tessaril.cli.options import check_cluster, cluster_options, home_option, output_option, pass_setup, pass_workspace, show_progress
from Tessaril.cli.output import FORECAST_STEP_COLUMNS, Column, emit, emit_document, forecast_document, forecast_steps, promote_document


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm whose graph goes into service.")
@click.option("--graph", "graph_id", type=int, metavar="GRAPH_ID", help="A trained graph of the farm (default: the best score).")
@click.option(
    "--evaluation", "evaluation_id", type=int, metavar="ID",
    help="Rank by this stored evaluation (default: the latest like-for-like one: at least 30 days, all hours, out of sample, at the farm's issue time; `tessaril evaluations` lists them).",
)
@click.option(
    "--by", "by", type=click.Choice(list(RANKING_FIGURES)), default="score", show_default=True,
    help="Rank by this figure of the evaluation; a graph without it (a point-only graph, by a quantile figure) is never promoted by it.",
)
@output_option
@pass_setup
def promote(setup, farm_id, graph_id, evaluation_id, by, output):
    """Make a trained graph the farm's online graph.

    Copies the graph's nodes and trained state into a new online graph and
    the records of its components into the online component table, so that
    later changes in the catalogue do not change what is deployed until the
    next promotion. The online graph it replaces stays stored, unavailable.
    Promoting the graph that is already online, unchanged, changes nothing:
    the graph version copied is compared, not re-pickled bytes.

    By score, only a like-for-like evaluation ranks: at least 30 days, all
    hours, out of sample, made at the farm's current issue time; and in it
    only scores of the graphs as they are stored now (a graph retrained since
    is left out as stale, and a graph whose row failed is never promoted).
    An evaluation named with --evaluation that breaks a rule is refused.
    """

    if graph_id is not None and evaluation_id is not None:
        raise CliUsageError("name either a graph or an evaluation to rank by, not both")
    if graph_id is not None and by != "score":
        raise CliUsageError("name either a graph or a figure to rank by (--by), not both")
    row = api.promote(farm_id, graph_id, evaluation_id=evaluation_id, by=by)
    if output != "table":
        document = promote_document(row)
        emit_document(output, document, columns=[Column(k, kind="any") for k in document if k != "left_out"], rows=[document])
        return
    click.echo("Farm %s: %s." % (row["biz_id"], row["ranked_by"]))
    if row["unchanged"]:
        click.echo(
            "Farm %s: online graph %s already is a copy of graph %s (%s) with the same trained state: nothing changed."
            % (row["biz_id"], row["id"], row["source_graph_id"], row["name"])
        )
    else:
        replaced = "" if row["replaced_graph_id"] is None else ", replacing online graph %s" % row["replaced_graph_id"]
        score = api.score_text(row["score"])
        click.echo(
            "Farm %s: online graph %s, a copy of graph %s (%s, score %s)%s."
            % (row["biz_id"], row["id"], row["source_graph_id"], row["name"], score, replaced)
        )
    for graph_id, name, reason in row["left_out"]:
        click.echo("Left out: graph %s (%s): %s" % (graph_id, name, reason))


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm to forecast.")
@click.option("--date", "day", default="tomorrow", show_default=True, metavar="DAY|tomorrow", help="The day to forecast, such as 2019-06-30; tomorrow in the farm's time zone.")
@click.option("--issued-at", metavar="TIME", help="Forecast as of this time (the farm's local time, or with an offset); default: now, or for a past day the farm's issue time on the day before.")
@click.option("--weather", type=click.Choice(["forecast", "measured"]), default="forecast", show_default=True, help="The day's weather: the latest weather run issued by the issue time, or (to replay a past day) its measured weather.")
@click.option("--out", type=click.Path(dir_okay=False), metavar="FILE.csv", help="Also write the forecast to this CSV file (times with their UTC offset).")
@click.option("--show", is_flag=True, help="Print the forecast beside the measured power, with the day's accuracy; a past day already issued is shown as issued, with its live accuracy.")
@click.option("--as-of", metavar="TIME", help="Make the forecast as of this time (to catch up a missed day: made before the day begins, it counts as issued); default: now.")
@output_option
@pass_setup
def forecast(setup, farm_id, day, issued_at, weather, out, show, as_of, output):
    """Issue the farm's day-ahead forecast for DAY from its online graph.

    The forecast sees what was known at its issue time: the measurements up
    to then, and for the day's weather the latest weather run issued by then
    that covers the day. Writes it at the farm's frequency to the forecast
    table; issuing the same day again from the same online graph before the
    day begins replaces its rows. A forecast made once the day has begun (a
    past day, or --as-of after its start) is a replay: stored apart and so
    labelled, it never replaces the forecast issued for the day.
    """

    result = api.forecast(farm_id, day, out=out, show=show, issued_at=issued_at, weather=weather, as_of=as_of)
    if output != "table":
        if result.get("warning"):
            click.echo("Warning: %s" % result["warning"], err=True)
        if output == "json":
            emit_document(output, forecast_document(result))
        else:
            emit("csv", FORECAST_STEP_COLUMNS, forecast_steps(result))
        return
    local = result["issued_at"].tz_convert(result["timezone"])
    rows = "%d forecast rows as issued" % len(result["frame"]) if result.get("as_issued") else "%d forecast rows" % result["rows_written"]
    click.echo(
        "Farm %s, %s: %s from online graph %s, issued at %s (%s); weather: %s."
        % (
            result["farm_id"],
            result["day"],
            rows,
            result["graph_id"],
            local.strftime("%Y-%m-%d %H:%M%z"),
            utc_text(result["issued_at"]),
            result["weather"],
        )
    )
    if result.get("replay"):
        click.echo(
            "Replay: %s had begun when this forecast was made; it is stored apart, the forecast issued for the day stays as it was, "
            "and `tessaril monitor` does not score it." % result["day"]
        )
    if result.get("warning"):
        click.echo("Warning: %s" % result["warning"], err=True)
    if show:
        frame = result["frame"]
        rows = [[_local_text(stamp, result.get("timezone")), row["forecast"], row["measured"]] for stamp, row in frame.iterrows()]
        click.echo(api.format_table(["time", "forecast kW", "%s kW" % result["actual"]], rows))
        if result["accuracy"] is None:
            click.echo("No %s power for %s: no accuracy yet." % (result["actual"], result["day"]))
        elif result.get("as_issued"):
            click.echo("Live accuracy as `tessaril monitor` stores it, 1 - RMSE / %g kW: %.4f" % (result["capacity"], result["accuracy"]))
        else:
            click.echo("Day-ahead accuracy, 1 - RMSE / %g kW: %.4f" % (result["capacity"], result["accuracy"]))
    if result["out"]:
        click.echo("CSV: %s" % result["out"])


def _local_text(stamp, timezone=None):
    # The farm's local time with its offset (a zone with summer time: its repeated hour appears twice).
    if stamp.tzinfo is None and timezone:
        stamp = stamp.tz_localize(timezone, ambiguous=True, nonexistent="shift_forward")
    return stamp.strftime("%Y-%m-%d %H:%M%z" if stamp.tzinfo is not None else "%Y-%m-%d %H:%M")


@fleet_group.command("forecast")
@home_option
@cluster_options
@click.option("--date", "day", required=True, metavar="DAY", help="The day to forecast, such as 2019-06-30.")
@click.option("--weather", type=click.Choice(["forecast", "measured"]), default="forecast", show_default=True, help="The day's weather: the farm's weather runs, or its measured weather.")
@output_option
@pass_workspace
def fleet_forecast(setup, farm_ids, workers, scheduler, day, weather, output):
    """Issue the day-ahead forecast for DAY of the farms (default: every farm
    with an online graph), one task per farm."""

    check_cluster(workers, scheduler)
    try:
        results = api.fleet_forecast(day, list(farm_ids) or None, workers=workers, scheduler=scheduler, progress=show_progress(), weather=weather)
        failure = None
    except api.FleetError as exc:
        results, failure = exc.results, exc
    if output != "table":
        listed = [
            {"farm_id": farm_id, "graph_id": r["graph_id"], "day": str(r["day"]), "rows": r["rows_written"], "replay": bool(r.get("replay")), "accuracy": r["accuracy"]}
            for farm_id, r in results.items()
        ]
        columns = [Column("farm_id"), Column("graph_id", kind="int"), Column("day"), Column("rows", kind="int"), Column("replay", kind="any"), Column("accuracy", kind="float")]
        emit_document(output, listed, columns=columns, rows=listed)
        if failure is not None:
            raise failure
        return
    rows = [[farm_id, r["graph_id"], r["day"], "%d%s" % (r["rows_written"], " (replay)" if r.get("replay") else ""), r["accuracy"]] for farm_id, r in results.items()]
    if rows:
        click.echo(api.format_table(["farm", "online graph", "day", "rows", "accuracy"], rows))
    if failure is not None:
        raise failure
