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
        import pandas as pd

        columns = getattr(self, "columns_", None)
        if columns is None:
            raise ValueError("LagFeatures must be fitted before transform")
        lagged = {}
        for column in columns:
            for lag in self.lags:
                name = "%s_lag%d" % (column, lag)
                if name in df.columns:
                    raise ValueError("LagFeatures: the frame already has a column %r" % name)
                lagged[name] = self._shift(df[column], lag)
        # One concat rather than one insert per column: wide frames stay unfragmented.
        return pd.concat([df, pd.DataFrame(lagged, index=df.index)], axis=1)

    def _shift(self, series, lag):
        freq = self.freq
        if freq is None:
            return series.shift(lag)
        import pandas as pd

        if not isinstance(series.index, pd.DatetimeIndex):
            raise ValueError("LagFeatures: freq=%r needs a time index" % (freq,))
        if not series.index.is_unique:
            raise ValueError("LagFeatures: freq=%r needs unique times in the index" % (freq,))
        return series.shift(lag, freq=freq).reindex(series.index)

    def fit_transform(self, df, y=None):
        return self.fit(df).transform(df)
