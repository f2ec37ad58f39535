"""DayAheadPersistence: tomorrow as it was the last known day, the baseline of day-ahead forecasts."""
import numpy as np

__all__ = ["DayAheadPersistence"]


class DayAheadPersistence(object):
    """Forecasts the value of a lagged feature column (by default
    "power_lag48", the power 48 hours earlier: the same hour of the last day
    fully measured when a day-ahead forecast is made)."""

    # Each output row depends only on the same input row (day-by-day back-tests rely on it).
    row_wise = True

    def __init__(self, column="power_lag48"):
        """Parameters
        ----------
        column : str
            The lagged feature column whose value is the forecast.
        """
        self.column = column

    def fit(self, X, y=None):
        if self.column not in X.columns:
            raise ValueError("DayAheadPersistence: the features have no column %r" % self.column)
        return self

    def predict(self, X):
        return np.asarray(X[self.column], dtype=float)
