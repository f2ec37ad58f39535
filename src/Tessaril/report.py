"""What the command line shows: plain text tables, the back-test picture, and
the checks of the files it writes."""
import io
import math
import numbers
import os

from Tessaril.forecasting.metrics import METRIC_TABLE, POINT_METRICS
from Tessaril.utils.files import output_path as output_file  # noqa: F401  (its name here before)
from Tessaril.utils.files import write_output
from Tessaril.utils.printed import STORED_EVALUATION_OFFSET, utc_text

__all__ = [
    "kind_word",
    "SCORE_HEADERS",
    "METRIC_HEADERS",
    "score_text",
    "percent_text",
    "output_file",
    "score_lines",
    "evaluated_text",
    "evaluation_heading",
    "ranked_text",
    "daily_lines",
    "format_table",
    "catalogue_rows",
    "backtest_columns",
    "plot_evaluation",
]


def _cell(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return "-" if math.isnan(value) else "%.4f" % value
    return str(value)


def score_text(value):
    """A score as the graph table stores it: 3 decimals, the failure mark -999999 as it is."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    value = float(value)
    if value <= -99999:
        return "%d" % value
    return "%.3f" % value


def format_table(headers, rows, formats=None):
    """``rows`` under ``headers`` in aligned columns; numbers to the right.
    ``formats`` maps a column's index to the function that writes its cells."""
    formats = formats or {}
    cells = [[formats[i](v) if i in formats else _cell(v) for i, v in enumerate(row)] for row in rows]
    numeric = [
        bool(rows) and all(isinstance(row[i], (numbers.Number, tuple)) or row[i] is None for row in rows) for i in range(len(headers))
    ]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]

    def line(values):
        parts = [v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)]
        return "  ".join(parts).rstrip()

    out = [line(list(headers)), line(["-" * w for w in widths])]
    out.extend(line(r) for r in cells)
    return "\n".join(out)


_TYPE_WORDS = {
    "inner_non_custom": "shipped",
    "outer": "import path",
    "inner_custom": "stored code",
    "custom": "node class",
    "non_custom": "node class",
}


def kind_word(mtype):
    """How the catalogue names a component type: shipped, import path, stored code, node class."""
    return _TYPE_WORDS.get(mtype, mtype or "")


def _shown_metrics(rows):
    """The figures a table shows: every point figure, and the quantile figures
    when some row has one (a table of point-only graphs stays as it was)."""
    return [m for m in METRIC_TABLE if m.printed and (m.kind == "point" or any(not _empty(getattr(r, m.name, None)) for r in rows))]


