"""PretrainedForecaster: day-ahead quantiles from a pretrained time-series model, without training.

The model (torch and chronos-forecasting, the optional extra ``pretrained``) is
imported and loaded on the first forecast, never at import: a catalogue, a
plan check or a graph that is only listed needs neither.
"""
import threading
import warnings

import numpy as np
import pandas as pd

from Tessaril.forecasting.quantiles import column as quantile_column

__all__ = ["PretrainedForecaster", "EXTRA_MISSING", "quantile_column"]

DEFAULT_QUANTILES = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
DECILES = DEFAULT_QUANTILES
POINTS = ("median", "mean")
GAPS = ("context", "forecast")
EXTRA_MISSING = (
    "the Pretrained forecaster needs the optional extra: pip install \"Tessaril[pretrained]\" "
    "(without a GPU, install torch's CPU build first)"
)
# Loaded models by (name, device): a back-test forecasts every day with the same one.
_PIPELINES = {}
_LOCK = threading.Lock()
# Torch's thread count is process-wide: one forecast at a time sets and restores it.
_THREADS_LOCK = threading.Lock()


def _modules():
    try:
        import chronos
        import torch
    except ImportError:
        raise ImportError(EXTRA_MISSING) from None
    return chronos, torch


def _first_line(exc):
    for line in str(exc).splitlines():
        if line.strip():
            return line.strip()
    return type(exc).__name__


def _pipeline(model, device):
    chronos, _ = _modules()
    key = (str(model), str(device))
    with _LOCK:
        found = _PIPELINES.get(key)
        if found is None:
            bars = _weight_bars()
            bars_were_on = bars is not None and bars.is_progress_bar_enabled()
            if bars_were_on:
                # A bar per load of weights already on disk says nothing; a download's own bars stay.
                bars.disable_progress_bar()
            try:
                found = chronos.BaseChronosPipeline.from_pretrained(str(model), device_map=str(device))
            except Exception as exc:  # the hub client's errors are many and long: one line says which model
                raise ValueError("cannot load the pretrained model %r: %s: %s" % (model, type(exc).__name__, _first_line(exc))) from None
            finally:
                if bars_were_on:
                    bars.enable_progress_bar()
            _PIPELINES[key] = found
    return found


def _weight_bars():
    try:
        from transformers.utils import logging
    except ImportError:
        return None
    return logging if hasattr(logging, "disable_progress_bar") and hasattr(logging, "is_progress_bar_enabled") else None


def _takes_covariates(pipeline):
    chronos, _ = _modules()
    kind = getattr(chronos, "Chronos2Pipeline", None)
    return kind is not None and isinstance(pipeline, kind)


