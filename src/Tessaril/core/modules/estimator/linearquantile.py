"""LinearQuantile: linear quantile regression, one model per level."""
from Tessaril.core.modules.estimator.quantileboosting import PerLevelQuantiles
from Tessaril.forecasting.quantiles import DEFAULT_LEVELS, check_levels

__all__ = ["LinearQuantile"]


class LinearQuantile(PerLevelQuantiles):
    """Linear quantile regression, one model per level (scikit-learn's
    QuantileRegressor, solved as a linear programme)."""

    def __init__(self, levels=DEFAULT_LEVELS, alpha=0.0, solver=None):
        """Parameters
        ----------
        levels : list of float
            The quantile levels to forecast, each between 0 and 1.
        alpha : float
            The L1 penalty on the coefficients.
        solver : str, optional
            The linear-programme solver of scipy; default "highs", or "interior-point" on a scipy before 1.6, which lacks it.
        """
        self.levels = check_levels(levels, "LinearQuantile")
        self.alpha = alpha
        self.solver = solver

    def _model(self, level):
        from sklearn.linear_model import QuantileRegressor

        return QuantileRegressor(quantile=level, alpha=self.alpha, solver=self.solver or _default_solver())


def _default_solver():
    import scipy

    major, minor = (int(part) for part in scipy.__version__.split(".")[:2])
    return "highs" if (major, minor) >= (1, 6) else "interior-point"
