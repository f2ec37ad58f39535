"""Weather forecasts of a farm: runs, each the forecast of some or all of the
farm's weather columns issued at one time, for any times, future included.

A run is kept apart from the farm's measured series (``farms``), so a forecast
never takes the place of a measurement. ``latest_run_covering`` is what a
forecast, issued at some time, reads for a day's weather: the latest run
issued by then that covers the day. ``simulated_run`` makes a run from the
farm's measured weather with an error that grows with lead time, for trying
things out where no archive of real forecasts exists; such runs carry the
source "simulated" wherever they are stored or shown.
"""
import datetime
import gzip
import hashlib
import io
import json
import os

import numpy as np
import pandas as pd
from sqlalchemy import and_, insert, select

from Tessaril.farms import registry as farms
from Tessaril.db import models
from Tessaril.db.retry import retried
from Tessaril.db.weather_tables import WeatherRunDataTB, WeatherRunsTB, weather_run_data, weather_runs
from Tessaril.utils.kept import Kept

__all__ = [
    "WeatherDataError",
    "SIMULATED",
    "add_weather",
    "list_runs",
    "run_frame",
    "latest_run_covering",
    "simulate",
    "simulated_run",
    "add_simulated_run",
]

SIMULATED = "simulated"
ISSUED_AT_COLUMN = "issued_at"
_FORMAT = "csv+gzip;utc"
_TIME_TEXT = "%Y-%m-%d %H:%M:%S"
_ATTEMPTS = 5

# Runs as decoded, by database, run, content and time zone: an evaluation reads
# each day's run once for every graph, and decoding is most of that read. A
# stored run does not change (added again, it must be the same), and its digest
# is in the key all the same.
_decoded = Kept(512)


class WeatherDataError(farms.FarmDataError):
    """A weather forecast that cannot be used; the message says why, in one line."""


def _prepare():
    from Tessaril import workspace

    workspace.prepare()


def _utc_naive(stamp):
    return pd.Timestamp(stamp).tz_convert("UTC").tz_localize(None).to_pydatetime()


def _issue_time(farm, value, what="--issued-at"):
    try:
        stamp = pd.Timestamp(value)
        if stamp is pd.NaT:
            raise ValueError(value)
        if stamp.tzinfo is None and stamp.tz_localize(farm["timezone"], ambiguous=True, nonexistent="NaT") is pd.NaT:
            # A local time that summer time skips was issued at no moment: shifting it would be a guess.
            raise WeatherDataError(
                "%s %r: the local time %s does not exist in %s, where summer time skips that hour: give the time with its UTC offset"
                % (what, value, stamp.strftime("%Y-%m-%d %H:%M"), farm["timezone"])
            )
        return farms.utc_time(farm, value)
    except (ValueError, TypeError) as exc:
        if isinstance(exc, WeatherDataError):
            raise
        raise WeatherDataError("%s %r is not a time: give one such as 2024-05-01 10:00 (the farm's local time) or with its offset" % (what, value)) from None


def _encode(frame):
    text = frame.to_csv(date_format=_TIME_TEXT)
    raw = text.encode("utf-8")
    return gzip.compress(raw, mtime=0), hashlib.sha256(raw).hexdigest()


def _decode(blob, columns):
    text = gzip.decompress(blob).decode("utf-8")
    frame = pd.read_csv(io.StringIO(text), index_col=0, dtype={c: float for c in columns})
    frame.index = pd.DatetimeIndex(pd.to_datetime(frame.index), name="dtime").tz_localize("UTC")
    return frame


