"""``tessaril graphs``."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_workspace
from Tessaril.cli.output import Column, emit
from Tessaril.api import STORED_EVALUATION_OFFSET, utc_text


def graph_columns():
    return [
        Column("id", kind="int"),
        Column("farm"),
        Column("name"),
        Column("category"),
        Column("status"),
        Column("score", kind="float", cell=api.score_text),
        Column("evaluation"),
        # The period of the evaluation that gave the score (its days), and that evaluation's id.
        Column("scored_from"),
        Column("scored_to"),
        Column("scored_by", kind="int"),
        Column("evaluated_at", "evaluated at (UTC)", kind="utc", offset=STORED_EVALUATION_OFFSET),
        Column("online_graph", "online", kind="int"),
        # Lineage of the score: the graph version it scored, and what it is now
        # (current, stale: retrained since, unknown: stored before versions were kept, in-sample).
        Column("scored_version"),
        Column("score_state"),
    ]


@main.command()
@home_option
@click.option("--farm", metavar="FARM", help="Only the graphs of this farm (its biz_id); an unknown farm is an error.")
@output_option
@pass_workspace
def graphs(setup, farm, output):
    """List graphs with their score, status and evaluation time.

    Scores are shown as the graph table stores them, rounded to 3 decimals
    (-999999 marks a failed evaluation), with the period of the evaluation
    that gave them; the evaluation time is in UTC. A score of a graph retrained
    since is marked stale beside that evaluation (unknown: stored before graph
    versions were kept; in-sample: it scored days the graph was trained on);
    promote never ranks such a score. The "online" column names the online
    graph copied from a trained graph.

    \b
    Example:
      tessaril graphs --farm pv-denver --output json
    """

    filters = {"available": 1}
    if farm:
        api.get_farm(farm)  # an unknown farm is bad input, not an empty list
        filters["biz_id"] = farm
    periods = api.score_periods(farm)
    lineage = api.score_lineage(farm)
    online = [r for r in api.online_graphs() if not farm or r["biz_id"] == farm]
    copies = {r["source_graph_id"]: r["id"] for r in online}
    rows = [
        {
            "id": r["id"],
            "farm": r["biz_id"],
            "name": r["name"],
            "category": r["category"],
            "status": r["status"],
            "score": r["score"],
            "evaluation": r["e_status"],
            "scored_from": periods[r["id"]][1] if r["id"] in periods else None,
            "scored_to": periods[r["id"]][2] if r["id"] in periods else None,
            "scored_by": periods[r["id"]][0] if r["id"] in periods else None,
            "evaluated_at": r["evaluate_time"],
            "online_graph": copies.get(r["id"]),
            "scored_version": lineage[r["id"]]["version"] if r["id"] in lineage else None,
            "score_state": lineage[r["id"]]["state"] if r["id"] in lineage else None,
        }
        for r in api.GraphsTB.find(**filters)
    ]
    columns = graph_columns()

    def table():
        if not rows:
            click.echo("No graphs%s." % (" of farm %s" % farm if farm else ""))
            return

        def scored_over(row):
            if row["scored_by"] is None:
                return None
            # A score that no longer describes the graph says so beside the evaluation it came from.
            state = "" if row["score_state"] in (None, "current") else ", %s" % row["score_state"]
            return "%s to %s (%d%s)" % (row["scored_from"], row["scored_to"], row["scored_by"], state)

        # Scores as the graph table stores them (3 decimals), as `tessaril evaluate` prints them.
        headers = ["id", "farm", "name", "category", "status", "score", "evaluation", "scored over (evaluation)", "evaluated at (UTC)"]
        table = [
            [r["id"], r["farm"], r["name"], r["category"], r["status"], r["score"], r["evaluation"], scored_over(r), utc_text(r["evaluated_at"], STORED_EVALUATION_OFFSET) if r["evaluated_at"] else None]
            for r in rows
        ]
        click.echo(api.format_table(headers, table, formats={5: api.score_text}))
        for r in online:
            click.echo("Online graph of farm %s: %s, a copy of graph %s (%s)." % (r["biz_id"], r["id"], r["source_graph_id"], r["name"]))

    emit(output, columns, rows, table=table)
