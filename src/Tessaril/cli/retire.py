"""``tessaril farm retire``, ``graph retire``, ``weather delete``, ``component retire``.

Retiring marks and keeps: the history made with what is retired stays; it
leaves the listings and the fleet. Each is refused while what it names is in
use, unless --force, which says what it retired along with it.
"""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.components import component
from Tessaril.cli.farms import farm
from Tessaril.cli.options import home_option, output_option, pass_workspace
from Tessaril.cli.output import Column, emit_document, retired_document
from Tessaril.api import utc_text
from Tessaril.cli.weather import weather

_FORCE_HELP = "Retire it although it is in use; what is retired with it is named."


def _echo(what, result, output="table"):
    if output != "table":
        document = retired_document(result)
        emit_document(output, document, columns=[Column(k, kind="list" if k == "graphs" else "any") for k in document], rows=[document])
        return
    if result["outcome"] == "unchanged":
        click.echo("%s: retired already, at %s" % (what, utc_text(result["retired_at"])))
        return
    line = "%s: retired at %s; its history is kept" % (what, utc_text(result["retired_at"]))
    if result["graphs"]:
        line += "; graph%s %s retired with it" % ("s" if len(result["graphs"]) > 1 else "", ", ".join(str(g) for g in result["graphs"]))
    click.echo(line)
    if result["forced"]:
        click.echo("Forced: %s." % result["forced"])


@farm.command("retire")
@home_option
@click.argument("farm_id")
@click.option("--force", is_flag=True, help=_FORCE_HELP)
@output_option
@pass_workspace
def farm_retire(setup, farm_id, force, output):
    """Retire the farm FARM_ID and its graphs.

    It leaves `farm list`, the dashboard and the fleet; training, evaluation
    and promotion refuse it. Its evaluations, forecasts and live checks stay.
    Refused while it has an online graph, unless --force.
    """

    _echo("Farm %s" % farm_id, api.retire_farm(farm_id, force=force), output)


@main.group()
def graph():
    """Retire a graph (`tessaril graphs` lists them)."""


@graph.command("retire")
@home_option
@click.argument("graph_id", type=int)
@click.option("--force", is_flag=True, help=_FORCE_HELP)
@output_option
@pass_workspace
def graph_retire(setup, graph_id, force, output):
    """Retire the graph GRAPH_ID: it leaves `graphs`, evaluations and promotion.

    Its scores and the evaluations that made them stay. Refused while it is
    its farm's online graph or the source of it, unless --force.
    """

    _echo("Graph %s" % graph_id, api.retire_graph(graph_id, force=force), output)


@weather.command("delete")
@home_option
@click.argument("farm_id")
@click.argument("run_id", type=int)
@click.option("--force", is_flag=True, help="Delete it although a forecast of the online graph was issued with it.")
@output_option
@pass_workspace
def weather_delete(setup, farm_id, run_id, force, output):
    """Delete the weather run RUN_ID of the farm FARM_ID.

    No back-test or forecast uses it again and `weather list` no longer shows
    it; its record and values are kept for the forecasts issued with it.
    Refused while a forecast of the farm's online graph was issued with it,
    unless --force.
    """

    _echo("Farm %s, weather run %s" % (farm_id, run_id), api.delete_weather_run(farm_id, run_id, force=force), output)


@component.command("retire")
@home_option
@click.argument("component_id", type=int)
@click.option("--force", is_flag=True, help=_FORCE_HELP)
@output_option
@pass_workspace
def component_retire(setup, component_id, force, output):
    """Retire the component COMPONENT_ID: it leaves `catalogue` and plans may no longer name it.

    Refused while a graph that is not retired uses it, unless --force, which
    retires those graphs too.
    """

    _echo("Component %s" % component_id, api.retire_component(component_id, force=force), output)
