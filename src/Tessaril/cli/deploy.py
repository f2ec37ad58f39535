"""``tessaril promote``, ``tessaril forecast`` and ``tessaril fleet forecast``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import CliError, friendly_errors
from Tessaril.cli.fleet import _cluster_options as cluster_options
from Tessaril.cli.fleet import _start as start_cluster
from Tessaril.cli.fleet import fleet as fleet_group
from Tessaril.cli.options import home_option, use_home, show_progress


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm whose graph goes into service.")
@click.option("--graph", "graph_id", type=int, metavar="GRAPH_ID", help="A trained graph of the farm (default: the best score).")
@click.option(
    "--evaluation", "evaluation_id", type=int, metavar="ID",
    help="Rank by this stored evaluation (default: the latest covering at least 30 days; `tessaril evaluations` lists them).",
)
@friendly_errors
def promote(home, farm_id, graph_id, evaluation_id):
    """Make a trained graph the farm's online graph.

    Copies the graph's nodes and trained state into a new online graph and
    the records of its components into the online component table, so that
    later changes in the catalogue do not change what is deployed until the
    next promotion. The online graph it replaces stays stored, unavailable.
    """
    from Tessaril import deployment, report

    use_home(home)
    row = deployment.promote(farm_id, graph_id, evaluation_id=evaluation_id)
    click.echo("Farm %s: %s." % (row["biz_id"], row["ranked_by"]))
    replaced = "" if row["replaced_graph_id"] is None else ", replacing online graph %s" % row["replaced_graph_id"]
    score = report.score_text(row["score"])
    click.echo(
        "Farm %s: online graph %s, a copy of graph %s (%s, score %s)%s."
        % (row["biz_id"], row["id"], row["source_graph_id"], row["name"], score, replaced)
    )
    for graph_id, name, reason in row["left_out"]:
        click.echo("Left out: graph %s (%s): %s" % (graph_id, name, reason))


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm to forecast.")
@click.option("--date", "day", required=True, metavar="DAY", help="The day to forecast, such as 2019-06-30.")
@click.option("--out", type=click.Path(dir_okay=False), metavar="FILE.csv", help="Also write the forecast to this CSV file.")
@click.option("--show", is_flag=True, help="Print the forecast beside the measured power, with the day's accuracy.")
@friendly_errors
def forecast(home, farm_id, day, out, show):
    """Issue the farm's day-ahead forecast for DAY from its online graph.

    Writes the forecast at the farm's frequency to the forecast table;
    issuing the same day again from the same online graph replaces its rows.
    """
    from Tessaril import deployment, report

    use_home(home)
    result = deployment.forecast(farm_id, day, out=out, show=show)
    click.echo(
        "Farm %s, %s: %d forecast rows from online graph %s, issued at %s UTC."
        % (result["farm_id"], result["day"], result["rows_written"], result["graph_id"], result["issued_at"].strftime("%Y-%m-%d %H:%M:%S"))
    )
    if result.get("warning"):
        click.echo("Warning: %s" % result["warning"], err=True)
    if show:
        frame = result["frame"]
        rows = [[stamp.strftime("%Y-%m-%d %H:%M"), row["forecast"], row["measured"]] for stamp, row in frame.iterrows()]
        click.echo(report.format_table(["time", "forecast kW", "%s kW" % result["actual"]], rows))
        if result["accuracy"] is None:
            click.echo("No %s power for %s: no accuracy yet." % (result["actual"], result["day"]))
        else:
            click.echo("Day-ahead accuracy, 1 - RMSE / %g kW: %.4f" % (result["capacity"], result["accuracy"]))
    if result["out"]:
        click.echo("CSV: %s" % result["out"])


@fleet_group.command("forecast")
@home_option
@cluster_options
@click.option("--date", "day", required=True, metavar="DAY", help="The day to forecast, such as 2019-06-30.")
@friendly_errors
def fleet_forecast(home, farm_ids, workers, scheduler, day):
    """Issue the day-ahead forecast for DAY of the farms (default: every farm
    with an online graph), one task per farm."""
    from Tessaril import fleet, report

    start_cluster(home, workers, scheduler)
    try:
        results = fleet.fleet_forecast(day, list(farm_ids) or None, workers=workers, scheduler=scheduler, progress=show_progress())
        failure = None
    except fleet.FleetError as exc:
        results, failure = exc.results, exc
    rows = [[farm_id, r["graph_id"], r["day"], r["rows_written"], r["accuracy"]] for farm_id, r in results.items()]
    if rows:
        click.echo(report.format_table(["farm", "online graph", "day", "rows", "accuracy"], rows))
    if failure is not None:
        raise CliError(str(failure))
