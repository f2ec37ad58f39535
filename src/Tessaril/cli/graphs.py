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
    """List graphs with their score, status and evaluation time."""
    from Tessaril import deployment, report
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
    table = [
        [r["id"], r["biz_id"], r["name"], r["category"], r["status"], r["score"], r["e_status"], r["evaluate_time"]]
        for r in rows
    ]
    click.echo(report.format_table(["id", "farm", "name", "category", "status", "score", "evaluation", "evaluated at"], table))
    online = [r for r in deployment.online_graphs() if not farm or r["biz_id"] == farm]
    for r in online:
        click.echo("Online graph of farm %s: %s, a copy of graph %s (%s)." % (r["biz_id"], r["id"], r["source_graph_id"], r["name"]))
