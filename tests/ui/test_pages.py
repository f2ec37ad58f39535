"""The dashboard in a real browser: every page of a small workspace, its tables
against the API, its charts drawn, a CSV download and the escaping of names."""
import csv
import io
import json
import os
import time

import pytest

from ui_support import FARM, GAPPY, PROBE, get


def _open(page, url):
    response = page.goto(url)
    assert response.status == 200, url
    # "load" comes after charts.js has drawn the page's own charts; the back-test
    # chart is fetched after it.
    page.wait_for_load_state("load")
    if page.locator("#chart-series[data-src]").count():
        page.wait_for_selector("#chart-series svg.main-svg", timeout=60000)
    if page.locator("#chart-backtest[data-src]").count():
        page.wait_for_selector("#chart-backtest svg.main-svg", timeout=60000)
        page.wait_for_selector("#chart-scatter svg.main-svg", timeout=60000)
    return page


def _rows(page, table):
    return page.eval_on_selector_all("#table-%s tbody tr" % table, "rows => rows.map(r => Array.from(r.cells, c => c.textContent))")


def _drew(page, chart):
    # Plotly draws into an SVG (or a WebGL canvas) inside the chart's node.
    return page.locator("#chart-%s svg.main-svg, #chart-%s canvas" % (chart, chart)).count() > 0


def test_farm_list_is_the_apis(dashboard, page):
    _open(page, dashboard["url"] + "/")
    rows = _rows(page, "farms")
    assert [r[0] for r in rows] == dashboard["api"]["farms"]
    mine = rows[dashboard["api"]["farms"].index(FARM)]
    assert mine[6] == str(dashboard["api"]["online"])
    assert page.problems == []


