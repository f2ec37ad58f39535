"""The Estimator node: a model fitted on a frame that then predicts from frames."""
import numpy as np
import pandas as pd

from Tessaril.constants import DATATYPE
from Tessaril.core.modcls.base import ModclsBase, descriptor, params_descriptor
from Tessaril.graph.frames import features, fitted_algorithm, label_columns, new_algorithm

__all__ = ["Estimator"]


class Estimator(ModclsBase):
    """Fits its algorithm, in the scikit-learn manner ``fit(X, y)``, on the rows
    where the features and the labels are all known, and forecasts one column
    per label; rows with a missing feature get no forecast (NaN).

    An algorithm that forecasts from the series' own history says so with
    ``reads_history = True`` on its class: its ``predict`` gets the whole
    frame, the label columns included (NaN where they are not known), and
    returns a frame with a column per label and, beside them, any columns of
    its own (quantiles, say). Fitted, it forecasts none of its training rows:
    their labels are known. One that forecasts quantiles from the features
    alone says ``forecasts_quantiles = True``: its ``predict`` gets the
    features of the complete rows and returns a frame of the label and its
    quantile columns ("power_p10", ...), which the node passes on beside the
    label."""

    INPUT = [DATATYPE.DATAFRAME]
    OUTPUT = [DATATYPE.DATAFRAME]
    FIT_OUTPUT_OPTIONAL = True
    TEMPLATE = [
        descriptor("label_columns", "标签列", need=True, value="['power']", desc="要传递的标签列(多选)"),
        params_descriptor(),
    ]

    def fit(self, df, forecast=True):
        """Fit on ``df``; (node, the in-sample forecast), or (node, None) when
        ``forecast`` is false (a graph trained for storing only)."""
        labels = label_columns(self.all_params)
        missing = [label for label in labels if label not in df.columns]
        if missing:
            raise ValueError("node %s: the frame has no label column %s" % (self.node, ", ".join(missing)))
        X = features(df, labels)
        y = df[labels]
        known = _complete_rows(X)
        rows = known & _complete_rows(y)
        if not rows.any():
            raise ValueError("node %s: no row has every feature and label to fit on" % (self.node,))
        algorithm = new_algorithm(self)
        target = y[rows]
        # A single label as a vector: scikit-learn warns about a one-column frame.
        algorithm.fit(X[rows], target.iloc[:, 0] if len(labels) == 1 else target)
        if not forecast:
            return self.node, None
        if _reads_history(algorithm):
            return self.node, pd.DataFrame(np.nan, index=X.index, columns=labels)
        return self.node, self._forecast(algorithm, X, labels, known)

    def predict(self, df):
        labels = label_columns(self.all_params)
        algorithm = fitted_algorithm(self)
        if _reads_history(algorithm):
            return self.node, _history_forecast(self.node, algorithm, df, labels)
        X = features(df, labels)
        return self.node, self._forecast(algorithm, X, labels, _complete_rows(X))

    @staticmethod
    def _forecast(algorithm, X, labels, known):
        if getattr(type(algorithm), "forecasts_quantiles", False) is True:
            return _quantile_forecast(algorithm, X, labels, known)
        values = np.full((len(X), len(labels)), np.nan)
        if known.any():
            predicted = np.asarray(algorithm.predict(X[known]), dtype=float)
            values[known] = predicted.reshape(int(known.sum()), len(labels))
        return pd.DataFrame(values, index=X.index, columns=labels)


def _quantile_forecast(algorithm, X, labels, known):
    """The frame of the label and its quantile columns; rows with a missing feature NaN."""
    if known.any():
        result = algorithm.predict(X[known])
        if not isinstance(result, pd.DataFrame):
            raise ValueError("%s forecasts quantiles but its predict gave no frame" % type(algorithm).__name__)
        missing = [label for label in labels if label not in result.columns]
        if missing:
            raise ValueError("%s: the forecast has no label column %s" % (type(algorithm).__name__, ", ".join(missing)))
        columns = labels + [c for c in result.columns if c not in labels]
        out = pd.DataFrame(np.nan, index=X.index, columns=columns)
        out.loc[known, columns] = result[columns].to_numpy(dtype=float)
        return out
    levels = getattr(algorithm, "levels", ())
    from Tessaril.forecasting.quantiles import column

    return pd.DataFrame(np.nan, index=X.index, columns=labels + [column(labels[0], q) for q in levels])


def _reads_history(algorithm):
    return getattr(type(algorithm), "reads_history", False) is True


def _history_forecast(node, algorithm, df, labels):
    result = algorithm.predict(df)
    if not isinstance(result, pd.DataFrame):
        values = np.asarray(result, dtype=float).reshape(len(df), len(labels))
        return pd.DataFrame(values, index=df.index, columns=labels)
    missing = [label for label in labels if label not in result.columns]
    if missing:
        raise ValueError("node %s: the forecast has no label column %s" % (node, ", ".join(missing)))
    extra = [c for c in result.columns if c not in labels]
    result = result[labels + extra]
    return result if result.index.equals(df.index) else result.reindex(df.index)


def _complete_rows(frame):
    """A boolean array: the rows of ``frame`` with no missing value."""
    return frame.notna().to_numpy().all(axis=1)