def _runs_of_table(farm, table, label, *, issued_at, time_column):
    """(issue time in UTC, frame indexed by UTC times) for each run of the table."""
    table.columns = [str(c) for c in table.columns]
    if len(set(table.columns)) != len(table.columns):
        raise WeatherDataError("%s has repeated column names" % label)
    time_column = farms.pick_column(table, time_column, farms.TIME_NAMES, what="time", option="--time-column", label=label)
    weather_columns = farm["columns"][1:]
    columns = [c for c in table.columns if c not in (time_column, ISSUED_AT_COLUMN)]
    if "power" in columns:
        raise WeatherDataError("%s: a weather forecast has no power column; forecast power with `tessaril forecast`" % label)
    unknown = [c for c in columns if c not in weather_columns]
    if unknown:
        raise WeatherDataError(
            "%s: farm %s has no weather column %s; its weather columns: %s"
            % (label, farm["farm_id"], ", ".join(repr(c) for c in unknown), ", ".join(weather_columns) or "none")
        )
    if not columns:
        raise WeatherDataError("%s has no weather column: give some of %s" % (label, ", ".join(weather_columns)))
    if ISSUED_AT_COLUMN in table.columns:
        if issued_at is not None:
            raise WeatherDataError("%s has an issued_at column: leave out --issued-at, or the column" % label)
        issue_texts = table[ISSUED_AT_COLUMN].astype(str).str.strip()
        issues = farms.parse_times(issue_texts, farm["timezone"], label, ISSUED_AT_COLUMN)
    elif issued_at is None:
        raise WeatherDataError("%s: say when the forecast was issued: --issued-at TIME, or an issued_at column for many runs" % label)
    else:
        issues = pd.DatetimeIndex([_issue_time(farm, issued_at)] * len(table))
    times = farms.parse_times(table[time_column].astype(str), farm["timezone"], label, time_column)
    values = {c: farms.parse_numbers(table[c], label, c) for c in columns}
    whole = pd.DataFrame(values, index=pd.DatetimeIndex(times, name="dtime"))
    runs = []
    for issue in sorted(set(issues)):
        frame = whole[np.asarray(issues == issue)].sort_index(kind="stable")
        duplicated = frame.index.duplicated()
        if duplicated.any():
            first = farms.local_index(frame.index[duplicated][:1], farm["timezone"])[0]
            raise WeatherDataError(
                "%s: %d duplicate time(s) in the run issued at %s, the first %s" % (label, int(duplicated.sum()), _shown(issue, farm), first)
            )
        runs.append((pd.Timestamp(issue), frame))
    return runs


def _shown(stamp, farm):
    """A UTC time as the farm's local time with its offset."""
    return pd.Timestamp(stamp).tz_convert(farm["timezone"]).strftime("%Y-%m-%d %H:%M%z")


def _record(row):
    record = dict(row)
    record.pop("retired_at", None)
    record["columns"] = json.loads(record["columns"])
    for key in ("issued_at", "first", "last"):
        record[key] = pd.Timestamp(record[key]).tz_localize("UTC")
    return record


def add_weather(farm_id, csv, *, issued_at=None, time_column=None, source=None):
    # type: (str, object, object, str, str) -> list
    """Store weather forecast runs of the farm from a CSV file (or frame); return
    one record per run, with ``status`` "added" or "unchanged".

    The file has a time column and some or all of the farm's weather columns,
    for any times. Its issue time is ``issued_at`` or, for an archive of many
    runs, a column "issued_at" (one run per value); times without an offset are
    the farm's local time. A run the farm already has with the same content is
    "unchanged"; with other content it is refused. All runs of the file are
    stored, or none. ``source`` labels the runs (default: the file's path).
    """
    _prepare()
    farm = farms.get_farm(farm_id)
    table, label = farms.read_table(csv)
    if table.empty:
        raise WeatherDataError("%s has no rows" % label)
    runs = _runs_of_table(farm, table, label, issued_at=issued_at, time_column=time_column)
    if source is None:
        source = os.path.abspath(label) if label not in ("<frame>", "<file>") else label
    prepared = []
    for issue, frame in runs:
        blob, digest = _encode(frame.tz_convert("UTC").tz_localize(None))
        row = {
            "farm_id": farm["farm_id"],
            "issued_at": _utc_naive(issue),
            "first": _utc_naive(frame.index[0]),
            "last": _utc_naive(frame.index[-1]),
            "rows": int(len(frame)),
            "columns": json.dumps(list(frame.columns)),
            "source": source,
            "digest": digest,
            "created": datetime.datetime.now(datetime.timezone.utc).strftime(_TIME_TEXT),
        }
        prepared.append((row, blob))
    # Another process that stored one of these runs first: compare with it.
    return retried(lambda: _store(farm, prepared), _ATTEMPTS)


