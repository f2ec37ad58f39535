"""Frame handling shared by the built-in node classes and the graphs: label
columns, periods, and turning algorithm results back into frames."""
import ast

from Tessaril.utils.lazy import lazy_module

# Periods and labels are read by listings too, which load no frames.
np = lazy_module("numpy")
pd = lazy_module("pandas")

__all__ = [
    "DEFAULT_LABELS",
    "label_columns",
    "flag",
    "features",
    "as_frame",
    "period_bounds",
    "on_index",
    "in_period",
    "new_algorithm",
    "fitted_algorithm",
]

DEFAULT_LABELS = ("power",)


def label_columns(params):
    """The label columns named by the parameter "label_columns": a list, or a
    text holding a list (the form the node templates store), or one name."""
    value = params.get("label_columns")
    if value is None or value == "":
        return list(DEFAULT_LABELS)
    if isinstance(value, str):
        text = value.strip()
        if text.startswith("["):
            try:
                value = ast.literal_eval(text)
            except (ValueError, SyntaxError):
                raise ValueError("label_columns %r is not a list of column names" % value) from None
        else:
            value = [text]
    labels = list(value)
    if not labels or not all(isinstance(label, str) and label for label in labels):
        raise ValueError("label_columns %r is not a list of column names" % (params.get("label_columns"),))
    return labels


def flag(value):
    """A yes/no node parameter, which templates may store as text."""
    if isinstance(value, str):
        return value.strip().lower() in ("1", "true", "yes", "on")
    return bool(value)


def features(df, labels):
    """The frame without its label columns."""
    return df.drop(columns=[label for label in labels if label in df.columns])


def as_frame(result, like, algorithm=None):
    """``result`` of a transformation of ``like`` as a frame on ``like``'s index.

    Array results get the algorithm's output feature names when it has them,
    ``like``'s columns when the width is unchanged, else x0, x1 ...
    """
    if isinstance(result, pd.DataFrame):
        return result
    columns = None
    names_out = getattr(algorithm, "get_feature_names_out", None)
    if names_out is not None:
        try:
            columns = [str(name) for name in names_out()]
        except Exception:  # not every algorithm can name its outputs
            columns = None
    width = result.shape[1] if getattr(result, "ndim", 1) == 2 else 1
    if columns is None or len(columns) != width:
        columns = list(like.columns) if len(like.columns) == width else ["x%d" % i for i in range(width)]
    return pd.DataFrame(result, index=like.index, columns=columns)


def _timestamp(value, name):
    try:
        return pd.Timestamp(value)
    except (ValueError, TypeError):
        raise ValueError("%s %r is not a date or time" % (name, value)) from None


def period_bounds(start_dt=None, end_dt=None):
    """The half-open period [start, stop) that ``start_dt`` and ``end_dt`` name.

    Either may be None (open). An end given as a date alone, such as
    "2019-06-30", includes that whole day, as a person reading it expects.
    """
    start = None if start_dt is None or start_dt == "" else _timestamp(start_dt, "start_dt")
    stop = None
    if end_dt is not None and end_dt != "":
        stop = _timestamp(end_dt, "end_dt")
        date_only = isinstance(end_dt, str) and len(end_dt.strip()) <= 10
        stop = stop + pd.Timedelta(days=1) if date_only else stop + pd.Timedelta(microseconds=1)
    if start is not None and stop is not None and stop <= start:
        raise ValueError("the period %s to %s is empty" % (start_dt, end_dt))
    return start, stop


def on_index(bound, index):
    """``bound`` as a time of ``index``."""
    # A bound without a zone on an index with one is a local time of the index's
    # zone: a day's bounds are its local midnights, 23 or 25 hours apart when
    # summer time starts or ends.
    tz = getattr(index, "tz", None)
    if tz is None or bound is None or bound.tzinfo is not None:
        return bound
    return bound.tz_localize(tz, ambiguous=True, nonexistent="shift_forward")


def in_period(df, start, stop):
    """The rows of ``df`` (time-indexed) in [start, stop)."""
    start, stop = on_index(start, df.index), on_index(stop, df.index)
    mask = np.ones(len(df.index), dtype=bool)
    if start is not None:
        mask &= np.asarray(df.index >= start, dtype=bool)
    if stop is not None:
        mask &= np.asarray(df.index < stop, dtype=bool)
    return df[mask]


def new_algorithm(modcls_instance):
    """A new algorithm object for a node about to be fitted; kept on the graph
    node, so that it is saved with the graph and used again to predict."""
    from Tessaril.core.modcls.base import ModclsBase

    algorithm = ModclsBase.get_instance(modcls_instance)
    modcls_instance.node.algorithm = algorithm
    return algorithm


def fitted_algorithm(modcls_instance):
    """The algorithm object that fitting left on the graph node."""
    algorithm = getattr(modcls_instance.node, "algorithm", None)
    if algorithm is None:
        raise ValueError("node %s is not trained: fit its graph first" % (modcls_instance.node,))
    return algorithm
