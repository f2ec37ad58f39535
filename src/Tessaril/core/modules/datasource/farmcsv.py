"""FarmCSV: a farm's hourly measurements and weather from a CSV file."""
import os
import threading

import pandas as pd

from Tessaril.graph.frames import in_period, period_bounds

__all__ = ["FarmCSV", "DEMO_CSV"]

# The series the package ships for the demo farm (see data/README.md).
DEMO_CSV = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__)))), "data", "pv_hourly.csv")

_cache = {}
_cache_lock = threading.Lock()


def _read(path, time_column):
    # A back-test loads the same file once per graph: keep the parsed frame
    # while the file is unchanged.
    info = os.stat(path)
    key = (os.path.abspath(path), time_column)
    stamp = (info.st_mtime_ns, info.st_size)
    with _cache_lock:
        cached = _cache.get(key)
    if cached is not None and cached[0] == stamp:
        return cached[1]
    frame = pd.read_csv(path)
    if time_column not in frame.columns:
        raise ValueError("%s has no time column %r" % (path, time_column))
    frame[time_column] = pd.to_datetime(frame[time_column])
    frame = frame.set_index(time_column).sort_index()
    frame.index.name = "dtime"
    with _cache_lock:
        _cache[key] = (stamp, frame)
    return frame


class FarmCSV(object):
    """Rows of a CSV file with one time column (``time_column``) and numeric
    columns, indexed by time and cut to the period asked for. ``path``
    defaults to the demo farm's series that ships with the package."""

    def __init__(self, path=None, time_column="dtime"):
        """Parameters
        ----------
        path : str, optional
            The CSV file; default the demo farm's shipped series.
        time_column : str
            The column of the times, made the index.
        """
        self.path = path or DEMO_CSV
        self.time_column = time_column

    def run(self, start_dt=None, end_dt=None):
        start, stop = period_bounds(start_dt, end_dt)
        frame = in_period(_read(self.path, self.time_column), start, stop)
        if frame.empty:
            raise ValueError("%s has no rows from %s to %s" % (self.path, start_dt, end_dt))
        return frame.copy()
