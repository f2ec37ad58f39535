"""CalendarFeatures: the time of day and of year as smooth features."""
import numpy as np
import pandas as pd

__all__ = ["CalendarFeatures"]


class CalendarFeatures(object):
    """Adds "hour_sin", "hour_cos", "doy_sin" and "doy_cos": the hour of the
    day and the day of the year of each row's time index on the unit circle,
    so that 23:00 sits next to 00:00 and December next to January."""

    # Each output row depends only on the same input row (day-by-day back-tests rely on it).
    row_wise = True

    def fit(self, df, y=None):
        return self

    def transform(self, df):
        index = pd.DatetimeIndex(df.index)
        hour = (index.hour + index.minute / 60.0) * (2 * np.pi / 24.0)
        day = (index.day_of_year - 1) * (2 * np.pi / 365.25)
        added = pd.DataFrame(
            {"hour_sin": np.sin(hour), "hour_cos": np.cos(hour), "doy_sin": np.sin(day), "doy_cos": np.cos(day)},
            index=df.index,
        )
        clash = [c for c in added.columns if c in df.columns]
        if clash:
            raise ValueError("CalendarFeatures: the frame already has the columns %r" % clash)
        return pd.concat([df, added], axis=1)

    def fit_transform(self, df, y=None):
        return self.fit(df).transform(df)
