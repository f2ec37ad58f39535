"""Live accuracy: how the forecasts that were issued did, once the day's
measurements came in.

``monitor`` scores every issued day of a farm whose measured power has come in
(the day's last step is measured, or later ones are), with the figures of the
back-test: score, nRMSE, nMAE, nMBE, skill against day-ahead persistence under
the same issue time, coverage. Only forecasts made before their day began are
scored: a replay never is. A graph's days are scored over the hours of the
back-test its live figures are compared with (a daylight back-test: daylight
steps only). Each (graph, day) is stored once, scored again in place. It then
checks the online graph's window of the last ``days`` scored days, all its
steps together: the check is stored too, and ``alert`` is set when the window
holds ``days`` scored days and its live score is below the back-test score by
more than ``margin`` or its coverage is below ``MIN_COVERAGE``, or, whatever
the days, when the newest evaluation of the graph's source of the kind a
promotion ranks by failed it.

A graph that stores its quantiles also gets the pinball loss and the 80 %
interval coverage (p10 to p90) of each day and of the window, with the
back-test's rules: the pinball over the hours of the point figures, the
coverage over the back-test's interval hours (daylight for a PV farm); a
point-only graph has them empty. The window's coverage alerts when it strays
from 80 % by more than ``coverage_band`` points over ``days`` days with
quantiles.
"""
import datetime
import math

import pandas as pd
from sqlalchemy import and_, delete, insert, select

from Tessaril.forecasting.metrics import DEFAULT_INTERVAL, METRICS as FIGURES
from Tessaril.db import models
from Tessaril.db.forecast_tables import forecasts
from Tessaril.db.monitor_tables import LIVE_QUANTILE_METRICS, live_scores, monitor_checks
from Tessaril.db.retry import retried
from Tessaril.errors import BadInputError
from Tessaril.operation.online import online_graph, with_promotion

__all__ = [
    "MonitorError", "DEFAULT_DAYS", "DEFAULT_MARGIN", "DEFAULT_COVERAGE_BAND", "MIN_COVERAGE", "FIGURES", "QUANTILE_FIGURES", "monitor",
    "live_day", "stored_live_scores",
]

DEFAULT_DAYS = 7
DEFAULT_MARGIN = 0.05
# Points the live 80 % interval coverage may stray from 80 % before it alerts.
DEFAULT_COVERAGE_BAND = 10.0
QUANTILE_FIGURES = tuple(m.name for m in LIVE_QUANTILE_METRICS)
# A live window that forecasts less of its measured steps than this is an alert.
MIN_COVERAGE = 0.95
# The evaluations a promotion ranks by cover at least this many days.
_PROMOTION_DAYS = 30
_ATTEMPTS = 5


class MonitorError(BadInputError):
    """Live accuracy that cannot be computed; the message says why, in one line."""


def _figures(measured, forecast, capacity, reference):
    """The back-test's figures (``accuracy.metrics``) as a dict."""
    from Tessaril.forecasting.metrics import metrics

    return metrics(measured, forecast, capacity, reference=reference)._asdict()


def _finite(value):
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value)


def _utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


_ISSUED_COLUMNS = ["graph_id", "day", "dtime", "value", "issued_at", "weather", "created", "quantiles"]
# The quantile columns of a day's frame: "q_p10" ... (the stored keys "p10" ... after the label).
_QUANTILE_LABEL = "q"


def _issued(farm):
    statement = (
        select(*[forecasts.c[c] for c in _ISSUED_COLUMNS])
        .where(forecasts.c.farm_id == farm["farm_id"])
        .order_by(forecasts.c.graph_id, forecasts.c.dtime)
    )
    with models.get_engine().connect() as connection:
        rows = [dict(row._mapping) for row in connection.execute(statement)]
    return pd.DataFrame(rows, columns=_ISSUED_COLUMNS)


