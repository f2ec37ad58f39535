"""Live accuracy: how the forecasts that were issued did, once the day's
measurements came in.

``monitor`` scores every issued day of a farm whose measured power has come in
(the day's last step is measured, or later ones are), with the figures of the
back-test: score, nRMSE, nMAE, nMBE, skill against day-ahead persistence under
the same issue time, coverage. Each (graph, day) is stored once, scored again
in place. It then checks the online graph's window of the last ``days`` scored
days, all its steps together, against the graph's back-test score: the check
is stored too, and ``alert`` is set when the live score is below the back-test
score by more than ``margin``.
"""
import datetime
import math

import pandas as pd
from sqlalchemy import and_, delete, insert, select

from Tessaril.accuracy import METRICS as FIGURES
from Tessaril.db import models
from Tessaril.db.forecast_tables import forecasts
from Tessaril.db.monitor_tables import live_scores, monitor_checks
from Tessaril.db.retry import retried
from Tessaril.errors import BadInputError

__all__ = ["MonitorError", "DEFAULT_DAYS", "DEFAULT_MARGIN", "FIGURES", "monitor", "stored_live_scores"]

DEFAULT_DAYS = 30
DEFAULT_MARGIN = 0.05
_ATTEMPTS = 5


class MonitorError(BadInputError):
    """Live accuracy that cannot be computed; the message says why, in one line."""


def _figures(measured, forecast, capacity, reference):
    """The back-test's figures (``accuracy.metrics``) as a dict."""
    from Tessaril.accuracy import metrics

    return metrics(measured, forecast, capacity, reference=reference)._asdict()


def _finite(value):
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value)


def _utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _issued(farm):
    statement = (
        select(forecasts.c.graph_id, forecasts.c.day, forecasts.c.dtime, forecasts.c.value, forecasts.c.issued_at, forecasts.c.weather)
        .where(forecasts.c.farm_id == farm["farm_id"])
        .order_by(forecasts.c.graph_id, forecasts.c.dtime)
    )
    with models.get_engine().connect() as connection:
        rows = [dict(row._mapping) for row in connection.execute(statement)]
    return pd.DataFrame(rows, columns=["graph_id", "day", "dtime", "value", "issued_at", "weather"])


def _score_days(farm, issued, power):
    """Figures of every (graph, day) of ``issued`` whose measurements have come in."""
    from Tessaril import dayahead, farms

    measured = power.dropna()
    if measured.empty or issued.empty:
        return []
    last_measured = measured.index[-1]
    scored = []
    for (graph_id, day), rows in issued.groupby(["graph_id", "day"], sort=True):
        steps = farms.local_index(pd.DatetimeIndex(rows["dtime"]).tz_localize("UTC"), farm["timezone"])
        if steps[-1] > last_measured:
            continue
        truth = power.reindex(steps)
        if not truth.notna().any():
            continue
        issued_at = pd.Timestamp(rows["issued_at"].iloc[0]).tz_localize("UTC")
        reference = dayahead.persistence(power, steps, issued_at=farms.local_time(farm, issued_at))
        figures = _figures(truth.to_numpy(), rows["value"].to_numpy(dtype=float), farm["capacity"], reference.to_numpy())
        scored.append(
            dict(
                {key: _finite(figures[key]) for key in FIGURES if key != "steps"},
                farm_id=farm["farm_id"],
                graph_id=int(graph_id),
                day=day,
                issued_at=issued_at.tz_localize(None).to_pydatetime(),
                weather=rows["weather"].iloc[0],
                steps=int(figures["steps"]),
                frame=pd.DataFrame({"measured": truth.to_numpy(), "forecast": rows["value"].to_numpy(dtype=float), "reference": reference.to_numpy()}, index=steps),
            )
        )
    return scored


