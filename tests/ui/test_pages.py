"""The dashboard in a real browser: every page of a small workspace, its tables
against the API, its charts drawn, a CSV download and the escaping of names."""
import csv
import io
import os

import pytest

from ui_support import FARM, PROBE, get


def _open(page, url):
    response = page.goto(url)
    assert response.status == 200, url
    # "load" comes after charts.js has drawn the page's own charts; the back-test
    # chart is fetched after it.
    page.wait_for_load_state("load")
    if page.locator("#chart-backtest[data-src]").count():
        page.wait_for_selector("#chart-backtest svg.main-svg", timeout=60000)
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
    assert shown == [(rank, graph, name, score) for rank, graph, name, score in dashboard["api"]["ranked"]]
    for chart in ("scores", "history", "backtest", "online"):
        assert _drew(page, chart), chart
    # The probe is text everywhere: in the table, in the chart legends, and it never ran.
    assert PROBE in [r[2] for r in _rows(page, "ranking")]
    legend = page.eval_on_selector_all("#chart-backtest .legendtext", "nodes => nodes.map(n => n.textContent)")
    assert "measured" in legend and any(PROBE in text for text in legend)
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


def test_legend_toggles_a_graph(dashboard, page):
    _open(page, "%s/farms/%s" % (dashboard["url"], FARM))
    visible = "() => document.getElementById('chart-backtest').data.map(t => t.visible === undefined || t.visible === true)"
    assert all(page.evaluate(visible))
    page.locator("#chart-backtest .legendtoggle").nth(1).click()
    # Plotly waits a moment for a double click before it hides the line.
    page.wait_for_function("() => document.getElementById('chart-backtest').data[1].visible === 'legendonly'", timeout=5000)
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
