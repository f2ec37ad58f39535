"""The retraining policy at work: a farm's graphs retrained, evaluated on the
days held out and promoted, when their training is ``every`` days old (the
farm's ``retrain_every``); the refit back-test of ``evaluate --refit-every``
replays it (``Tessaril.modelling.refit``)."""
from typing import Any, Dict, Optional

from Tessaril.components import code_versions
from Tessaril.constants import STATUS
from Tessaril.farms import registry as farms
from Tessaril.farms.registry import check_every
from Tessaril.modelling import evaluation, lineage, training
from Tessaril.modelling.plans import plan_key
from Tessaril.modelling.refit import HOLDOUT_DAYS, RefitError, graph_steps, training_start
from Tessaril.operation import deployment
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")

__all__ = ["retrain_if_due"]


def _holdout(farm, day, now):
    """(first, last) held-out day of a retraining for the forecast of ``day``
    made at ``now`` (UTC): the newest HOLDOUT_DAYS whole days measured by its
    issue time, as dates."""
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
    farm = farms.get_farm(farm_id)
    every = farm.get("retrain_every") if every is None else check_every(every, "--retrain-every", allow_zero=True)
    if not every:
        return None
    now = pd.Timestamp(now)
    day = deployment.forecast_day("tomorrow", farm, now)
    first, last = _holdout(farm, day, now)
    train_end = first - pd.Timedelta(days=1)
    records = evaluation.trained_records(farms.graph_filter(farm))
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
            period = (str(training_start(graph, farm)), train_end.strftime("%Y-%m-%d"))
            training.check_period(farm, period[0], period[1], "training")
            steps = graph_steps(graph)
            key = plan_key(steps, period, code_versions([step["component"] for step in steps]))
            token = training.claim_row(record["id"], STATUS.SUCCESS)
            if token is None:
                raise RefitError("graph %s (%s) of farm %s is being trained elsewhere: retrain it on the next run" % (record["id"], record["name"], farm_id))
            training.fit_graph(
                record, farm, {"name": record["name"], "steps": steps, "source": "retraining policy"}, period,
                key=key, created=False, previous_status=STATUS.SUCCESS, token=token,
            )
            outcome["graphs"].append(record["id"])
            outcome["trained"] = period
    result = evaluation.evaluate_farm(farm_id, start=outcome["evaluated"][0], end=outcome["evaluated"][1])
    outcome["evaluation_id"] = result["evaluation_id"]
    outcome["promoted"] = deployment.promote(farm_id, evaluation_id=result["evaluation_id"])
    return outcome