def _scored_steps(farm, series, steps, hours):
    """Which of ``steps`` count under ``hours``, as the back-test counts them:
    all, or those with the sun up (from the farm's place, else from its
    measured irradiance)."""
    import numpy as np

    if hours != "daylight":
        return np.ones(len(steps), dtype=bool)
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import IRRADIANCE_COLUMNS

    if farm.get("latitude") is not None and farm.get("longitude") is not None:
        from Tessaril.forecasting.solar import daylight

        step = pd.Timedelta(pd.tseries.frequencies.to_offset(farm["freq"])) if farm.get("freq") else None
        return np.asarray(daylight(steps, farm["latitude"], farm["longitude"], farm["timezone"], step), dtype=bool)
    columns = [c for c in IRRADIANCE_COLUMNS if c in series.columns]
    if not columns:
        return np.ones(len(steps), dtype=bool)
    light = series[columns].reindex(steps).fillna(0.0).to_numpy(dtype=float)
    return (light > 0).any(axis=1)


def _quantile_frame(rows, index):
    """The day's stored quantiles as columns "q_p10" ... on ``index``; no
    columns for a point forecast."""
    import json

    parsed = [json.loads(text) if isinstance(text, str) and text else {} for text in rows["quantiles"]]
    frame = pd.DataFrame(parsed, index=index, dtype=float)
    return frame.rename(columns=lambda key: "%s_%s" % (_QUANTILE_LABEL, key))


def _quantile_figures(frame, capacity):
    """{pinball, interval_coverage} of ``frame``'s quantile columns against its
    measured power: the pinball over the steps with a measurement (NaN outside
    the point figures' hours), the coverage over those of them in
    ``frame["interval"]``; None for a point forecast."""
    from Tessaril.forecasting.metrics import quantile_columns, quantile_metrics

    found = quantile_columns(frame.columns, _QUANTILE_LABEL)
    levels = [level for level, _ in found]
    quantiles = frame[[column for _, column in found]].to_numpy(dtype=float)
    figures = quantile_metrics(
        frame["measured"].to_numpy(dtype=float), quantiles, levels, capacity, interval_scored=frame["interval"].to_numpy(dtype=bool),
        interval=DEFAULT_INTERVAL, bootstrap=False,
    )._asdict()
    return {key: _finite(figures[key]) for key in QUANTILE_FIGURES}


def _score_days(farm, issued, series, hours_of=lambda graph_id: ("all", "all")):
    """Figures of every (graph, day) of ``issued`` made before the day began
    whose measurements have come in, over the hours of ``hours_of(graph id)``
    (those of the point figures, those of the interval figures)."""
    from Tessaril.forecasting import dayahead
    from Tessaril.farms import registry as farms

    power = series["power"]
    measured = power.dropna()
    if measured.empty or issued.empty:
        return []
    last_measured = measured.index[-1]
    scored = []
    for (graph_id, day), rows in issued.groupby(["graph_id", "day"], sort=True):
        utc = pd.DatetimeIndex(rows["dtime"])
        if rows["created"].isna().any() or (pd.DatetimeIndex(rows["created"]) >= utc.min()).any():
            # Not made before the day began: not what was issued.
            continue
        steps = farms.local_index(utc.tz_localize("UTC"), farm["timezone"])
        if steps[-1] > last_measured:
            continue
        hours, inner_hours = hours_of(int(graph_id))
        truth = power.reindex(steps).where(_scored_steps(farm, series, steps, hours))
        if not truth.notna().any():
            continue
        issued_at = pd.Timestamp(rows["issued_at"].iloc[0]).tz_localize("UTC")
        reference = dayahead.persistence(power, steps, issued_at=farms.local_time(farm, issued_at), known_after=farms.known_after(farm))
        figures = _figures(truth.to_numpy(), rows["value"].to_numpy(dtype=float), farm["capacity"], reference.to_numpy())
        frame = pd.DataFrame({"measured": truth.to_numpy(), "forecast": rows["value"].to_numpy(dtype=float), "reference": reference.to_numpy()}, index=steps)
        frame["interval"] = _scored_steps(farm, series, steps, inner_hours)
        frame = pd.concat([frame, _quantile_frame(rows, steps)], axis=1)
        scored.append(
            dict(
                {key: _finite(figures[key]) for key in FIGURES if key != "steps"},
                farm_id=farm["farm_id"],
                graph_id=int(graph_id),
                day=day,
                issued_at=issued_at.tz_localize(None).to_pydatetime(),
                weather=rows["weather"].iloc[0],
                hours=hours,
                steps=int(figures["steps"]),
                frame=frame,
                **_quantile_figures(frame, farm["capacity"]),
            )
        )
    return scored


