"""The dashboard's web application: pages of farms, a farm, a graph and the
catalogue, each table also as CSV, read through the package's API.

Only GET routes: nothing can be changed from a page. The pages are rendered
on the server by Jinja2 with autoescaping; chart data goes to the browser as
JSON inside a ``<script type="application/json">`` block, and the names in it
are HTML-escaped once more because Plotly reads a few tags in trace names.
The back-test chart, which is computed again from the stored graphs, comes
from a JSON route of its own, fetched by the page once it is shown.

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

__all__ = ["MAX_POINTS", "backtest_chart", "create_app", "downsample", "plotly_js_path"]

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
            writer.writerow([("'" + c) if isinstance(c, str) and c[:1] in ("=", "+", "-", "@") else _text(c) for c in row])
        return out.getvalue()


_METRICS = ("score", "nrmse", "nmae", "nmbe", "skill", "coverage")


def _score_lineage(rows, evaluation_id):
    """Per row: what its score is now ("current"; "stale (evaluation N)" for a
    graph retrained since; "in-sample"; "unknown" before versions were kept)."""
    from Tessaril import evaluation, lineage

    if evaluation_id is None:
        return ["" for _ in rows]
    current = lineage.graph_versions([r.graph_id for r in rows])
    states = [evaluation.score_state(r, current.get(r.graph_id)) for r in rows]
    return [state if state == "current" else "%s (evaluation %s)" % (state, evaluation_id) for state in states]


def _ranked_table(rows, evaluation_id=None):
    states = _score_lineage(rows, evaluation_id)
    return Table(
        "ranking",
        ["rank", "graph", "name", "score", "nRMSE %", "nMAE %", "nMBE %", "skill", "coverage", "status", "reason", "evaluated at (UTC+8)", "score is"],
        [
            [r.rank, r.graph_id, r.name] + [getattr(r, m) for m in _METRICS] + [r.status or "", r.reason, r.evaluated_at or "", state]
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
                str(last["issued_at"])[:19] if last else "",
            ]
        )
    headers = ["farm", "name", "capacity kW", "time zone", "data from", "data to", "online graph", "online name",
               "live score (30 days)", "drift", "last forecast for", "issued at (UTC)"]
    return {"farms": Table("farms", headers, rows)}


def _history(records, names):
    table = Table(
        "history",
        ["evaluation", "start", "end", "days", "created (UTC)", "graph", "name", "score", "status"],
        [[e.id, e.start, e.end, e.days, e.created, r.graph_id, r.name, r.score, r.status or ""] for e in records for r in e.rows],
    )
    lines = {}
    for e in records:
        if e.refit_every:
            # A back-test of the retraining policy scored refits, not the graph a line follows.
            continue
        for r in e.rows:
            line = lines.setdefault(r.graph_id, {"name": _chart_name("%s [%s]" % (names.get(r.graph_id, r.name), r.graph_id)), "x": [], "y": [], "text": []})
            line["x"].append(str(e.end)[:10])
            line["y"].append(_number(r.score) if r.status == "success" else None)
            line["text"].append("evaluation %s" % e.id)
    return table, list(lines.values())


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
    steps = Table(
        "forecasts",
        _FORECAST_HEADERS,
        [[str(d), t.strftime("%Y-%m-%d %H:%M"), f, m, str(i)[:19]] for d, t, f, m, i in zip(own["day"], frame.index, frame["forecast"], frame["measured"], own["issued_at"])],
    )
    weather = own["weather"] if "weather" in own.columns else pd.Series("", index=own.index)
    per_day = []
    for day, rows in own.groupby("day", sort=True):
        values = frame[frame["day"] == day]
        per_day.append([str(day), str(rows["issued_at"].iloc[0])[:19], weather.loc[rows.index].iloc[0] or "", len(rows),
                        _number(values["forecast"].max()), int(values["measured"].notna().sum())])
    recent = frame[frame["day"].isin(days[-CHART_DAYS:])]
    chart = _series(recent, ["measured", "forecast"], {"measured": "measured", "forecast": "%s [%s]" % (online["name"], online["id"])})
    return chart, steps, Table("issued", _ISSUED_HEADERS, per_day[::-1]), _latest_issue(own)


def _wall_clock(times):
    index = pd.DatetimeIndex(times)
    return index.tz_localize(None) if index.tz is not None else index


def _latest_issue(own):
    """Day, issue time and weather of the latest day issued by the online graph."""
    if own.empty:
        return None
    last = own[own["day"] == max(own["day"])]
    weather = last["weather"].iloc[0] if "weather" in last.columns else None
    return {"day": str(last["day"].iloc[0]), "issued_at": str(last["issued_at"].iloc[0])[:19], "weather": weather}


def farm_page(farm_id, with_backtest=True):
    from Tessaril import api, evaluation, overview

    farm = api.get_farm(farm_id)
    records = evaluation.evaluations(farm["farm_id"])
    latest = records[-1] if records else None
    ranked = list(latest.rows) if latest else api.score_table(farm["farm_id"])
    names = {r.graph_id: r.name for r in ranked}
    for e in records:
        for r in e.rows:
            names.setdefault(r.graph_id, r.name)
    history, history_lines = _history(records, names)
    online = api.online_graph(farm["farm_id"])
    live = overview.live_accuracy(farm["farm_id"])
    live_table = Table(
        "live",
        ["day", "score", "nRMSE %", "nMAE %", "nMBE %", "skill", "coverage", "steps"],
        [[str(d["day"])] + [d[m] for m in _METRICS] + [d["steps"]] for d in (live["daily"] if live else [])],
    )
    backtest_chart = None
    backtest_table = None
    if latest is not None:
        if with_backtest == "table":
            labels = _backtest_labels(ranked)
            frame = overview.evaluation_backtest(farm["farm_id"], latest.id)
            backtest_table = Table(
                "backtest",
                ["dtime"] + [labels.get(c, c) for c in frame.columns],
                [[t.strftime("%Y-%m-%d %H:%M")] + [None if pd.isna(v) else float(v) for v in values] for t, values in zip(frame.index, frame.itertuples(index=False))],
            )
        elif with_backtest:
            # The page shows where its chart will be; the browser fetches it (backtest.json).
            backtest_chart = True
    online_chart, forecasts, issued, latest_issue = _online_chart(farm["farm_id"], online)
    scores = {
        "names": [_chart_name("%s [%s]" % (r.name, r.graph_id)) for r in ranked],
        "scores": [_number(r.score) if r.status == "success" else None for r in ranked],
    }
    return {
        "farm": farm,
        "latest": latest,
        "online": online,
        "live": live,
        "latest_issue": latest_issue,
        "chart_days": CHART_DAYS,
        "tables": {
            "ranking": _ranked_table(ranked, latest.id if latest else None),
            "history": history,
            "backtest": backtest_table,
            "forecasts": forecasts,
            "issued": issued,
            "live": live_table,
        },
        "charts": {
            "scores": scores,
            "history": history_lines,
            "backtest": backtest_chart,
            "online": online_chart,
            "live": {"x": [str(d["day"]) for d in live["daily"]], "y": [_number(d["score"]) for d in live["daily"]]} if live else None,
        },
    }


def _backtest_labels(ranked):
    labels = dict((r.graph_id, "%s [%s]" % (r.name, r.graph_id)) for r in ranked)
    labels["measured"] = "measured"
    return labels


def backtest_chart(farm_id):
    """Chart data of the back-test of the farm's latest evaluation: measured
    power, then one thinned series per graph; None without an evaluation."""
    from Tessaril import api, evaluation, overview

    farm = api.get_farm(farm_id)
    records = evaluation.evaluations(farm["farm_id"])
    if not records:
        return None
    latest = records[-1]
    frame = overview.evaluation_backtest(farm["farm_id"], latest.id)
    return _series(frame, list(frame.columns), _backtest_labels(list(latest.rows)))


def graph_page(graph_id):
    from Tessaril import overview

    details = overview.graph_details(graph_id)
    headers = ["step", "component id", "component", "node class", "class", "kind", "version", "parameters"]
    rows = [[i, s["component_id"], s["component"], s["node_class"], s["class"], s["kind"], s["version"] or "", _parameters(s["parameters"])] for i, s in enumerate(details["steps"], 1)]
    if details["online"]:
        headers.append("catalogue version now")
        rows = [row + [s.get("catalogue_version") or ""] for row, s in zip(rows, details["steps"])]
    steps = Table("steps", headers, rows)
    from Tessaril import evaluation, lineage

    current = lineage.graph_version(graph_id) if details["evaluations"] else None
    scored = Table(
        "evaluations",
        ["evaluation", "start", "end", "days", "created (UTC)", "rank", "score", "status", "reason", "score is", "version scored"],
        [
            [e["evaluation_id"], e["start"], e["end"], e["days"], e["created"], e["row"].rank, e["row"].score, e["row"].status or "", e["row"].reason,
             evaluation.score_state(e["row"], current), lineage.short(e["row"].version) or ""]
            for e in details["evaluations"]
        ],
    )
    codes = [dict(s, html=_highlight(s["code"])) for s in details["steps"] if s["code"]]
    return {"details": details, "tables": {"steps": steps, "evaluations": scored}, "codes": codes}


def catalogue_page():
    from Tessaril import overview

    rows = overview.catalogue_listing()
    return {"catalogue": Table("catalogue", ["node class", "id", "component", "class", "kind", "family check"],
                               [[r["node_class"], r["id"], r["component"], r["class"], r["kind"], r["check"]] for r in rows])}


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


def create_app():
    """The Starlette application of the dashboard on the workspace that the
    settings name (their home and database URL)."""
    import jinja2
    from sqlalchemy import exc as sa_exc
    from starlette.applications import Starlette
    from starlette.responses import FileResponse, HTMLResponse, JSONResponse, Response
    from starlette.routing import Route

    from Tessaril import api, overview
    from Tessaril.evaluation import EvaluationError

    environment = jinja2.Environment(
        loader=jinja2.FileSystemLoader(os.path.join(_HERE, "templates")),
        autoescape=jinja2.select_autoescape(["html"], default=True),
        undefined=jinja2.StrictUndefined,
    )
    environment.filters["cell"] = _cell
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
        content = farm_page(request.path_params["farm_id"])
        return page("farm.html", title="Farm %s" % content["farm"]["farm_id"], **content)

    def farm_csv(request):
        table = request.path_params["table"]
        content = farm_page(request.path_params["farm_id"], with_backtest="table" if table == "backtest" else False)
        return csv_response(content["tables"].get(table))

    def farm_backtest(request):
        chart = backtest_chart(request.path_params["farm_id"])
        if chart is None:
            return message(404, "Not found", "no evaluation of this farm to show")
        return JSONResponse(chart)

    def graph(request):
        content = graph_page(request.path_params["graph_id"])
        return page("graph.html", title="Graph %s" % content["details"]["record"]["id"], **content)

    def graph_csv(request):
        return csv_response(graph_page(request.path_params["graph_id"])["tables"].get(request.path_params["table"]))

    def catalogue(request):
        content = catalogue_page()
        if request.query_params.get("format") == "csv":
            return csv_response(content["catalogue"])
        return page("catalogue.html", title="Catalogue", table=content["catalogue"])

    def catalogue_csv(request):
        return csv_response(catalogue_page()["catalogue"])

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
            except (api.UnknownFarmError, overview.OverviewError, EvaluationError) as exc:
                return message(404, "Not found", _one_line(exc))
            except sa_exc.SQLAlchemyError as exc:
                return message(503, "Database unavailable", "cannot read the database: %s" % _one_line(exc))
            except Exception as exc:
                from Tessaril.logger import rlog

                rlog.exception("dashboard page %s failed", request.url.path)
                return message(500, "Error", "%s: %s" % (type(exc).__name__, _one_line(exc)))

        return run

    async def not_found(request, exc):
        status = getattr(exc, "status_code", 404)
        return message(status, "Not found" if status == 404 else "Not allowed", "no page %s here" % request.url.path)

    routes = [
        Route("/", guarded(farms)),
        Route("/farms.csv", guarded(farms_csv)),
        Route("/farms/{farm_id}", guarded(farm)),
        Route("/farms/{farm_id}/backtest.json", guarded(farm_backtest)),
        Route("/farms/{farm_id}/{table}.csv", guarded(farm_csv)),
        Route("/graphs/{graph_id:int}", guarded(graph)),
        Route("/graphs/{graph_id:int}/{table}.csv", guarded(graph_csv)),
        Route("/catalogue", guarded(catalogue)),
        Route("/catalogue.csv", guarded(catalogue_csv)),
        Route("/static/plotly.min.js", plotly_js),
        Route("/static/style.css", style),
        Route("/static/charts.js", charts),
    ]
    handlers = {404: not_found, 405: not_found}
    return Starlette(routes=routes, exception_handlers=handlers)


def _cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        if not math.isfinite(value):
            return ""
        return "%.3f" % value
    return value
