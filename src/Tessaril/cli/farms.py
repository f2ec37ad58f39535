"""``tessaril farm``: add and list farms."""
import click

from Tessaril import api
from Tessaril.cli.app import main
from Tessaril.cli.options import home_option, output_option, pass_workspace
from Tessaril.cli.output import Column, emit, emit_document, farm_document, local_text


@main.group()
def farm():
    """Add a farm's measured series, append new measurements, list and retire farms.

    A farm is its record (capacity, time zone, frequency, period, columns) and
    its series, both kept in the database, so every process and worker that
    reaches the database reads the same farm. The shipped demo farm,
    pv-denver, is one farm among the others.
    """


@farm.command("add")
@home_option
@click.argument("farm_id")
@click.option("--csv", "csv_path", required=True, type=click.Path(dir_okay=False), metavar="FILE", help="The farm's series: a time column, a power column (kW), any weather or feature columns.")
@click.option("--capacity", required=True, type=float, metavar="KW", help="Installed capacity in kW (the accuracy score divides by it).")
@click.option("--timezone", default="UTC", show_default=True, metavar="TZ", help="The farm's time zone, e.g. Europe/Berlin; times with an offset are converted to it, times without one are taken as local.")
@click.option("--name", metavar="TEXT", help="Display name (default: the farm id).")
@click.option("--time-column", metavar="C", help="The time column (default: dtime, time, timestamp, datetime, date_time, date or ds).")
@click.option("--power-column", metavar="C", help="The power column (default: power); stored as \"power\".")
@click.option("--replace", is_flag=True, help="Load the series of an existing farm again, replacing its record.")
@click.option("--issue-time", metavar="HH:MM", help="Local time on the day before at which its day-ahead forecasts are issued [default: 10:00].")
@click.option("--latitude", type=float, metavar="DEG", help="Degrees north, with --longitude: for scoring over daylight.")
@click.option("--longitude", type=float, metavar="DEG", help="Degrees east (west negative), with --latitude.")
@click.option("--label", "step_label", type=click.Choice(["start", "end"]), help="What each time stamp marks of its step; a step labelled by its start is known only once it ends [default: end].")
@click.option("--allow-over-capacity", is_flag=True, help="Store power above 1.5 times the capacity (refused otherwise: a series in W, say).")
@output_option
@pass_workspace
def farm_add(setup, farm_id, csv_path, capacity, timezone, name, time_column, power_column, replace, issue_time, latitude, longitude, step_label, allow_over_capacity, output):
    """Add the farm FARM_ID from a CSV file.

    The file is checked before anything is stored: every time readable, no
    time twice, power numeric (empty where not measured yet, measured in some
    row), and the steps between
    times multiples of one frequency (reported, with the missing steps). Rows
    may come in any order. FARM_ID: letters, digits, '_', '.' and '-'.
    Adding a farm that exists with the same data and record says "unchanged"
    (a script may run again); with other data it is refused unless --replace.

    \b
    Example:
      tessaril farm add roof-1 --csv roof.csv --capacity 9.6 --timezone Europe/Berlin
    """

    record = api.add_farm(
        farm_id, csv_path, capacity, timezone=timezone, name=name, time_column=time_column, power_column=power_column, replace=replace,
        issue_time=issue_time, latitude=latitude, longitude=longitude, step_label=step_label, allow_over_capacity=allow_over_capacity,
    )
    if _emitted(output, farm_document(record, outcome=record["outcome"])):
        return
    if record["outcome"] == "unchanged":
        click.echo("Farm %s (%s): unchanged, the same data is stored already" % (record["farm_id"], record["name"]))
        return
    click.echo(
        "Farm %s (%s): %d rows every %s from %s to %s (%s), %g kW"
        % (record["farm_id"], record["name"], record["rows"], record["freq"], local_text(record, record["start"]), local_text(record, record["end"]),
           record["timezone"], record["capacity"])
    )
    click.echo("Day-ahead forecasts issued at %s on the day before%s" % (record["issue_time"], _location_text(record)))
    click.echo("Columns: %s" % ", ".join(record["columns"]))
    if record["step_label"] == "start":
        click.echo("Steps labelled by their start: each is known once it ends.")
    if record["gaps"]:
        click.echo("Missing steps: %d" % record["gaps"])


def _emitted(output, document):
    """JSON or CSV of a farm command's record; False for the table, which the command prints."""
    if output == "table":
        return False
    columns = [Column(k, kind="list" if k == "columns" else "any") for k in document]
    emit_document(output, document, columns=columns, rows=[document])
    return True


def _label_text(record):
    return ": each is known once it ends." if record["step_label"] == "start" else ": each is known at its time stamp."


def _location_text(record):
    if record.get("latitude") is None:
        return "."
    return "; located at %.4f, %.4f." % (record["latitude"], record["longitude"])


