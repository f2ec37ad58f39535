"""QuantileBoosting: histogram gradient boosting with the quantile loss, one model per level."""
import inspect

import numpy as np
import pandas as pd

from Tessaril.forecasting.quantiles import DEFAULT_LEVELS, check_levels, column

__all__ = ["QuantileBoosting", "PerLevelQuantiles"]


def _label(y):
    if isinstance(y, pd.DataFrame):
        if len(y.columns) != 1:
            raise ValueError("a quantile estimator forecasts one label column, not %d" % len(y.columns))
        y = y.iloc[:, 0]
    return str(getattr(y, "name", None) or "power"), np.asarray(y, dtype=float)


class PerLevelQuantiles(object):
    """One model per level; the point forecast is the median's model (fitted
    even when 0.5 is not among the levels). The levels are sorted on each row,
    so they never cross."""

    # Each forecast row depends only on the same input row.
    row_wise = True
    # predict gives a frame: the label and its quantile columns beside it.
    forecasts_quantiles = True

    def _model(self, level):
        raise NotImplementedError

    threads = 1

    def fit(self, X, y):
        self.label_, target = _label(y)
        asked = self.levels if 0.5 in self.levels else sorted(self.levels + [0.5])
        self.models_ = {}
        with _threads(self.threads):
            for level in asked:
                self.models_[level] = self._model(level).fit(X, target)
        return self

    def predict(self, X):
        models = getattr(self, "models_", None)
        if models is None:
            raise ValueError("%s must be fitted before predict" % type(self).__name__)
        with _threads(self.threads):
            values = np.column_stack([models[q].predict(X) for q in self.levels])
            point = models[0.5].predict(X)
        values = np.sort(values, axis=1)
        columns = [self.label_] + [column(self.label_, q) for q in self.levels]
        return pd.DataFrame(np.column_stack([point, values]), index=X.index, columns=columns)


def _threads(count):
    """Native threads of the models held to ``count``: on a small frame, many
    threads cost far more CPU than they save time."""
    # The models' native libraries are loaded first: a limit reaches only those already loaded.
    import sklearn.ensemble  # noqa: F401
    import sklearn.linear_model  # noqa: F401

    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover - scikit-learn requires it
        import contextlib

        return contextlib.nullcontext()
    return threadpool_limits(limits=int(count))


def _histogram_quantile():
    """Whether this scikit-learn's histogram boosting has the quantile loss (from 1.1)."""
    from sklearn.ensemble import HistGradientBoostingRegressor

    return "quantile" in inspect.signature(HistGradientBoostingRegressor).parameters


class QuantileBoosting(PerLevelQuantiles):
    """Histogram gradient boosting with the quantile loss, one model per level.
    A scikit-learn without that loss (before 1.1) fits the same loss with
    classic gradient boosting instead (``engine_`` says which), slower."""

    def __init__(self, levels=DEFAULT_LEVELS, max_iter=100, learning_rate=0.1, max_leaf_nodes=31, min_samples_leaf=20, random_state=0, threads=1):
        """Parameters
        ----------
        levels : list of float
            The quantile levels to forecast, each between 0 and 1.
        max_iter : int
            Boosting iterations per level.
        learning_rate : float
            Shrinkage of each iteration.
        max_leaf_nodes : int
            Leaves per tree.
        min_samples_leaf : int
            The fewest rows in a leaf.
        random_state : int
            Seed of the models.
        threads : int
            The CPU threads the models use.
        """
        self.levels = check_levels(levels, "QuantileBoosting")
        self.max_iter = max_iter
        self.learning_rate = learning_rate
        self.max_leaf_nodes = max_leaf_nodes
        self.min_samples_leaf = min_samples_leaf
        self.random_state = random_state
        self.threads = threads

    def _model(self, level):
        if _histogram_quantile():
            from sklearn.ensemble import HistGradientBoostingRegressor

            self.engine_ = "histogram"
            return HistGradientBoostingRegressor(
                loss="quantile", quantile=level, max_iter=self.max_iter, learning_rate=self.learning_rate,
                max_leaf_nodes=self.max_leaf_nodes, min_samples_leaf=self.min_samples_leaf, random_state=self.random_state,
            )
        from sklearn.ensemble import GradientBoostingRegressor

        self.engine_ = "classic"
        return GradientBoostingRegressor(
            loss="quantile", alpha=level, n_estimators=self.max_iter, learning_rate=self.learning_rate,
            max_leaf_nodes=self.max_leaf_nodes, min_samples_leaf=self.min_samples_leaf, random_state=self.random_state,
        )
