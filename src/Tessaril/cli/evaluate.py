"""``tessaril evaluate``."""
import json
import os

import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import CliError, friendly_errors
from Tessaril.cli.options import home_option, open_database, use_home


def _capacity(node):
    params = node.params.get("params") or {}
    if isinstance(params, str):
        try:
            params = json.loads(params)
        except ValueError:
            return None
    return params.get("capacity") if isinstance(params, dict) else None


@main.command()
@home_option
@click.argument("graph_id", type=int)
@click.option("--daily", is_flag=True, help="Also score every day of the period.")
@click.option("--plot", "plot_path", type=click.Path(dir_okay=False), metavar="FILE", help="Write the back-test and the scores as a PNG.")
@friendly_errors
def evaluate(home, graph_id, daily, plot_path):
    """Run the evaluation graph GRAPH_ID over the trained graphs of its farm.

    Back-tests every successfully trained graph of the farm, prints the
    scores ranked and, when the evaluation node says so (as the demo's
    does), writes score, status and time to the graph table.
    """
    from Tessaril import demo as demo_module
    from Tessaril import report
    from Tessaril.constants import GRAPHTYPE, STATUS
    from Tessaril.db.models import GraphsTB
    from Tessaril.graph import evaluation_node
    from Tessaril.storage import store

    use_home(home)
    open_database()
    record = GraphsTB.find_one(id=graph_id)
    if record is None:
        raise CliError("no graph with id %d: `tessaril graphs` lists them" % graph_id)
    if record["category"] != GRAPHTYPE.EVALUATE:
        raise CliError("graph %d (%s) is a %s graph, not an evaluation graph" % (graph_id, record["name"], record["category"]))
    if not record.get("biz_id"):
        raise CliError("evaluation graph %d belongs to no farm: its biz_id is empty" % graph_id)
    if not store.has_graph(graph_id):
        raise CliError("evaluation graph %d is not in the graph store %s" % (graph_id, store.path(graph_id)))
    trained = GraphsTB.find(
        userid=record["userid"],
        biz_id=record["biz_id"],
        biz_type_code=record["biz_type_code"],
        status=STATUS.SUCCESS,
        available=1,
        category=GRAPHTYPE.TRAIN,
    )
    if not any(store.has_graph(r["id"]) for r in trained):
        raise CliError("farm %s has no trained graphs to evaluate" % record["biz_id"])

    graph = store.load_graph(graph_id)
    backtest, ranked, daily_scores = demo_module.evaluate(graph, return_daily_score=daily)
    click.echo("%s (graph %d), farm %s:" % (record["name"], graph_id, record["biz_id"]))
    click.echo(report.format_table(["rank", "graph", "name", "score", "status", "evaluated at"], ranked))
    if daily and daily_scores is not None:
        names = {row[1]: row[2] for row in ranked}
        columns = list(daily_scores.columns)
        rows = [[day.strftime("%Y-%m-%d")] + [float(v) for v in values] for day, values in zip(daily_scores.index, daily_scores.to_numpy())]
        click.echo("")
        click.echo("Daily scores:")
        click.echo(report.format_table(["day"] + [str(names.get(c, c)) for c in columns], rows))
    if plot_path:
        capacity = _capacity(evaluation_node(graph))
        report.plot_evaluation(plot_path, backtest, ranked, capacity=capacity, title="%s, farm %s" % (record["name"], record["biz_id"]))
        click.echo("")
        click.echo("Picture: %s" % os.path.abspath(plot_path))