def _store(farm, prepared):
    results = []
    with models.get_engine().begin() as connection:
        for row, blob in prepared:
            same = and_(weather_runs.c.farm_id == row["farm_id"], weather_runs.c.issued_at == row["issued_at"])
            existing = connection.execute(select(weather_runs).where(same)).mappings().first()
            if existing is not None:
                if existing["retired_at"] is not None:
                    raise WeatherDataError(
                        "farm %s: weather run %s issued at %s was deleted; it is kept for what was made with it and not added again"
                        % (farm["farm_id"], existing["run_id"], _shown(pd.Timestamp(row["issued_at"]).tz_localize("UTC"), farm))
                    )
                if existing["digest"] != row["digest"] or existing["columns"] != row["columns"]:
                    raise WeatherDataError(
                        "farm %s has a weather run issued at %s (run %s) with other values: a run, once stored, is not changed"
                        % (farm["farm_id"], _shown(pd.Timestamp(row["issued_at"]).tz_localize("UTC"), farm), existing["run_id"])
                    )
                results.append(dict(_record(existing), status="unchanged"))
                continue
            run_id = connection.execute(insert(weather_runs).values(row)).inserted_primary_key[0]
            connection.execute(insert(weather_run_data).values(run_id=run_id, format=_FORMAT, data=blob))
            results.append(dict(_record(dict(row, run_id=run_id)), status="added"))
    return results


def list_runs(farm_id):
    # type: (str) -> list
    """The farm's weather runs, oldest issue first: run_id, issued_at, first,
    last (UTC Timestamps), rows, columns, source. Deleted runs are left out:
    neither a back-test nor a forecast uses them."""
    _prepare()
    farm = farms.get_farm(farm_id)
    statement = (
        select(weather_runs)
        .where(weather_runs.c.farm_id == farm["farm_id"], weather_runs.c.retired_at.is_(None))
        .order_by(weather_runs.c.issued_at)
    )
    with models.get_engine().connect() as connection:
        return [_record(row) for row in connection.execute(statement).mappings()]


def run_frame(run_id, farm=None):
    # type: (int, object) -> pd.DataFrame
    """The values of run ``run_id``, indexed as the farm's frames are (``farms.local_index``)."""
    row = WeatherRunsTB.find_one(run_id=run_id)
    if row is None:
        raise WeatherDataError("no readable weather run %s" % (run_id,), run_id=run_id)
    farm = farm or farms.get_farm(row["farm_id"])
    key = (models.database_key(), run_id, row["digest"], farm["timezone"])
    frame = _decoded.get(key)
    if frame is None:
        data = WeatherRunDataTB.find_one(run_id=run_id)
        if data is None or data["format"] != _FORMAT:
            raise WeatherDataError("no readable weather run %s" % (run_id,), run_id=run_id)
        frame = _decode(data["data"], json.loads(row["columns"]))
        frame.index = farms.local_index(frame.index, farm["timezone"])
        frame.index.name = "dtime"
        _decoded.put(key, frame)
    # The kept frame is never handed out: a caller may change its own.
    return frame.copy()


def _steps(farm, start, stop):
    """The farm's steps in [start, stop), as its frames index them."""
    return pd.date_range(farms.utc_time(farm, start), farms.utc_time(farm, stop), freq=farm["freq"], inclusive="left", name="dtime")


def latest_run_covering(farm_id, start, stop, issued_by, *, runs=None, frames=None):
    # type: (str, object, object, object, object, object) -> object
    """The latest weather run of the farm issued at or before ``issued_by`` that
    covers every step of [start, stop): (its record, its frame on those steps,
    indexed as the farm's frames), or None. Times without an offset are the
    farm's local time. ``runs`` (what ``list_runs`` gave) and ``frames`` (a
    dict, filled with each run's values as read) spare a caller that asks for
    many periods one read of the database per period."""
    if runs is None:
        runs = list_runs(farm_id)
    if not runs:
        return None
    farm = farms.get_farm(farm_id)
    steps = _steps(farm, start, stop)
    if steps.empty:
        return None
    issued = farms.utc_time(farm, issued_by)
    first, last = steps[0], steps[-1]
    covering = [r for r in runs if r["issued_at"] <= issued and r["first"] <= first and r["last"] >= last]
    if not covering:
        return None
    record = max(covering, key=lambda r: r["issued_at"])
    frames = {} if frames is None else frames
    if record["run_id"] not in frames:
        frames[record["run_id"]] = run_frame(record["run_id"], farm)
    frame = frames[record["run_id"]]
    local = farms.local_index(steps, farm["timezone"])
    on_steps = frame.reindex(local)
    if on_steps.isna().to_numpy().any():
        # A run coarser than the farm's steps (or with gaps) is read between its times.
        combined = frame.reindex(frame.index.union(local))
        on_steps = combined.interpolate(method="time", limit_area="inside").reindex(local)
    on_steps.index.name = "dtime"
    return record, on_steps


