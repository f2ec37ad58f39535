"""FarmSeries: a farm's measured series, read from the database."""

__all__ = ["FarmSeries"]


class FarmSeries(object):
    """The series of the farm ``farm_id`` (added with ``tessaril farm add``),
    cut to the period asked for: power and the weather or feature columns,
    indexed by the farm's local time. Every process and worker that reaches
    the database reads the same series."""

    def __init__(self, farm_id=None):
        """Parameters
        ----------
        farm_id : str
            The farm whose stored series is read (training sets it to the graph's farm).
        """
        if not farm_id:
            raise ValueError('FarmSeries needs the farm: node parameters {"params": {"farm_id": "..."}}')
        self.farm_id = farm_id

    def run(self, start_dt=None, end_dt=None):
        from Tessaril.farms.registry import load_series

        frame = load_series(self.farm_id, start_dt, end_dt)
        if frame.empty:
            raise ValueError("farm %s has no rows from %s to %s" % (self.farm_id, start_dt, end_dt))
        return frame
