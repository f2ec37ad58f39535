"""LagFeatures: lagged copies of chosen columns, the usual inputs of a power forecast."""

__all__ = ["LagFeatures"]


class LagFeatures(object):
    """Adds, for each column and lag, the column shifted by that many rows,
    named "<column>_lag<lag>". ``columns`` defaults to every column seen by ``fit``.

    With ``freq`` (a pandas frequency such as "h" or "15min") a lag counts
    steps of that length on the time index instead of rows: each row gets the
    value measured exactly that long before it, or NaN when that time is
    missing, so a gap in the data cannot shift values onto the wrong hour.
    """

    def __init__(self, columns=None, lags=(1,), freq=None):
        """Parameters
        ----------
        columns : list of str, optional
            The columns to lag; default every column seen by fit.
        lags : int or list of int
            The lags, in rows, or in steps of freq when it is given.
        freq : str, optional
            A pandas frequency ("h", "15min"): lags count time steps on the index, not rows.
        """
        if isinstance(lags, int):
            lags = [lags]
        if isinstance(lags, str) or any(isinstance(lag, (str, bool)) for lag in lags):
            raise ValueError("lags must be a positive whole number or a list of them, not %r" % (lags,))
        self.lags = [int(lag) for lag in lags]
        if not self.lags or any(lag < 1 for lag in self.lags):
            raise ValueError("lags must be positive integers, got %r" % (lags,))
        self.columns = None if columns is None else list(columns)
        self.freq = freq

    def fit(self, df, y=None):
        columns = list(df.columns) if self.columns is None else self.columns
        missing = [c for c in columns if c not in df.columns]
        if missing:
            raise ValueError("LagFeatures: columns %r are not in the frame" % missing)
        self.columns_ = columns
        return self

    def transform(self, df):
        import numpy as np
        import pandas as pd

        columns = getattr(self, "columns_", None)
        if columns is None:
            raise ValueError("LagFeatures must be fitted before transform")
        names = ["%s_lag%d" % (column, lag) for column in columns for lag in self.lags]
        taken = [name for name in names if name in df.columns]
        if taken:
            raise ValueError("LagFeatures: the frame already has a column %r" % taken[0])
        # The source row of every lag once, shared by all columns.
        sources = [self._sources(df.index, lag) for lag in self.lags]
        lagged = {}
        for column in columns:
            values = df[column].to_numpy()
            if values.dtype.kind not in "fiub":
                for lag in self.lags:
                    lagged["%s_lag%d" % (column, lag)] = self._shift(df[column], lag)
                continue
            values = values.astype(float, copy=False)
            for lag, rows in zip(self.lags, sources):
                out = np.full(len(values), np.nan)
                found = rows >= 0
                out[found] = values[rows[found]]
                lagged["%s_lag%d" % (column, lag)] = out
        if all(dtype == np.float64 for dtype in df.dtypes) and all(isinstance(v, np.ndarray) for v in lagged.values()):
            # All floats: one block built at once, far cheaper than a concat of frames.
            block = np.column_stack([df.to_numpy()] + list(lagged.values())) if lagged else df.to_numpy()
            return pd.DataFrame(block, index=df.index, columns=list(df.columns) + list(lagged))
        # One concat rather than one insert per column: wide frames stay unfragmented.
        return pd.concat([df, pd.DataFrame(lagged, index=df.index)], axis=1)

    def _sources(self, index, lag):
        """The position in ``index`` of each row's value ``lag`` steps before, or -1."""
        import numpy as np
        import pandas as pd

        if self.freq is None:
            rows = np.arange(len(index)) - lag
            rows[rows < 0] = -1
            return rows
        if not isinstance(index, pd.DatetimeIndex):
            raise ValueError("LagFeatures: freq=%r needs a time index" % (self.freq,))
        if not index.is_unique:
            raise ValueError("LagFeatures: freq=%r needs unique times in the index" % (self.freq,))
        offset = pd.tseries.frequencies.to_offset(self.freq)
        if isinstance(offset, pd.tseries.offsets.Tick) and index.is_monotonic_increasing:
            # A fixed step: integer arithmetic on the sorted stamps, far cheaper
            # than building the shifted index and looking it up.
            stamps = index.asi8
            unit = np.datetime_data(index.dtype.base if hasattr(index.dtype, "base") else index.dtype)[0]
            step = np.timedelta64(pd.Timedelta(offset).to_timedelta64(), unit).astype(np.int64)
            wanted = stamps - lag * int(step)
            rows = np.searchsorted(stamps, wanted)
            found = rows < len(stamps)
            found[found] = stamps[rows[found]] == wanted[found]
            return np.where(found, rows, -1)
        return index.get_indexer(index - lag * offset)

    def _shift(self, series, lag):
        freq = self.freq
        if freq is None:
            return series.shift(lag)
        return series.shift(lag, freq=freq).reindex(series.index)

    def fit_transform(self, df, y=None):
        return self.fit(df).transform(df)
