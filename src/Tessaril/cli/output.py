"""``--output table|json|csv``: the rows a command prints, for a person or a program.

A command describes its rows once, as columns (key, header, kind), and prints
them in the format asked for:

- ``table``: the aligned text table (with the command's own lines around it);
- ``json``: one JSON document, typed: numbers as numbers, missing values as
  null, times as ISO 8601 text with their UTC offset (a farm's times in its
  local time, record times in UTC written with ``Z``), lists as arrays;
- ``csv``: a header line of the keys, then one line per row; times as in JSON,
  lists joined with ";", missing values empty, a text cell that a spreadsheet
  would read as a formula guarded as the dashboard guards it.

Every command that reports something takes ``-o``, before its name or after it.
"""
import csv
import datetime
import io
import json
import math
import numbers

import click

from Tessaril import api
from Tessaril.api import guard_cell, METRIC_TABLE, STORED_EVALUATION_OFFSET, utc_iso

__all__ = [
    "FORMATS",
    "OUTPUT_HELP",
    "RANKED_COLUMNS",
    "DAILY_COLUMNS",
    "Column",
    "emit",
    "emit_document",
    "document_value",
    "records",
    "json_value",
    "iso_time",
    "ranked_records",
    "daily_records",
    "evaluation_document",
    "emit_evaluations",
    "echo_ranked",
]

FORMATS = ("table", "json", "csv")


OUTPUT_HELP = "table for reading; json or csv for a program (typed fields, times in ISO 8601 with their offset)."


class Column(object):
    """One field of a row: ``key`` in JSON and CSV, ``header`` in the table,
    ``kind`` one of "text", "int", "float", "time", "utc", "list", "any"
    ("utc": a record time, written in UTC with ``Z``); ``offset`` (a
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
        text = value.strip()
        value = datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith("Z") else text)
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
    if kind == "utc":
        return utc_iso(value, offset)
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
        return guard_cell(";".join("" if v is None else str(v) for v in value))
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, sort_keys=True)
    return guard_cell(str(value))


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

        formats = {i: c.cell for i, c in enumerate(columns) if c.cell is not None}
        click.echo(api.format_table([c.header for c in columns], [[row.get(c.key) for c in columns] for row in rows], formats=formats))


def document_value(value):
    """A command's result (dicts, lists, numbers, times, text) as typed JSON has it."""
    return json_value(value)


def emit_document(output, document, columns=None, rows=None, table=None):
    """Print a command's result as ``output`` asks: JSON the ``document`` (a
    dict or list, typed by ``json_value``; times without an offset taken as
    UTC); CSV the ``rows`` by ``columns`` (default: the document as one row of
    its keys); the table form by calling ``table``."""
    if output == "json":
        click.echo(json.dumps(document_value(document), ensure_ascii=False, indent=2))
    elif output == "csv":
        if columns is None:
            listed = document if isinstance(document, list) else [document]
            keys = []
            for row in listed:
                keys += [k for k in row if k not in keys]
            columns, rows = [Column(k, kind="any") for k in keys], listed
        emit("csv", columns, rows or [])
    elif table is not None:
        table()


# --- ranked rows of evaluations -----------------------------------------------


RANKED_COLUMNS = [
    Column("farm_id"),
    Column("evaluation_id", kind="int"),
    Column("rank", kind="int"),
    Column("graph_id", kind="int"),
    Column("name"),
] + [Column(m.name, kind="float") for m in METRIC_TABLE if m.kind == "point"] + [
    Column("status"),
    Column("evaluated_at", kind="utc", offset=STORED_EVALUATION_OFFSET),
    Column("reason"),
    # Lineage: the graph version scored, its training period, and whether the period scored lies in it.
    Column("version"),
    Column("trained_from"),
    Column("trained_to"),
    Column("in_sample"),
    # The quantile figures last: empty for a point-only graph.
] + [Column(m.name, kind="any" if m.value == "levels" else "float") for m in METRIC_TABLE if m.kind != "point"]

_FIGURES = {m.name for m in METRIC_TABLE}
DAILY_COLUMNS = [Column("farm_id"), Column("evaluation_id", kind="int"), Column("day")] + [
    c for c in RANKED_COLUMNS if c.key in ("graph_id", "name") or c.key in _FIGURES
]


