"""Refitting: the daily job's retraining policy, and its back-test.

**The back-test** (``evaluate --refit-every N``, ``refit_every`` of
``evaluation.evaluate_farm``) splits the evaluation period into blocks of N
days from its first day. Each block is forecast, day by day as in any
back-test, by graphs refitted for it: the same steps as the stored graph,
fitted on an expanding window from the stored graph's training start (the
farm's first data when it has none) up to the last step known at the issue
time of the block's first day (a step labelled by its start is known once it
ends). No refit sees a step of the days it forecasts, nor anything measured
after its own issue time. The figures are stored as those of the policy
(``refit_every`` of the evaluation record): they score no stored graph
version, so they never change the graph table's scores and promote never
ranks by them.

**The policy** (``daily --retrain-every N``, ``farm set --retrain-every N``):
before the day's forecast the job retrains the farm's graphs when it is due,
on the data known at that forecast's issue time, and keeps every score honest
for the version it promotes. A version trained on everything known leaves no
measured day to score it out of sample, so the newest ``HOLDOUT_DAYS`` whole
days measured by the issue time are held out: each graph is refitted from
its training start to the day before them and stored (a new version), the
farm is evaluated on them (an ordinary, like-for-like evaluation of exactly
the stored versions), and ``deployment.promote`` ranks by that evaluation
under its usual rules. A graph is due when its training period ends N days
or more before the end a retraining would give now; all the farm's graphs
are retrained together, so that one evaluation ranks them like for like.
"""
from typing import Any, Dict, List, Optional, Sequence, Tuple

from Tessaril.constants import STATUS
from Tessaril.errors import BadInputError
from Tessaril.farms.registry import MAX_EVERY, check_every
from Tessaril.forecasting.dayahead import DEFAULT_ISSUE_TIME
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")

__all__ = ["MAX_EVERY", "HOLDOUT_DAYS", "RefitError", "check_every", "refit_graph", "policy_graphs"]

# The whole days a retraining holds out to score its new versions out of sample: what promote needs.
HOLDOUT_DAYS = 30


class RefitError(BadInputError):
    """A refit interval that cannot be used, or a retraining that cannot be made; nothing was written."""


def graph_steps(graph):
    _, steps = graph.parts()
    return [{"component": node.mod_id, "params": dict(node.params)} for node in steps]


def _text(stamp):
    stamp = pd.Timestamp(stamp)
    if stamp.tzinfo is not None:
        stamp = stamp.tz_localize(None)
    return stamp.strftime("%Y-%m-%d") if stamp == stamp.normalize() else stamp.strftime("%Y-%m-%d %H:%M:%S")


def refit_graph(record: Dict[str, Any], farm: Dict[str, Any], stored: Any, period: Sequence[Any]) -> Any:
    """A new graph with the steps of ``stored`` (the graph of ``record``),
    fitted on the farm's data over ``period``; nothing is stored."""
    from Tessaril.modelling import training

    graph = training.build_graph(record, farm, graph_steps(stored), period)
    graph.label_columns = list(stored.label_columns)
    graph.fit(forecast=False)
    return graph


def training_start(graph, farm):
    from Tessaril.modelling import lineage

    start = lineage.training_period(graph)[0]
    return start if start not in (None, "") else farm["start"]


def blocks(period: Sequence[Any], every: int, issue: str, known_after: Any, holdout: int = 0) -> List[Tuple[Any, Any, Any]]:
    """[(block start, block end, training end)] of the period in blocks of
    ``every`` days: the training end is the last instant known at the issue
    time of the block's first day; with ``holdout`` H, the day H days before
    the last whole day then (the daily job's retraining, which holds those H
    days out to score what it trained)."""
    from Tessaril.forecasting.dayahead import forecast_days, issue_time
    from Tessaril.graph.frames import period_bounds

    start, stop = period_bounds(*period)
    days = forecast_days(start, stop)
    found = []
    for first in range(0, len(days), every):
        part = days[first : first + every]
        block_start = period[0] if first == 0 else _text(part[0])
        block_end = period[1] if first + every >= len(days) else _text(part[-1])
        issued = issue_time(part[0], issue)
        if holdout:
            naive = issued.tz_localize(None) if issued.tzinfo is not None else issued
            end = _text(naive.normalize() - pd.Timedelta(days=holdout + 1))
        else:
            end = _text(issued - known_after)
        found.append((block_start, block_end, end))
    return found


class _Refitted(object):
    """A stored graph as the refit policy forecasts with it: the evaluation
    node back-tests it block by block, each block by its own refit."""

    def __init__(self, record, farm, stored, plan, issue, known_after):
        self.info = stored.info
        self.stored = stored
        self.label_columns = list(stored.label_columns)
        self.history_hours = stored.history_hours
        self._record, self._farm, self._plan = record, farm, plan
        self._issue, self._known_after = issue, known_after
        # (block start, block end, training start, training end) of every refit made: what each one saw.
        self.refits = []

    def __getattr__(self, name):
        # What the evaluation node reads of a graph besides its back-test (its nodes, ...) is the stored graph's.
        if name == "stored":
            raise AttributeError(name)
        return getattr(self.stored, name)

    @property
    def id(self):
        return self.stored.id

    @property
    def name(self):
        return self.stored.name

    def load(self, start_dt=None, end_dt=None):
        return self.stored.load(start_dt, end_dt)

    def refit_backtest(self, start_dt, end_dt, issue, label):
        from Tessaril.forecasting.dayahead import WEATHER_MEASURED
        from Tessaril.graph.backtest import BackTest, backtest

        frames, references, failed, day_weather, sources = [], [], {}, {}, set()
        train_start = training_start(self.stored, self._farm)
        for block_start, block_end, train_end in self._plan:
            graph = refit_graph(self._record, self._farm, self.stored, (train_start, train_end))
            self.refits.append((block_start, block_end, train_start, train_end))
            result = backtest(graph, block_start, block_end, issue, label, known_after=self._known_after)
            frames.append(result.frame)
            references.append(result.reference)
            failed.update(result.failed_days)
            day_weather.update(result.day_weather or {})
            if result.weather:
                sources.add(result.weather)
        frame = pd.concat(frames)
        reference = pd.concat(references) if all(r is not None for r in references) else None
        return BackTest(frame, reference, ", ".join(sorted(sources)) or WEATHER_MEASURED, failed, day_weather)


def policy_graphs(farm: Dict[str, Any], records: Sequence[Dict[str, Any]], graphs: Sequence[Any], period: Sequence[Any], every: int, holdout: int = 0):
    """(the graphs as the refit policy back-tests them, their lineage rows):
    each row names no stored version (the refits are not stored), the
    expanding window's start and the last refit's training end."""
    from Tessaril.farms import registry as farms

    issue = farm.get("issue_time") or DEFAULT_ISSUE_TIME
    known_after = farms.known_after(farm)
    plan = blocks(period, every, issue, known_after, holdout)
    wrapped, found = [], {}
    for record, graph in zip(records, graphs):
        wrapped.append(_Refitted(record, farm, graph, plan, issue, known_after))
        found[record["id"]] = {"version": None, "trained_from": str(training_start(graph, farm)), "trained_to": plan[-1][2], "in_sample": 0}
    return wrapped, found


# --- the daily job's policy ---------------------------------------------------
