"""DayAheadAccuracy: the accuracy by which grid operators judge day-ahead power forecasts."""
import math
import traceback

import numpy as np
import pandas as pd

from Tessaril.logger import rlog

__all__ = ["DayAheadAccuracy", "accuracy"]


def accuracy(measured, forecast, capacity):
    """1 - RMSE / capacity over the times where both are known; NaN when none is."""
    both = pd.concat([pd.Series(measured), pd.Series(forecast)], axis=1).dropna()
    if both.empty:
        return float("nan")
    error = both.iloc[:, 1].to_numpy(dtype=float) - both.iloc[:, 0].to_numpy(dtype=float)
    return float(1.0 - math.sqrt(float(np.mean(error * error))) / capacity)


class DayAheadAccuracy(object):
    """Back-tests each graph from ``start_dt`` to ``end_dt`` (an end given as a
    date includes that day) and scores its forecast of ``label`` with
    1 - RMSE / ``capacity``, the installed capacity in the unit of the label.

    ``run(graphs)`` returns (back-test frames, scores); with
    ``return_daily_score`` also a frame of the score of every day (rows,
    "day") for every graph (columns, by id). A graph whose back-test fails
    scores NaN, which the score write-back records as a failed evaluation,
    and the others are still scored; ``failures`` maps its id to the one-line
    reason, and the log has the traceback.
    """

    def __init__(self, capacity, start_dt, end_dt, label="power"):
        """Parameters
        ----------
        capacity : float
            The farm's installed capacity in kW, which the RMSE is divided by.
        start_dt : str
            The first day of the back-test.
        end_dt : str
            The last day of the back-test (a date includes its day).
        label : str
            The column that is forecast and measured.
        """
        capacity = float(capacity)
        if not capacity > 0:
            raise ValueError("DayAheadAccuracy: capacity must be positive, got %r" % (capacity,))
        self.capacity = capacity
        self.start_dt = start_dt
        self.end_dt = end_dt
        self.label = label
        # The evaluation node points this at the package log; standalone use logs there too.
        self.print = rlog.info
        self.failures = {}

    def backtest(self, graph):
        """Measured and forecast ``label`` of one graph over the period, indexed by "dtime"."""
        frame = graph.backtest(self.start_dt, self.end_dt)
        return frame[[self.label, self.label + "_forecast"]]

    def run(self, graphs, return_daily_score=False):
        frames, scores, daily = [], [], {}
        self.failures = {}
        forecast_column = self.label + "_forecast"
        for graph in graphs:
            try:
                frame = self.backtest(graph)
            except Exception as exc:  # one broken graph must not hide the others' scores
                lines = [line for line in str(exc).strip().splitlines() if line.strip()]
                self.failures[graph.id] = "%s: %s" % (type(exc).__name__, lines[-1].strip()) if lines else type(exc).__name__
                self.print("graph %s: back-test failed, scored NaN:\n%s" % (graph.id, traceback.format_exc().rstrip()))
                frame = pd.DataFrame({self.label: [], forecast_column: []}, dtype=float, index=pd.DatetimeIndex([], name="dtime"))
            score = accuracy(frame[self.label], frame[forecast_column], self.capacity)
            self.print("graph %s: %d hours back-tested, accuracy %.4f" % (graph.id, len(frame), score))
            frames.append(frame)
            scores.append(score)
            if return_daily_score:
                days = pd.DatetimeIndex(frame.index).normalize()
                daily[graph.id] = pd.Series(
                    {day: accuracy(part[self.label], part[forecast_column], self.capacity) for day, part in frame.groupby(days)},
                    dtype=float,
                )
        if not return_daily_score:
            return frames, scores
        daily_frame = pd.DataFrame(daily, columns=[graph.id for graph in graphs], dtype=float)
        daily_frame.index.name = "day"
        return frames, scores, daily_frame