def ranked_records(farm_id, evaluation_id, ranked):
    """Rows (dicts by RANKED_COLUMNS' keys) of an evaluation's ranked rows."""
    import dataclasses

    return [dict(dataclasses.asdict(row), farm_id=farm_id, evaluation_id=evaluation_id) for row in ranked]


def daily_records(farm_id, result):
    rows = []
    for row in result["ranked"]:
        for day, m in sorted((result.get("daily_metrics") or {}).get(row.graph_id, {}).items()):
            rows.append(
                dict(
                    {f.name: getattr(m, f.name, None) for f in METRIC_TABLE},
                    farm_id=farm_id, evaluation_id=result.get("evaluation_id"), day=day.strftime("%Y-%m-%d"), graph_id=row.graph_id,
                    name=row.name,
                )
            )
    return rows


def evaluation_document(farm_id, result, capacity, daily=False):
    """One evaluation of a farm as JSON has it: how it was measured, its ranked
    rows, and with ``daily`` the figures of every day."""
    start, end = result["period"]
    document = {
        "farm_id": farm_id,
        "evaluation_id": json_value(result.get("evaluation_id")),
        "graph_id": json_value(result.get("graph_id")),
        "start": json_value(start),
        "end": json_value(end),
        "capacity": json_value(capacity, "float"),
        "issue_time": result.get("issue_time"),
        "weather": result.get("weather"),
        "hours": result.get("hours"),
        "steps": json_value(result.get("steps")),
        "in_sample": bool(result.get("in_sample")),
        "weather_days": json_value(result.get("weather_days")),
        # N: a back-test of the graphs refitted every N days (no stored version's score); null otherwise.
        "refit_every": json_value(result.get("refit_every")),
        "refit_holdout": json_value(result.get("refit_holdout")),
        # The hours of the interval figures and the reliability (a PV farm's: daylight), and the figure ranked by.
        "interval_hours": result.get("interval_hours"),
        "rank_by": result.get("rank_by") or "score",
        "ranked": records(RANKED_COLUMNS[2:], ranked_records(farm_id, result.get("evaluation_id"), result["ranked"])),
    }
    if daily:
        document["daily"] = records(DAILY_COLUMNS[2:], daily_records(farm_id, result))
    return document


def emit_evaluations(output, evaluated, daily=False, table=None, single=False):
    """Print evaluations (a list of (farm id, result, capacity)): JSON a list
    of their documents (``single``: the one document), CSV their ranked rows (with ``daily``, their daily
    rows), or ``table``."""
    if output == "json":
        documents = [evaluation_document(f, r, c, daily) for f, r, c in evaluated]
        click.echo(json.dumps(documents[0] if single else documents, ensure_ascii=False, indent=2))
    elif output == "csv":
        if daily:
            emit("csv", DAILY_COLUMNS, [row for f, r, _ in evaluated for row in daily_records(f, r)])
        else:
            emit("csv", RANKED_COLUMNS, [row for f, r, _ in evaluated for row in ranked_records(f, r.get("evaluation_id"), r["ranked"])])
    else:
        table()


def echo_ranked(farm_id, result, capacity, heading=None):
    """Print an evaluation's ranked table: the lines saying how it was measured
    (or ``heading``), then the score table."""

    click.echo(api.ranked_text(farm_id, result, capacity, heading=heading))


# --- the other commands' results ------------------------------------------------
# Each command that reports something gives JSON one document of the shape the
# user guide's table lists (docs/user-guide/scripts.md, "Every command's JSON"),
# and CSV its rows.


def local_iso(farm, value):
    """A time of the farm's data in the farm's local time, ISO 8601 with its offset."""
    import pandas as pd

    if value is None or value == "":
        return None
    stamp = pd.Timestamp(value)
    if stamp.tzinfo is None:
        stamp = stamp.tz_localize(farm["timezone"], ambiguous=True, nonexistent="shift_forward")
    else:
        stamp = stamp.tz_convert(farm["timezone"])
    return stamp.isoformat()


