"""Farms: a farm's measured power series and its record, kept in the database.

``add_farm`` reads a CSV file (a time column, a power column, any weather or
feature columns), checks it and stores the series and the record, so that
every process and every worker that reaches the database reads the same farm.
``load_series`` gives the series back as a frame; the shipped data source
``FarmSeries`` (catalogue id 102) is how graphs read it.
"""
import datetime
import functools
import gzip
import hashlib
import io
import json
import os
import re
import threading
import warnings
from typing import Any, List, Optional

from sqlalchemy import and_, delete, insert, update
from sqlalchemy import exc as sa_exc

from Tessaril.db import models
from Tessaril.db.retired import retired_farm_error
from Tessaril.db.farm_tables import FarmSeriesTB, FarmsTB, farm_series, farms
from Tessaril.db.retry import Conflict, retried
from Tessaril.errors import BadInputError, NotFoundError
from Tessaril.forecasting.dayahead import DEFAULT_ISSUE_TIME, DEFAULT_STEP_LABEL, check_issue_time, known_after
from Tessaril.records import AddedFarm, FarmRecord
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")  # the listings read no series
np = lazy_module("numpy")

__all__ = [
    "local_time_text",
    "FarmDataError",
    "UnknownFarmError",
    "DEMO_FARM_ID",
    "DEMO_CSV",
    "add_farm",
    "append_farm",
    "local_index",
    "local_time",
    "utc_time",
    "set_farm",
    "known_after",
    "MAX_EVERY",
    "check_every",
    "list_farms",
    "get_farm",
    "active_farm",
    "one_farm_context",
    "graph_filter",
    "load_series",
    "register_demo_farm",
]

DEMO_FARM_ID = "pv-denver"
# What a step's time stamp marks: the end of the period it measures unless the
# farm says its start (then a step is known only once it ends).
STEP_LABELS = ("start", "end")
# Where the demo farm's weather was measured (data/README.md).
DEMO_LOCATION = (39.73, -105.18)
DEFAULT_USERID = "local"
DEFAULT_TYPE = "power"
# Series stored before times were kept in UTC: local times without a zone.
_LOCAL_FORMAT = "csv+gzip"
# Times in UTC, written without an offset.
_FORMAT = "csv+gzip;utc"
_FARM_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}\Z")
# Tried in this order when no time column is named.
TIME_NAMES = ("dtime", "time", "timestamp", "datetime", "date_time", "date", "ds")
_TIME_TEXT = "%Y-%m-%d %H:%M:%S"
# An append that loses a race against another one reads the series again this often.
# An append that another append overtook is computed again over it, after a
# pause that doubles up to _MAX_PAUSE: 16 appends at once all get through.
_ATTEMPTS = 60
_PAUSE = 0.01
_MAX_PAUSE = 0.5
# kW: a terawatt, far beyond any farm; larger is a typing error.
MAX_CAPACITY = 1e9


# The shipped series of the demo farm (data/README.md), also a start for a guide;
# the same file as the FarmCSV node's, without importing the node (and pandas).
DEMO_CSV = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "pv_hourly.csv")


class FarmDataError(BadInputError):
    """A farm's CSV or parameters that cannot be used; the message says why, in one line."""


class UnknownFarmError(NotFoundError):
    """No farm with that id in the database."""


def _check_farm_id(farm_id):
    if not isinstance(farm_id, str) or not _FARM_ID.match(farm_id):
        raise FarmDataError(
            "invalid farm id %r: use up to 64 letters, digits, '_', '.' and '-', starting with a letter or digit" % (farm_id,)
        )


def _check_timezone(timezone):
    try:
        pd.Timestamp("2000-01-01", tz=timezone)
    except Exception:
        raise FarmDataError("unknown time zone %r: use a name such as UTC, Europe/Berlin or Etc/GMT-8" % (timezone,)) from None


# Asked for every time a frame or a stamp is placed: the answer is the zone's own.
@functools.lru_cache(maxsize=None)
def _has_summer_time(timezone):
    offsets = {pd.Timestamp("2024-%02d-15" % month, tz=timezone).utcoffset() for month in (1, 7)}
    return len(offsets) > 1


# How a farm's frames are indexed. Times are stored in UTC; a frame gives them
# back in the farm's local time. In a zone of fixed offset (UTC, Etc/GMT-1,
# Asia/Shanghai) that is a local time without a zone mark, as farms have always
# been read, so their periods, features and scores stay what they were. In a zone
# with summer time local times repeat an hour each autumn and skip one each
# spring, so the index keeps its zone (tz-aware: 2024-10-27 02:00+02:00, then
# 02:00+01:00): days are local days of 23 or 25 hours, the hour of day is local,
# lags counted in steps of time ("h") count real hours, and a period given
# without a zone (a day, "2024-03-31 06:00") is local time on that index
# (``graph.frames.in_period``).
def local_index(utc_times, timezone):
    # type: (pd.DatetimeIndex, str) -> pd.DatetimeIndex
    """``utc_times`` (tz-aware) as the farm's frames index them."""
    local = pd.DatetimeIndex(utc_times).tz_convert(timezone)
    return local if _has_summer_time(timezone) else local.tz_localize(None)


def local_time(farm, value):
    # type: (dict, object) -> pd.Timestamp
    """``value`` (a time with or without an offset) as a time of the farm's
    frames: local, tz-aware where the zone has summer time."""
    stamp = pd.Timestamp(value)
    timezone = farm["timezone"]
    if stamp.tzinfo is None:
        if _has_summer_time(timezone):
            return stamp.tz_localize(timezone, ambiguous=True, nonexistent="shift_forward")
        return stamp
    stamp = stamp.tz_convert(timezone)
    return stamp if _has_summer_time(timezone) else stamp.tz_localize(None)


def utc_time(farm, value):
    # type: (dict, object) -> pd.Timestamp
    """``value`` (with an offset, or the farm's local time without one) in UTC, tz-aware."""
    stamp = local_time(farm, value)
    if stamp.tzinfo is None:
        stamp = stamp.tz_localize(farm["timezone"])
    return stamp.tz_convert("UTC")


