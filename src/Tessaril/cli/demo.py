"""``tessaril demo``."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import demo_home_option, pass_setup, show_progress


@main.command()
@demo_home_option
@pass_setup
def demo(setup):
    """Train and evaluate the demo farm's forecasting graphs.

    Registers the catalogue, trains six day-ahead forecasting graphs for a 4 kW
    PV farm on three months of hourly data (March to May), back-tests them on
    June, scores them with 1 - RMSE / capacity, writes the scores to the graph
    table, prints them ranked and draws demo.png in the workspace. A second
    run reuses the trained graphs and gives the same scores.
    """

    api.run_demo(setup.home, echo=click.echo, progress=show_progress())