class PretrainedForecaster(object):
    """Forecasts the label from its own history and the weather of the
    forecast day with a pretrained time-series model: the day's median in the
    label column and each quantile beside it ("power_p10", ...). It fits
    nothing; fitting records the columns and the time step. Each forecast
    reads the frame it is given, as every node does: the label known up to the
    issue time (NaN after), the weather up to then and for the forecast day,
    and predicts the frame's last day (with ``gap = "forecast"``: every step
    after the last known value of the label to the end of that day)."""

    # The forecast of a row depends on the rows before it: the back-test runs it day by day.
    row_wise = False
    # The Estimator node passes the whole frame to predict, the label columns included.
    reads_history = True

    def __init__(
        self, model="amazon/chronos-2", context=2048, covariates=None, quantiles=DEFAULT_QUANTILES, threads=4, device="cpu", point="median",
        gap="context",
    ):
        """Parameters
        ----------
        model : str
            The model: a name on the model hub, fetched into the user's cache on first use, or a local folder.
        context : int
            The most known steps of the label the model reads before the issue time.
        covariates : list of str, optional
            The weather columns given to the model as known inputs; default every feature column seen by fit (the farm's weather), none for a model without covariates.
        quantiles : list of float
            The quantile levels forecast beside the median, each between 0 and 1.
        threads : int
            The CPU threads torch uses for a forecast.
        device : str
            Where the model runs: "cpu", or a torch device such as "cuda".
        point : str
            The point forecast in the label column: "median", or "mean" (the mean of the model's deciles 0.1 to 0.9, the lower squared error).
        gap : str
            The steps between the last known value and the frame's last day: "context", unknown steps at the end of the history, the model forecasting the last day alone; or "forecast", forecast with the day.
        """
        if not isinstance(model, str) or not model.strip():
            raise ValueError("PretrainedForecaster: model must be a model's name or a folder, got %r" % (model,))
        if isinstance(context, bool) or not isinstance(context, (int, np.integer)) or context < 16:
            raise ValueError("PretrainedForecaster: context must be a whole number of steps, at least 16, got %r" % (context,))
        if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
            raise ValueError("PretrainedForecaster: threads must be a positive whole number, got %r" % (threads,))
        levels = [quantiles] if isinstance(quantiles, (int, float)) else list(quantiles)
        if not levels or not all(isinstance(q, (int, float)) and not isinstance(q, bool) and 0 < q < 1 for q in levels):
            raise ValueError("PretrainedForecaster: quantiles must be levels between 0 and 1, got %r" % (quantiles,))
        if len(set(levels)) != len(levels):
            raise ValueError("PretrainedForecaster: quantiles %r repeat a level" % (quantiles,))
        if gap not in GAPS:
            raise ValueError("PretrainedForecaster: gap must be context or forecast, got %r" % (gap,))
        if point not in POINTS:
            raise ValueError("PretrainedForecaster: point must be median or mean, got %r" % (point,))
        if covariates is not None:
            covariates = [covariates] if isinstance(covariates, str) else list(covariates)
        self.point = point
        self.gap = gap
        self.model = model
        self.context = int(context)
        self.covariates = covariates
        self.quantiles = sorted(float(q) for q in levels)
        self.threads = int(threads)
        self.device = device

    def fit(self, X, y):
        _modules()
        if isinstance(y, pd.DataFrame):
            if len(y.columns) != 1:
                raise ValueError("PretrainedForecaster forecasts one label column, not %d" % len(y.columns))
            y = y.iloc[:, 0]
        self.label_ = str(getattr(y, "name", None) or "power")
        numeric = [c for c in X.columns if pd.api.types.is_numeric_dtype(X[c].dtype)]
        if self.covariates is None:
            self.covariates_ = numeric
            self.covariates_given_ = False
        else:
            missing = [c for c in self.covariates if c not in X.columns]
            if missing:
                raise ValueError("PretrainedForecaster: the frame has no covariate column %s" % ", ".join(map(str, missing)))
            self.covariates_ = list(self.covariates)
            self.covariates_given_ = True
        self.columns_ = list(X.columns)
        index = pd.DatetimeIndex(X.index)
        steps = index[1:] - index[:-1]
        steps = steps[steps > pd.Timedelta(0)]
        if not len(steps):
            raise ValueError("PretrainedForecaster: the training frame has too few times to tell its time step")
        self.freq_ = pd.Timedelta(steps.median()).round("s")
        # The frame must reach back over the context from the issue time, itself up to a day before the forecast day.
        self.history_hours_ = self.context * self.freq_ / pd.Timedelta(hours=1) + 24.0
        return self

    def predict(self, X):
        label = getattr(self, "label_", None)
        if label is None:
            raise ValueError("PretrainedForecaster must be fitted before predict")
        columns = [label] + [quantile_column(label, q) for q in self.quantiles]
        out = pd.DataFrame(np.nan, index=X.index, columns=columns)
        if label not in X.columns:
            raise ValueError("PretrainedForecaster: the frame has no column %r to forecast from" % (label,))
        frame = X[~X.index.duplicated(keep="last")].sort_index()
        target = frame[label].astype(float)
        known = np.flatnonzero(target.notna().to_numpy())
        per_day = int(pd.Timedelta(days=1) / self.freq_)
        if len(known) == 0:
            raise ValueError("PretrainedForecaster: the frame has no known %s to forecast from" % label)
        last = frame.index[known[-1]]
        end = _day_end(frame.index[-1])
        anchor = last
        if getattr(self, "gap", "forecast") == "context":
            # The history reaches to the last step before the frame's last day, the steps not
            # known yet in it as missing: the model forecasts that day alone, a shorter horizon.
            before = frame.index[: frame.index.searchsorted(_day_start(frame.index[-1]), side="left")]
            if len(before) and before[-1] > last:
                anchor = before[-1]
        # The regular steps from the context's first to the end of the frame's last day.
        grid = pd.date_range(anchor - (self.context - 1) * self.freq_, end, freq=self.freq_, inclusive="left")
        grid = grid[grid >= frame.index[0]] if len(grid) else grid
        history = grid[grid <= anchor]
        future = grid[grid > anchor]
        context = target.reindex(history)
        found = int(context.notna().sum())
        if found < min(self.context, per_day):
            raise ValueError(
                "PretrainedForecaster: the frame has %d known values of %s before its forecast, fewer than the %d it needs"
                % (found, label, min(self.context, per_day))
            )
        if not len(future):
            return out
        quantiles, point = self._forecast(frame, context, history, future)
        values = np.column_stack([point, quantiles])
        on = pd.DataFrame(values, index=future, columns=columns)
        return on.reindex(X.index)

    def _forecast(self, frame, context, history, future):
        """(quantiles: steps x levels, sorted; point: steps) of the future steps."""
        _, torch = _modules()
        pipeline = _pipeline(self.model, self.device)
        covariates = list(self.covariates_)
        if covariates and not _takes_covariates(pipeline):
            if self.covariates_given_:
                raise ValueError("PretrainedForecaster: the model %r takes no covariates: set covariates = []" % (self.model,))
            covariates = []
        missing = [c for c in covariates if c not in frame.columns]
        if missing:
            raise ValueError("PretrainedForecaster: the frame has no covariate column %s" % ", ".join(map(str, missing)))
        levels = list(self.quantiles)
        # The median, and the deciles a mean point is made of, beside the levels asked for.
        extra = DECILES if getattr(self, "point", "median") == "mean" else (0.5,)
        asked = sorted(set(levels) | set(extra))
        values = context.to_numpy(dtype=np.float32)
        with _THREADS_LOCK, warnings.catch_warnings():
            # A day-ahead horizon is longer than some models were tuned for; it is the horizon asked for.
            warnings.filterwarnings("ignore", message=".*prediction length.*")
            before = torch.get_num_threads()
            torch.set_num_threads(self.threads)
            try:
                if _takes_covariates(pipeline):
                    # A model of known inputs reads a series as a mapping, with or without covariates.
                    series = {"target": values}
                    if covariates:
                        series["past_covariates"] = {c: frame[c].reindex(history).to_numpy(dtype=np.float32) for c in covariates}
                        series["future_covariates"] = {c: frame[c].reindex(future).to_numpy(dtype=np.float32) for c in covariates}
                    inputs = [series]
                    predicted, _ = pipeline.predict_quantiles(inputs, prediction_length=len(future), quantile_levels=asked)
                    result = predicted[0][0].to(torch.float32).cpu().numpy()
                else:
                    tensor = torch.tensor(values)[None, :]
                    predicted, _ = pipeline.predict_quantiles(tensor, prediction_length=len(future), quantile_levels=asked)
                    predicted = predicted[0] if isinstance(predicted, (list, tuple)) else predicted
                    result = predicted.reshape(-1, len(future), len(asked))[0].to(torch.float32).cpu().numpy()
            finally:
                torch.set_num_threads(before)
        result = np.sort(result.astype(float), axis=1)
        if getattr(self, "point", "median") == "mean":
            point = result[:, [asked.index(q) for q in DECILES]].mean(axis=1)
        else:
            point = result[:, asked.index(0.5)]
        return result[:, [asked.index(q) for q in levels]], point


def _day_start(stamp):
    """The midnight that starts ``stamp``'s local day."""
    stamp = pd.Timestamp(stamp)
    if stamp.tzinfo is None:
        return stamp.normalize()
    return stamp.tz_localize(None).normalize().tz_localize(stamp.tzinfo, ambiguous=False, nonexistent="shift_forward")


def _day_end(stamp):
    """The midnight after ``stamp``'s local day."""
    stamp = pd.Timestamp(stamp)
    if stamp.tzinfo is None:
        return stamp.normalize() + pd.Timedelta(days=1)
    local = stamp.tz_localize(None).normalize() + pd.Timedelta(days=1)
    return local.tz_localize(stamp.tzinfo, ambiguous=False, nonexistent="shift_forward")