def _local_to_utc(times, timezone, label, column):
    """Times without an offset, taken as local times of ``timezone``, in UTC."""
    if not _has_summer_time(timezone):
        return times.tz_localize(timezone).tz_convert("UTC")
    missing = times.tz_localize(timezone, ambiguous=True, nonexistent="NaT").isna()
    if missing.any():
        first = list(missing).index(True)
        raise FarmDataError(
            "%s: local time %s in column %r (line %d) does not exist in %s: summer time skips that hour"
            % (label, times[first], column, _line(first), timezone)
        )
    repeated = times.tz_localize(timezone, ambiguous="NaT", nonexistent="NaT").isna()
    if repeated.any():
        # The hour that repeats when summer time ends is told apart by the order
        # of the rows: the first 02:30 is still summer time, or in a file written
        # newest first the last one. Rows in another order cannot tell them apart.
        newest_first = bool(times[0] > times[-1])
        ordered = times[::-1] if newest_first else times
        try:
            utc = ordered.tz_localize(timezone, ambiguous="infer").tz_convert("UTC")
            if not utc.is_monotonic_increasing:
                raise ValueError("the rows are not in the order of time")
            return utc[::-1] if newest_first else utc
        except Exception:
            first = list(repeated).index(True)
            raise FarmDataError(
                "%s: local time %s in column %r (line %d) occurs twice in %s where summer time ends, and the rows do not "
                "say which: give the times with their UTC offset" % (label, times[first], column, _line(first), timezone)
            ) from None
    return times.tz_localize(timezone).tz_convert("UTC")


def _check_capacity(capacity):
    try:
        value = float(capacity)
    except (TypeError, ValueError):
        raise FarmDataError("capacity %r is not a number (kW)" % (capacity,)) from None
    if not 0 < value <= MAX_CAPACITY:
        raise FarmDataError("capacity must be a positive number of kW up to %g, not %r" % (MAX_CAPACITY, capacity))
    return value


def _header(csv):
    """The names of the file's header line as written (the reader renames a
    repeated one "power.1"), or None when the file cannot be read twice."""
    seekable = False
    if not isinstance(csv, (str, os.PathLike)):
        try:
            seekable = bool(csv.seekable())
        except Exception:
            return None
        if not seekable:
            return None
    position = csv.tell() if seekable else None
    try:
        first = pd.read_csv(csv, dtype=str, header=None, nrows=1, keep_default_na=False, skipinitialspace=True)
    except Exception:
        return None  # the full read says what is wrong
    finally:
        if seekable:
            csv.seek(position)
    return [str(name) for name in first.iloc[0]] if len(first) else None


def _label(csv):
    return os.fspath(csv) if isinstance(csv, (str, os.PathLike)) else getattr(csv, "name", "<file>")


def read_table(csv):
    if isinstance(csv, pd.DataFrame):
        return csv.reset_index() if csv.index.name else csv.copy(), "<frame>"
    label = _label(csv)
    try:
        header = _header(csv)
        if header is not None and len(set(header)) != len(header):
            raise FarmDataError("%s has repeated column names" % label)
        frame = pd.read_csv(csv, dtype=str, keep_default_na=False, skipinitialspace=True)
    except FileNotFoundError:
        raise FarmDataError("no such file: %s" % label, path=label) from None
    except (OSError, UnicodeDecodeError, pd.errors.ParserError, pd.errors.EmptyDataError) as exc:
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise FarmDataError("cannot read %s as CSV: %s" % (label, reason), path=label) from None
    return frame, label


def _is_text(column):
    return column.dtype == object or isinstance(column.dtype, pd.StringDtype)


def _read_typed(csv):
    """The file read by the parser's own number reading: a table whose columns
    other than text are finite numbers or empty, as the text reading would give
    them; or None wherever that reading could differ (a cell that is not a plain
    number, an infinite one, an empty time): the text reading then says what is
    wrong, in its words. Files only, read twice when they must be."""
    if isinstance(csv, pd.DataFrame):
        return None
    if not isinstance(csv, (str, os.PathLike)):
        try:
            if not csv.seekable():
                return None
        except Exception:
            return None
    position = None if isinstance(csv, (str, os.PathLike)) else csv.tell()
    try:
        header = _header(csv)
        if header is None or len(set(header)) != len(header):
            return None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # Only an empty cell is missing, as in the text reading ("NA" is no number there).
            table = pd.read_csv(csv, keep_default_na=False, na_values=[""], skipinitialspace=True)
    except Exception:
        return None  # the text reading says what is wrong
    finally:
        if position is not None:
            csv.seek(position)
    if table.empty:
        return None
    for name in table.columns:
        column = table[name]
        if _is_text(column):
            continue
        if column.dtype.kind not in "iuf":
            return None
        if column.dtype.kind == "f" and np.isinf(column.to_numpy()).any():
            return None
    return table, _label(csv)


def pick_column(frame, wanted, candidates, *, what, option, label):
    columns = [str(c) for c in frame.columns]
    if wanted:
        if wanted not in columns:
            raise FarmDataError("%s has no %s column %r; its columns: %s" % (label, what, wanted, ", ".join(columns)))
        return wanted
    lowered = {c.strip().lower(): c for c in columns}
    for name in candidates:
        if name in lowered:
            return lowered[name]
    raise FarmDataError(
        "%s has no column named %s: name the %s column with %s; its columns: %s"
        % (label, " or ".join(candidates), what, option, ", ".join(columns))
    )


def _line(position):
    # Header on line 1, the first row on line 2.
    return position + 2


# A time of day followed by an offset from UTC (or a name for UTC itself).
_OFFSET = re.compile(r"\d:\d\d(?::\d\d(?:[.,]\d+)?)?\s*(?:Z|UTC|GMT|[+-]\d\d(?::?\d\d)?)\s*\Z", re.IGNORECASE)