def _empty(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def _value(row, m):
    """A row's figure as its cell takes it: with its confidence interval when it has one."""
    value = getattr(row, m.name, None)
    if m.band is None or _empty(value):
        return value
    return (value,) + tuple(getattr(row, name, None) for name in m.band)


def _metric_headers(shown, hours=None):
    return [m.header + (" (daylight)" if hours == "daylight" and m.interval else "") for m in shown]


SCORE_HEADERS = ["rank", "graph", "name"] + [m.header for m in POINT_METRICS] + ["status", "evaluated at (UTC)"]
METRIC_HEADERS = [m.header for m in POINT_METRICS]


def percent_text(value):
    """A fraction (coverage) as a percentage, 1 decimal; "-" for none."""
    return "-" if value is None or (isinstance(value, float) and math.isnan(value)) else "%.1f" % (100.0 * value)


def evaluated_text(stored):
    """A stored evaluation time in UTC, written with "Z" (the stored text itself
    when it cannot be read)."""
    try:
        return utc_text(stored, STORED_EVALUATION_OFFSET) if stored else None
    except (TypeError, ValueError):
        return stored


def score_lines(ranked, interval_hours=None):
    """The score table of ranked rows (``evaluation.RankedRow``: rank, graph,
    name, every figure of ``forecasting.metrics.METRIC_TABLE`` shown, status,
    evaluated at, and the reason of a graph that failed) as text; ``interval_hours``
    "daylight" marks the interval figures' headers as scored over daylight."""
    shown = _shown_metrics(ranked)
    headers = ["rank", "graph", "name"] + _metric_headers(shown, interval_hours) + ["status", "evaluated at (UTC)"]
    rows = [[r.rank, r.graph_id, r.name] + [_value(r, m) for m in shown] + [r.status, evaluated_text(r.evaluated_at)] for r in ranked]
    if any(r.reason for r in ranked):
        headers.append("reason")
        rows = [row + [r.reason] for row, r in zip(rows, ranked)]
    formats = {3 + i: m.text for i, m in enumerate(shown)}
    return format_table(headers, rows, formats=formats)


def weather_days_text(counts):
    """How many days took their weather from weather runs and how many from
    measured weather, as a line of the evaluation's header; None when unknown."""
    if not counts:
        return None
    from Tessaril.forecasting.dayahead import WEATHER_MEASURED

    measured = sum(n for source, n in counts.items() if source == WEATHER_MEASURED)
    runs = sum(counts.values()) - measured
    mixed = sorted(source for source in counts if source != WEATHER_MEASURED and "measured" in source)
    text = "Days by weather: %d from weather forecast runs, %d measured (as if forecast perfectly)" % (runs, measured)
    if mixed:
        text += "; of the run days, %s" % "; ".join("%d: %s" % (counts[source], source) for source in mixed)
    return text + "."


def evaluation_heading(farm_id, result, capacity):
    """The lines above a farm's ranked table: its period and how it was measured."""
    start, end = result["period"]
    hours = "daylight steps" if result.get("hours") == "daylight" else "every step"
    lines = [
        "Day-ahead accuracy of farm %s, %s to %s, 1 - RMSE / %g kW (evaluation %s, graph %s):"
        % (farm_id, start, end, capacity, result.get("evaluation_id"), result["graph_id"]),
        "Issued at %s on the day before; weather: %s; scored over %s with measured power (%d)."
        % (result.get("issue_time"), result.get("weather"), hours, result.get("steps") or 0),
    ]
    days = weather_days_text(result.get("weather_days"))
    if days:
        lines.append(days)
    if result.get("refit_every"):
        lines.append(
            "Refit every %d days (--refit-every): each block of %d days forecast by the graphs refitted on what was known at the issue time "
            "of its first day; no stored graph version was scored, so the graph table keeps its scores and promote never ranks by this evaluation."
            % (result["refit_every"], result["refit_every"])
        )
        if result.get("refit_holdout"):
            lines.append(
                "Each refit ends before the %d whole days up to the day before its issue day, which the daily job's retraining holds out to score it."
                % result["refit_holdout"]
            )
    quantile = [m for m in METRIC_TABLE if m.kind == "quantile"]
    if any(not _empty(getattr(row, m.name, None)) for row in result.get("ranked") or () for m in quantile):
        lines.append(
            "Quantile figures (%% of capacity): pinball and CRPS over %s; the 80%% interval's coverage [its 95%% day-block bootstrap interval], "
            "width and Winkler score over %s; pinball skill against climatology by hour and against persistence; empty for a point-only graph."
            % (hours, "daylight steps" + (" (a PV farm's default)" if result.get("hours") != "daylight" else "")
               if result.get("interval_hours") == "daylight" else hours)
        )
    inside = [row for row in result.get("ranked") or () if getattr(row, "in_sample", False)]
    if inside:
        lines.append(
            "In-sample (--in-sample): %s scored on days %s trained on; promote never ranks by this evaluation."
            % (", ".join("graph %s (%s, trained %s to %s)" % (r.graph_id, r.name, r.trained_from, r.trained_to) for r in inside),
               "it was" if len(inside) == 1 else "they were")
        )
    return "\n".join(lines)


def ranked_text(farm_id, result, capacity, heading=None):
    """An evaluation's ranked table as it is printed: ``heading`` (default: the
    period and how it was measured, ``evaluation_heading``), then the score table."""
    if heading is None:
        heading = evaluation_heading(farm_id, result, capacity)
    lines = [heading]
    if result.get("rank_by") and result["rank_by"] != "score":
        lines.append("Ranked by %s (--rank-by), best first; a graph without it after those with it." % result["rank_by"])
    return "\n".join(lines + [score_lines(result["ranked"], result.get("interval_hours"))])


def daily_lines(ranked, daily_metrics, interval_hours=None):
    """The figures of every day (rows) of every ranked graph, as text."""
    days = [(day, r, m) for r in ranked for day, m in sorted((daily_metrics.get(r.graph_id) or {}).items())]
    shown = _shown_metrics([m for _, _, m in days])
    rows = [[day.strftime("%Y-%m-%d"), r.graph_id, r.name] + [_value(m, f) for f in shown] for day, r, m in days]
    formats = {3 + i: m.text for i, m in enumerate(shown)}
    return format_table(["day", "graph", "name"] + _metric_headers(shown, interval_hours), rows, formats=formats)


def catalogue_rows(listing, components=()):
    """Rows (node class, id, component, class, kind) of a ``Module.show_all()``
    listing; ``components`` are the level-2 records, for ids and types."""
    by_name = {(c["name"], c["cls_name"]): c for c in components}
    rows = []
    for (family, family_cls), children in listing.items():
        label = family if family == family_cls else "%s (%s)" % (family, family_cls)
        for index, child in enumerate(children):
            record = by_name.get((child["name"], child["cls_name"]), {})
            kind = kind_word(record.get("mtype"))
            rows.append([label if index == 0 else "", record.get("id"), child["name"], child["cls_name"], kind])
    return rows


def backtest_columns(frame, names, label="power"):
    """For each graph name, its (measured, forecast) columns in an evaluation's
    back-test frame: prefixed by the graph's name when several graphs were
    evaluated, bare for a single one."""
    pairs = {}
    for name in names:
        for prefix in (name + "_", ""):
            measured, forecast = prefix + label, prefix + label + "_forecast"
            if measured in frame.columns and forecast in frame.columns:
                pairs[name] = (measured, forecast)
                break
    return pairs


def _failed(score):
    return score is None or math.isnan(score) or score <= -99999


def plot_evaluation(path, frame, ranked, *, capacity=None, label="power", title=None, days=7, fmt="png", actual="measured"):
    """Write the picture ``path`` in the format ``fmt`` (the file named, whole
    or not at all): on top the actual ``label`` (``actual`` names what it is:
    "measured", or "modelled" for a series a model computed) and every graph's back-test
    forecast over the first ``days`` days of the back-test (hourly lines of a
    whole month are too dense to tell apart), below the scores of the whole
    period as bars (``ranked``: ``evaluation.RankedRow``, best first), from 0
    so that their lengths compare."""
    # The object interface with the Agg canvas: no display, no global backend switch.
    import pandas as pd
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.dates import AutoDateLocator, ConciseDateFormatter
    from matplotlib.figure import Figure

    names = [row.name for row in ranked]
    pairs = backtest_columns(frame, names, label)
    if days and len(frame.index) and isinstance(frame.index, pd.DatetimeIndex):
        frame = frame[frame.index < frame.index.min().normalize() + pd.Timedelta(days=days)]
    figure = Figure(figsize=(12, 7.5), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    top, bottom = figure.subplots(2, 1, height_ratios=[2.2, 1])
    if pairs:
        measured = frame[next(iter(pairs.values()))[0]]
        top.plot(measured.index, measured.to_numpy(), color="black", linewidth=2.2, label=actual, zorder=3)
    for name in names:
        if name in pairs:
            series = frame[pairs[name][1]]
            top.plot(series.index, series.to_numpy(), linewidth=1.0, alpha=0.85, label=name)
    locator = AutoDateLocator()
    top.xaxis.set_major_locator(locator)
    top.xaxis.set_major_formatter(ConciseDateFormatter(locator))
    top.set_ylabel("%s (kW)" % label)
    top.set_title(title or "Back-test")
    top.legend(loc="upper left", ncol=len(names) + 1, fontsize="small")
    top.grid(True, alpha=0.3)

    scores = [float("nan") if _failed(row.score) else float(row.score) for row in ranked]
    shown = [0.0 if math.isnan(s) else s for s in scores]
    bars = bottom.barh(range(len(names)), shown, color="tab:blue")
    bottom.set_yticks(range(len(names)), labels=["%d. %s" % (row.rank, row.name) for row in ranked])
    bottom.invert_yaxis()
    for bar, score in zip(bars, scores):
        text = "failed" if math.isnan(score) else score_text(score)
        bottom.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, " " + text, va="center", fontsize="small")
    finite = [s for s in scores if not math.isnan(s)]
    # Bars start at 0: a narrower axis would make small differences look large.
    bottom.set_xlim(min([0.0] + [s - 0.05 for s in finite if s < 0]), 1.1)
    xlabel = "accuracy = 1 - RMSE / capacity"
    if capacity:
        xlabel += " (%g kW)" % capacity
    bottom.set_xlabel(xlabel)
    bottom.set_title("Score over the whole back-test", fontsize="medium")
    bottom.grid(True, axis="x", alpha=0.3)

    picture = io.BytesIO()
    figure.savefig(picture, format=fmt)
    return write_output(os.path.abspath(path), picture.getvalue())
