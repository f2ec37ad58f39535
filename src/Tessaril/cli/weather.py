"""``tessaril weather``: a farm's weather forecasts."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_workspace
from Tessaril.cli.output import WEATHER_RUN_COLUMNS, emit, weather_run_rows
from Tessaril.api import utc_text


@main.group()
def weather():
    """Add a farm's weather forecasts, list them, delete one.

    A run is a forecast of some or all of the farm's weather columns, issued
    at one time, for any times, the future included. Runs are kept apart from
    the measured series: a forecast never takes the place of a measurement.
    """


def _local(stamp, farm):
    return stamp.tz_convert(farm["timezone"]).strftime("%Y-%m-%d %H:%M%z")


def _echo_runs(farm, runs, output="table"):
    if output != "table":
        emit(output, WEATHER_RUN_COLUMNS, weather_run_rows(farm, runs))
        return
    for run in runs:
        click.echo(
            "Farm %s: weather run %s issued at %s, %d rows from %s to %s (%s; source %s): %s"
            % (
                farm["farm_id"],
                run["run_id"],
                utc_text(run["issued_at"], seconds=False),
                run["rows"],
                _local(run["first"], farm),
                _local(run["last"], farm),
                ", ".join(run["columns"]),
                run["source"],
                run["status"],
            )
        )


@weather.command("add")
@home_option
@click.argument("farm_id")
@click.option("--csv", "csv_path", required=True, type=click.Path(dir_okay=False), metavar="FILE", help="A time column and some or all of the farm's weather columns; an issued_at column for many runs.")
@click.option("--issued-at", metavar="TIME", help="When the forecast was issued (the farm's local time, or with an offset).")
@click.option("--time-column", metavar="C", help="The time column (default: dtime, time, timestamp, datetime, date_time, date or ds).")
@click.option("--source", metavar="TEXT", help="Where the forecast comes from (default: the file's path).")
@output_option
@pass_workspace
def weather_add(setup, farm_id, csv_path, issued_at, time_column, source, output):
    """Add weather forecast runs of the farm FARM_ID.

    A run the farm already has with the same values is unchanged; with other
    values it is refused. Every run of the file is stored, or none.
    """

    runs = api.add_weather(farm_id, csv_path, issued_at=issued_at, time_column=time_column, source=source)
    _echo_runs(api.get_farm(farm_id), runs, output)


@weather.command("simulate")
@home_option
@click.argument("farm_id")
@click.option("--issued-at", required=True, metavar="TIME", help="The issue time of the simulated run.")
@click.option("--days", default=2, show_default=True, type=click.IntRange(1, 14), help="Local days after the issue day that the run reaches.")
@click.option("--seed", default=0, show_default=True, type=int, help="Seed of the simulated error.")
@output_option
@pass_workspace
def weather_simulate(setup, farm_id, issued_at, days, seed, output):
    """Store a simulated weather run of the farm FARM_ID.

    Made from the farm's measured weather after the issue time, with an error
    that grows with lead time; labelled "simulated". For trying the daily
    forecast where no archive of real weather forecasts exists.
    """

    run = api.add_simulated_run(farm_id, issued_at, days=days, seed=seed)
    _echo_runs(api.get_farm(farm_id), [run], output)


@weather.command("list")
@home_option
@click.argument("farm_id")
@output_option
@pass_workspace
def weather_list(setup, farm_id, output):
    """List the weather runs of the farm FARM_ID: issued at, first and last time, columns.

    The issue time is in UTC; the first and last times in the farm's local
    time with its UTC offset, in the table as in JSON and CSV.
    """

    farm = api.get_farm(farm_id)
    if output in ("json", "csv"):
        emit(output, [c for c in WEATHER_RUN_COLUMNS if c.key != "status"], weather_run_rows(farm, api.list_runs(farm_id)))
        return
    rows = [
        [r["run_id"], utc_text(r["issued_at"], seconds=False), _local(r["first"], farm), _local(r["last"], farm), r["rows"], ", ".join(r["columns"]), r["source"]]
        for r in api.list_runs(farm_id)
    ]
    if not rows:
        click.echo("Farm %s has no weather runs: add one with `tessaril weather add %s --csv FILE --issued-at TIME`" % (farm_id, farm_id))
        return
    click.echo(api.format_table(["run", "issued at (UTC)", "from", "to", "rows", "columns", "source"], rows))
