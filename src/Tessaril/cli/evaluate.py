"""``tessaril evaluate`` and ``tessaril evaluations``."""
import json

import click

from Tessaril import api
from Tessaril.api import RANKING_FIGURES, utc_text
from Tessaril.cli.app import main
from Tessaril.cli.errors import CliUsageError
from Tessaril.cli.options import home_option, output_option, pass_setup, pass_workspace
from Tessaril.cli.output import RANKED_COLUMNS, Column, echo_ranked, emit, emit_evaluations, json_value, ranked_records, records


def _echo_after_ranked(result, daily):
    ranked = result["ranked"]
    for graph_id, name, reason in result.get("left_out") or ():
        click.echo("Left out: graph %s (%s): %s" % (graph_id, name, reason))
    if daily and result.get("daily_metrics"):
        click.echo("")
        click.echo("Daily figures:")
        click.echo(api.daily_lines(ranked, result["daily_metrics"], result.get("interval_hours")))
    if result["plot"]:
        click.echo("")
        click.echo("Picture: %s" % result["plot"])
    if result.get("out"):
        click.echo("Back-test CSV: %s" % result["out"])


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
@click.option("--daily", is_flag=True, help="Also show the figures of every day of the period.")
@click.option(
    "--hours",
    type=click.Choice(["all", "daylight"]),
    default="all",
    show_default=True,
    help="With --farm: score every measured step, or only those with the sun up (PV farms).",
)
@click.option("--out", "out_path", type=click.Path(dir_okay=False), metavar="FILE.csv", help="With --farm: write the back-test (local times with their UTC offset, measured power, one column per graph).")
@click.option(
    "--plot", "plot_path", type=click.Path(dir_okay=False), metavar="FILE", help="Draw the back-test and the scores (.png, .svg, .pdf or .jpg)."
)
@click.option(
    "--in-sample", "in_sample", is_flag=True,
    help="Score days a graph was trained on anyway; the evaluation is stored as in-sample and promote never ranks by it.",
)
@click.option(
    "--refit-every", "refit_every", metavar="DAYS",
    help="With --farm: back-test the retraining policy: blocks of DAYS days, each forecast by the graphs refitted on what was known at "
    "its issue time; stored as such, never ranked by promote.",
)
@click.option(
    "--refit-holdout", "refit_holdout", metavar="DAYS",
    help="With --refit-every: end each refit before the DAYS whole days up to the day before its issue day, as the daily job's retraining holds out 30.",
)
@click.option(
    "--rank-by", "rank_by", type=click.Choice(list(RANKING_FIGURES)), default="score", show_default=True,
    help="Rank the graphs by this figure, best first; a graph without it (a point-only graph, by a quantile figure) after those with it.",
)
@output_option
@pass_setup
def evaluate(
    setup, graph_id, farm_id, start, end, windows, label, daily, hours, out_path, plot_path, in_sample, refit_every, refit_holdout, rank_by, output
):
    """Back-test, score and rank the trained graphs of a farm.

    With --farm, the farm's evaluation graph (the day-ahead accuracy) is made
    for the period and run; without --start/--end the period is the last 30
    days of the farm's data. With GRAPH_ID, that stored evaluation graph runs
    again over the trained graphs of its farm.

    Every day is forecast as it would have been issued: from what was known
    at the farm's issue time on the day before. The score is 1 - RMSE /
    capacity over every measured step of the period (1: a perfect forecast), a
    step not forecast counting as 0; beside it nRMSE, nMAE and nMBE (% of
    capacity), skill against day-ahead persistence and coverage. A graph
    forecasting under 95 % of the measured steps has the status fail. Scores,
    status and time go to the graph table, rounded to 3 decimals, and
    the evaluation to the history (`tessaril evaluations`); they are printed
    as stored, best first. A graph whose back-test fails is ranked last with
    its reason; -v shows the traceback.

    A graph that forecasts quantiles (columns power_p10 ...) is also scored
    by pinball loss, CRPS, the 80 % interval's coverage (with a day-block
    bootstrap interval), width and Winkler score, pinball skill against
    climatology and persistence, and reliability; for a PV farm the interval
    figures are over daylight. A point-only graph's are empty. --rank-by
    ranks by one of them (or another figure) instead of the score.

    A period that overlaps a graph's training period is refused, naming the
    overlap and the first day it may evaluate from; --in-sample scores it
    anyway, stored and shown as in-sample, which promote never ranks by.

    --refit-every N back-tests the retraining policy instead: the period in
    blocks of N days, each forecast by the graphs refitted on what was known
    at the issue time of its first day (an expanding window from each graph's
    training start). It is stored as a refit back-test; the graph table keeps
    its scores and promote never ranks by it.

    --output json prints the evaluation (its period, issue time, weather,
    hours, and every ranked row's figures; with --daily every day's too) as
    one JSON object; --output csv the ranked rows (with --daily, the daily
    figures), one line each.
    """

    if (graph_id is None) == (farm_id is None):
        raise CliUsageError("name either a GRAPH_ID or --farm FARM_ID")
    if graph_id is not None and (start or end or windows is not None or label != "power" or hours != "all" or out_path):
        raise CliUsageError("--start, --end, --windows, --label, --hours and --out go with --farm; GRAPH_ID keeps its own period")
    if refit_holdout is not None and refit_every is None:
        raise CliUsageError("--refit-holdout goes with --refit-every")
    if graph_id is not None and refit_every is not None:
        raise CliUsageError("--refit-every goes with --farm: it back-tests refits of the farm's graphs")
    if refit_every is not None and in_sample:
        raise CliUsageError("--refit-every and --in-sample do not go together: no refit sees the days it forecasts")
    if graph_id is not None:
        setup.open()
        result = api.evaluate_graph(graph_id, daily=daily, plot=plot_path, in_sample=in_sample, rank_by=rank_by)

        record = api.GraphsTB.find_one(id=graph_id)
        farm_id = record["biz_id"]

        heading = "%s (graph %d), farm %s:" % (record["name"], graph_id, farm_id)

    else:
        result = api.evaluate_farm(
            farm_id,
            start=start,
            end=end,
            daily=daily,
            plot=plot_path,
            label=label,
            windows=api.DEFAULT_WINDOWS if windows is None else windows,
            hours=hours,
            out=out_path,
            in_sample=in_sample,
            refit_every=refit_every,
            refit_holdout=0 if refit_holdout is None else refit_holdout,
            rank_by=rank_by,
        )
        heading = None

    def table():
        echo_ranked(farm_id, result, None if heading else api.get_farm(farm_id)["capacity"], heading=heading)
        _echo_after_ranked(result, daily)

    capacity = api.get_farm(farm_id)["capacity"] if output != "table" else None
    emit_evaluations(output, [(farm_id, result, capacity)], daily=daily, table=table, single=True)


