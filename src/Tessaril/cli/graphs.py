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
    (-999999 marks a failed evaluation); the evaluation time is UTC+8.
    """
    from Tessaril import report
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
    # Scores as the graph table stores them (3 decimals), as `tessaril evaluate` prints them.
    headers = ["id", "farm", "name", "category", "status", "score", "evaluation", "evaluated at (UTC+8)"]
    click.echo(report.format_table(headers, table, formats={5: report.score_text}))