def monitor(farm_id, days=DEFAULT_DAYS, margin=DEFAULT_MARGIN, request_key=None):
    # type: (str, int, float, object) -> dict
    """Score the farm's issued days whose measurements have come in and check
    the online graph's window of the last ``days`` scored days against its
    back-test score; both are stored. Returns ``days`` (one record per scored
    day of every graph: farm_id, graph_id, day, issued_at, weather and the
    figures), ``window`` (the figures over the window's steps, with
    ``first_day``, ``last_day`` and ``days``), ``graph_id`` (the online graph),
    ``backtest_score``, ``margin`` and ``alert``. Under a ``request_key`` (a
    daily task's) the check is stored once: run again, the task adds none."""
    from Tessaril import deployment, farms

    if not isinstance(days, int) or days < 1:
        raise MonitorError("days must be a positive whole number, not %r" % (days,))
    try:
        margin = float(margin)
    except (TypeError, ValueError):
        raise MonitorError("margin %r is not a number" % (margin,)) from None
    if not margin >= 0:
        raise MonitorError("margin must be 0 or more, not %r" % (margin,))
    farm = farms.get_farm(farm_id)
    online = deployment.online_graph(farm_id)
    if online is None:
        raise MonitorError("farm %s has no online graph: promote one first (`tessaril promote --farm %s`)" % (farm_id, farm_id), farm_id=farm_id)
    power = farms.load_series(farm["farm_id"])["power"]
    scored = _score_days(farm, _issued(farm), power)
    now = _utc_now()
    own = [s for s in scored if s["graph_id"] == online["id"]]
    window_days = own[-days:]
    if window_days:
        frame = pd.concat([s["frame"] for s in window_days])
        figures = _figures(frame["measured"].to_numpy(), frame["forecast"].to_numpy(), farm["capacity"], frame["reference"].to_numpy())
        window = {key: _finite(figures[key]) for key in FIGURES if key != "steps"}
        window.update(steps=int(figures["steps"]), first_day=window_days[0]["day"], last_day=window_days[-1]["day"], days=len(window_days))
    else:
        window = dict({key: None for key in FIGURES}, steps=0, first_day=None, last_day=None, days=0)
    backtest = _finite(online.get("score"))
    alert = bool(window["score"] is not None and backtest is not None and window["score"] < backtest - margin)
    records = [{k: v for k, v in s.items() if k != "frame"} for s in scored]
    check = dict(
        {key: window[key] for key in FIGURES},
        farm_id=farm["farm_id"],
        graph_id=online["id"],
        first_day=window["first_day"],
        last_day=window["last_day"],
        days=window["days"],
        backtest_score=backtest,
        margin=margin,
        alert=int(alert),
        checked_at=now,
        request_key=request_key,
    )
    _store(farm, records, check, now)
    return {"days": records, "window": window, "graph_id": online["id"], "backtest_score": backtest, "margin": margin, "alert": alert}


def _store(farm, records, check, now):
    """Every scored day in place of its earlier row, and the check, in one transaction."""

    def write():
        with models.get_engine().begin() as connection:
            # A day scored again to the same figures keeps its row as it was.
            stored = {
                (row["graph_id"], row["day"]): dict(row)
                for row in connection.execute(select(live_scores).where(live_scores.c.farm_id == farm["farm_id"])).mappings()
            }
            rows = []
            for record in records:
                earlier = stored.get((record["graph_id"], record["day"]))
                same = earlier is not None and all(earlier[key] == value for key, value in record.items())
                rows.append(dict(record, scored_at=earlier["scored_at"] if same else now))
            if rows:
                connection.execute(delete(live_scores).where(live_scores.c.farm_id == farm["farm_id"]))
                connection.execute(insert(live_scores), rows)
            if check["request_key"] is not None and connection.execute(
                select(monitor_checks.c.id).where(monitor_checks.c.request_key == check["request_key"])
            ).first():
                return  # the same task's check, stored by its first run
            connection.execute(insert(monitor_checks).values(check))

    # Another check of the farm that wrote the same days first: write them again in place.
    retried(write, _ATTEMPTS)


def stored_live_scores(farm_id, graph_id=None, day=None):
    # type: (str, object, object) -> list
    """The stored live figures of the farm's issued days (of one graph, one day), by graph and day."""
    from Tessaril import farms

    farm = farms.get_farm(farm_id)
    condition = [live_scores.c.farm_id == farm["farm_id"]]
    if graph_id is not None:
        condition.append(live_scores.c.graph_id == graph_id)
    if day is not None:
        condition.append(live_scores.c.day == pd.Timestamp(day).date())
    statement = select(live_scores).where(and_(*condition)).order_by(live_scores.c.graph_id, live_scores.c.day)
    with models.get_engine().connect() as connection:
        return [dict(row._mapping) for row in connection.execute(statement)]