EVALUATION_COLUMNS = [
    Column("id", kind="int"),
    Column("start", "from"),
    Column("end", "to"),
    Column("days", kind="int"),
    Column("issue_time", "issued"),
    Column("hours"),
    Column("weather"),
    Column("steps", kind="int"),
    Column("graphs", kind="int"),
    Column("best"),
    Column("score", kind="float"),
    Column("created", "created (UTC)", kind="utc"),
    # Scored days some graph was trained on (--in-sample): promote never ranks by it.
    Column("in_sample", "in-sample"),
    # A back-test of the retraining policy (--refit-every): promote never ranks by it.
    Column("refit_every", "refit every", kind="int"),
    Column("refit_holdout", "refit holdout", kind="int"),
]


def _refit_text(row):
    return "%d days" % row["refit_every"] + (", %d held out" % row["refit_holdout"] if row.get("refit_holdout") else "")


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm whose evaluations to list.")
@output_option
@pass_workspace
def evaluations(setup, farm_id, output):
    """List the stored evaluations of a farm, oldest first.

    Each evaluation is kept with its period, issue time, weather source, the
    hours it scored and every graph's figures; `tessaril promote` ranks by the
    latest like-for-like one: at least 30 days, all hours, out of sample
    (not marked in-sample), made at the farm's current issue time. --output json gives each with
    its ranked rows; --output csv one line each, as the table.

    \b
    Example:
      tessaril evaluations --farm pv-denver --output json
    """

    stored = api.evaluations(farm_id)
    rows = []
    for r in stored:
        best = next((row for row in r.rows if row.status == "success"), None)
        rows.append(
            {
                "id": r.id, "start": r.start, "end": r.end, "days": r.days, "issue_time": r.issue_time, "hours": r.hours,
                "weather": r.weather, "steps": r.steps, "graphs": len(r.rows), "best": best.name if best else None,
                "score": best.score if best else None, "created": r.created, "in_sample": r.in_sample,
                "refit_every": r.refit_every, "refit_holdout": r.refit_holdout,
            }
        )
    if output == "json":
        documents = []
        for r, row in zip(stored, rows):
            document = records(EVALUATION_COLUMNS, [row])[0]
            document["graph_id"] = json_value(r.graph_id)
            document["weather_days"] = json_value(r.weather_days)
            document["interval_hours"] = r.interval_hours
            document["ranked"] = records(RANKED_COLUMNS[2:], ranked_records(farm_id, r.id, r.rows))
            documents.append(document)
        click.echo(json.dumps(documents, ensure_ascii=False, indent=2))
        return

    def table():
        if not rows:
            click.echo("No evaluations of farm %s." % farm_id)
            return
        # The table shows the holdout in the refit column.
        headers = [c.header for c in EVALUATION_COLUMNS[:-1]]
        shown = [
            [utc_text(row[c.key]) if c.key == "created" else row[c.key] for c in EVALUATION_COLUMNS[:-3]] + ["yes" if row["in_sample"] else "", _refit_text(row) if row["refit_every"] else ""]
            for row in rows
        ]
        click.echo(api.format_table(headers, shown, formats={10: api.score_text}))

    emit(output, EVALUATION_COLUMNS, rows, table=table)
