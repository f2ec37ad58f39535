// Draws each chart of the page from its JSON block; the names in it are HTML-escaped.
(function () {
  "use strict";
  var DAY = 86400000;
  function data(name) {
    var block = document.getElementById("data-" + name);
    return block ? JSON.parse(block.textContent) : null;
  }
  function lines(d) {
    return d.series.map(function (s) {
      var line = s.name === "measured" ? { color: "#111", width: 2.5 } : { width: 1.2 };
      return { x: d.x, y: s.y, name: s.name, type: "scatter", mode: "lines", line: line };
    });
  }
  // A date axis of whole days: half a day either side, so that one day is a day wide, not a millisecond.
  function days(x) {
    var times = x.map(function (t) { return Date.parse(t.length === 10 ? t + "T00:00:00Z" : t.replace(" ", "T") + "Z"); });
    var first = Math.min.apply(null, times), last = Math.max.apply(null, times);
    var iso = function (t) { return new Date(t).toISOString().slice(0, 16).replace("T", " "); };
    var axis = { type: "date", range: [iso(first - DAY / 2), iso(last + DAY / 2)] };
    if (last - first < 14 * DAY) { axis.dtick = DAY; axis.tickformat = "%Y-%m-%d"; }
    return axis;
  }
  var layout = { margin: { t: 20, r: 10 }, legend: { orientation: "h", y: -0.25 } };
  var config = { responsive: true, displaylogo: false };
  function draw(name, traces, extra) {
    var node = document.getElementById("chart-" + name);
    if (node) { Plotly.newPlot(node, traces, Object.assign({}, layout, extra || {}), config); }
  }
  var scores = data("scores");
  if (scores) {
    // Bars start at 0: a small difference in score must not look large.
    draw("scores", [{ x: scores.names, y: scores.scores, type: "bar" }],
         { yaxis: { title: { text: "score (1 - RMSE / capacity)" }, rangemode: "tozero" } });
  }
  var reliability = data("reliability");
  if (reliability) {
    // Share of measured values at or below each level's quantile, against the level: calibrated lies on the diagonal.
    draw("reliability", reliability.series.map(function (s) {
      return { x: s.x, y: s.y, name: s.name, type: "scatter", mode: "lines+markers" };
    }).concat([{ x: [0, 1], y: [0, 1], name: "calibrated", type: "scatter", mode: "lines",
                 line: { color: "#999", dash: "dash", width: 1 }, hoverinfo: "skip" }]),
         { xaxis: { title: { text: "quantile level" }, range: [0, 1] },
           yaxis: { title: { text: "share of measured values at or below" }, range: [0, 1], scaleanchor: "x" } });
  }
  var history = data("history");
  if (history && history.length) {
    var ends = [].concat.apply([], history.map(function (h) { return h.x; }));
    // A graph keeps its colour across kinds; the kind of evaluation is the dash.
    var graphs = [];
    history.forEach(function (h) { if (graphs.indexOf(h.graph_id) < 0) { graphs.push(h.graph_id); } });
    var palette = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];
    draw("history", history.map(function (h) {
      var dash = h.in_sample ? "dot" : (h.kind.indexOf("daylight") === 0 ? "dash" : "solid");
      return { x: h.x, y: h.y, text: h.text, name: h.name, type: "scatter", mode: "lines+markers",
               line: { dash: dash, color: palette[graphs.indexOf(h.graph_id) % palette.length] } };
    }), { yaxis: { title: { text: "score" } }, xaxis: Object.assign(days(ends), { title: { text: "end of the period scored" } }) });
  }
  // The back-test is the largest chart: it comes after the page, with the error by hour and the scatter.
  var pending = document.getElementById("chart-backtest");
  if (pending && pending.dataset.src) {
    fetch(pending.dataset.src)
      .then(function (response) {
        if (!response.ok) { throw new Error("the back-test could not be computed (" + response.status + ")"); }
        return response.json();
      })
      .then(function (backtest) {
        if (!backtest.x.length) {
          // Words, not empty axes: an evaluation of an earlier release kept no forecasts.
          pending.textContent = "no forecasts were kept with this evaluation (made by an earlier release): evaluate the farm again to see them";
          ["by-hour", "scatter"].forEach(function (name) { document.getElementById("chart-" + name).textContent = "nothing to show"; });
          return;
        }
        pending.textContent = "";
        draw("backtest", fan(backtest).concat(lines(backtest)), { yaxis: { title: { text: "kW" } } });
        draw("by-hour", backtest.by_hour.series.map(function (s) {
          return { x: backtest.by_hour.x, y: s.y, name: s.name, type: "scatter", mode: "lines+markers" };
        }), { xaxis: { title: { text: "hour of day (farm's time)" }, dtick: 3, range: [-0.5, 23.5] },
              yaxis: { title: { text: "nRMSE %" }, rangemode: "tozero" } });
        var top = backtest.capacity || 1;
        draw("scatter", backtest.scatter.series.map(function (s) {
          return { x: s.x, y: s.y, name: s.name, type: "scatter", mode: "markers", marker: { size: 4, opacity: 0.5 } };
        }).concat([{ x: [0, top], y: [0, top], name: "forecast = measured", type: "scatter", mode: "lines",
                     line: { color: "#999", dash: "dash", width: 1 }, hoverinfo: "skip" }]),
             { xaxis: { title: { text: "measured kW" }, range: [0, top * 1.05] },
               yaxis: { title: { text: "forecast kW" }, range: [0, top * 1.05], scaleanchor: "x" } });
      })
      .catch(function (error) { pending.textContent = error.message; });
  }
  // A fan of quantile bands under the lines ({names, lower, upper} beside the series, when the
  // forecasts carry quantiles): each band filled from its lower to its upper level.
  function fan(d) {
    if (!d.band) { return []; }
    var traces = [];
    d.band.names.forEach(function (name, i) {
      var shade = "rgba(31, 119, 180, " + (0.12 + 0.5 * i / Math.max(1, d.band.names.length)).toFixed(2) + ")";
      traces.push({ x: d.x, y: d.band.lower[i], type: "scatter", mode: "lines", line: { width: 0 }, showlegend: false, hoverinfo: "skip" });
      traces.push({ x: d.x, y: d.band.upper[i], type: "scatter", mode: "lines", line: { width: 0 }, fill: "tonexty",
                    fillcolor: shade, name: name });
    });
    return traces;
  }
  var online = data("online");
  if (online) { draw("online", fan(online).concat(lines(online)), { yaxis: { title: { text: "kW" } } }); }
  var live = data("live");
  if (live) {
    draw("live", [{ x: live.x, y: live.y, type: "bar", name: "live score" }],
         { yaxis: { title: { text: "score" }, rangemode: "tozero" }, xaxis: days(live.x) });
  }
  var generations = data("generations");
  if (generations) {
    var seen = [].concat.apply([], generations.map(function (g) { return g.x; }));
    draw("generations", generations.map(function (g) {
      return { x: g.x, y: g.y, name: g.name, type: "scatter", mode: "lines+markers" };
    }), { yaxis: { title: { text: "live score" } }, xaxis: days(seen) });
  }
  var series = document.getElementById("chart-series");
  if (series && series.dataset.src) {
    fetch(series.dataset.src)
      .then(function (response) {
        if (!response.ok) { throw new Error("the series could not be read (" + response.status + ")"); }
        return response.json();
      })
      .then(function (d) {
        series.textContent = "";
        var shapes = d.gaps.map(function (g) {
          return { type: "rect", xref: "x", yref: "paper", x0: g[0], x1: g[1], y0: 0, y1: 1,
                   fillcolor: "#d62728", opacity: 0.25, line: { width: 0 } };
        });
        var traces = lines(d);
        if (d.runs.length) {
          // Each weather run: a bar from its first to its last step, at the height of its issue time.
          var x = [], y = [];
          d.runs.forEach(function (r) { x.push(r[1], r[2], null); y.push(r[0], r[0], null); });
          traces.push({ x: x, y: y, name: "weather runs (issued at)", type: "scatter", mode: "lines", yaxis: "y2",
                        line: { color: "#2ca02c", width: 4 } });
        }
        draw("series", traces, { shapes: shapes, yaxis: { title: { text: "kW" } },
                                 margin: { t: 20, r: d.runs.length ? 120 : 10 },
                                 yaxis2: { overlaying: "y", side: "right", type: "date", showgrid: false, visible: d.runs.length > 0,
                                           tickformat: "%m-%d %H:%M", title: { text: "run issued at" } } });
      })
      .catch(function (error) { series.textContent = error.message; });
  }
})();