def _one_layout(texts):
    """Whether every text has the first one's characters where it has no
    digit, and digits where it has them: then a pattern of digits and those
    characters (``_OFFSET``) matches all of them or none."""
    if len(texts) < 2:
        return True
    lengths = texts.str.len().to_numpy()
    width = lengths[0]
    if not 0 < width <= 64 or (lengths != width).any():
        return False
    try:
        codes = np.asarray(texts.to_numpy(dtype=str), dtype="U%d" % width).view(np.uint32).reshape(len(texts), width)
    except (ValueError, TypeError):
        return False
    shape = np.where((codes >= 48) & (codes <= 57), 48, codes)
    return bool((shape == shape[0]).all())


def _check_offsets(texts, label, column):
    """Refuse a column where some times carry an offset and others do not: the
    ones without would be read as UTC beside the others, not as local time."""
    if _one_layout(texts):
        return  # every row matches as the first does
    carries = texts.str.contains(_OFFSET)
    if carries.all() or not carries.any():
        return
    with_offset = int(carries.to_numpy().argmax())
    without = int((~carries).to_numpy().argmax())
    raise FarmDataError(
        "%s: column %r mixes times with an offset and times without one: line %d has one (%r), line %d has none (%r); "
        "give every time an offset, or none (times without one are the farm's local time)"
        % (label, column, _line(with_offset), texts.iloc[with_offset], _line(without), texts.iloc[without])
    )


def parse_times(texts, timezone, label, column):
    _check_offsets(texts, label, column)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            times = pd.DatetimeIndex(pd.to_datetime(texts, errors="coerce"))
        except (ValueError, TypeError):
            # Offsets that differ from row to row (a change of summer time): compare in UTC.
            # pandas 3 refuses them; earlier ones return objects, which the index refuses.
            times = pd.DatetimeIndex(pd.to_datetime(texts, errors="coerce", utc=True))
    if times.isna().any():
        # The format was guessed from the first row; rows written another way get a second
        # reading. pandas before 2.0 guesses row by row already and takes "mixed" for a
        # format that no row has, so that reading counts only where it reads more rows.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                again = pd.DatetimeIndex(pd.to_datetime(texts, errors="coerce", format="mixed", utc=times.tz is not None))
            except (ValueError, TypeError):
                again = times
        if again.isna().sum() < times.isna().sum():
            times = again
    bad = np.asarray(pd.isna(times))
    if bad.any():
        first = int(bad.argmax())
        raise FarmDataError(
            "%s: %d time(s) in column %r cannot be read, the first %r on line %d"
            % (label, int(bad.sum()), column, texts.iloc[first], _line(first))
        )
    if times.tz is not None:
        return times.tz_convert("UTC")
    return _local_to_utc(times, timezone, label, column)


def parse_numbers(texts, label, column):
    if isinstance(texts.dtype, np.dtype) and texts.dtype.kind in "iuf":
        # Numbers already (read by the parser, ``_read_typed``, or a frame's): the
        # text reading below is only for what it says of an infinite one.
        values = texts.to_numpy(dtype=float)
        if not np.isinf(values).any():
            return values
    stripped = texts.astype(str).str.strip()
    values = pd.to_numeric(stripped.where(stripped != "", None), errors="coerce").astype(float)
    written = (stripped != "").to_numpy()
    missing = values.isna().to_numpy()
    unread = written & missing
    if unread.any():
        unread &= (stripped.str.lower() != "nan").to_numpy()
    # pandas before 2 reads a number beyond a float's range ("1e400") as missing, not as infinite.
    for i in np.flatnonzero(unread):
        try:
            values.iloc[i] = float(stripped.iloc[i])
        except ValueError:
            raise FarmDataError(
                "%s: column %r must be numeric, but line %d holds %r" % (label, column, _line(i), texts.iloc[i])
            ) from None
    infinite = np.isinf(values.to_numpy(dtype=float))
    if infinite.any():
        i = int(infinite.argmax())
        raise FarmDataError(
            "%s: column %r must hold finite numbers, but line %d holds %r" % (label, column, _line(i), texts.iloc[i])
        )
    return values.astype(float).to_numpy()


def _nanoseconds(index):
    """The times as integers of nanoseconds (in UTC where they carry a zone), whatever the index's unit."""
    index = pd.DatetimeIndex(index)
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    return index.to_numpy(dtype="datetime64[ns]").view(np.int64)


