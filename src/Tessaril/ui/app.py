"""The dashboard's web application: pages of farms, a farm, a graph and the
catalogue, each table also as CSV, read through the package's API.

Only GET routes: nothing can be changed from a page, and nothing stored is
run: no graph is unpickled and no stored component code imported; the pages show
stored text and stored figures. The pages are rendered
on the server by Jinja2 with autoescaping; chart data goes to the browser as
JSON inside a ``<script type="application/json">`` block, and the names in it
are HTML-escaped once more because Plotly reads a few tags in trace names.
The back-test chart, the forecasts kept with the evaluation, comes from a
JSON route of its own, fetched by the page once it is shown, with its error
by hour and forecast against measured; so does the measured series. A farm
page's query (``farm_view``) chooses the evaluation, its days and daylight,
checked on the server: a bad value is a one-line page with status 400. Around every
request, ``_Guard`` checks the Host header (and the token, when one is set)
and adds the security headers.

Every route that reads the workspace is a plain function, which Starlette runs
in its thread pool: a page that takes long holds up no other visitor.
"""
import csv
import html
import io
import math
import os
import re

import pandas as pd

from Tessaril.forecasting.metrics import METRIC_TABLE, POINT_METRICS
from Tessaril import report
from Tessaril.utils.printed import STORED_EVALUATION_OFFSET, guard_cell, utc_iso, utc_text

__all__ = ["MAX_POINTS", "backtest_chart", "create_app", "downsample", "farm_view", "plotly_js_path", "series_view", "warm"]

# Points sent per chart series; longer series are thinned to about this many.
MAX_POINTS = 2000
_HERE = os.path.dirname(os.path.abspath(__file__))
_URL_WITH_PASSWORD = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://[^:/@\s]*:)[^@\s]*@")


def plotly_js_path():
    """The plotly.min.js that the ``plotly`` package ships."""
    import plotly

    return os.path.join(os.path.dirname(os.path.abspath(plotly.__file__)), "package_data", "plotly.min.js")


def downsample(length, max_points=MAX_POINTS):
    """The positions kept of a series of ``length`` points: every k-th, k the
    smallest step that keeps at most ``max_points``, and always the last."""
    if length <= max_points:
        return list(range(length))
    step = int(math.ceil(length / float(max_points - 1)))
    positions = list(range(0, length, step))
    if positions[-1] != length - 1:
        positions.append(length - 1)
    return positions


# --- values for pages and CSV ----------------------------------------------------


def _number(value, digits=3):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    if not math.isfinite(number):
        return None
    return round(number, digits)