def local_text(farm, value):
    """A time of the farm's data for a person: its local time with the UTC offset, "2024-05-01 10:00:00+02:00"."""
    shown = local_iso(farm, value)
    return "-" if shown is None else shown.replace("T", " ", 1)


FARM_KEYS = (
    "farm_id", "name", "capacity", "timezone", "freq", "start", "end", "rows", "gaps", "issue_time", "step_label",
    "latitude", "longitude", "retrain_every", "columns",
)


def farm_document(record, **extra):
    """A farm's record as JSON has it: its period in the farm's local time with the offset."""
    document = {key: record.get(key) for key in FARM_KEYS}
    for key in ("start", "end"):
        if document[key]:
            document[key] = local_iso(record, document[key])
    document.update(extra)
    return document


WEATHER_RUN_COLUMNS = [
    Column("run_id", kind="int"),
    Column("issued_at", kind="utc"),
    Column("first", kind="time"),
    Column("last", kind="time"),
    Column("rows", kind="int"),
    Column("columns", kind="list"),
    Column("source"),
    Column("status"),
]


def weather_run_rows(farm, runs):
    """Weather runs as JSON and CSV have them: issued in UTC, their times in the farm's local time."""
    return [dict(run, first=local_iso(farm, run.get("first")), last=local_iso(farm, run.get("last"))) for run in runs]


def retired_document(result):
    return {
        "kind": result.get("kind"),
        "id": result.get("id"),
        "outcome": result.get("outcome"),
        "retired_at": utc_iso(result.get("retired_at")),
        "graphs": list(result.get("graphs") or ()),
        "forced": result.get("forced"),
    }


TRAINED_COLUMNS = [
    Column("farm_id"),
    Column("id", kind="int"),
    Column("name"),
    Column("outcome"),
    Column("reason"),
    Column("warning"),
    Column("start"),
    Column("end"),
]


def trained_rows(farm_id, rows, period=None):
    listed = []
    for r in rows:
        start, end = (r.get("period") or period or [None, None])[:2]
        listed.append(
            {"farm_id": farm_id, "id": r.get("id"), "name": r.get("name"), "outcome": r.get("outcome"), "reason": r.get("reason"),
             "warning": r.get("warning"), "start": None if start is None else str(start), "end": None if end is None else str(end)}
        )
    return listed


def promote_document(row):
    return {
        "farm_id": row["biz_id"],
        "online_graph_id": row["id"],
        "graph_id": row["source_graph_id"],
        "name": row["name"],
        "score": json_value(row.get("score"), "float"),
        "replaced_graph_id": row.get("replaced_graph_id"),
        "unchanged": bool(row.get("unchanged")),
        "ranked_by": row.get("ranked_by"),
        "left_out": [{"graph_id": g, "name": n, "reason": r} for g, n, r in row.get("left_out") or ()],
    }


FORECAST_STEP_COLUMNS = [Column("time", kind="time"), Column("forecast", kind="float"), Column("measured", kind="float")]


def forecast_steps(result):
    frame = result["frame"]
    measured = "measured" in frame.columns
    return [
        {"time": local_iso(result, stamp) if result.get("timezone") else stamp, "forecast": row["forecast"], "measured": row["measured"] if measured else None}
        for stamp, row in frame.iterrows()
    ]


def forecast_document(result):
    """``forecast``'s answer: the issue time in UTC and in the farm's local time, and its steps."""
    issued = result["issued_at"]
    return {
        "farm_id": result["farm_id"],
        "day": str(result["day"]),
        "graph_id": result["graph_id"],
        "issued_at": utc_iso(issued),
        "issued_at_local": issued.tz_convert(result["timezone"]).isoformat() if result.get("timezone") else None,
        "weather": result.get("weather"),
        "rows": len(result["frame"]) if result.get("as_issued") else result.get("rows_written"),
        "replay": bool(result.get("replay")),
        "as_issued": bool(result.get("as_issued")),
        "accuracy": json_value(result.get("accuracy"), "float"),
        "capacity": json_value(result.get("capacity"), "float"),
        "out": result.get("out"),
        "warning": result.get("warning"),
        "steps": records(FORECAST_STEP_COLUMNS, forecast_steps(result)),
    }