def _evaluations_of(farm_id, graph_id):
    """(evaluation record, the graph's row in it) of every stored evaluation of
    the farm that scored ``graph_id``, oldest first."""
    from Tessaril.modelling import evaluation

    found = []
    for record in evaluation.evaluations(farm_id):
        rows = [row for row in record.rows if row.graph_id == graph_id]
        if rows:
            found.append((record, rows[0]))
    return sorted(found, key=lambda pair: pair[0].id)


def _backtest(farm, online, scored=None):
    """The evaluation the online graph's back-test score comes from: the one
    its promotion names, else the newest that gave its source that score, else
    the newest that scored its source; None without one."""
    scored = _evaluations_of(farm["farm_id"], online.get("source_graph_id")) if scored is None else scored
    named = online.get("evaluation_id")
    for record, row in reversed(scored):
        if named is not None and record.id == named:
            return record
    score = _finite(online.get("score"))
    for record, row in reversed(scored):
        if score is not None and row.score is not None and abs(float(row.score) - score) < 5e-4:
            return record
    return scored[-1][0] if scored else None


def _ranks_promotions(record, farm):
    """Whether a promotion would rank by ``record``: the promotion's own rules."""
    from Tessaril.modelling import evaluation

    return not evaluation.promotion_faults(record, farm, _PROMOTION_DAYS)


def _of_version(row, online):
    """Whether ``row`` scored the version that went online (any row, for a
    promotion stored before versions were kept)."""
    version = online.get("source_version")
    return version is None or row.version == version


def _failed_evaluation(farm, online, scored):
    """The alert's line when the newest evaluation of the online graph's source
    of the kind a promotion ranks by did not pass it; else None."""
    from Tessaril.constants import STATUS

    ranking = [(record, row) for record, row in scored if _ranks_promotions(record, farm) and _of_version(row, online)]
    if not ranking:
        return None
    record, row = ranking[-1]
    if row.status not in (STATUS.FAIL, STATUS.ERROR):
        return None
    why = ": %s" % row.reason if row.reason else ""
    verdict = "failed" if row.status == STATUS.FAIL else "could not be scored in"
    return "graph %s, the online graph's source, %s its newest evaluation %d (%s to %s)%s" % (
        online.get("source_graph_id"), verdict, record.id, record.start, record.end, why
    )


def _window_figures(farm, window_days):
    if not window_days:
        return dict({key: None for key in FIGURES + QUANTILE_FIGURES}, steps=0, first_day=None, last_day=None, days=0, interval_days=0)
    frame = pd.concat([s["frame"] for s in window_days])
    figures = _figures(frame["measured"].to_numpy(), frame["forecast"].to_numpy(), farm["capacity"], frame["reference"].to_numpy())
    window = {key: _finite(figures[key]) for key in FIGURES if key != "steps"}
    window.update(steps=int(figures["steps"]), first_day=window_days[0]["day"], last_day=window_days[-1]["day"], days=len(window_days))
    # The quantile figures over the window's days that stored quantiles, and only those:
    # a point-only day would count as quantiles of 0.
    with_quantiles = [s for s in window_days if s["pinball"] is not None]
    if with_quantiles:
        window.update(_quantile_figures(pd.concat([s["frame"] for s in with_quantiles]), farm["capacity"]))
    else:
        window.update({key: None for key in QUANTILE_FIGURES})
    window["interval_days"] = len([s for s in with_quantiles if s["interval_coverage"] is not None])
    return window