@farm.command("set")
@home_option
@click.argument("farm_id")
@click.option("--issue-time", metavar="HH:MM", help="Local time on the day before at which its day-ahead forecasts are issued.")
@click.option("--latitude", type=float, metavar="DEG", help="Degrees north, with --longitude.")
@click.option("--longitude", type=float, metavar="DEG", help="Degrees east (west negative), with --latitude.")
@click.option("--label", "step_label", type=click.Choice(["start", "end"]), help="What each time stamp marks of its step (start: a step is known only once it ends).")
@click.option("--retrain-every", "retrain_every", metavar="DAYS", help="Retrain its graphs every DAYS days in the daily job (1 to 365; 0: never).")
@output_option
@pass_workspace
def farm_set(setup, farm_id, issue_time, latitude, longitude, step_label, retrain_every, output):
    """Change the issue time, the location or the step label of the farm FARM_ID.

    Its series and its graphs stay as they are; the next evaluation uses the
    new issue time.

    \b
    Example:
      tessaril farm set roof-1 --issue-time 09:30
    """

    record = api.set_farm(farm_id, issue_time=issue_time, latitude=latitude, longitude=longitude, step_label=step_label, retrain_every=retrain_every)
    if _emitted(output, farm_document(record)):
        return
    if retrain_every is not None:
        every = record.get("retrain_every")
        click.echo("Farm %s: %s" % (record["farm_id"], "graphs retrained every %d days by the daily job" % every if every else "no retraining by the daily job"))
        if issue_time is None and latitude is None and longitude is None and step_label is None:
            return
    click.echo("Farm %s: day-ahead forecasts issued at %s on the day before%s" % (record["farm_id"], record["issue_time"], _location_text(record)))
    if step_label is not None:
        click.echo("Farm %s: steps labelled by their %s%s" % (record["farm_id"], record["step_label"], _label_text(record)))


@farm.command("append")
@home_option
@click.argument("farm_id")
@click.option("--csv", "csv_path", required=True, type=click.Path(dir_okay=False), metavar="FILE", help="New rows: the farm's time column, power column (may be empty) and any of its other columns.")
@click.option("--replace-overlap", is_flag=True, help="Replace stored rows whose values differ from the file's.")
@click.option("--time-column", metavar="C", help="The time column (default: the farm's, as `farm add` read it, else dtime, time, timestamp, datetime, date_time, date or ds).")
@click.option("--power-column", metavar="C", help="The power column (default: the farm's, as `farm add` read it, else power).")
@click.option("--allow-over-capacity", is_flag=True, help="Store power above 1.5 times the capacity (refused otherwise).")
@output_option
@pass_workspace
def farm_append(setup, farm_id, csv_path, replace_overlap, time_column, power_column, allow_over_capacity, output):
    """Append new measurements to the farm FARM_ID.

    The file is checked as `farm add` checks one. Rows equal to stored ones
    are skipped and a row may fill a stored time's empty values (power not yet
    measured); a row that would change a stored value is refused, naming the
    first, unless --replace-overlap. Nothing is changed unless all of it is.
    """

    record = api.append_farm(
        farm_id, csv_path, replace_overlap=replace_overlap, time_column=time_column, power_column=power_column, allow_over_capacity=allow_over_capacity
    )
    if _emitted(output, farm_document(record, appended=record["appended"], updated=record["updated"], unchanged=record["unchanged"])):
        return
    click.echo(
        "Farm %s: %d row(s) appended, %d updated, %d unchanged; %d rows from %s to %s (%s)"
        % (record["farm_id"], record["appended"], record["updated"], record["unchanged"], record["rows"], local_text(record, record["start"]),
           local_text(record, record["end"]), record["timezone"])
    )
    if record["gaps"]:
        click.echo("Missing steps: %d" % record["gaps"])


@farm.command("list")
@home_option
@output_option
@pass_workspace
def farm_list(setup, output):
    """List the farms with their capacity, frequency, period and issue time.

    The period's first and last times are the farm's local time; JSON and
    CSV give them in ISO 8601 with the farm's UTC offset.

    \b
    Example:
      tessaril farm list --output json
    """

    records = api.list_farms()
    columns = [
        Column("farm_id", "farm"),
        Column("name"),
        Column("capacity", "kW", kind="float"),
        Column("timezone", "time zone"),
        Column("freq"),
        Column("start", "from"),
        Column("end", "to"),
        Column("rows", kind="int"),
        Column("issue_time", "issued"),
        Column("latitude", kind="float"),
        Column("longitude", kind="float"),
        Column("columns", "features", kind="list"),
        Column("step_label", "steps labelled by"),
        # Days between retrainings by the daily job (null: none).
        Column("retrain_every", "retrain every", kind="int"),
    ]
    # The offsets come from pandas' time zones, which the table needs not load.
    rows = [] if output == "table" else [dict(r, start=api.local_time_text(r, r["start"]), end=api.local_time_text(r, r["end"])) for r in records]

    def table():
        click.echo(
            api.format_table(
                ["farm", "name", "kW", "time zone", "freq", "from", "to", "rows", "issued", "features"],
                [
                    [r["farm_id"], r["name"], "%g" % r["capacity"], r["timezone"], r["freq"], r["start"], r["end"], r["rows"], r["issue_time"], ", ".join(r["columns"][1:])]
                    for r in records
                ],
            )
        )

    emit(output, columns, rows, table=table)
