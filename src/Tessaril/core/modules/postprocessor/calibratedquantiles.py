"""CalibratedQuantiles: the step that makes a graph's quantiles calibrated ones."""

__all__ = ["CalibratedQuantiles"]

DEFAULT_LEVELS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)


class CalibratedQuantiles(object):
    """Marks a graph, point or quantile, whose day-ahead forecasts carry
    calibrated quantiles: each level of a day's forecast is shifted by that
    quantile of the graph's own day-ahead residuals of the last ``days`` days
    fully known at the day's issue time, per lead-time hour (days of the
    training period left out). The residuals come from forecasts of earlier
    days, which a frame of one day does not hold: the day-ahead back-test and
    the live forecast compute them (``Tessaril.quantiles``) the same way, and
    the node itself passes its frame on unchanged."""

    # Each output row is its input row (day-by-day back-tests rely on it).
    row_wise = True

    def __init__(self, levels=DEFAULT_LEVELS, days=30, min_days=7):
        """Parameters
        ----------
        levels : list of float
            The quantile levels to give, each between 0 and 1.
        days : int
            How many of the latest days fully known at the issue time the residuals come from.
        min_days : int
            The fewest of those days, outside the training period, to calibrate from; with fewer a day gets no quantiles.
        """
        from Tessaril.forecasting.quantiles import check_levels

        for name, value in (("days", days), ("min_days", min_days)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError("CalibratedQuantiles: %s must be a positive whole number of days, got %r" % (name, value))
        if min_days > days:
            raise ValueError("CalibratedQuantiles: min_days %r is more than days %r" % (min_days, days))
        self.levels = check_levels(levels, "CalibratedQuantiles")
        self.days = days
        self.min_days = min_days

    def transform(self, df):
        return df