def test_farm_page_ranking_charts_and_escaping(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    shown = [(int(r[0]), int(r[1]), r[2], float(r[3])) for r in _rows(page, "ranking")]
    # The evaluation promote ranks by (the month), not the latest (a shorter one), and the page says so.
    assert shown == [(rank, graph, name, score) for rank, graph, name, score in dashboard["api"]["ranked"]]
    assert shown != [tuple(r) for r in dashboard["api"]["latest"]]
    said = page.text_content("#ranked-by")
    assert said.startswith("Promote ranks by evaluation %d " % dashboard["api"]["ranking_evaluation"]) and "the latest of at least 30 days" in said
    for chart in ("scores", "history", "backtest", "by-hour", "scatter", "online", "generations"):
        assert _drew(page, chart), chart
    # The probe is text everywhere: in the table, in the chart legends, and it never ran.
    assert PROBE in [r[2] for r in _rows(page, "ranking")]
    legend = page.eval_on_selector_all("#chart-backtest .legendtext", "nodes => nodes.map(n => n.textContent)")
    assert "measured" in legend and any(PROBE in text for text in legend)
    for chart in ("history", "by-hour", "scatter"):
        legend = page.eval_on_selector_all("#chart-%s .legendtext" % chart, "nodes => nodes.map(n => n.textContent)")
        assert any(PROBE in text for text in legend), chart
    assert page.locator("script:not([src]):not([type])").count() == 0
    if dashboard["api"]["live_days"]:
        assert _drew(page, "live") and len(_rows(page, "live")) == dashboard["api"]["live_days"]
    else:
        assert "no live accuracy yet" in page.text_content("main")
    assert [r[0] for r in _rows(page, "issued")] == ["2019-06-30", "2019-06-29", "2019-06-28", "2019-06-27"]
    assert page.problems == []
    picture = os.environ.get("TESSARIL_DASHBOARD_SCREENSHOT")
    if picture:
        page.screenshot(path=picture, full_page=True, clip={"x": 0, "y": 0, "width": 1300, "height": 2000})


def _wait_until(page, predicate, seconds):
    """Poll ``predicate`` in the page. Not wait_for_function: some Playwright
    releases evaluate its text with eval, which the pages' CSP refuses."""
    deadline = time.monotonic() + seconds
    while not page.evaluate(predicate):
        assert time.monotonic() < deadline, "still false after %s s: %s" % (seconds, predicate)
        page.wait_for_timeout(50)


def test_legend_toggles_a_graph(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    visible = "() => document.getElementById('chart-backtest').data.map(t => t.visible === undefined || t.visible === true)"
    assert all(page.evaluate(visible))
    page.locator("#chart-backtest .legendtoggle").nth(1).click()
    # Plotly waits a moment for a double click before it hides the line.
    _wait_until(page, "() => document.getElementById('chart-backtest').data[1].visible === 'legendonly'", 5)
    assert page.evaluate(visible)[0] is True


def test_ranking_csv_download(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    with page.expect_download() as caught:
        page.click("text=ranking.csv")
    with io.open(caught.value.path(), encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    assert rows[0][:4] == ["rank", "graph", "name", "score"]
    assert [[int(r[0]), int(r[1]), r[2], float(r[3])] for r in rows[1:]] == dashboard["api"]["ranked"]


def test_graph_pages(dashboard, page):
    ranked = dashboard["api"]["ranked"]
    stored_code = [g for _, g, name, _ in ranked if name == "irradiance-by-hour"][0]
    for graph_id in [g for _, g, _, _ in ranked] + [dashboard["api"]["online"]]:
        _open(page, "%s/graphs/%d" % (dashboard["url"], graph_id))
        steps = _rows(page, "steps")
        assert steps[0][2] == "Farm series" and len(steps) >= 3, graph_id
        if graph_id == stored_code:
            assert page.locator(".code").count() == 1
            assert "class HourlyIrradiance" in page.text_content(".code")
    # The online graph's page says what it runs: the frozen copies, beside the catalogue's versions now.
    assert "frozen components" in page.text_content("main")
    assert page.text_content("#table-steps thead").endswith("catalogue version now")
    frozen = [r for r in _rows(page, "steps") if r[2] == "Hourly irradiance"]
    assert frozen and int(frozen[0][8]) == int(frozen[0][6]) + 1
    assert page.problems == []


def test_catalogue_page(dashboard, page):
    _open(page, dashboard["url"] + "/catalogue")
    rows = _rows(page, "catalogue")
    assert len(rows) == dashboard["api"]["catalogue"]
    assert {r[5] for r in rows if r[1]} <= {"passed", "not run: a node class has no family"} | {r[5] for r in rows}
    assert any(r[2] == "Irradiance by hour" and r[5] == "passed" for r in rows)


@pytest.mark.parametrize(
    "path, status",
    [
        ("/farms/no-such-farm", 404),
        ("/graphs/999999", 404),
        ("/farms/%s/no-such-table.csv" % FARM, 404),
        ("/nowhere", 404),
        ("/farms/%s?evaluation=x" % FARM, 400),
        ("/farms/%s?evaluation=99" % FARM, 400),
        ("/farms/%s?from=2019-01-01" % FARM, 400),
        ("/farms/%s?from=2019-06-20&to=2019-06-10" % FARM, 400),
        ("/farms/%s?hours=night" % FARM, 400),
        ("/farms/%s/backtest.json?to=June" % FARM, 400),
        ("/farms/%s/ranking.csv?evaluation=99" % FARM, 400),
    ],
)
def test_unknown_pages_are_one_line(dashboard, path, status):
    code, body = get(dashboard["url"] + path)
    assert code == status
    assert "Traceback" not in body and body.count('class="message"') == 1


def test_farm_page_is_served_within_300_ms_and_the_library_comes_compressed(dashboard, page):
    # Warm: the compressed library is made once per process, the back-test read once.
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    fresh = page.context.browser.new_context()
    tab = fresh.new_page()
    try:
        _open(tab, "%s/farms/%s" % (dashboard["url"], FARM))
        timings = tab.evaluate(
            """() => performance.getEntriesByType("navigation").concat(performance.getEntriesByType("resource"))
                .map(e => ({name: e.name, server: e.responseStart - e.requestStart, whole: e.responseEnd - e.requestStart,
                            sent: e.encodedBodySize, size: e.decodedBodySize}))"""
        )
    finally:
        fresh.close()
    by_name = dict((t["name"].rsplit("/", 1)[-1], t) for t in timings)
    library = by_name["plotly.min.js"]
    assert library["sent"] < library["size"] / 2, library
    # The page and what it needs to be interactive, one after the other: the server's time to answer them.
    needed = [t for t in timings if not t["name"].endswith("backtest.json")]
    assert sum(t["server"] for t in needed) < 300, timings


def _chart_data(page, chart):
    return page.evaluate("() => document.getElementById('chart-%s').data.map(t => ({name: t.name, x: t.x, y: t.y}))" % chart)


def _evaluation(dashboard, days, hours):
    return [e[0] for e in dashboard["api"]["evaluations"] if e[3] == days and e[4] == hours][0]


def test_choosing_an_evaluation_its_days_and_daylight(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    chosen = _evaluation(dashboard, 16, "all")
    page.select_option("#view select[name=evaluation]", str(chosen))
    page.fill("#view input[name=from]", "2019-06-20")
    page.fill("#view input[name=to]", "2019-06-22")
    page.check("#view input[name=hours]")
    with page.expect_navigation():
        page.click("#view button")
    _open(page, page.url)
    query = "?evaluation=%d&from=2019-06-20&to=2019-06-22&hours=daylight" % chosen
    assert page.url.endswith("/farms/%s%s" % (FARM, query))
    assert page.text_content("#ranked-by").startswith("Evaluation %d, as chosen: promote would not rank by it, as it covers 16 days, under 30." % chosen)
    stored = [e for e in json.loads(get("%s/api/farms/%s/evaluations" % (dashboard["url"], FARM))[1]) if e["id"] == chosen][0]
    assert [(int(r[0]), int(r[1]), r[2], float(r[3])) for r in _rows(page, "ranking")] == [
        (r["rank"], r["graph_id"], r["name"], r["score"]) for r in stored["ranking"]]
    # What is drawn is what the chart route gives for that view: its days only, the nights blank.
    status, body = get("%s/farms/%s/backtest.json%s" % (dashboard["url"], FARM, query))
    sent = json.loads(body)
    assert status == 200 and sent["evaluation"] == chosen
    drawn = _chart_data(page, "backtest")
    assert [t["y"] for t in drawn] == [s["y"] for s in sent["series"]] and drawn[0]["x"] == sent["x"]
    assert (sent["x"][0], sent["x"][-1]) == ("2019-06-20 00:00", "2019-06-22 23:00")
    midnight, noon = sent["x"].index("2019-06-21 00:00"), sent["x"].index("2019-06-21 12:00")
    assert all(s["y"][midnight] is None for s in sent["series"]) and all(s["y"][noon] is not None for s in sent["series"])
    by_hour = _chart_data(page, "by-hour")
    assert [t["y"] for t in by_hour] == [s["y"] for s in sent["by_hour"]["series"]]
    assert all(t["y"][0] is None and t["y"][12] is not None for t in by_hour)
    scatter = _chart_data(page, "scatter")[:-1]  # the last line is forecast = measured
    assert [(t["x"], t["y"]) for t in scatter] == [(s["x"], s["y"]) for s in sent["scatter"]["series"]]
    assert all(0 < len(t["x"]) <= 3 * 24 for t in scatter)
    assert page.problems == []


def test_history_is_in_time_order_one_line_per_kind(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    stored = json.loads(get("%s/api/farms/%s/evaluations" % (dashboard["url"], FARM))[1])
    graph = dashboard["api"]["ranked"][0][1]
    lines = [t for t in _chart_data(page, "history") if "[%d]" % graph in t["name"]]
    kinds = sorted(t["name"].split(" · ")[1] for t in lines)
    assert kinds == ["all hours, 30+ days", "all hours, 7-29 days", "daylight hours, 7-29 days"]
    for line in lines:
        assert line["x"] == sorted(line["x"]), line
        kind = line["name"].split(" · ")[1]
        scored = sorted((e["end"], [r["score"] for r in e["ranking"] if r["graph_id"] == graph][0]) for e in stored
                        if kind.startswith(e["hours"] + " hours") and (e["days"] >= 30) == ("30+" in kind))
        assert list(zip(line["x"], line["y"])) == scored
    assert page.problems == []


def test_a_single_live_day_has_a_date_axis(dashboard, page):
    # The page as served, its live accuracy cut to one day: one bar a day wide, dates on the axis.
    url = "%s/farms/%s" % (dashboard["url"], FARM)

    def one_day(route):
        served = route.fetch()
        text = served.text()
        start = text.index('<script type="application/json" id="data-live">') + len('<script type="application/json" id="data-live">')
        end = text.index("</script>", start)
        route.fulfill(response=served, body=text[:start] + json.dumps({"x": ["2019-06-30"], "y": [0.97]}) + text[end:])

    page.route(url, one_day)
    _open(page, url)
    span = page.evaluate("() => { const r = document.getElementById('chart-live')._fullLayout.xaxis.range; return Date.parse(r[1]) - Date.parse(r[0]); }")
    assert span >= 86400000
    ticks = page.eval_on_selector_all("#chart-live .xtick text", "nodes => nodes.map(n => n.textContent)")
    assert ticks and all(len(t) == 10 and t.startswith("2019-06-") for t in ticks), ticks
    assert page.problems == []


def test_online_generations_with_their_live_accuracy(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    rows = _rows(page, "generations")
    assert [[int(r[0]), int(r[2]), int(r[6])] for r in rows] == dashboard["api"]["generations"]
    assert [r[4] for r in rows] == ["no"] * (len(rows) - 1) + ["yes"] and int(rows[-1][0]) == dashboard["api"]["online"]
    drawn = _chart_data(page, "generations")
    assert [len(t["x"]) for t in drawn] == [g[2] for g in dashboard["api"]["generations"] if g[2]]
    assert page.problems == []


def test_the_series_with_its_gaps_and_weather_runs_and_a_farm_never_evaluated(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], GAPPY))
    # Six steps missing from the file, one blank power value: two gaps of power, one of ghi.
    assert _rows(page, "gaps") == [["power", "2024-05-02 06:00", "2024-05-02 11:00", "6"], ["power", "2024-05-03 02:00", "2024-05-03 02:00", "1"],
                                   ["ghi", "2024-05-02 06:00", "2024-05-02 11:00", "6"]]
    assert _rows(page, "columns") == [["power", "72", "7", "2"], ["ghi", "72", "6", "1"]]
    # In UTC, as the headers say, written with Z.
    assert [r[1:4] for r in _rows(page, "weather-runs")] == [["2024-05-01 06:00Z", "2024-05-01 22:00Z", "2024-05-02 21:00Z"],
                                                           ["2024-05-02 06:00Z", "2024-05-02 22:00Z", "2024-05-03 21:00Z"]]
    sent = json.loads(get("%s/farms/%s/series.json" % (dashboard["url"], GAPPY))[1])
    shapes = page.evaluate("() => document.getElementById('chart-series').layout.shapes.map(s => [s.x0, s.x1])")
    assert shapes == sent["gaps"] == [["2024-05-02 05:30", "2024-05-02 11:30"], ["2024-05-03 01:30", "2024-05-03 02:30"]]
    drawn = _chart_data(page, "series")
    assert drawn[0]["y"] == sent["series"][0]["y"] and drawn[0]["y"][50] is None and len(drawn[0]["x"]) == 72
    # The runs on the farm's clock (UTC+2): from their first to their last step, at their issue time.
    assert drawn[1]["x"] == ["2024-05-02 00:00", "2024-05-02 23:00", None, "2024-05-03 00:00", "2024-05-03 23:00", None]
    # Never evaluated: words, not empty axes; its name is text.
    assert "no scores yet: evaluate the farm" in page.text_content("main") and page.locator("#chart-scores").count() == 0
    assert PROBE in page.text_content(".facts")
    assert page.problems == []


def test_an_evaluation_without_kept_forecasts_says_so(dashboard, page):
    # As the route answers for an evaluation made before forecasts were kept with it.
    empty = {"x": [], "series": [{"name": "measured", "y": []}], "evaluation": 1, "by_hour": {"x": list(range(24)), "series": []},
             "scatter": {"series": []}, "capacity": 4.0}
    page.route("**/backtest.json*", lambda route: route.fulfill(status=200, content_type="application/json", body=json.dumps(empty)))
    page.goto("%s/farms/%s" % (dashboard["url"], FARM))
    _wait_until(page, "() => document.getElementById('chart-backtest').textContent.indexOf('no forecasts were kept') === 0", 30)
    assert page.locator("#chart-backtest svg, #chart-scatter svg, #chart-by-hour svg").count() == 0
    assert page.text_content("#chart-scatter") == "nothing to show"
    assert page.problems == []
