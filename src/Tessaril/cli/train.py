"""``tessaril train``."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_setup, show_progress
from Tessaril.cli.output import TRAINED_COLUMNS, emit_document, trained_rows


@main.command()
@home_option
@click.option("--farm", "farm_id", required=True, metavar="FARM_ID", help="The farm to train for (`tessaril farm list`).")
@click.option(
    "--plan", "plan_path", required=True, type=click.Path(dir_okay=False), metavar="PLAN.toml", help="The plan file: the graphs to train."
)
@click.option("--start", metavar="DATE", help="First day (or time) of the training period.")
@click.option("--end", metavar="DATE", help="Last day of the training period (a date includes that day).")
@click.option("--retrain", is_flag=True, help="Train every graph again, even when an up-to-date one is stored.")
@output_option
@pass_setup
def train(setup, farm_id, plan_path, start, end, retrain, output):
    """Train the graphs of a plan file for a farm.

    The plan names graphs, each a list of steps (a component and its
    parameters); training puts the farm's data source in front of them, fits
    them on the training period and stores them. Without --start and --end
    the period is all of the farm's data except its last 30 days, which
    `tessaril evaluate --farm` uses by default.

    A graph already trained for the farm under the same name, from the same
    steps and period, is reused; one whose steps or period changed is trained
    again, and --retrain trains every graph again. A graph that another
    process is training is waited for (the wait is said on standard error);
    one left running by a process that died is trained here.
    """

    rows = api.train(
        farm_id, plan_path, start=start, end=end, retrain=retrain, progress=show_progress(), notify=lambda text: click.echo(text, err=True)
    )
    period = rows[0]["period"] if rows else [start, end]
    if output != "table":
        for r in rows:
            if r.get("warning"):
                click.echo("Warning: %s" % r["warning"], err=True)
        listed = trained_rows(farm_id, rows, period)
        document = {"farm_id": farm_id, "start": listed[0]["start"] if listed else start, "end": listed[0]["end"] if listed else end,
                    "graphs": [{k: v for k, v in r.items() if k not in ("farm_id", "start", "end")} for r in listed]}
        emit_document(output, document, columns=TRAINED_COLUMNS, rows=listed)
        return
    click.echo("Graphs of farm %s, trained on %s to %s:" % (farm_id, period[0], period[1]))
    table = [[r["id"], r["name"], r["outcome"] + (" (%s)" % r["reason"] if r["reason"] else "")] for r in rows]
    click.echo(api.format_table(["graph", "name", "training"], table))
    for r in rows:
        if r.get("warning"):
            click.echo("Warning: %s" % r["warning"], err=True)