def _findings(window, backtest, margin):
    """What is wrong with the window's live figures, one line each."""
    found = []
    if window["score"] is not None and backtest is not None and window["score"] < backtest - margin:
        found.append("below the back-test score %.3f by more than %g" % (backtest, margin))
    if window["coverage"] is not None and window["coverage"] < MIN_COVERAGE:
        found.append("coverage %.1f %% below %g %%" % (100 * window["coverage"], 100 * MIN_COVERAGE))
    return found


def _interval_finding(window, band):
    """The line when the window's 80 % interval coverage strays from 80 % by more than ``band`` points; else None."""
    coverage = window["interval_coverage"]
    nominal = 100.0 * DEFAULT_INTERVAL
    if coverage is None or abs(100.0 * coverage - nominal) <= band + 1e-9:
        return None
    return "%g %% interval coverage %.1f %% outside %g %% to %g %%" % (nominal, 100.0 * coverage, nominal - band, nominal + band)


def monitor(farm_id, days=DEFAULT_DAYS, margin=DEFAULT_MARGIN, request_key=None, coverage_band=DEFAULT_COVERAGE_BAND):
    # type: (str, int, float, object, float) -> dict
    """Score the farm's issued days whose measurements have come in and check
    the online graph's window of the last ``days`` scored days; both are
    stored. Returns ``days`` (one record per scored day of every graph:
    farm_id, graph_id, day, issued_at, weather, hours and the figures, the
    quantile figures ``pinball`` and ``interval_coverage`` None for a
    point forecast), ``window`` (the figures over the window's steps, with
    ``first_day``, ``last_day``, ``days`` and ``interval_days``, the days with
    an interval coverage), ``graph_id`` (the online graph),
    ``backtest_score``, ``evaluation_id`` (the back-test compared with, or
    None), ``hours`` (its hours, those of the live figures),
    ``interval_hours`` (those of the interval coverage), ``margin``,
    ``coverage_band`` (points from 80 %),
    ``min_days`` (``days``: what an alert on the live figures, or on the
    interval coverage over the days with one, needs),
    ``findings`` (what is wrong with the live figures, alerting or not),
    ``alerts`` (the reasons of the alert, one line each) and ``alert``. Under a
    ``request_key`` (a daily task's) the check is stored once: run again, the
    task adds none."""
    from Tessaril.farms import registry as farms
    from Tessaril.db.models import GraphsTB

    if isinstance(days, bool) or not isinstance(days, int) or days < 1:
        raise MonitorError("days must be a positive whole number, not %r" % (days,))
    try:
        margin = float(margin)
    except (TypeError, ValueError):
        raise MonitorError("margin %r is not a number" % (margin,)) from None
    if not margin >= 0:
        raise MonitorError("margin must be 0 or more, not %r" % (margin,))
    try:
        coverage_band = float(coverage_band)
    except (TypeError, ValueError):
        raise MonitorError("coverage band %r is not a number" % (coverage_band,)) from None
    if not 0 <= coverage_band <= 100:
        raise MonitorError("coverage band must be 0 to 100 points, not %r" % (coverage_band,))
    farm = farms.get_farm(farm_id)
    online = online_graph(farm_id)
    if online is None:
        raise MonitorError("farm %s has no online graph: promote one first (`tessaril promote --farm %s`)" % (farm_id, farm_id), farm_id=farm_id)
    scored_source = _evaluations_of(farm["farm_id"], online.get("source_graph_id"))
    compared = _backtest(farm, online, scored_source)
    hours = {online["id"]: _hours_of(farm, compared)}

    def hours_of(graph_id):
        if graph_id not in hours:
            # An earlier online graph: the hours of its own back-test.
            row = GraphsTB.find_one(id=graph_id)
            hours[graph_id] = _hours_of(farm, _backtest(farm, with_promotion(row)) if row is not None else None)
        return hours[graph_id]

    scored = _score_days(farm, _issued(farm), farms.load_series(farm["farm_id"]), hours_of)
    now = _utc_now()
    own = [s for s in scored if s["graph_id"] == online["id"]]
    window = _window_figures(farm, own[-days:])
    backtest = _finite(online.get("score"))
    findings = _findings(window, backtest, margin)
    alerts = list(findings) if window["days"] >= days else []
    strayed = _interval_finding(window, coverage_band)
    if strayed is not None:
        findings.append(strayed)
        if window["interval_days"] >= days:
            alerts.append(strayed)
    failed = _failed_evaluation(farm, online, scored_source)
    if failed is not None:
        alerts.append(failed)
    alert = bool(alerts)
    records = [{k: v for k, v in s.items() if k != "frame"} for s in scored]
    check = dict(
        {key: window[key] for key in FIGURES + QUANTILE_FIGURES},
        farm_id=farm["farm_id"],
        graph_id=online["id"],
        first_day=window["first_day"],
        last_day=window["last_day"],
        days=window["days"],
        backtest_score=backtest,
        margin=margin,
        coverage_band=coverage_band,
        alert=int(alert),
        hours=hours[online["id"]][0],
        reason="; ".join(alerts)[:1024] or None,
        checked_at=now,
        request_key=request_key,
    )
    _store(farm, records, check, now)
    return {
        "days": records,
        "window": window,
        "graph_id": online["id"],
        "backtest_score": backtest,
        "evaluation_id": compared.id if compared is not None else None,
        "hours": hours[online["id"]][0],
        "interval_hours": hours[online["id"]][1],
        "margin": margin,
        "coverage_band": coverage_band,
        "min_days": days,
        "findings": findings,
        "alerts": alerts,
        "alert": alert,
    }


