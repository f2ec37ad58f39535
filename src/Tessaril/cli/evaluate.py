"""``tessaril evaluate``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import CliError, friendly_errors
from Tessaril.cli.options import home_option, open_database, use_home


def _echo_result(result, daily):
    from Tessaril import report

    ranked = result["ranked"]
    click.echo(report.score_lines(ranked))
    for graph_id, name, reason in result.get("left_out") or ():
        click.echo("Left out: graph %s (%s): %s" % (graph_id, name, reason))
    daily_scores = result["daily"]
    if daily and daily_scores is not None:
        names = {row[1]: row[2] for row in ranked}
        columns = list(daily_scores.columns)
        rows = [[day.strftime("%Y-%m-%d")] + [float(v) for v in values] for day, values in zip(daily_scores.index, daily_scores.to_numpy())]
        click.echo("")
        click.echo("Daily scores:")
        click.echo(report.format_table(["day"] + [str(names.get(c, c)) for c in columns], rows))
    if result["plot"]:
        click.echo("")
        click.echo("Picture: %s" % result["plot"])


@main.command()
@home_option
@click.argument("graph_id", type=int, required=False)
@click.option("--farm", "farm_id", metavar="FARM_ID", help="Evaluate this farm's trained graphs (instead of GRAPH_ID).")
@click.option("--start", metavar="DATE", help="With --farm: first day of the evaluation period.")
@click.option("--end", metavar="DATE", help="With --farm: last day of the evaluation period (a date includes that day).")
@click.option(
    "--windows", type=int, default=None, metavar="DAYS", help="With --farm and no --start: the period's length in days, 1 to 100 [default: 30]."
)
@click.option("--label", default="power", show_default=True, help="With --farm: the measured column the graphs forecast.")
@click.option("--daily", is_flag=True, help="Also score every day of the period.")
@click.option(
    "--plot", "plot_path", type=click.Path(dir_okay=False), metavar="FILE", help="Draw the back-test and the scores (.png, .svg, .pdf or .jpg)."
)
@friendly_errors
def evaluate(home, graph_id, farm_id, start, end, windows, label, daily, plot_path):
    """Back-test, score and rank the trained graphs of a farm.

    With --farm, the farm's evaluation graph (the day-ahead accuracy) is made
    for the period and run; without --start/--end the period is the last 30
    days of the farm's data. With GRAPH_ID, that stored evaluation graph runs
    again over the trained graphs of its farm.

    The score is 1 - RMSE / capacity over the period (1: a perfect forecast).
    Scores, status and time (UTC+8) go to the graph table, rounded to 3
    decimals, and are printed as stored, best first. A graph whose back-test
    fails is ranked last with its reason; -v shows the traceback.
    """
    from Tessaril import evaluation

    if (graph_id is None) == (farm_id is None):
        raise CliError("name either a GRAPH_ID or --farm FARM_ID")
    if graph_id is not None and (start or end or windows is not None or label != "power"):
        raise CliError("--start, --end, --windows and --label go with --farm; GRAPH_ID keeps its own period")
    use_home(home)
    if graph_id is not None:
        open_database()
        result = evaluation.evaluate_graph(graph_id, daily=daily, plot=plot_path)
        from Tessaril.db.models import GraphsTB

        record = GraphsTB.find_one(id=graph_id)
        click.echo("%s (graph %d), farm %s:" % (record["name"], graph_id, record["biz_id"]))
    else:
        from Tessaril import farms

        result = evaluation.evaluate_farm(
            farm_id,
            start=start,
            end=end,
            daily=daily,
            plot=plot_path,
            label=label,
            windows=evaluation.DEFAULT_WINDOWS if windows is None else windows,
        )
        farm = farms.get_farm(farm_id)
        start_dt, end_dt = result["period"]
        click.echo(
            "Day-ahead accuracy of farm %s, %s to %s, 1 - RMSE / %g kW (evaluation graph %s):"
            % (farm_id, start_dt, end_dt, farm["capacity"], result["graph_id"])
        )
    _echo_result(result, daily)