def _frequency(index, label):
    # On the integer times: the differences are those of the times (in UTC where they carry a zone).
    steps = np.diff(_nanoseconds(index))
    step = int(steps.min())
    uneven = steps % step != 0
    if uneven.any():
        i = int(uneven.argmax())
        raise FarmDataError(
            "%s: the times are not regular: %s follows %s after %s, which is not a multiple of the smallest step %s"
            % (label, index[i + 1], index[i], pd.Timedelta(int(steps[i])), pd.Timedelta(step))
        )
    gaps = int((steps // step - 1).sum())
    return _step_text(pd.Timedelta(step)), gaps


# Largest first, in nanoseconds.
_STEP_UNITS = (("h", 3600 * 10**9), ("min", 60 * 10**9), ("s", 10**9), ("ms", 10**6), ("us", 10**3), ("ns", 1))


def _step_text(step):
    """A fixed step as pandas 3 names it ("h", "15min", "24h"), on every pandas:
    earlier ones name some steps otherwise ("H", "15T", "D")."""
    nanoseconds = int(step.value)
    for unit, size in _STEP_UNITS:
        if nanoseconds % size == 0:
            count = nanoseconds // size
            return unit if count == 1 else "%d%s" % (count, unit)


def _series_frame(csv, timezone, time_column, power_column, *, least_rows=3, remembered=(None, None), picked=None):
    """The checked rows: index "dtime" (UTC, tz-aware), "power" first, then the
    other columns; with the label of the file. Power may be empty in a row (a
    time not measured yet), not in all of them. ``remembered``: the farm's
    (time column, power column), used where not given and the file has them;
    ``picked``, a dict, gets the columns read."""
    # The parser's own number reading where it reads the file as the text reading would.
    typed = _read_typed(csv)
    if typed is not None:
        table, label = typed
        wanted = {}
        names = _columns(table, label, time_column, power_column, remembered, wanted)
        times = table[wanted["time_column"]] if names else None
        if times is not None and _is_text(times) and not times.isna().any():
            return _checked_frame(table, label, timezone, least_rows, picked, wanted)
        # Times read as numbers, or an empty one: the text reading tells them as written.
    table, label = read_table(csv)
    wanted = {}
    _columns(table, label, time_column, power_column, remembered, wanted, check=True)
    return _checked_frame(table, label, timezone, least_rows, picked, wanted)


def _columns(table, label, time_column, power_column, remembered, wanted, check=False):
    """Put the time and power columns' names in ``wanted``; True when found.
    Without ``check`` a table that cannot be used gives False, not the error."""
    try:
        _pick_columns(table, label, time_column, power_column, remembered, wanted)
    except FarmDataError:
        if check:
            raise
        return False
    return True


def _pick_columns(table, label, time_column, power_column, remembered, wanted):
    if table.empty:
        raise FarmDataError("%s has no rows" % label)
    table.columns = [str(c) for c in table.columns]
    if len(set(table.columns)) != len(table.columns):
        raise FarmDataError("%s has repeated column names" % label)
    time_column = time_column or (remembered[0] if remembered[0] in table.columns else None)
    power_column = power_column or (remembered[1] if remembered[1] in table.columns else None)
    time_column = pick_column(table, time_column, TIME_NAMES, what="time", option="--time-column", label=label)
    power_column = pick_column(table, power_column, ("power",), what="power", option="--power-column", label=label)
    if time_column == power_column:
        raise FarmDataError("%s: the time column and the power column cannot both be %r" % (label, time_column))
    others = [c for c in table.columns if c not in (time_column, power_column)]
    if "power" in others:
        raise FarmDataError("%s: the power column is %r, so the column 'power' would be overwritten: rename it" % (label, power_column))
    if "dtime" in others:
        raise FarmDataError("%s: the time column is %r, so the column 'dtime' would be ambiguous: rename it" % (label, time_column))
    wanted.update(time_column=time_column, power_column=power_column, others=others)


def _checked_frame(table, label, timezone, least_rows, picked, wanted):
    time_column, power_column, others = wanted["time_column"], wanted["power_column"], wanted["others"]
    if picked is not None:
        picked.update(time_column=time_column, power_column=power_column)
    texts = table[time_column].astype(str)
    index = parse_times(texts, timezone, label, time_column)
    data = {"power": parse_numbers(table[power_column], label, power_column)}
    for column in others:
        data[column] = parse_numbers(table[column], label, column)
    frame = pd.DataFrame(data, index=pd.DatetimeIndex(index, name="dtime"))
    frame = frame.sort_index(kind="stable")
    duplicated = frame.index.duplicated()
    if duplicated.any():
        first = local_index(frame.index[duplicated][:1], timezone)[0]
        raise FarmDataError("%s: %d duplicate time(s) in column %r, the first %s" % (label, int(duplicated.sum()), time_column, first))
    if len(frame) < least_rows:
        raise FarmDataError("%s has %d row(s): a farm needs at least %d to show its frequency" % (label, len(frame), least_rows))
    return frame, label


# Power above this share of the capacity is refused (a farm in W with a capacity
# in kW, a stray 1e300), unless asked; above WARN_OVER_CAPACITY it is a warning.
MAX_OVER_CAPACITY = 1.5
WARN_OVER_CAPACITY = 1.05


def _check_power(frame, capacity, label, allow_over_capacity, timezone):
    """Refuse power far above the capacity (``MAX_OVER_CAPACITY``), warn of power above it."""
    power = frame["power"]
    if not power.notna().any():
        return
    peak = float(power.max())
    if peak <= WARN_OVER_CAPACITY * capacity:
        return
    at = local_index(pd.DatetimeIndex([power.idxmax()]), timezone)[0].strftime("%Y-%m-%d %H:%M")
    share = "%.0f" % (100 * peak / capacity) if peak / capacity < 1e6 else "%.3g" % (100 * peak / capacity)
    if peak > MAX_OVER_CAPACITY * capacity and not allow_over_capacity:
        raise FarmDataError(
            "%s: power %g kW at %s is %s%% of the capacity, %g kW: is the power in W, or the capacity wrong? "
            "pass allow_over_capacity (--allow-over-capacity) to store it as it is" % (label, peak, at, share, capacity)
        )
    from Tessaril.logger import rlog

    rlog.warning("%s: power up to %g kW (at %s) is above the capacity of %g kW (%s%%)", label, peak, at, capacity, share)


def _no_power_at_all(frame, label):
    if not frame["power"].notna().any():
        raise FarmDataError("%s: no measured power in any row: a farm needs measured power to train on" % label)


def _text(stamp):
    return stamp.strftime(_TIME_TEXT)


# Level 1: five times faster than 9 for a tenth more bytes; any level reads back alike.
_GZIP_LEVEL = 1


def _encode(utc_frame):
    frame = utc_frame.copy()
    frame.index = frame.index.tz_convert("UTC").tz_localize(None)
    frame.index.name = "dtime"
    whole_seconds = bool((_nanoseconds(frame.index) % 10**9 == 0).all())
    text = _csv_text(frame) if whole_seconds else None
    if text is None:
        text = frame.to_csv(date_format=_TIME_TEXT if whole_seconds else None)
    raw = text.encode("utf-8")
    # The digest is of the text, so a farm stored by an earlier release compares equal.
    return gzip.compress(raw, compresslevel=_GZIP_LEVEL, mtime=0), hashlib.sha256(raw).hexdigest()


# Numbers whose text differs most between ways of writing a float.
_AWKWARD = (0.0, -0.0, 0.1, 1 / 3, 1e-5, 1e-4, 1e-320, 5e-324, 1e15, 1e16, 123456789.123456789, -2.5e-7, 1.7976931348623157e308, float("nan"))


@functools.lru_cache(maxsize=None)
def _writer_agrees():
    """Whether ``_csv_text`` writes awkward numbers as this pandas' CSV writer
    does: checked once, else every series goes through the writer itself."""
    index = pd.date_range("2024-01-01", periods=len(_AWKWARD), freq="h", name="dtime")
    sample = pd.DataFrame({"power": _AWKWARD, "x": _AWKWARD[::-1]}, index=index)
    try:
        return _csv_text(sample, checked=True) == sample.to_csv(date_format=_TIME_TEXT)
    except Exception:
        return False


def _csv_text(frame, checked=False):
    """``frame.to_csv(date_format=_TIME_TEXT)`` of a frame of float columns and
    whole seconds, written on whole columns: the same text (the writer also
    gives a float without a format its ``astype(str)``, an empty cell for
    NaN); None for any other frame, and wherever this pandas writes the
    awkward numbers otherwise (``_writer_agrees``)."""
    if not all(dtype.kind == "f" for dtype in frame.dtypes) or len(frame) == 0 or not (checked or _writer_agrees()):
        return None
    if frame.index.hasnans or frame.index.year.min() < 1000:
        return None
    head = frame.iloc[:0].to_csv(date_format=_TIME_TEXT)
    newline = os.linesep
    if not head.endswith(newline):
        return None
    stamps = np.datetime_as_string(frame.index.to_numpy(dtype="datetime64[s]"), unit="s").astype("S19")
    stamps.view(np.uint8).reshape(len(stamps), 19)[:, 10] = ord(" ")  # "T" between date and time
    columns = [stamps.astype(str)]
    for name in frame.columns:
        values = frame[name].to_numpy(dtype=float)
        texts = values.astype(str).astype(object)
        texts[np.isnan(values)] = ""
        columns.append(texts)
    return head + newline.join(map(",".join, zip(*columns))) + newline


def _decode(blob, columns, storage_format, timezone):
    """The stored series as its frames index it (``local_index``)."""
    text = gzip.decompress(blob).decode("utf-8")
    frame = pd.read_csv(io.StringIO(text), index_col=0, dtype={c: float for c in columns})
    index = pd.DatetimeIndex(pd.to_datetime(frame.index), name="dtime")
    if storage_format == _FORMAT:
        index = local_index(index.tz_localize("UTC"), timezone)
        index.name = "dtime"
    frame.index = index
    return frame


def _utc_frame(frame, timezone, farm_id):
    """A series as read (``_decode``) back in UTC, to be written in today's format."""
    utc = frame.copy()
    index = pd.DatetimeIndex(utc.index)
    if index.tz is not None:
        utc.index = index.tz_convert("UTC")
    else:
        utc.index = _local_to_utc(index, timezone, "the stored series of farm %s" % farm_id, "dtime")
    utc.index.name = "dtime"
    return utc


def _record(row):
    # type: (Any) -> FarmRecord
    record = dict(row)
    record["columns"] = json.loads(record["columns"])
    record["biz_id"] = record["farm_id"]
    record["issue_time"] = record.get("issue_time") or DEFAULT_ISSUE_TIME
    record["step_label"] = record.get("step_label") or DEFAULT_STEP_LABEL
    record.setdefault("latitude", None)
    record.setdefault("longitude", None)
    # The column mapping of its files (``add_farm``): None for the default names.
    record.setdefault("time_column", None)
    record.setdefault("power_column", None)
    # Retirement is read from the table (Tessaril.retirement); records keep their shape.
    record.pop("retired_at", None)
    record["retrain_every"] = record.get("retrain_every") or None
    return record  # type: ignore[return-value]


def _check_issue_time(issue_time):
    try:
        return check_issue_time(issue_time)
    except ValueError as exc:
        raise FarmDataError(str(exc)) from None


def _check_step_label(step_label):
    text = str(step_label).strip().lower() if isinstance(step_label, str) else None
    if text not in STEP_LABELS:
        raise FarmDataError("step label %r: expected start or end (what each time stamp marks of its step)" % (step_label,))
    return text


# The longest period, in days, of a refit or a retraining.
MAX_EVERY = 365


def check_every(value, option="--refit-every", allow_zero=False):
    # type: (object, str, bool) -> int
    """``value`` as a whole number of days, 1 to ``MAX_EVERY`` (0 too with ``allow_zero``)."""
    lowest = 0 if allow_zero else 1
    number = None
    if isinstance(value, bool):
        number = None
    elif isinstance(value, int):
        number = value
    elif isinstance(value, str) and value.strip().lstrip("+").isdigit():
        number = int(value.strip())
    if number is None or not lowest <= number <= MAX_EVERY:
        raise FarmDataError(
            "%s %r: give a whole number of days from %d to %d%s" % (option, value, lowest, MAX_EVERY, " (0: never)" if allow_zero else "")
        )
    return number


def _check_location(latitude, longitude):
    """(latitude, longitude) checked: both or neither, in degrees."""
    if latitude is None and longitude is None:
        return None, None
    if latitude is None or longitude is None:
        raise FarmDataError("give the farm's latitude and longitude together")
    values = []
    for name, value, bound in (("latitude", latitude, 90.0), ("longitude", longitude, 180.0)):
        try:
            number = float(value)
        except (TypeError, ValueError):
            raise FarmDataError("%s %r is not a number of degrees" % (name, value)) from None
        if not -bound <= number <= bound:
            raise FarmDataError("%s %r is outside -%g to %g degrees" % (name, value, bound, bound))
        values.append(number)
    return tuple(values)


def set_farm(farm_id, issue_time=None, latitude=None, longitude=None, step_label=None, retrain_every=None):
    # type: (str, Optional[str], Optional[float], Optional[float], Optional[str], Any) -> FarmRecord
    """Change a farm's issue time ("HH:MM", local), location (degrees north
    and east, given together), step label ("start" or "end") or retraining
    policy (days between retrainings by the daily job, 0 for none); returns
    the record. Its series and graphs stay."""
    _prepare()
    _get(farm_id)
    changes = {}
    if issue_time is not None:
        changes["issue_time"] = _check_issue_time(issue_time)
    if latitude is not None or longitude is not None:
        changes["latitude"], changes["longitude"] = _check_location(latitude, longitude)
    if step_label is not None:
        changes["step_label"] = _check_step_label(step_label)
    if retrain_every is not None:
        try:
            changes["retrain_every"] = check_every(retrain_every, "--retrain-every", allow_zero=True) or None
        except ValueError as exc:
            raise FarmDataError(str(exc)) from None
    if not changes:
        raise FarmDataError("nothing to change: give an issue time or a location")
    FarmsTB.set(**changes).where(farm_id=farm_id)
    return _get(farm_id)


def _prepare():
    from Tessaril import workspace

    workspace.prepare()


def _refuse_retired(farm_id):
    # A retired farm keeps its id with its history: it is not loaded again.
    from Tessaril.db.retired import refuse_retired_farm

    refuse_retired_farm(farm_id)


def add_farm(
    farm_id: str,
    csv: Any,
    capacity: float,
    timezone: str = "UTC",
    *,
    name: Optional[str] = None,
    time_column: Optional[str] = None,
    power_column: Optional[str] = None,
    replace: bool = False,
    userid: Optional[str] = None,
    biz_type_code: Optional[str] = None,
    issue_time: Optional[str] = None,
    latitude: Optional[float] = None,
    longitude: Optional[float] = None,
    step_label: Optional[str] = None,
    allow_over_capacity: bool = False,
) -> AddedFarm:
    """Read and check a farm's CSV, store its series and record; return the
    record, with ``outcome`` "added", "replaced" or "unchanged".

    ``csv`` is a file path, an open file or a frame. The time column is
    ``time_column`` or, by default, the first of dtime, time, timestamp,
    datetime, date_time, date, ds; the power column ``power_column`` or "power".
    Every other column is a weather or feature column and must be numeric.
    Times carrying an offset are converted to ``timezone``; times without one
    are taken as the farm's local time. The rows may come in any order; a
    duplicate time, an unreadable time, a non-numeric value, no measured power
    in any row (a row's power may be empty: not measured yet), or
    steps that are not multiples of the smallest one (the frequency, reported
    as ``freq``; missing steps are counted in ``gaps``) are refused with a
    ``FarmDataError`` and nothing is stored. An existing farm with the same
    series and record is left as it is ("unchanged": a script may run again);
    one with other data is refused, and replaced only with ``replace``, when
    it keeps its identity: the user and type its graphs carry (``userid``,
    ``biz_type_code``) stay as they were unless given, so its trained,
    evaluated and online graphs stay its own. A new farm's are "local" and
    "power" unless given. ``capacity`` is the installed capacity in kW, which
    the accuracy score divides by. ``issue_time`` ("HH:MM", local; default
    10:00) is when the farm's day-ahead forecasts are issued on the day
    before; ``latitude`` and ``longitude`` (degrees) place it for daylight
    scoring. ``step_label`` says what each time stamp marks of its step:
    "end" (the default: a step is known at its time stamp) or "start" (a step
    is known only once it ends, one step later). Power above 1.5 times the
    capacity is refused (a series in W, a capacity in MW) unless
    ``allow_over_capacity``; above 1.05 times it is logged as a warning. The
    file's time and power columns are remembered for ``append_farm``
    (``time_column``, ``power_column`` of the record).
    """
    _prepare()
    _refuse_retired(farm_id)
    return _store_farm(
        farm_id, csv, capacity, timezone, name=name, time_column=time_column, power_column=power_column, replace=replace,
        userid=userid, biz_type_code=biz_type_code, issue_time=issue_time, latitude=latitude, longitude=longitude,
        step_label=step_label, allow_over_capacity=allow_over_capacity,
    )


def _store_farm(
    farm_id, csv, capacity, timezone, *, name, time_column, power_column, replace, userid, biz_type_code,
    issue_time=None, latitude=None, longitude=None, step_label=None, allow_over_capacity=False,
):
    _check_farm_id(farm_id)
    step_label = None if step_label is None else _check_step_label(step_label)
    capacity = _check_capacity(capacity)
    issue_time = None if issue_time is None else _check_issue_time(issue_time)
    latitude, longitude = _check_location(latitude, longitude)
    timezone = timezone or "UTC"
    _check_timezone(timezone)
    picked = {}
    frame, label = _series_frame(csv, timezone, time_column, power_column, picked=picked)
    _no_power_at_all(frame, label)
    _check_power(frame, capacity, label, allow_over_capacity, timezone)
    local = local_index(frame.index, timezone)
    freq, gaps = _frequency(local, label)
    blob, digest = _encode(frame)
    existing = FarmsTB.find_one(farm_id=farm_id)
    if existing is not None and not replace:
        stored = _record(existing)
        wanted = {
            "digest": digest, "capacity": capacity, "timezone": timezone, "name": name or farm_id,
            "userid": stored["userid"] if userid is None else userid,
            "biz_type_code": stored["biz_type_code"] if biz_type_code is None else biz_type_code,
            # Left out, as replacing keeps them: the stored ones.
            "issue_time": stored["issue_time"] if issue_time is None else issue_time,
            "step_label": stored["step_label"] if step_label is None else step_label,
            "latitude": stored["latitude"] if latitude is None else latitude,
            "longitude": stored["longitude"] if latitude is None else longitude,
        }
        differs = [key for key, value in wanted.items() if stored.get(key) != value]
        if not differs:
            return _outcome(stored, "unchanged")
        raise FarmDataError(
            "farm %r exists already with other %s: pass replace (--replace) to load it again"
            % (farm_id, ", ".join({"digest": "series", "issue_time": "issue time", "step_label": "step label"}.get(key, key) for key in differs))
        )
    if existing is not None:
        # The graph table knows a farm by these keys: replacing the series must not orphan its graphs.
        userid = existing["userid"] if userid is None else userid
        biz_type_code = existing["biz_type_code"] if biz_type_code is None else biz_type_code
        # So are its issue time and location, unless given anew.
        issue_time = existing.get("issue_time") if issue_time is None else issue_time
        step_label = existing.get("step_label") if step_label is None else step_label
        if latitude is None:
            latitude, longitude = existing.get("latitude"), existing.get("longitude")
    row = {
        "farm_id": farm_id,
        "name": name or farm_id,
        "capacity": capacity,
        "timezone": timezone,
        "freq": freq,
        "start": _text(local[0]),
        "end": _text(local[-1]),
        "rows": int(len(frame)),
        "columns": json.dumps(list(frame.columns)),
        "userid": DEFAULT_USERID if userid is None else userid,
        "biz_type_code": DEFAULT_TYPE if biz_type_code is None else biz_type_code,
        "source": os.path.abspath(label) if label not in ("<frame>", "<file>") else label,
        "digest": digest,
        "gaps": gaps,
        "created": datetime.datetime.now(datetime.timezone.utc).strftime(_TIME_TEXT),
        "issue_time": issue_time or DEFAULT_ISSUE_TIME,
        "step_label": step_label or DEFAULT_STEP_LABEL,
        "latitude": latitude,
        "longitude": longitude,
        # The file's column mapping, for its appends (with the time zone above).
        "time_column": picked["time_column"],
        "power_column": picked["power_column"],
    }
    # Record and series change together: a reader sees the old farm or the new one.
    with models.get_engine().begin() as connection:
        if replace:
            connection.execute(delete(farm_series).where(farm_series.c.farm_id == farm_id))
            connection.execute(delete(farms).where(farms.c.farm_id == farm_id))
        try:
            connection.execute(insert(farms).values(row))
        except sa_exc.IntegrityError:
            raise FarmDataError("farm %r exists already: pass replace (--replace) to load its series again" % farm_id) from None
        connection.execute(insert(farm_series).values(farm_id=farm_id, format=_FORMAT, data=blob))
    return _outcome(_get(farm_id), "added" if existing is None else "replaced")


def _same(left, right):
    """Per row, whether two frames of the same index and columns hold the same values (NaN equal to NaN)."""
    return ((left == right) | (left.isna() & right.isna())).all(axis=1)


def append_farm(farm_id, csv, *, replace_overlap=False, time_column=None, power_column=None, allow_over_capacity=False):
    # type: (str, object, bool, str, str, bool) -> dict
    """Append new rows to the farm's series; return the record with
    ``appended``, ``updated`` and ``unchanged`` (counts of rows).

    The file is read and checked as ``add_farm`` reads it, in the farm's time
    zone, with the farm's time and power columns unless others are given (a
    file without them: the default names); its columns are the farm's (a weather column it lacks stays empty in
    its rows). A row equal to the stored one at its time is skipped, a row that
    only fills values the stored one lacks (power not measured yet) fills them;
    a row that would change a stored value is refused, naming the first such
    time, unless ``replace_overlap``. The combined series must keep the farm's
    frequency. Record and series change in one transaction: a failure or an
    interruption leaves the farm as it was.
    """
    _prepare()
    record = _get(farm_id)
    _refuse_retired(farm_id)
    timezone = record["timezone"]
    # The farm's own column names, as `farm add` read them, unless others are given.
    remembered = (record.get("time_column"), record.get("power_column"))
    new, label = _series_frame(csv, timezone, time_column, power_column, least_rows=1, remembered=remembered)
    _check_power(new, record["capacity"], label, allow_over_capacity, timezone)
    unknown = [c for c in new.columns if c not in record["columns"]]
    if unknown:
        raise FarmDataError(
            "%s: farm %s has no column %s; its columns: %s" % (label, farm_id, ", ".join(repr(c) for c in unknown), ", ".join(record["columns"]))
        )
    new = new.reindex(columns=record["columns"])

    def append_once():
        nonlocal record
        row = FarmSeriesTB.find_one(farm_id=farm_id)
        if row is None or row["format"] not in (_FORMAT, _LOCAL_FORMAT):
            raise FarmDataError("the series of farm %r is missing or unreadable: add the farm again" % farm_id)
        stored = _utc_frame(_decode(row["data"], record["columns"], row["format"], timezone), timezone, farm_id)
        both = new.index.intersection(stored.index)
        old_rows, new_rows = stored.loc[both], new.loc[both]
        equal = _same(old_rows, new_rows)
        # A stored empty value (power not yet measured) may be filled; a stored value changes only when asked.
        filling = ((old_rows == new_rows) | old_rows.isna()).all(axis=1) & ~equal
        changing = ~(equal | filling)
        if changing.any() and not replace_overlap:
            first = local_index(both[changing.to_numpy()][:1], timezone)[0]
            raise FarmDataError(
                "%s: %d stored time(s) would change, the first %s: pass replace_overlap (--replace-overlap) to replace them"
                % (label, int(changing.sum()), first)
            )
        fresh = new.loc[new.index.difference(stored.index)]
        combined = pd.concat([stored.drop(both[~equal.to_numpy()]), new_rows[~equal.to_numpy()], fresh]).sort_index()
        counts = {"appended": int(len(fresh)), "updated": int((~equal).sum()), "unchanged": int(equal.sum())}
        if not counts["appended"] and not counts["updated"]:
            result = dict(record)
            result.update(counts)
            return result
        local = local_index(combined.index, timezone)
        freq, gaps = _frequency(local, label)
        if freq != record["freq"]:
            raise FarmDataError("%s: its times would make the farm's step %s, not the farm's %s" % (label, freq, record["freq"]))
        blob, digest = _encode(combined)
        values = {"start": _text(local[0]), "end": _text(local[-1]), "rows": int(len(combined)), "digest": digest, "gaps": gaps}
        with models.get_engine().begin() as connection:
            # Only over the series this was computed from: another append that
            # committed in between is read again rather than lost.
            changed = connection.execute(
                update(farms).where(and_(farms.c.farm_id == farm_id, farms.c.digest == record["digest"])).values(**values)
            ).rowcount
            if changed == 1:
                connection.execute(update(farm_series).where(farm_series.c.farm_id == farm_id).values(format=_FORMAT, data=blob))
        if changed != 1:
            record = _get(farm_id)
            raise Conflict()
        result = _get(farm_id)
        result.update(counts)
        return result

    try:
        # Another append that committed in between: compute this one again over it.
        return retried(append_once, _ATTEMPTS, when=None, pause=_PAUSE, max_pause=_MAX_PAUSE)
    except Conflict:
        raise FarmDataError("farm %s: its series kept changing under this append: try again" % farm_id, farm_id=farm_id) from None


def _outcome(record, outcome):
    # type: (FarmRecord, str) -> AddedFarm
    added = dict(record)
    added["outcome"] = outcome
    return added  # type: ignore[return-value]


def local_time_text(farm, text):
    # type: (FarmRecord, str) -> str
    """A farm's local time as stored ("YYYY-MM-DD HH:MM:SS"), in ISO 8601 with the
    farm's UTC offset at that time."""
    return pd.Timestamp(text).tz_localize(farm["timezone"], ambiguous=True, nonexistent="shift_forward").isoformat()


def list_farms() -> List[FarmRecord]:
    """Every farm's record, by farm id; retired farms are left out."""
    _prepare()
    return [_record(row) for row in FarmsTB.find(retired_at=None)]


def get_farm(farm_id: str) -> FarmRecord:
    """The record of the farm ``farm_id``; ``UnknownFarmError`` when there is none.
    Within a ``one_farm_context`` call, read once."""
    _prepare()
    records = getattr(_context, "records", None)
    if records is None:
        return _get(farm_id)
    key = (models.database_key(), farm_id)
    if key not in records:
        records[key] = _get(farm_id)
    return _copy(records[key])


def active_farm(farm_id):
    # type: (str) -> FarmRecord
    """The record of the farm ``farm_id`` for a command that makes something of
    it: ``RetiredError`` when the farm is retired. One read of the farm table
    for both; within a ``one_farm_context`` call, the record that ``get_farm``
    gives from then on."""
    _prepare()
    row = FarmsTB.find_one(farm_id=farm_id)
    if row is None:
        return get_farm(farm_id)  # the demo farm, registered here, or the unknown farm's error
    if row.get("retired_at"):
        raise retired_farm_error(farm_id, row["retired_at"])
    record = _record(row)
    records = getattr(_context, "records", None)
    if records is not None:
        records[(models.database_key(), farm_id)] = record
    return _copy(record)


# The farm records of the command running in this thread (``one_farm_context``).
_context = threading.local()


def _copy(record):
    copied = dict(record)
    copied["columns"] = list(record["columns"])
    return copied


def one_farm_context(function):
    """``function`` as one command: within a call (and the calls it makes, its
    graphs' data sources included), each farm's record is read once, and every
    part of the command sees that record. For commands that read farms and
    change none."""

    @functools.wraps(function)
    def in_context(*args, **kwargs):
        if getattr(_context, "records", None) is not None:
            return function(*args, **kwargs)
        _context.records = {}
        try:
            return function(*args, **kwargs)
        finally:
            _context.records = None

    return in_context


def _get(farm_id):
    row = FarmsTB.find_one(farm_id=farm_id)
    if row is None and farm_id == DEMO_FARM_ID:
        # The demo farm is registered where the demo runs, or where a command names it.
        return register_demo_farm()
    if row is None:
        raise UnknownFarmError("unknown farm %r: `tessaril farm list` lists them" % (farm_id,), farm_id=farm_id)
    return _record(row)


def graph_filter(farm):
    # type: (object) -> dict
    """The graph-table keys of the farm's graphs (``farm``: a record or a farm id)."""
    if isinstance(farm, str):
        farm = get_farm(farm)
    return {"userid": farm["userid"], "biz_id": farm["farm_id"] if "farm_id" in farm else farm["biz_id"], "biz_type_code": farm["biz_type_code"]}


_cache = {}
_cache_lock = threading.Lock()


def _stored_frame(record):
    key = (models.database_key(), record["farm_id"])
    with _cache_lock:
        cached = _cache.get(key)
    if cached is not None and cached[0] == record["digest"]:
        return cached[1]
    row = FarmSeriesTB.find_one(farm_id=record["farm_id"])
    if row is None or row["format"] not in (_FORMAT, _LOCAL_FORMAT):
        raise FarmDataError("the series of farm %r is missing or unreadable: add the farm again" % record["farm_id"])
    frame = _decode(row["data"], record["columns"], row["format"], record["timezone"])
    with _cache_lock:
        _cache[key] = (record["digest"], frame)
    return frame


def load_series(farm_id, start=None, end=None):
    # type: (str, object, object) -> pd.DataFrame
    """The farm's series cut to [start, end): index "dtime" (the farm's local
    time, without time zone), the column "power", then the other columns.

    ``start`` and ``end`` may be None (open); an end given as a date alone
    includes that whole day. Every call returns a new frame."""
    record = get_farm(farm_id)
    from Tessaril.graph.frames import in_period, period_bounds

    lower, upper = period_bounds(start, end)
    return in_period(_stored_frame(record), lower, upper).copy()


def register_demo_farm():
    # type: () -> dict
    """Register the shipped demo farm (pv-denver, 4 kW, data/pv_hourly.csv) when
    it is missing; returns its record. Graphs of earlier demo workspaces keep
    belonging to it: its graph keys are userid "demo", biz_type_code "pv".

    A workspace gets it when the demo runs there or when it is first named
    (``get_farm("pv-denver")``); it is not part of every workspace."""
    row = FarmsTB.find_one(farm_id=DEMO_FARM_ID)
    if row is not None:
        return _record(row)
    try:
        _store_farm(
            DEMO_FARM_ID,
            DEMO_CSV,
            4.0,
            # The series is in local standard time all year: UTC-7.
            "Etc/GMT+7",
            name="Denver PV, 4 kW",
            time_column=None,
            power_column=None,
            replace=False,
            userid="demo",
            biz_type_code="pv",
            latitude=DEMO_LOCATION[0],
            longitude=DEMO_LOCATION[1],
            # The shipped series stamp each hour by its start (data/README.md).
            step_label="start",
        )
        return _get(DEMO_FARM_ID)
    except FarmDataError:
        # Another process registered it at the same moment.
        row = FarmsTB.find_one(farm_id=DEMO_FARM_ID)
        if row is None:
            raise
        return _record(row)