def _text(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return "" if not math.isfinite(value) else ("%.6g" % value)
    return str(value)


def _chart_name(name):
    return html.escape(str(name), quote=False)


def _times(index):
    return [stamp.strftime("%Y-%m-%d %H:%M") for stamp in pd.DatetimeIndex(index)]


def _series(frame, columns, names):
    """Chart data of ``frame``: one shared time axis, one thinned series per column."""
    import numpy as np

    keep = downsample(len(frame))
    picked = frame.iloc[keep]
    series = []
    for c in columns:
        values = np.round(pd.to_numeric(picked[c], errors="coerce").to_numpy(dtype=float), 3)
        points = values.tolist()
        for position in np.flatnonzero(~np.isfinite(values)).tolist():
            points[position] = None
        series.append({"name": _chart_name(names.get(c, c)), "y": points})
    return {"x": _times(picked.index), "series": series}


class Table(object):
    """One table of a page: its CSV name, headers and rows of plain values."""

    def __init__(self, name, headers, rows):
        self.name = name
        self.headers = list(headers)
        self.rows = [list(row) for row in rows]

    def csv_text(self):
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(self.headers)
        for row in self.rows:
            # A text cell that a spreadsheet would read as a formula stays text.
            writer.writerow([guard_cell(_text(c)) for c in row])
        return out.getvalue()


_METRICS = tuple(m.name for m in POINT_METRICS)
_HEADERS = [m.page_header or m.header for m in POINT_METRICS]


def _shown(rows):
    """The figures a page's ranking shows: the point figures, and the quantile
    figures (each number, the coverage's bootstrap bounds too) when some row has one."""
    return [
        m for m in METRIC_TABLE
        if m.kind == "point" or (m.value == "number" and any(getattr(r, m.name, None) is not None for r in rows))
    ]


def _figure(value, m):
    """A figure as the dashboard's JSON has it: a number, or {level: share}."""
    if m.value == "levels":
        return None if not value else {k: _number(v, 6) for k, v in value.items()}
    return _number(value, 6)


def _page_header(m, interval_hours=None):
    return (m.page_header or m.header) + (" (daylight)" if interval_hours == "daylight" and m.interval else "")


def _reliability_chart(rows, interval_hours=None):
    """The reliability diagram's data: for each graph with quantiles, the share
    of measured values at or below each level's quantile; None without any."""
    series = []
    for r in rows:
        shares = getattr(r, "reliability", None)
        if shares:
            levels = sorted(shares, key=float)
            series.append({"name": _chart_name("%s [%s]" % (r.name, r.graph_id)), "x": [float(t) for t in levels], "y": [_number(shares[t], 6) for t in levels]})
    if not series:
        return None
    return {"series": series, "hours": interval_hours or "all"}


def _score_lineage(rows, evaluation_id):
    """Per row: what its score is now ("current"; "stale (evaluation N)" for a
    graph retrained since; "in-sample"; "unknown" before versions were kept)."""
    from Tessaril.modelling import evaluation
    from Tessaril.modelling import lineage

    if evaluation_id is None:
        return ["" for _ in rows]
    current = lineage.graph_versions([r.graph_id for r in rows])
    states = [evaluation.score_state(r, current.get(r.graph_id)) for r in rows]
    return [state if state == "current" else "%s (evaluation %s)" % (state, evaluation_id) for state in states]


def _ranked_table(rows, evaluation_id=None, interval_hours=None):
    states = _score_lineage(rows, evaluation_id)
    shown = _shown(rows)
    return Table(
        "ranking",
        ["rank", "graph", "name"] + [_page_header(m, interval_hours) for m in shown] + ["status", "reason", "evaluated at (UTC)", "score is"],
        [
            [r.rank, r.graph_id, r.name] + [getattr(r, m.name) for m in shown] + [r.status or "", r.reason, report.evaluated_text(r.evaluated_at) or "", state]
            for r, state in zip(rows, states)
        ],
    )


# --- the pages' contents ---------------------------------------------------------


def farms_page():
    from Tessaril import overview

    rows = []
    for s in overview.farm_summaries():
        online, live, last = s["online"], s["live"], s["last_forecast"]
        rows.append(
            [
                s["farm_id"],
                s["name"],
                s["capacity"],
                s["timezone"],
                str(s["start"])[:10],
                str(s["end"])[:10],
                online["id"] if online else None,
                online["name"] if online else "",
                live["score"] if live else None,
                ("drift" if live["alert"] else "ok") if live else "no live accuracy yet",
                str(last["day"]) if last else "",
                utc_text(last["issued_at"]) if last else "",
            ]
        )
    headers = ["farm", "name", "capacity kW", "time zone", "data from", "data to", "online graph", "online name",
               "live score (30 days)", "drift", "last forecast for", "issued at (UTC)"]
    return {"farms": Table("farms", headers, rows)}


def length_class(days):
    """The length class of an evaluation of ``days`` days, for its line in the history."""
    from Tessaril.modelling.evaluation import PROMOTION_DAYS

    if days >= PROMOTION_DAYS:
        return "%d+ days" % PROMOTION_DAYS
    return "7-%d days" % (PROMOTION_DAYS - 1) if days >= 7 else "1-6 days"


def evaluation_kind(record):
    """The kind of an evaluation: its hours, its length class, and in-sample when it is."""
    in_sample = record.in_sample or any(r.in_sample for r in record.rows)
    return "%s hours, %s%s" % (record.hours, length_class(record.days), ", in-sample" if in_sample else "")


def _history(records, names):
    """The history table (as stored) and its chart: one line per graph and
    kind of evaluation, its points at the end of each period scored, in time order."""
    ordered = sorted(records, key=lambda e: (str(e.end), str(e.start), str(e.created), e.id))
    table = Table(
        "history",
        ["evaluation", "start", "end", "days", "created (UTC)", "graph", "name", "score", "status", "hours", "kind"],
        [[e.id, e.start, e.end, e.days, utc_text(e.created), r.graph_id, r.name, r.score, r.status or "", e.hours, evaluation_kind(e)]
         for e in records for r in e.rows],
    )
    lines = {}
    for e in ordered:
        if e.refit_every:
            # A back-test of the retraining policy scored refits, not the graph a line follows.
            continue
        kind = evaluation_kind(e)
        for r in e.rows:
            key = (r.graph_id, kind)
            line = lines.get(key)
            if line is None:
                line = lines[key] = {"name": _chart_name("%s [%s] · %s" % (names.get(r.graph_id, r.name), r.graph_id, kind)),
                                     "graph_id": r.graph_id, "kind": kind, "in_sample": "in-sample" in kind, "x": [], "y": [], "text": []}
            line["x"].append(str(e.end)[:10])
            line["y"].append(_number(r.score) if r.status == "success" else None)
            line["text"].append("evaluation %s: %s to %s" % (e.id, e.start, e.end))
    return table, sorted(lines.values(), key=lambda line: (line["graph_id"], line["kind"]))


# Days of issued forecasts in the online graph's chart: tomorrow's and the recent ones.
CHART_DAYS = 14
_FORECAST_HEADERS = ["day", "time", "forecast kW", "measured kW", "issued at (UTC)"]
_ISSUED_HEADERS = ["day", "issued at (UTC)", "weather", "steps", "peak forecast kW", "measured steps"]


def _online_chart(farm_id, online):
    """(chart, every issued step, one row per issued day, the latest issue) of
    the online graph's forecasts beside the measured power of their days."""
    from Tessaril import api

    issued = api.issued_forecasts(farm_id)
    own = issued[issued["graph_id"] == online["id"]].sort_values("dtime") if online is not None and not issued.empty else issued.iloc[0:0]
    if own.empty:
        return None, Table("forecasts", _FORECAST_HEADERS, []), Table("issued", _ISSUED_HEADERS, []), None
    days = sorted(set(own["day"]))
    measured = api.load_series(farm_id, str(days[0]), str(days[-1]))
    # Both on the farm's wall clock, whether or not the index carries its zone.
    frame = pd.DataFrame({"forecast": own["value"].astype(float).to_numpy(), "day": own["day"].to_numpy()}, index=_wall_clock(pd.to_datetime(own["dtime"])))
    power = measured["power"] if "power" in measured.columns else pd.Series(dtype=float)
    if len(power):
        power = pd.Series(power.to_numpy(), index=_wall_clock(power.index))
        power = power[~power.index.duplicated()]
    frame["measured"] = power.reindex(frame.index).to_numpy() if len(power) else float("nan")
    zone = api.get_farm(farm_id)["timezone"]
    steps = Table(
        "forecasts",
        _FORECAST_HEADERS,
        # The farm's local time with its offset: in a summer-time zone the repeated hour shows twice, each with its own.
        [[str(d), _local_text(t, zone), f, m, utc_text(i)]
         for d, t, f, m, i in zip(own["day"], pd.to_datetime(own["dtime"]), frame["forecast"], frame["measured"], own["issued_at"])],
    )
    weather = own["weather"] if "weather" in own.columns else pd.Series("", index=own.index)
    per_day = []
    for day, rows in own.groupby("day", sort=True):
        values = frame[frame["day"] == day]
        per_day.append([str(day), utc_text(rows["issued_at"].iloc[0]), weather.loc[rows.index].iloc[0] or "", len(rows),
                        _number(values["forecast"].max()), int(values["measured"].notna().sum())])
    recent = frame[frame["day"].isin(days[-CHART_DAYS:])]
    chart = _series(recent, ["measured", "forecast"], {"measured": "measured", "forecast": "%s [%s]" % (online["name"], online["id"])})
    band = _band(own[own["day"].isin(days[-CHART_DAYS:])], recent.index) if "quantiles" in own.columns else None
    if band is not None:
        chart["band"] = band
    return chart, steps, Table("issued", _ISSUED_HEADERS, per_day[::-1]), _latest_issue(own)


def _local_text(stamp, zone):
    stamp = pd.Timestamp(stamp)
    if stamp.tzinfo is None:
        stamp = stamp.tz_localize(zone or "UTC", ambiguous=True, nonexistent="shift_forward")
    return stamp.strftime("%Y-%m-%d %H:%M%z")


def _band(rows, index):
    """The fan of the issued quantiles (outermost levels first), thinned as the
    lines are: {"names": [...], "lower": [[...]...], "upper": [...]}; None
    when the forecasts carry none."""
    found = [q for q in rows["quantiles"] if isinstance(q, dict) and q]
    if not found:
        return None
    levels = sorted({name for q in found for name in q}, key=lambda name: float(name[1:]))
    frame = pd.DataFrame([q if isinstance(q, dict) else {} for q in rows["quantiles"]], columns=levels, index=index)
    pairs = [(levels[i], levels[-1 - i]) for i in range(len(levels) // 2)]
    lower = _series(frame, [a for a, _ in pairs], {})
    upper = _series(frame, [b for _, b in pairs], {})
    return {
        "names": ["%s-%s" % (a, b) for a, b in pairs],
        "lower": [s["y"] for s in lower["series"]],
        "upper": [s["y"] for s in upper["series"]],
    }


def _wall_clock(times):
    index = pd.DatetimeIndex(times)
    return index.tz_localize(None) if index.tz is not None else index


def _latest_issue(own):
    """Day, issue time and weather of the latest day issued by the online graph."""
    if own.empty:
        return None
    last = own[own["day"] == max(own["day"])]
    weather = last["weather"].iloc[0] if "weather" in last.columns else None
    return {"day": str(last["day"].iloc[0]), "issued_at": utc_text(last["issued_at"].iloc[0]), "weather": weather}


class FarmView(object):
    """What a farm page shows, as its query asks (``farm_view``): the
    evaluation ``record`` (None without one), the days ``start`` to ``end``
    (dates, None for the evaluation's own), ``hours`` ("all" or "daylight"),
    ``note`` (one line: which evaluation, and what promote ranks by)."""

    def __init__(self, record, start, end, hours, note, chosen, ranking_id):
        self.record = record
        self.start = start
        self.end = end
        self.hours = hours
        self.note = note
        self.chosen = chosen
        self.ranking_id = ranking_id

    def query(self):
        """The query string that asks for this view again (empty for the default one)."""
        from urllib.parse import urlencode

        pairs = []
        if self.chosen and self.record is not None:
            pairs.append(("evaluation", self.record.id))
        if self.start is not None:
            pairs.append(("from", self.start.isoformat()))
        if self.end is not None:
            pairs.append(("to", self.end.isoformat()))
        if self.hours != "all":
            pairs.append(("hours", self.hours))
        return ("?" + urlencode(pairs)) if pairs else ""


def _day_of(params, key):
    import datetime

    text = params.get(key)
    if text is None or not str(text).strip():
        return None
    try:
        return datetime.date.fromisoformat(str(text).strip())
    except ValueError:
        raise BadQuery("%s must be a day, YYYY-MM-DD, not %r" % (key, text)) from None


def farm_view(farm, records, params=None):
    """The ``FarmView`` of the query ``params`` (``evaluation``, ``from``,
    ``to``, ``hours``), checked against the farm's stored evaluations
    ``records``: a ``BadQuery`` names what cannot be shown. Without
    ``evaluation``, the one that ``promote`` ranks by, else the latest."""
    import datetime

    from Tessaril.modelling import evaluation

    params = params or {}
    try:
        ranking, line = evaluation.ranking_evaluation(farm["farm_id"])
    except evaluation.RankingError as exc:
        ranking, line = None, "promote ranks by none of them: %s" % _one_line(exc)
    asked = params.get("evaluation")
    chosen = asked is not None and str(asked).strip() != ""
    if chosen:
        try:
            wanted = int(str(asked).strip())
        except ValueError:
            raise BadQuery("evaluation must be the number of one of the farm's evaluations, not %r" % (asked,)) from None
        found = [e for e in records if e.id == wanted]
        if not found:
            raise BadQuery("farm %s has no evaluation %d%s" % (
                farm["farm_id"], wanted, ": its evaluations are %s" % ", ".join(str(e.id) for e in records) if records else ": it has none"))
        record = found[0]
        faults = evaluation.promotion_faults(record, farm)
        note = "Evaluation %d, as chosen: %s." % (record.id, "promote may rank by it" if not faults else "promote would not rank by it, as " + "; ".join(faults))
        if ranking is not None and ranking.id != record.id:
            note += " Promote ranks by evaluation %d." % ranking.id
    elif ranking is not None:
        record, note = ranking, "Promote %s." % line.replace("ranked by", "ranks by", 1)
    elif records:
        record, note = records[-1], "The latest evaluation; %s." % line.rstrip(".")
    else:
        # Promote refuses to rank by the graph table's scores: they name no period or rules.
        record, note = None, "No stored evaluation: the graph table's scores; promote ranks by none until the farm is evaluated."
    start, end = _day_of(params, "from"), _day_of(params, "to")
    hours = str(params.get("hours") or "all").strip()
    if hours not in evaluation.HOURS:
        raise BadQuery("hours must be %s, not %r" % (" or ".join(evaluation.HOURS), hours))
    if record is None and (start or end or hours != "all"):
        raise BadQuery("farm %s has no evaluation whose days could be chosen" % farm["farm_id"])
    if record is not None:
        first = datetime.date.fromisoformat(str(record.start)[:10])
        last = datetime.date.fromisoformat(str(record.end)[:10])
        for key, day in (("from", start), ("to", end)):
            if day is not None and not first <= day <= last:
                raise BadQuery("%s %s is outside evaluation %d, %s to %s" % (key, day, record.id, first, last))
        if start is not None and end is not None and start > end:
            raise BadQuery("from %s is after to %s" % (start, end))
    if hours == "daylight" and (farm.get("latitude") is None or farm.get("longitude") is None):
        raise BadQuery("the daylight view of farm %s needs its latitude and longitude (`tessaril farm set %s --latitude ... --longitude ...`)"
                       % (farm["farm_id"], farm["farm_id"]))
    return FarmView(record, start, end, hours, note, chosen, ranking.id if ranking is not None else None)


def _viewed_backtest(farm, view):
    """The back-test of the view: its evaluation's stored forecasts over its
    days; with daylight, the steps with the sun down blanked (a gap, not a join)."""
    from Tessaril import overview

    frame = overview.evaluation_backtest(farm["farm_id"], view.record.id)
    if view.start is not None or view.end is not None:
        import numpy as np

        index = _wall_clock(frame.index)
        keep = np.ones(len(index), dtype=bool)
        if view.start is not None:
            keep &= index >= pd.Timestamp(view.start)
        if view.end is not None:
            keep &= index < pd.Timestamp(view.end) + pd.Timedelta(days=1)
        frame = frame[keep]
    if view.hours == "daylight" and len(frame):
        from Tessaril.forecasting.solar import daylight

        index = frame.index
        step = (index[1:] - index[:-1]).min() if len(index) > 1 else None
        import numpy as np

        sun = np.asarray(daylight(index, farm["latitude"], farm["longitude"], farm["timezone"], step), dtype=bool)
        frame = frame.copy()
        frame.loc[~sun, :] = float("nan")
    return frame


def _evaluation_choices(records, view):
    choices = []
    for e in reversed(records):
        label = "%d: %s to %s, %s" % (e.id, str(e.start)[:10], str(e.end)[:10], evaluation_kind(e))
        if e.id == view.ranking_id:
            label += " (promote ranks by it)"
        choices.append({"id": e.id, "label": label, "selected": view.record is not None and e.id == view.record.id})
    return choices


def farm_page(farm_id, with_backtest=True, params=None):
    from Tessaril import api, overview
    from Tessaril.modelling import evaluation

    farm = api.get_farm(farm_id)
    records = evaluation.evaluations(farm["farm_id"])
    view = farm_view(farm, records, params)
    shown = view.record
    ranked = list(shown.rows) if shown else api.score_table(farm["farm_id"])
    names = {r.graph_id: r.name for r in ranked}
    for e in records:
        for r in e.rows:
            names.setdefault(r.graph_id, r.name)
    history, history_lines = _history(records, names)
    online = api.online_graph(farm["farm_id"])
    live = overview.live_accuracy(farm["farm_id"])
    live_table = Table(
        "live",
        ["day"] + _HEADERS + ["steps"],
        [[str(d["day"])] + [d[m] for m in _METRICS] + [d["steps"]] for d in (live["daily"] if live else [])],
    )
    generations, generations_chart = _generations(farm["farm_id"])
    _, gaps, columns, runs = series_view(farm["farm_id"])
    backtest_chart = None
    backtest_table = None
    if shown is not None:
        if with_backtest == "table":
            labels = _backtest_labels(ranked)
            frame = _viewed_backtest(farm, view)
            backtest_table = Table(
                "backtest",
                ["time"] + [labels.get(c, c) for c in frame.columns],
                [[_local_text(t, farm["timezone"])] + [None if pd.isna(v) else float(v) for v in values] for t, values in zip(frame.index, frame.itertuples(index=False))],
            )
        elif with_backtest:
            # The page shows where its chart will be; the browser fetches it (backtest.json).
            backtest_chart = True
    online_chart, forecasts, issued, latest_issue = _online_chart(farm["farm_id"], online)
    scores = {
        "names": [_chart_name("%s [%s]" % (r.name, r.graph_id)) for r in ranked],
        "scores": [_number(r.score) if r.status == "success" else None for r in ranked],
    }
    if not any(value is not None for value in scores["scores"]):
        scores = None
    return {
        "farm": farm,
        "latest": shown,
        "view": view,
        "choices": _evaluation_choices(records, view),
        "query": view.query(),
        "online": online,
        "live": live,
        "generations": generations,
        "latest_issue": latest_issue,
        "chart_days": CHART_DAYS,
        "tables": {
            "ranking": _ranked_table(ranked, shown.id if shown else None, shown.interval_hours if shown else None),
            "history": history,
            "backtest": backtest_table,
            "forecasts": forecasts,
            "issued": issued,
            "live": live_table,
            "generations": generations,
            "gaps": gaps,
            "columns": columns,
            "weather-runs": runs,
        },
        "charts": {
            "scores": scores,
            "reliability": _reliability_chart(ranked, shown.interval_hours if shown else None),
            "history": history_lines,
            "backtest": backtest_chart,
            "online": online_chart,
            "live": {"x": [str(d["day"])[:10] for d in live["daily"]], "y": [_number(d["score"]) for d in live["daily"]]} if live else None,
            "generations": generations_chart,
        },
    }


def _generations(farm_id):
    """The table of the farm's online graphs, oldest first, and the chart of their daily live scores."""
    from Tessaril import overview

    found = overview.online_generations(farm_id)
    table = Table(
        "generations",
        ["online graph", "name", "copy of graph", "promoted at (UTC)", "in service", "live score", "days scored", "first day", "last day", "back-test score"],
        [[g["graph_id"], g["name"], g["source_graph_id"], str(g["promoted_at"])[:19], "yes" if g["online"] else "no", g["score"], g["days"],
          str(g["first_day"] or "")[:10], str(g["last_day"] or "")[:10], g["backtest_score"]] for g in found],
    )
    lines = [
        {"name": _chart_name("%s [%s]" % (g["name"], g["graph_id"])), "x": [str(d["day"])[:10] for d in g["daily"]],
         "y": [_number(d["score"]) for d in g["daily"]]}
        for g in found if g["daily"]
    ]
    return table, (lines or None)


def _backtest_labels(ranked):
    labels = dict((r.graph_id, "%s [%s]" % (r.name, r.graph_id)) for r in ranked)
    labels["measured"] = "measured"
    return labels


def _error_by_hour(frame, columns, labels, capacity):
    """nRMSE (% of capacity) by hour of day of each graph, over the steps both measured and forecast."""
    import numpy as np

    hours = _wall_clock(frame.index).hour.to_numpy()
    measured = pd.to_numeric(frame["measured"], errors="coerce").to_numpy(dtype=float)
    series = []
    for c in columns:
        error = pd.to_numeric(frame[c], errors="coerce").to_numpy(dtype=float) - measured
        values = []
        for hour in range(24):
            picked = error[(hours == hour) & np.isfinite(error)]
            values.append(_number(100.0 * math.sqrt(float(np.mean(picked ** 2))) / capacity) if len(picked) and capacity else None)
        series.append({"name": _chart_name(labels.get(c, c)), "y": values})
    return {"x": list(range(24)), "series": series}


def _scatter(frame, columns, labels):
    """Forecast against measured of each graph, the steps with both, thinned."""
    import numpy as np

    measured = pd.to_numeric(frame["measured"], errors="coerce").to_numpy(dtype=float)
    series = []
    for c in columns:
        forecast = pd.to_numeric(frame[c], errors="coerce").to_numpy(dtype=float)
        both = np.flatnonzero(np.isfinite(forecast) & np.isfinite(measured))
        both = both[downsample(len(both))]
        series.append({"name": _chart_name(labels.get(c, c)), "x": np.round(measured[both], 3).tolist(), "y": np.round(forecast[both], 3).tolist()})
    return {"series": series}


def backtest_chart(farm_id, params=None):
    """Chart data of the back-test of the view's evaluation (``farm_view``):
    measured power, then one thinned series per graph; beside them the error
    by hour of day and forecast against measured; None without an evaluation."""
    from Tessaril import api
    from Tessaril.modelling import evaluation

    farm = api.get_farm(farm_id)
    records = evaluation.evaluations(farm["farm_id"])
    view = farm_view(farm, records, params)
    if view.record is None:
        return None
    frame = _viewed_backtest(farm, view)
    labels = _backtest_labels(list(view.record.rows))
    chart = _series(frame, list(frame.columns), labels)
    graphs = [c for c in frame.columns if c != "measured"]
    chart["evaluation"] = view.record.id
    chart["by_hour"] = _error_by_hour(frame, graphs, labels, float(farm["capacity"] or 0))
    chart["scatter"] = _scatter(frame, graphs, labels)
    chart["capacity"] = _number(farm["capacity"])
    return chart


# Gaps drawn on the series chart; the gaps table lists every one.
MAX_GAPS_DRAWN = 200


def _gaps(present, index):
    """[(first missing step, last missing step, steps)] of each run of steps where ``present`` is False."""
    import numpy as np

    missing = ~np.asarray(present, dtype=bool)
    if not missing.any():
        return []
    edges = np.diff(np.concatenate([[0], missing.astype(np.int8), [0]]))
    starts, stops = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
    return [(index[a], index[b - 1], int(b - a)) for a, b in zip(starts.tolist(), stops.tolist())]


def series_view(farm_id):
    """The farm's stored series on its regular steps: (the power chart with
    its gaps, the gaps table, one row per column, the weather runs table)."""
    from Tessaril import api

    farm = api.get_farm(farm_id)
    # On the frames' own index: aware where the zone has summer time, so that its change is no gap.
    frame = api.load_series(farm["farm_id"])
    frame = frame[~frame.index.duplicated()]
    if len(frame):
        steps = pd.date_range(frame.index.min(), frame.index.max(), freq=farm.get("freq") or pd.infer_freq(frame.index[:3]) or "h")
        frame = frame.reindex(steps)
    gaps = []
    columns = []
    for column in frame.columns:
        values = pd.to_numeric(frame[column], errors="coerce")
        found = _gaps(values.notna().to_numpy(), frame.index)
        columns.append([column, len(values), int(values.isna().sum()), len(found)])
        gaps.extend((column, a, b, n) for a, b, n in found)
    gaps_table = Table("gaps", ["column", "first missing step", "last missing step", "steps"],
                       [[c, a.strftime("%Y-%m-%d %H:%M"), b.strftime("%Y-%m-%d %H:%M"), n] for c, a, b, n in gaps])
    columns_table = Table("columns", ["column", "steps", "missing steps", "gaps"], columns)
    runs, drawn = _weather_runs(farm)
    chart = _series(frame[["power"]] if "power" in frame.columns else frame.iloc[:, :0], ["power"] if "power" in frame.columns else [], {"power": "measured power"})
    # Each gap shaded half a step either side of its missing steps: a single missing step shows too.
    half = (frame.index[1] - frame.index[0]) / 2 if len(frame) > 1 else pd.Timedelta(0)
    chart["gaps"] = [[(a - half).strftime("%Y-%m-%d %H:%M"), (b + half).strftime("%Y-%m-%d %H:%M")] for c, a, b, n in gaps if c == "power"][:MAX_GAPS_DRAWN]
    chart["runs"] = drawn
    return chart, gaps_table, columns_table, runs


def _weather_runs(farm):
    """The table of the farm's weather runs (UTC), and each run's (issued, first, last) on the farm's wall clock."""
    try:
        from Tessaril.farms import weather
    except ImportError:
        return Table("weather-runs", [], []), []
    runs = weather.list_runs(farm["farm_id"])

    def utc(stamp):
        return utc_text(pd.Timestamp(stamp), seconds=False)

    def local(stamp):
        stamp = pd.Timestamp(stamp)
        stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp
        return stamp.tz_convert(farm["timezone"]).strftime("%Y-%m-%d %H:%M")

    table = Table(
        "weather-runs",
        ["run", "issued at (UTC)", "first (UTC)", "last (UTC)", "rows", "columns", "source"],
        [[r["run_id"], utc(r["issued_at"]), utc(r["first"]), utc(r["last"]), r["rows"], ", ".join(r["columns"]), r.get("source") or ""] for r in runs],
    )
    return table, [[local(r["issued_at"]), local(r["first"]), local(r["last"])] for r in runs]


# --- the JSON API ------------------------------------------------------------------


def _iso(value):
    if value is None:
        return None
    if isinstance(value, str):
        return value
    return pd.Timestamp(value).isoformat()


def api_farms():
    """Every farm: what the farm list shows, as plain values."""
    from Tessaril import overview

    found = []
    for s in overview.farm_summaries():
        online, live, last = s["online"], s["live"], s["last_forecast"]
        found.append(
            {
                "farm_id": s["farm_id"],
                "name": s["name"],
                "capacity_kw": _number(s["capacity"], 6),
                "timezone": s["timezone"],
                "issue_time": s["issue_time"],
                "data_from": _iso(s["start"]),
                "data_to": _iso(s["end"]),
                "online_graph": None if not online else {
                    "id": online["id"], "name": online["name"], "source_graph_id": online.get("source_graph_id"),
                    "promoted_at": _iso(online.get("promoted_at")),
                },
                "live": None if not live else {
                    "score": _number(live["score"], 6), "days": live["days"], "first_day": _iso(live["first_day"]),
                    "last_day": _iso(live["last_day"]), "backtest_score": _number(live["backtest_score"], 6), "drift": bool(live["alert"]),
                },
                "last_forecast": None if not last else {"day": _iso(last["day"])[:10], "issued_at": utc_iso(last["issued_at"]), "graph_id": last["graph_id"]},
            }
        )
    return found


def api_evaluations(farm_id):
    """The farm's stored evaluations, newest first, each with its ranking."""
    from Tessaril import api
    from Tessaril.modelling import evaluation

    farm = api.get_farm(farm_id)
    found = []
    for e in reversed(evaluation.evaluations(farm["farm_id"])):
        found.append(
            {
                "id": e.id, "start": e.start, "end": e.end, "days": e.days, "issue_time": e.issue_time, "weather": e.weather,
                "hours": e.hours, "steps": e.steps, "created": utc_iso(e.created),
                "ranking": [
                    dict({"rank": r.rank, "graph_id": r.graph_id, "name": r.name, "status": r.status, "reason": r.reason or None,
                          "evaluated_at": utc_iso(r.evaluated_at, STORED_EVALUATION_OFFSET) if r.evaluated_at else None}, **{m.name: _figure(getattr(r, m.name), m) for m in METRIC_TABLE})
                    for r in e.rows
                ],
            }
        )
    return found


def _local_iso(stamp, zone):
    # The farm's wall clock with its UTC offset, so that a program needs no zone table.
    stamp = pd.Timestamp(stamp)
    if stamp.tzinfo is None:
        stamp = stamp.tz_localize(zone or "UTC", ambiguous=True, nonexistent="shift_forward")
    return stamp.isoformat()


class BadQuery(ValueError):
    """A query parameter that cannot be read; the message says which."""


def api_forecasts(farm_id, date=None):
    """The forecast issued for the farm's day ``date`` (default: the latest
    day issued), by its online graph of the time; None when none was issued."""
    from Tessaril import api

    farm = api.get_farm(farm_id)
    import datetime

    day = None
    if date is not None:
        try:
            day = pd.Timestamp(datetime.date.fromisoformat(date.strip()))
        except (AttributeError, TypeError, ValueError):
            raise BadQuery("date must be a day, YYYY-MM-DD, not %r" % (date,)) from None
    issued = api.issued_forecasts(farm["farm_id"], None if day is None else str(day.date()))
    if issued.empty:
        return None
    if day is None:
        issued = issued[issued["day"] == max(issued["day"])]
    # The latest issue of the day: a day issued again by a newer online graph is that graph's.
    latest = issued.loc[pd.to_datetime(issued["issued_at"]).idxmax()]
    rows = issued[(issued["graph_id"] == latest["graph_id"]) & (issued["issued_at"] == latest["issued_at"])].sort_values("dtime")
    weather = latest["weather"] if "weather" in rows.columns else None
    return {
        "farm_id": farm["farm_id"],
        "date": str(latest["day"])[:10],
        "graph_id": int(latest["graph_id"]),
        "issued_at": utc_iso(latest["issued_at"]),
        "weather": weather if isinstance(weather, str) else None,
        "unit": "kW",
        "timezone": farm["timezone"],
        "steps": [{"time": _local_iso(t, farm["timezone"]), "value": _number(v, 6), "quantiles": None} for t, v in zip(rows["dtime"], rows["value"])],
    }


def graph_page(graph_id):
    from Tessaril import overview

    details = overview.graph_details(graph_id)
    headers = ["step", "component id", "component", "node class", "class", "kind", "version", "parameters"]
    rows = [[i, s["component_id"], s["component"], s["node_class"], s["class"], s["kind"], s["version"] or "", _parameters(s["parameters"])] for i, s in enumerate(details["steps"], 1)]
    if details["online"]:
        headers.append("catalogue version now")
        rows = [row + [s.get("catalogue_version") or ""] for row, s in zip(rows, details["steps"])]
    steps = Table("steps", headers, rows)
    from Tessaril.modelling import evaluation
    from Tessaril.modelling import lineage

    current = lineage.graph_version(graph_id) if details["evaluations"] else None
    scored = Table(
        "evaluations",
        ["evaluation", "start", "end", "days", "created (UTC)", "rank", "score", "status", "reason", "score is", "version scored"],
        [
            [e["evaluation_id"], e["start"], e["end"], e["days"], utc_text(e["created"]), e["row"].rank, e["row"].score, e["row"].status or "", e["row"].reason,
             evaluation.score_state(e["row"], current), lineage.short(e["row"].version) or ""]
            for e in details["evaluations"]
        ],
    )
    codes = [dict(s, html=_highlight(s["code"])) for s in details["steps"] if s["code"]]
    return {"details": details, "tables": {"steps": steps, "evaluations": scored}, "codes": codes}


def catalogue_page():
    from Tessaril import overview

    from Tessaril import components

    rows = overview.catalogue_listing()
    texts = components.node_class_texts()
    return {"catalogue": Table("catalogue", ["node class", "id", "component", "class", "kind", "family check"],
                               [[r["node_class"], r["id"], r["component"], r["class"], r["kind"], r["check"]] for r in rows]),
            # The node classes' own parameter texts as they are, each with its English beside it.
            "parameters": Table("parameters", ["node class", "parameter", "name", "name in English", "description", "description in English"],
                                [[t["node_class"], t["parameter"], t["name"] or "", t["name_en"] or "", t["text"] or "", t["text_en"] or ""] for t in texts])}


def _parameters(params):
    import json

    try:
        return json.dumps(params, sort_keys=True, default=str)
    except (TypeError, ValueError):
        return str(params)


def _highlight(code):
    """Stored code as HTML: highlighted when Pygments is installed, else escaped."""
    from markupsafe import Markup

    try:
        from pygments import highlight
        from pygments.formatters import HtmlFormatter
        from pygments.lexers import PythonLexer
    except ImportError:
        return Markup("<pre class=\"code\">%s</pre>") % code
    # Pygments escapes the source itself.
    return Markup(highlight(code, PythonLexer(), HtmlFormatter(cssclass="code", nowrap=False)))


def _pygments_css():
    try:
        from pygments.formatters import HtmlFormatter
    except ImportError:
        return ""
    return HtmlFormatter(style="default").get_style_defs(".code")


# --- the application ----------------------------------------------------------------


def _one_line(exc):
    text = str(getattr(exc, "orig", None) or exc).strip()
    line = text.splitlines()[0].strip() if text else type(exc).__name__
    return _URL_WITH_PASSWORD.sub(r"\1***@", line)


# Host names the dashboard answers to unless told more (``allowed_hosts``): a
# page of another site that a DNS name points at loopback sends its own name.
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
TOKEN_VARIABLE = "TESSARIL_UI_TOKEN"
_TOKEN_COOKIE = "tessaril_token"
# Scripts and styles from the dashboard itself; the charts library sets styles of
# its own at run time, and draws images as data: URLs. No frame may hold a page.
CONTENT_SECURITY_POLICY = (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"
)
_SECURITY_HEADERS = [
    (b"content-security-policy", CONTENT_SECURITY_POLICY.encode("ascii")),
    (b"x-content-type-options", b"nosniff"),
    (b"x-frame-options", b"DENY"),
    (b"referrer-policy", b"no-referrer"),
]


def host_name(header):
    """The name of a Host header without its port ("[::1]:8050" gives "::1")."""
    text = (header or "").strip().lower()
    if text.startswith("["):
        return text[1 : text.find("]")] if "]" in text else ""
    return text.rsplit(":", 1)[0] if text.count(":") == 1 else text


_compressed = {}


def _gzipped(path):
    """The file ``path`` gzip-compressed, made once per process and file version."""
    import gzip
    import threading

    stamp = os.stat(path).st_mtime_ns
    found = _compressed.get(path)
    if found is None or found[0] != stamp:
        lock = _compressed.setdefault("lock", threading.Lock())
        with lock:
            found = _compressed.get(path)
            if found is None or found[0] != stamp:
                with open(path, "rb") as handle:
                    found = _compressed[path] = (stamp, gzip.compress(handle.read(), 6, mtime=0))
    return found[1]


def warm():
    """Compress the charts library now, so that the first visitor does not wait for it."""
    _gzipped(plotly_js_path())


def _header(scope, name):
    for key, value in scope.get("headers") or ():
        if key == name:
            return value.decode("latin-1")
    return None


class _Guard(object):
    """The dashboard's door, around every request: the Host header must be one
    of ``allowed_hosts``; with a ``token``, a visitor must give it (once, as
    ``?token=``, which sets a cookie, or as ``Authorization: Bearer``); every
    answer carries the security headers; the charts library goes out
    compressed. The token is compared in constant time and never written anywhere."""

    def __init__(self, app, allowed_hosts, token, static):
        self.app = app
        self.allowed = frozenset(h.lower() for h in allowed_hosts)
        self.token = token
        self.static = static

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def send_secured(message):
            if message["type"] == "http.response.start":
                headers = [(k, v) for k, v in message.get("headers", []) if k.lower() not in dict(_SECURITY_HEADERS)]
                message = dict(message, headers=headers + _SECURITY_HEADERS)
            await send(message)

        if host_name(_header(scope, b"host")) not in self.allowed:
            return await _plain(send_secured, 400, "Invalid host header: this dashboard answers to %s (tessaril ui --allow-host NAME adds one)" % ", ".join(sorted(self.allowed)))
        if self.token is not None:
            verdict = self._token_verdict(scope)
            if verdict == "refused":
                return await _plain(send_secured, 401, "This dashboard needs its token: open it once as /?token=TOKEN, or send Authorization: Bearer TOKEN")
            if verdict == "from the query":
                # The token leaves the address at once (history, referrers), kept in a cookie.
                return await _redirect(send_secured, scope, self.token)
        path = scope.get("path", "")
        if path in self.static and "gzip" in (_header(scope, b"accept-encoding") or "").lower() and scope.get("method") in ("GET", "HEAD"):
            file_path, media_type = self.static[path]
            body = _gzipped(file_path)
            headers = [(b"content-type", media_type.encode("ascii")), (b"content-encoding", b"gzip"), (b"vary", b"Accept-Encoding"),
                       (b"content-length", str(len(body)).encode("ascii")), (b"cache-control", b"max-age=86400")]
            await send_secured({"type": "http.response.start", "status": 200, "headers": headers})
            await send_secured({"type": "http.response.body", "body": b"" if scope.get("method") == "HEAD" else body})
            return
        return await self.app(scope, receive, send_secured)

    def _token_verdict(self, scope):
        import hmac
        from urllib.parse import parse_qs

        expected = self.token.encode("utf-8")

        def same(given):
            return given is not None and hmac.compare_digest(given.encode("utf-8"), expected)

        authorization = _header(scope, b"authorization") or ""
        if authorization.lower().startswith("bearer ") and same(authorization[7:].strip()):
            return "given"
        for part in (_header(scope, b"cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == _TOKEN_COOKIE and same(value):
                return "given"
        query = parse_qs(scope.get("query_string", b"").decode("latin-1"))
        if any(same(value) for value in query.get("token", [])):
            return "from the query"
        return "refused"


async def _plain(send, status, text):
    body = (text + "\n").encode("utf-8")
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"), (b"content-length", str(len(body)).encode("ascii"))]})
    await send({"type": "http.response.body", "body": body})


async def _redirect(send, scope, token):
    from urllib.parse import parse_qsl, quote, urlencode

    rest = [(k, v) for k, v in parse_qsl(scope.get("query_string", b"").decode("latin-1"), keep_blank_values=True) if k != "token"]
    location = quote(scope.get("path", "/")) + ("?" + urlencode(rest) if rest else "")
    cookie = "%s=%s; Path=/; HttpOnly; SameSite=Strict" % (_TOKEN_COOKIE, token)
    await send({"type": "http.response.start", "status": 303,
                "headers": [(b"location", location.encode("latin-1")), (b"set-cookie", cookie.encode("latin-1")), (b"content-length", b"0")]})
    await send({"type": "http.response.body", "body": b""})


def _is_outage(exc):
    """Whether ``exc`` comes of the database being out of reach (through whatever wrapped it)."""
    from sqlalchemy import exc as sa_exc

    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, (sa_exc.OperationalError, sa_exc.InterfaceError, sa_exc.DisconnectionError, sa_exc.TimeoutError)):
            return True
        if isinstance(exc, sa_exc.DBAPIError) and exc.connection_invalidated:
            return True
        if type(exc).__name__ == "OperationalError":  # the driver's own, unwrapped
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def create_app(allowed_hosts=None, token=None):
    """The Starlette application of the dashboard on the workspace that the
    settings name (their home and database URL).

    ``allowed_hosts``: the host names it answers to besides the loopback
    names; ``token``: a text every visitor must give (see ``_Guard``)."""
    import jinja2
    from sqlalchemy import exc as sa_exc
    from starlette.applications import Starlette
    from starlette.responses import FileResponse, HTMLResponse, JSONResponse, Response
    from starlette.routing import Route

    from Tessaril import api, overview
    from Tessaril.modelling.evaluation import EvaluationError

    environment = jinja2.Environment(
        loader=jinja2.FileSystemLoader(os.path.join(_HERE, "templates")),
        autoescape=jinja2.select_autoescape(["html"], default=True),
        undefined=jinja2.StrictUndefined,
    )
    environment.filters["cell"] = _cell
    environment.filters["evaluated"] = lambda stored: report.evaluated_text(stored) or ""
    with open(os.path.join(_HERE, "static", "style.css"), encoding="utf-8") as handle:
        styles = handle.read() + _pygments_css()

    def page(name, status=200, **context):
        return HTMLResponse(environment.get_template(name).render(**context), status_code=status)

    def message(status, title, text):
        return page("message.html", status=status, title=title, text=text)

    def csv_response(table):
        if table is None:
            return message(404, "No such table", "this page has no such table")
        return Response(table.csv_text(), media_type="text/csv; charset=utf-8",
                        headers={"Content-Disposition": 'attachment; filename="%s.csv"' % table.name})

    def farms(request):
        content = farms_page()
        if request.query_params.get("format") == "csv":
            return csv_response(content["farms"])
        return page("farms.html", title="Farms", table=content["farms"])

    def farms_csv(request):
        return csv_response(farms_page()["farms"])

    def farm(request):
        content = farm_page(request.path_params["farm_id"], params=request.query_params)
        return page("farm.html", title="Farm %s" % content["farm"]["farm_id"], **content)

    def farm_csv(request):
        table = request.path_params["table"]
        content = farm_page(request.path_params["farm_id"], with_backtest="table" if table == "backtest" else False, params=request.query_params)
        return csv_response(content["tables"].get(table))

    def farm_backtest(request):
        chart = backtest_chart(request.path_params["farm_id"], request.query_params)
        if chart is None:
            return message(404, "Not found", "no evaluation of this farm to show")
        return JSONResponse(chart)

    def farm_series(request):
        return JSONResponse(series_view(request.path_params["farm_id"])[0])

    def graph(request):
        content = graph_page(request.path_params["graph_id"])
        return page("graph.html", title="Graph %s" % content["details"]["record"]["id"], **content)

    def graph_csv(request):
        return csv_response(graph_page(request.path_params["graph_id"])["tables"].get(request.path_params["table"]))

    def catalogue(request):
        content = catalogue_page()
        if request.query_params.get("format") == "csv":
            return csv_response(content["catalogue"])
        return page("catalogue.html", title="Catalogue", table=content["catalogue"], parameters=content["parameters"])

    def catalogue_csv(request):
        return csv_response(catalogue_page()["catalogue"])

    def parameters_csv(request):
        return csv_response(catalogue_page()["parameters"])

    async def plotly_js(request):
        return FileResponse(plotly_js_path(), media_type="application/javascript", headers={"Cache-Control": "max-age=86400"})

    async def charts(request):
        return FileResponse(os.path.join(_HERE, "static", "charts.js"), media_type="application/javascript")

    async def style(request):
        return Response(styles, media_type="text/css")

    def guarded(endpoint):
        # Every failure is a one-line page: no traceback, no database URL with its password.
        # A plain function, so that Starlette runs it in a worker thread.
        def run(request):
            try:
                return endpoint(request)
            except BadQuery as exc:
                return message(400, "Bad request", _one_line(exc))
            except (api.UnknownFarmError, overview.OverviewError, EvaluationError) as exc:
                return message(404, "Not found", _one_line(exc))
            except sa_exc.SQLAlchemyError as exc:
                return message(503, "Database unavailable", "cannot read the database: %s" % _one_line(exc))
            except Exception as exc:
                if _is_outage(exc):
                    return message(503, "Database unavailable", "cannot read the database: %s" % _one_line(exc))
                from Tessaril.logger import rlog

                rlog.exception("dashboard page %s failed", request.url.path)
                return message(500, "Error", "%s: %s" % (type(exc).__name__, _one_line(exc)))

        return run

    def json_guarded(endpoint):
        # The API's failures as JSON: {"error": one line}, with the pages' statuses.
        def run(request):
            try:
                return JSONResponse(endpoint(request))
            except LookupError as exc:
                return JSONResponse({"error": _one_line(exc)}, status_code=404)
            except (BadQuery, EvaluationError) as exc:
                return JSONResponse({"error": _one_line(exc)}, status_code=400)
            except Exception as exc:
                if isinstance(exc, sa_exc.SQLAlchemyError) or _is_outage(exc):
                    return JSONResponse({"error": "cannot read the database: %s" % _one_line(exc)}, status_code=503)
                from Tessaril.logger import rlog

                rlog.exception("dashboard API %s failed", request.url.path)
                return JSONResponse({"error": "%s: %s" % (type(exc).__name__, _one_line(exc))}, status_code=500)

        return run

    def forecasts_json(request):
        found = api_forecasts(request.path_params["farm_id"], request.query_params.get("date"))
        if found is None:
            day = request.query_params.get("date")
            raise overview.OverviewError("no forecast issued for farm %s%s" % (request.path_params["farm_id"], " on %s" % day if day else ""))
        return found

    async def not_found(request, exc):
        status = getattr(exc, "status_code", 404)
        return message(status, "Not found" if status == 404 else "Not allowed", "no page %s here" % request.url.path)

    routes = [
        Route("/", guarded(farms)),
        Route("/farms.csv", guarded(farms_csv)),
        Route("/farms/{farm_id}", guarded(farm)),
        Route("/farms/{farm_id}/backtest.json", guarded(farm_backtest)),
        Route("/farms/{farm_id}/series.json", guarded(farm_series)),
        Route("/farms/{farm_id}/{table}.csv", guarded(farm_csv)),
        Route("/graphs/{graph_id:int}", guarded(graph)),
        Route("/graphs/{graph_id:int}/{table}.csv", guarded(graph_csv)),
        Route("/catalogue", guarded(catalogue)),
        Route("/catalogue.csv", guarded(catalogue_csv)),
        Route("/catalogue/parameters.csv", guarded(parameters_csv)),
        Route("/api/farms", json_guarded(lambda request: api_farms())),
        Route("/api/farms/{farm_id}/evaluations", json_guarded(lambda request: api_evaluations(request.path_params["farm_id"]))),
        Route("/api/farms/{farm_id}/forecasts", json_guarded(forecasts_json)),
        Route("/static/plotly.min.js", plotly_js),
        Route("/static/style.css", style),
        Route("/static/charts.js", charts),
    ]
    handlers = {404: not_found, 405: not_found}
    from starlette.middleware import Middleware
    from starlette.middleware.gzip import GZipMiddleware

    hosts = list(LOOPBACK_HOSTS) + [host_name(h) or h for h in (allowed_hosts or ())]
    static = {"/static/plotly.min.js": (plotly_js_path(), "application/javascript")}
    middleware = [
        Middleware(_Guard, allowed_hosts=hosts, token=token or None, static=static),
        # Pages, tables and chart data; level 6: most of the gain at a fraction of the time.
        Middleware(GZipMiddleware, minimum_size=1024, compresslevel=6),
    ]
    return Starlette(routes=routes, exception_handlers=handlers, middleware=middleware)


def _cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        if not math.isfinite(value):
            return ""
        return "%.3f" % value
    return value
