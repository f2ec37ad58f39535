"""``--output table|json|csv``: the rows a command prints, for a person or a program.

A command describes its rows once, as columns (key, header, kind), and prints
them in the format asked for:

- ``table``: the aligned text table (with the command's own lines around it);
- ``json``: one JSON document, typed: numbers as numbers, missing values as
  null, times as ISO 8601 text with their UTC offset, lists as arrays;
- ``csv``: a header line of the keys, then one line per row; times as in JSON,
  lists joined with ";", missing values empty.
"""
import csv
import datetime
import io
import json
import math
import numbers

import click

__all__ = ["FORMATS", "Column", "output_option", "OUTPUT_HELP", "emit", "json_value", "iso_time"]

FORMATS = ("table", "json", "csv")


OUTPUT_HELP = "table for reading; json or csv for a program (typed fields, times in ISO 8601 with their offset)."


def _resolve_output(ctx, param, value):
    # The command's own -o, else the one before the command's name.
    return value or ctx.find_root().params.get("output") or "table"


def output_option(command):
    return click.option(
        "-o",
        "--output",
        "output",
        type=click.Choice(FORMATS),
        default=None,
        callback=_resolve_output,
        help=OUTPUT_HELP + " [default: table]",
    )(command)



class Column(object):
    """One field of a row: ``key`` in JSON and CSV, ``header`` in the table,
    ``kind`` one of "text", "int", "float", "time", "list", "any"; ``offset`` (a
    ``datetime.timezone``) is given to naive times; ``cell`` writes the table's cell."""

    __slots__ = ("key", "header", "kind", "offset", "cell")

    def __init__(self, key, header=None, kind="text", offset=None, cell=None):
        self.key, self.header, self.kind, self.offset, self.cell = key, header or key, kind, offset, cell


def iso_time(value, offset=None):
    """``value`` (a datetime, a pandas Timestamp or text) as ISO 8601 with its
    UTC offset; a naive time gets ``offset`` (UTC when None)."""
    if value is None or value == "":
        return None
    if isinstance(value, str):
        value = datetime.datetime.fromisoformat(value.strip())
    if hasattr(value, "to_pydatetime"):
        value = value.to_pydatetime()
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return value.isoformat()
    if value.tzinfo is None:
        value = value.replace(tzinfo=offset or datetime.timezone.utc)
    return value.isoformat()


def json_value(value, kind="any", offset=None):
    """``value`` as JSON has it for a column of ``kind``."""
    if value is None:
        return None
    if kind == "time":
        return iso_time(value, offset)
    if kind == "list":
        return [json_value(v) for v in value]
    if isinstance(value, bool):
        return value
    if isinstance(value, numbers.Integral) and kind != "float":
        return int(value)
    if isinstance(value, numbers.Real):
        number = float(value)
        return None if math.isnan(number) or math.isinf(number) else number
    if kind == "int":
        return int(value)
    if kind == "float":
        return float(value)
    if isinstance(value, (list, tuple)):
        return [json_value(v) for v in value]
    if isinstance(value, dict):
        return {str(k): json_value(v) for k, v in value.items()}
    if isinstance(value, (datetime.datetime, datetime.date)) or hasattr(value, "to_pydatetime"):
        return iso_time(value, offset)
    return str(value)


def _csv_cell(value, column):
    value = json_value(value, column.kind, column.offset)
    if value is None:
        return ""
    if isinstance(value, list):
        return ";".join("" if v is None else str(v) for v in value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, sort_keys=True)
    return str(value)


def records(columns, rows):
    """The rows (dicts) as JSON objects of the columns' keys, in column order."""
    return [{c.key: json_value(row.get(c.key), c.kind, c.offset) for c in columns} for row in rows]


def emit(output, columns, rows, table=None, document=None):
    """Print ``rows`` (dicts by column key) as ``output`` asks. ``table`` prints
    the table form (default: the columns' aligned table); ``document`` makes the
    JSON document of the records (default: the list itself)."""
    if output == "json":
        listed = records(columns, rows)
        click.echo(json.dumps(document(listed) if document else listed, ensure_ascii=False, indent=2))
    elif output == "csv":
        buffer = io.StringIO()
        writer = csv.writer(buffer, lineterminator="\n")
        writer.writerow([c.key for c in columns])
        for row in rows:
            writer.writerow([_csv_cell(row.get(c.key), c) for c in columns])
        click.echo(buffer.getvalue(), nl=False)
    elif table is not None:
        table()
    else:
        from Tessaril import report

        formats = {i: c.cell for i, c in enumerate(columns) if c.cell is not None}
        click.echo(report.format_table([c.header for c in columns], [[row.get(c.key) for c in columns] for row in rows], formats=formats))