def _hours_of(farm, record):
    """(hours of the point figures, hours of the interval figures) of the
    back-test ``record``: its own, else the rule's for the farm; without one,
    all hours and the rule's interval hours."""
    from Tessaril.modelling import evaluation

    hours = record.hours if record is not None else "all"
    inner = record.interval_hours if record is not None and record.interval_hours else evaluation.interval_hours(farm, hours)
    return hours, inner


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
            # The farm's scores as they are now: a day no longer scored (a replay, say) loses its row.
            connection.execute(delete(live_scores).where(live_scores.c.farm_id == farm["farm_id"]))
            if rows:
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
    from Tessaril.farms import registry as farms

    farm = farms.get_farm(farm_id)
    condition = [live_scores.c.farm_id == farm["farm_id"]]
    if graph_id is not None:
        condition.append(live_scores.c.graph_id == graph_id)
    if day is not None:
        condition.append(live_scores.c.day == pd.Timestamp(day).date())
    statement = select(live_scores).where(and_(*condition)).order_by(live_scores.c.graph_id, live_scores.c.day)
    with models.get_engine().connect() as connection:
        return [dict(row._mapping) for row in connection.execute(statement)]


def live_day(farm, online, day):
    # type: (dict, dict, object) -> object
    """The live figures of ``day`` as issued by the graph ``online`` (its row, as
    ``online_graph`` gives it), as ``monitor`` stores them: the stored row when
    the day was scored, else the day scored now as ``monitor`` would score it,
    with nothing written; None for a day that cannot be scored yet."""
    from Tessaril.farms import registry as farms

    stored = stored_live_scores(farm["farm_id"], online["id"], day)
    if stored:
        return stored[0]
    hours = _hours_of(farm, _backtest(farm, online))
    issued = _issued(farm)
    wanted = pd.Timestamp(day).date()
    issued = issued[(issued["graph_id"] == online["id"]) & (pd.to_datetime(issued["day"]).dt.date == wanted)]
    scored = _score_days(farm, issued, farms.load_series(farm["farm_id"]), lambda graph_id: hours)
    return {key: value for key, value in scored[0].items() if key != "frame"} if scored else None
