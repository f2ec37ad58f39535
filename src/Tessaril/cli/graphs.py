"""``tessaril graphs``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import friendly_errors
from Tessaril.cli.options import home_option, open_database, use_home


@main.command()
@home_option
@click.option("--farm", metavar="FARM", help="Only the graphs of this farm (its biz_id).")
@friendly_errors
def graphs(home, farm):
    """List graphs with their score, status and evaluation time.

    Scores are shown as the graph table stores them, rounded to 3 decimals
    (-999999 marks a failed evaluation), with the period of the evaluation
    that gave them; the evaluation time is UTC+8.
    """
    from Tessaril import deployment, evaluation, report
    from Tessaril.db.models import GraphsTB

    use_home(home)
    open_database()
    filters = {"available": 1}
    if farm:
        filters["biz_id"] = farm
    rows = GraphsTB.find(**filters)
    if not rows:
        click.echo("No graphs%s." % (" of farm %s" % farm if farm else ""))
        return
    periods = evaluation.score_periods(farm)

    def scored_over(graph_id):
        found = periods.get(graph_id)
        return "%s to %s (%d)" % (found[1], found[2], found[0]) if found else None

    table = [
        [r["id"], r["biz_id"], r["name"], r["category"], r["status"], r["score"], r["e_status"], scored_over(r["id"]), r["evaluate_time"]]
        for r in rows
    ]
    # Scores as the graph table stores them (3 decimals), as `tessaril evaluate` prints them.
    headers = ["id", "farm", "name", "category", "status", "score", "evaluation", "scored over (evaluation)", "evaluated at (UTC+8)"]
    click.echo(report.format_table(headers, table, formats={5: report.score_text}))
    online = [r for r in deployment.online_graphs() if not farm or r["biz_id"] == farm]
    for r in online:
        click.echo("Online graph of farm %s: %s, a copy of graph %s (%s)." % (r["biz_id"], r["id"], r["source_graph_id"], r["name"]))
