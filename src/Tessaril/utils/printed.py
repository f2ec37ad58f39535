"""How times and cells are printed, the same in the CLI, the reports and the dashboard.

One rule for times: a farm's data in the farm's local time with its UTC offset;
record times (evaluated, issued, created, retired) in UTC, written with ``Z``.
"""
import datetime

__all__ = [
    "STORED_EVALUATION_OFFSET",
    "as_utc",
    "utc_text",
    "utc_iso",
    "evaluated_at",
    "guard_cell",
]

# The graph table's evaluate_time column is text of UTC + 8 hours, as it has
# always been stored; it is read back to UTC here and printed in UTC.
STORED_EVALUATION_OFFSET = datetime.timezone(datetime.timedelta(hours=8))


def as_utc(value, naive_offset=None):
    """``value`` (datetime, pandas Timestamp or ISO text, ``Z`` included) as an
    aware UTC datetime; a naive one is taken in ``naive_offset`` (UTC when None)."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    if isinstance(value, str):
        text = value.strip()
        if text.endswith("Z"):
            text = text[:-1] + "+00:00"
        value = datetime.datetime.fromisoformat(text)
    if hasattr(value, "to_pydatetime"):
        value = value.to_pydatetime()
    if not isinstance(value, datetime.datetime):
        return None
    if value.tzinfo is None:
        value = value.replace(tzinfo=naive_offset or datetime.timezone.utc)
    return value.astimezone(datetime.timezone.utc)


def utc_text(value, naive_offset=None, seconds=True):
    """A record time for a person: ``2019-06-30 08:00:00Z``; "-" for none."""
    value = as_utc(value, naive_offset)
    if value is None:
        return "-"
    return value.strftime("%Y-%m-%d %H:%M:%SZ" if seconds else "%Y-%m-%d %H:%MZ")


def utc_iso(value, naive_offset=None):
    """A record time for a program: ISO 8601 in UTC written with ``Z``."""
    value = as_utc(value, naive_offset)
    if value is None:
        return None
    return value.isoformat().replace("+00:00", "Z")


def evaluated_at(text):
    """The graph table's stored evaluation time as an aware UTC datetime (None when empty)."""
    try:
        return as_utc(text, STORED_EVALUATION_OFFSET)
    except (TypeError, ValueError):
        return None


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def guard_cell(value):
    """A CSV cell that a spreadsheet would read as a formula (text beginning
    with ``=``, ``+``, ``-`` or ``@``) made text by a leading apostrophe. A
    number stays a number: ``-0.5`` and ``+3`` are not formulas."""
    if isinstance(value, str) and value[:1] in ("=", "+", "-", "@") and not _is_number(value):
        return "'" + value
    return value
