// Draws each chart of the page from its JSON block; the names in it are HTML-escaped.
(function () {
  "use strict";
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
  var history = data("history");
  if (history) {
    draw("history", history.map(function (h) {
      return { x: h.x, y: h.y, text: h.text, name: h.name, type: "scatter", mode: "lines+markers" };
    }), { yaxis: { title: { text: "score" } }});
  }
  // The back-test is the largest chart: it comes after the page.
  var pending = document.getElementById("chart-backtest");
  if (pending && pending.dataset.src) {
    fetch(pending.dataset.src)
      .then(function (response) {
        if (!response.ok) { throw new Error("the back-test could not be computed (" + response.status + ")"); }
        return response.json();
      })
      .then(function (backtest) {
        pending.textContent = "";
        draw("backtest", lines(backtest), { yaxis: { title: { text: "kW" } } });
      })
      .catch(function (error) { pending.textContent = error.message; });
  }
  var online = data("online");
  if (online) { draw("online", lines(online), { yaxis: { title: { text: "kW" } } }); }
  var live = data("live");
  if (live) { draw("live", [{ x: live.x, y: live.y, type: "bar", name: "live score" }], { yaxis: { title: { text: "score" }, rangemode: "tozero" } }); }
})();
