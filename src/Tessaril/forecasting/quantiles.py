"""Quantile levels and the columns that carry them: a graph that forecasts
quantiles gives them beside its label, one column per level ("power_p10" for
0.1 of "power")."""

from Tessaril.forecasting.metrics import quantile_columns as _columns_of

__all__ = ["DEFAULT_LEVELS", "DEFAULT_DAYS", "DEFAULT_MIN_DAYS", "check_levels", "column", "quantile_columns"]

DEFAULT_LEVELS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
DEFAULT_DAYS = 30
DEFAULT_MIN_DAYS = 7

def check_levels(levels, who="quantiles"):
    """``levels`` (one level or several) as a sorted list of floats, each strictly between 0 and 1."""
    values = [levels] if isinstance(levels, (int, float)) else list(levels)
    if not values or not all(isinstance(q, (int, float)) and not isinstance(q, bool) and 0 < q < 1 for q in values):
        raise ValueError("%s: levels must be numbers between 0 and 1, got %r" % (who, levels))
    if len(set(float(q) for q in values)) != len(values):
        raise ValueError("%s: levels %r repeat a level" % (who, levels))
    return sorted(float(q) for q in values)

def column(label, level):
    """The column of quantile ``level`` of ``label``: "power_p10" for 0.1, "power_p2.5" for 0.025."""
    percent = level * 100.0
    if abs(percent - round(percent)) < 1e-9:
        return "%s_p%02d" % (label, int(round(percent)))
    return "%s_p%s" % (label, ("%.6f" % percent).rstrip("0").rstrip("."))

def quantile_columns(frame, label):
    """[(level, column)] of the quantile columns of ``label`` in ``frame``, by level."""
    return _columns_of(frame.columns, label)