def simulate(measured, issued_at, *, seed=0, error=0.05, growth=0.01):
    # type: (pd.DataFrame, object, int, float, float) -> pd.DataFrame
    """A simulated forecast of ``measured`` (weather columns by time) issued at
    ``issued_at`` (a time in the index's convention): each value plus a normal
    error of ``error`` + ``growth`` per hour of lead time, times the column's
    spread, never below 0 for a column that never is. Same index and columns."""
    frame = pd.DataFrame(measured).astype(float)
    index = pd.DatetimeIndex(frame.index)
    issue = pd.Timestamp(issued_at)
    lead_hours = np.asarray((index - issue) / pd.Timedelta(hours=1), dtype=float)
    if (lead_hours < 0).any():
        raise WeatherDataError("a forecast issued at %s cannot forecast times before it, such as %s" % (issue, index[lead_hours < 0][0]))
    generator = np.random.default_rng([int(seed), int(issue.value // 10**9) % 2**32])
    out = {}
    for column in frame.columns:
        values = frame[column].to_numpy(dtype=float)
        spread = float(np.nanstd(values)) if np.isfinite(values).sum() > 1 else 0.0
        spread = spread or 1.0
        noisy = values + generator.standard_normal(len(values)) * spread * (error + growth * lead_hours)
        if np.nanmin(values) >= 0:
            noisy = np.clip(noisy, 0.0, None)
        out[column] = noisy
    return pd.DataFrame(out, index=frame.index)


def simulated_run(farm_id, issued_at, days=2, seed=0):
    # type: (str, object, int, int) -> pd.DataFrame
    """A simulated forecast run of the farm (``simulate``): its measured weather
    from the step after ``issued_at`` to the end of the ``days``-th local day
    after it. A frame with the columns "time" (with UTC offset) and the weather
    columns, for ``add_weather`` (``add_simulated_run`` stores it labelled "simulated")."""
    farm = farms.get_farm(farm_id)
    issue = _issue_time(farm, issued_at)
    local_issue = issue.tz_convert(farm["timezone"])
    end = (local_issue.tz_localize(None).normalize() + pd.Timedelta(days=int(days) + 1)).strftime("%Y-%m-%d")
    weather = farms.load_series(farm["farm_id"]).drop(columns=["power"])
    if weather.shape[1] == 0:
        raise WeatherDataError("farm %s has no weather columns to forecast" % farm["farm_id"], farm_id=farm["farm_id"])
    since = farms.local_time(farm, issue)
    window = weather[(weather.index > since) & (weather.index < farms.local_time(farm, end))]
    if window.empty:
        raise WeatherDataError("farm %s has no measured weather after %s to simulate a forecast from" % (farm["farm_id"], _shown(issue, farm)), farm_id=farm["farm_id"])
    frame = simulate(window, since, seed=seed)
    local = pd.DatetimeIndex(frame.index)
    local = local if local.tz is not None else local.tz_localize(farm["timezone"])
    frame.insert(0, "time", [stamp.isoformat() for stamp in local])
    return frame.reset_index(drop=True)


def add_simulated_run(farm_id, issued_at, days=2, seed=0):
    # type: (str, object, int, int) -> dict
    """Store ``simulated_run``'s run, labelled "simulated"; its record with ``status``."""
    frame = simulated_run(farm_id, issued_at, days=days, seed=seed)
    return add_weather(farm_id, frame, issued_at=issued_at, source=SIMULATED)[0]
