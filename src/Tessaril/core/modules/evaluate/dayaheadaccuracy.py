"""DayAheadAccuracy: the accuracy by which grid operators judge day-ahead power forecasts."""
import traceback

import numpy as np
import pandas as pd

from Tessaril.logger import rlog
from Tessaril.forecasting.dayahead import DEFAULT_ISSUE_TIME

__all__ = ["DayAheadAccuracy", "accuracy", "IRRADIANCE_COLUMNS"]

# Columns whose value above 0 says the sun is up, for a farm without a location.
IRRADIANCE_COLUMNS = ("ghi", "ghi_clear", "beam", "diffuse", "dni", "dhi", "poa", "poa_global", "irradiance")
HOURS = ("all", "daylight")


def accuracy(measured, forecast, capacity):
    """1 - RMSE / capacity over the times with measured power, a time without a
    forecast counting as a forecast of 0; NaN when nothing is measured."""
    from Tessaril.forecasting.metrics import metrics

    measured = pd.Series(measured)
    forecast = pd.Series(forecast).reindex(measured.index)
    return metrics(measured.to_numpy(dtype=float), forecast.to_numpy(dtype=float), capacity).score


class DayAheadAccuracy(object):
    """Back-tests each graph from ``start_dt`` to ``end_dt`` (an end given as a
    date includes that day) day by day, each day forecast from what was known at
    its issue time (``issue_time``, local "HH:MM" on the day before), and scores
    its forecast of ``label`` with 1 - RMSE / ``capacity``, the installed
    capacity in the unit of the label, over every step with measured power (a
    step not forecast counts as 0). ``hours`` "daylight" scores only the steps
    with the sun up (from ``latitude`` and ``longitude``, else from an
    irradiance column above 0).

    ``run(graphs)`` returns (back-test frames, scores); with
    ``return_daily_score`` also a frame of the score of every day (rows,
    "day") for every graph (columns, by id). ``metrics`` maps each graph's id
    to its ``Tessaril.forecasting.metrics.Metrics``, ``daily_metrics`` to those of each
    day. A graph whose back-test fails scores NaN, which the score write-back
    records as a failed evaluation, and the others are still scored;
    ``failures`` maps its id to the one-line reason, and the log has the
    traceback. A graph forecasting less than ``min_coverage`` of the measured
    steps is listed in ``short`` with its reason.
    """

    def __init__(
        self,
        capacity,
        start_dt,
        end_dt,
        label="power",
        issue_time=DEFAULT_ISSUE_TIME,
        hours="all",
        latitude=None,
        longitude=None,
        timezone="UTC",
        min_coverage=None,
        interval_hours=None,
    ):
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
        issue_time : str
            The local time ("HH:MM") on the day before at which each day is forecast.
        hours : str
            "all" scores every step with measured power, "daylight" only those with the sun up.
        latitude : float, optional
            The farm's latitude in degrees, for daylight.
        longitude : float, optional
            The farm's longitude in degrees, for daylight.
        timezone : str
            The farm's time zone, for daylight.
        min_coverage : float, optional
            The share of the measured steps a graph must forecast to be ranked.
        interval_hours : str, optional
            The hours of the interval figures and the reliability ("all" or
            "daylight"; default: those of ``hours``). A PV farm's are its daylight.
        """
        from Tessaril.forecasting.metrics import MIN_COVERAGE
        from Tessaril.forecasting.dayahead import check_issue_time

        capacity = float(capacity)
        if not capacity > 0:
            raise ValueError("DayAheadAccuracy: capacity must be positive, got %r" % (capacity,))
        if hours not in HOURS:
            raise ValueError("DayAheadAccuracy: hours must be one of %s, got %r" % (", ".join(HOURS), hours))
        interval_hours = hours if interval_hours is None or hours == "daylight" else interval_hours
        if interval_hours not in HOURS:
            raise ValueError("DayAheadAccuracy: interval_hours must be one of %s, got %r" % (", ".join(HOURS), interval_hours))
        self.interval_hours = interval_hours
        self.capacity = capacity
        self.start_dt = start_dt
        self.end_dt = end_dt
        self.label = label
        self.issue_time = check_issue_time(issue_time)
        self.hours = hours
        self.latitude = latitude
        self.longitude = longitude
        self.timezone = timezone or "UTC"
        self.min_coverage = MIN_COVERAGE if min_coverage is None else float(min_coverage)
        # The evaluation node points this at the package log; standalone use logs there too.
        self.print = rlog.info
        self.failures = {}
        self.short = {}
        self.metrics = {}
        self.daily_metrics = {}
        self.weather = None
        self.day_weather = {}
        self.references = {}

    def backtest(self, graph):
        """Measured and forecast ``label`` of one graph over the period, indexed by "dtime"."""
        return self._backtest(graph).frame

    def _backtest(self, graph):
        from Tessaril.forecasting.dayahead import WEATHER_MEASURED
        from Tessaril.graph.backtest import BackTest, backtest
        from Tessaril.graph import Graph

        own = getattr(graph, "refit_backtest", None)
        if own is not None:
            # The refit policy's back-test: each block by its own refit, every day as issued.
            result = own(self.start_dt, self.end_dt, self.issue_time, self.label)
            return result._replace(frame=result.frame[self._kept(result.frame)])
        if not isinstance(graph, Graph):
            # A graph object of another kind brings its own back-test, which
            # must forecast each day from what was known at its issue time.
            frame = graph.backtest(self.start_dt, self.end_dt)
            return BackTest(frame[self._kept(frame)], None, WEATHER_MEASURED, {})
        result = backtest(graph, self.start_dt, self.end_dt, self.issue_time, self.label)
        return result._replace(frame=result.frame[self._kept(result.frame)])

    def _kept(self, frame):
        """The columns a back-test keeps: the label, its forecast, and its quantiles beside them."""
        from Tessaril.forecasting.metrics import quantile_columns

        return [self.label, self.label + "_forecast"] + [column for _, column in quantile_columns(frame.columns, self.label)]

    def climatology(self, graph, steps, levels):
        """The climatology quantiles of ``steps`` at ``levels`` (steps by levels):
        by hour of the day, from the measured label of the graph's training
        period before the period's first day (all known at every issue time);
        None for a graph that cannot load its data."""
        from Tessaril.forecasting.metrics import climatology_quantiles
        from Tessaril.graph.summary import training_period
        from Tessaril.graph.frames import period_bounds

        load = getattr(graph, "load", None)
        if load is None or not len(steps):
            return None
        first = pd.Timestamp(steps[0]).normalize()
        start, end = training_period(graph) if hasattr(graph, "nodes") else (None, None)
        if start is None and end is None:
            return None
        before = (first - pd.Timedelta(days=1)).tz_localize(None) if first.tzinfo is not None else first - pd.Timedelta(days=1)
        stop = period_bounds(start, end)[1] if end is not None else before
        stop = min(stop, before) if stop is not None else before
        try:
            data = load(start, stop.strftime("%Y-%m-%d %H:%M:%S"))
        except Exception:  # no climatology then: its skill stays empty
            self.print("graph %s: no climatology for the pinball skill:\n%s" % (graph.id, traceback.format_exc().rstrip()))
            return None
        if self.label not in data.columns:
            return None
        history = data[self.label]
        index = pd.DatetimeIndex(history.index)
        limit = first - pd.Timedelta(days=1)
        if index.tz is not None and limit.tzinfo is None:
            limit = limit.tz_localize(index.tz, ambiguous=True, nonexistent="shift_forward")
        elif index.tz is None and limit.tzinfo is not None:
            limit = limit.tz_localize(None)
        return climatology_quantiles(history[index < limit], steps, levels)

    def _note_day_weather(self, by_day):
        """Merge one graph's weather per day: a day some graph forecast from a
        weather run counts as a day of weather runs."""
        from Tessaril.forecasting.dayahead import WEATHER_MEASURED

        for day, source in (by_day or {}).items():
            known = self.day_weather.get(day)
            if known is None or (known == WEATHER_MEASURED and source != WEATHER_MEASURED):
                self.day_weather[day] = source

    def scored_steps(self, graph, index, hours=None):
        """The steps of ``index`` that count: all, or those in daylight (``hours``, default the node's)."""
        if (hours or self.hours) == "all":
            return np.ones(len(index), dtype=bool)
        from Tessaril.forecasting.solar import daylight

        if self.latitude is not None and self.longitude is not None:
            step = (index[1:] - index[:-1]).min() if len(index) > 1 else None
            return daylight(index, self.latitude, self.longitude, self.timezone, step)
        data = graph.load(self.start_dt, self.end_dt)
        columns = [c for c in IRRADIANCE_COLUMNS if c in data.columns]
        if not columns:
            raise ValueError(
                "daylight scoring needs the farm's latitude and longitude or an irradiance column (%s)" % ", ".join(IRRADIANCE_COLUMNS)
            )
        light = data[columns].reindex(index).fillna(0.0).to_numpy(dtype=float)
        return (light > 0).any(axis=1)

    def _quantile_figures(self, graph, frame, reference, scored):
        """(QuantileMetrics, {day: QuantileMetrics}) of the graph's quantile columns; empty without any."""
        from Tessaril.forecasting.metrics import QUANTILE_EMPTY, daily_quantile_metrics, quantile_columns, quantile_metrics

        found = quantile_columns(frame.columns, self.label)
        if not found:
            return QUANTILE_EMPTY, {}
        levels = [level for level, _ in found]
        quantiles = frame[[column for _, column in found]].to_numpy(dtype=float)
        inner = scored if self.interval_hours == self.hours else scored & self.scored_steps(graph, frame.index, self.interval_hours)
        climatology = self.climatology(graph, frame.index, levels)
        index = pd.DatetimeIndex(frame.index)
        days = (index.tz_localize(None) if index.tz is not None else index).normalize()
        ref = None if reference is None else np.asarray(pd.Series(reference).reindex(frame.index), dtype=float)
        options = dict(reference=ref, climatology=climatology, scored=scored, interval_scored=inner)
        whole = quantile_metrics(frame[self.label].to_numpy(dtype=float), quantiles, levels, self.capacity, days=days, **options)
        return whole, daily_quantile_metrics(frame[self.label], quantiles, levels, self.capacity, **options)

    def run(self, graphs, return_daily_score=False):
        from Tessaril.forecasting.metrics import EMPTY, daily_metrics, figures as all_figures, metrics

        frames, scores, daily = [], [], {}
        self.failures, self.short, self.metrics, self.daily_metrics, self.references = {}, {}, {}, {}, {}
        forecast_column = self.label + "_forecast"
        sources = set()
        self.day_weather = {}
        for graph in graphs:
            figures, by_day = EMPTY, {}
            try:
                result = self._backtest(graph)
                frame = result.frame
                sources.add(result.weather)
                self._note_day_weather(result.day_weather)
                scored = self.scored_steps(graph, frame.index)
                figures = metrics(frame[self.label], frame[forecast_column], self.capacity, result.reference, scored)
                by_day = daily_metrics(frame[self.label], frame[forecast_column], self.capacity, result.reference, scored)
                self.references[graph.id] = result.reference
                quantiles, quantile_days = self._quantile_figures(graph, frame, result.reference, scored)
                figures = all_figures(figures, quantiles)
                by_day = {day: all_figures(m, quantile_days.get(day)) for day, m in by_day.items()}
                if figures.steps == 0:
                    raise ValueError("no step of the period has measured power to score")
                if not figures.coverage >= self.min_coverage:
                    reason = "forecast %d%% of the measured steps, under %d%%" % (
                        int(figures.coverage * 100), int(round(self.min_coverage * 100))
                    )
                    if result.failed_days:
                        day, why = next(iter(result.failed_days.items()))
                        reason += "; %d day(s) could not be forecast, the first %s: %s" % (len(result.failed_days), str(day)[:10], why)
                    self.short[graph.id] = reason
            except Exception as exc:  # one broken graph must not hide the others' scores
                lines = [line for line in str(exc).strip().splitlines() if line.strip()]
                self.failures[graph.id] = "%s: %s" % (type(exc).__name__, lines[-1].strip()) if lines else type(exc).__name__
                self.print("graph %s: back-test failed, scored NaN:\n%s" % (graph.id, traceback.format_exc().rstrip()))
                frame = pd.DataFrame({self.label: [], forecast_column: []}, dtype=float, index=pd.DatetimeIndex([], name="dtime"))
                figures, by_day = EMPTY, {}
            score = figures.score if graph.id not in self.failures else float("nan")
            self.print(
                "graph %s: %d steps scored, %.1f%% forecast, accuracy %.4f"
                % (graph.id, figures.steps, 100.0 * figures.coverage if figures.steps else 0.0, score)
            )
            self.metrics[graph.id] = figures if hasattr(figures, "pinball") else all_figures(figures)
            self.daily_metrics[graph.id] = by_day
            frames.append(frame)
            scores.append(score)
            if return_daily_score:
                daily[graph.id] = pd.Series({day: m.score for day, m in by_day.items()}, dtype=float)
        from Tessaril.forecasting.dayahead import WEATHER_MEASURED

        self.weather = ", ".join(sorted(sources)) if sources else WEATHER_MEASURED
        if not return_daily_score:
            return frames, scores
        daily_frame = pd.DataFrame(daily, columns=[graph.id for graph in graphs], dtype=float)
        daily_frame.index.name = "day"
        return frames, scores, daily_frame
