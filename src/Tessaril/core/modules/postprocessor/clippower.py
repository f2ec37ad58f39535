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
        return df.clip(lower=self.lower, upper=self.upper)
