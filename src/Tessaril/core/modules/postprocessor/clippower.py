"""ClipPower: keeps forecasts between zero and the farm's capacity."""

__all__ = ["ClipPower"]


class ClipPower(object):
    """Clips every forecast column to [``lower``, ``upper``]; ``upper`` None
    leaves the top open. A farm neither draws power nor exceeds its rating."""

    # Each output row depends only on the same input row (day-by-day back-tests rely on it).
    row_wise = True

    def __init__(self, lower=0.0, upper=None):
        """Parameters
        ----------
        lower : float
            The lowest forecast kept, in kW.
        upper : float, optional
            The highest forecast kept, in kW (the farm's capacity); None leaves the top open.
        """
        if upper is not None and lower is not None and upper < lower:
            raise ValueError("ClipPower: upper %r is below lower %r" % (upper, lower))
        self.lower = lower
        self.upper = upper

    def transform(self, df):
        import numpy as np
        import pandas as pd

        bounded = self.lower is not None or self.upper is not None
        if bounded and isinstance(df, pd.DataFrame) and len(df.columns) and all(dtype == np.float64 for dtype in df.dtypes):
            # The same values as DataFrame.clip (NaN stays NaN), without its per-call overhead.
            values = np.clip(df.to_numpy(), self.lower, self.upper)
            return pd.DataFrame(values, index=df.index, columns=df.columns)
        return df.clip(lower=self.lower, upper=self.upper)
