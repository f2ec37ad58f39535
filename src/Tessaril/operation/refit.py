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
from Tessaril.utils.lazy import lazy_module
from Tessaril.forecasting.dayahead import DEFAULT_ISSUE_TIME

pd = lazy_module("pandas")

__all__ = ["MAX_EVERY", "HOLDOUT_DAYS", "RefitError", "check_every", "refit_graph", "policy_graphs", "retrain_if_due"]

MAX_EVERY = 365
# The whole days a retraining holds out to score its new versions out of sample: what promote needs.
HOLDOUT_DAYS = 30


class RefitError(BadInputError):
    """A refit interval that cannot be used, or a retraining that cannot be made; nothing was written."""


def check_every(value: Any, option: str = "--refit-every", allow_zero: bool = False) -> int:
    """``value`` as a whole number of days, 1 to ``MAX_EVERY`` (0 too with ``allow_zero``)."""
    lowest = 0 if allow_zero else 1
    number = None
    if isinstance(value, bool):
        number = None
    elif isinstance(value, int):
        number = value
    elif isinstance(value, str) and value.strip().lstrip("+").isdigit():
        number = int(value.strip())
    if number is None or not lowest <= number <= MAX_EVERY:
        raise RefitError(
            "%s %r: give a whole number of days from %d to %d%s" % (option, value, lowest, MAX_EVERY, " (0: never)" if allow_zero else "")
        )
    return number


def _steps(graph):
    _, steps = graph._parts()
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

    graph = training.build_graph(record, farm, _steps(stored), period)
    graph.label_columns = list(stored.label_columns)
    graph.fit(forecast=False)
    return graph


def _start_of(graph, farm):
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
        train_start = _start_of(self.stored, self._farm)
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
        found[record["id"]] = {"version": None, "trained_from": str(_start_of(graph, farm)), "trained_to": plan[-1][2], "in_sample": 0}
    return wrapped, found


# --- the daily job's policy ---------------------------------------------------


def _holdout(farm, day, now):
    """(first, last) held-out day of a retraining for the forecast of ``day``
    made at ``now`` (UTC): the newest HOLDOUT_DAYS whole days measured by its
    issue time, as dates."""
    from Tessaril.operation import deployment

    issued = min(pd.Timestamp(now), deployment.scheduled_issue(farm, day))
    known = issued.tz_convert(farm["timezone"]).tz_localize(None)
    # A day is whole once its last step is known: the day before the one the issue falls in.
    last = known.normalize() - pd.Timedelta(days=1)
    step = pd.Timedelta(pd.tseries.frequencies.to_offset(farm["freq"]))
    data_last = (pd.Timestamp(farm["end"]) + step).normalize() - pd.Timedelta(days=1)
    last = min(last, data_last)
    return last - pd.Timedelta(days=HOLDOUT_DAYS - 1), last


def retrain_if_due(farm_id: str, now: Any, every: Optional[Any] = None) -> Optional[Dict[str, Any]]:
    """Retrain, evaluate and promote the farm's graphs when the policy says
    so (``every`` days; default the farm's setting; None or 0: never). For
    the forecast of the farm's tomorrow at ``now`` (UTC). None when there is
    no policy; else ``{"due", "every", "trained" (training period), "evaluated"
    (held-out period), "graphs" (ids retrained), "evaluation_id", "promoted"}``."""
    from Tessaril.operation import deployment
    from Tessaril.modelling import evaluation
    from Tessaril.farms import registry as farms
    from Tessaril.modelling import lineage
    from Tessaril.modelling import training
    from Tessaril.components import code_versions
    from Tessaril.modelling.plans import plan_key

    farm = farms.get_farm(farm_id)
    every = farm.get("retrain_every") if every is None else check_every(every, "--retrain-every", allow_zero=True)
    if not every:
        return None
    now = pd.Timestamp(now)
    day = deployment._day("tomorrow", farm, now)
    first, last = _holdout(farm, day, now)
    train_end = first - pd.Timedelta(days=1)
    records = evaluation._trained_records(farms.graph_filter(farm))
    if not records:
        raise RefitError("farm %s has no trained graphs to retrain" % farm_id)
    graphs = [training.load_stored_graph(record) for record in records]
    ends = [lineage.training_period(graph)[1] for graph in graphs]
    due = any(end in (None, "") or pd.Timestamp(end).normalize() <= train_end - pd.Timedelta(days=every) for end in ends)
    outcome = {
        "due": due, "every": every, "graphs": [], "evaluation_id": None, "promoted": None,
        "evaluated": (first.strftime("%Y-%m-%d"), last.strftime("%Y-%m-%d")), "trained": None,
    }
    if not due:
        current = all(end not in (None, "") and pd.Timestamp(end).normalize() == train_end for end in ends)
        versions = lineage.graph_versions([record["id"] for record in records])
        # Retrained here before but never scored (a job stopped between the two): finish it.
        if not current or all(evaluation.newest_like_for_like(farm_id, r["id"], versions.get(r["id"])) for r in records):
            return outcome
    else:
        for record, graph in zip(records, graphs):
            period = (str(_start_of(graph, farm)), train_end.strftime("%Y-%m-%d"))
            training._check_period(farm, period[0], period[1], "training")
            steps = _steps(graph)
            key = plan_key(steps, period, code_versions([step["component"] for step in steps]))
            token = training._claim_row(record["id"], STATUS.SUCCESS)
            if token is None:
                raise RefitError("graph %s (%s) of farm %s is being trained elsewhere: retrain it on the next run" % (record["id"], record["name"], farm_id))
            training._fit(
                record, farm, {"name": record["name"], "steps": steps, "source": "retraining policy"}, period,
                key=key, created=False, previous_status=STATUS.SUCCESS, token=token,
            )
            outcome["graphs"].append(record["id"])
            outcome["trained"] = period
    result = evaluation.evaluate_farm(farm_id, start=outcome["evaluated"][0], end=outcome["evaluated"][1])
    outcome["evaluation_id"] = result["evaluation_id"]
    outcome["promoted"] = deployment.promote(farm_id, evaluation_id=result["evaluation_id"])
    return outcome
