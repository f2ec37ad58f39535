"""The dashboard's quantile figures: a quantile graph's in the ranking, a
point-only graph's empty, and the reliability diagram drawn under the CSP."""
import subprocess
import sys

import pytest

from ui_support import child_env, free_port, serve

BAND = """
class Band(object):
    def fit(self, df, y=None):
        return self

    def transform(self, df):
        out = df.copy()
        if "power" in out.columns:
            for level, shift in ((10, -0.3), (50, 0.0), (90, 0.3)):
                out["power_p%d" % level] = (out["power"] + shift).clip(lower=0.0, upper=4.0)
        return out
"""

PLAN = """
[[graph]]
name = "point"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}]

[[graph]]
name = "band"
step = [{component = "Irradiance by hour"}, {component = "Clip power", lower = 0.0, upper = 4.0}, {component = "Band"}]
"""

MAKE = """
from Tessaril import api, evaluation
api.add_component("Transformer", code=%r, name="Band")
api.train("pv-denver", %r, "2019-05-01", "2019-05-31")
evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-30")
"""


@pytest.fixture(scope="module")
def quantile_dashboard(browser_ready, tmp_path_factory):
    home = tmp_path_factory.mktemp("quantiles") / "home"
    done = subprocess.run([sys.executable, "-c", MAKE % (BAND, PLAN)], env=child_env(home), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    port = free_port()
    process = serve(home, port)
    try:
        yield "http://127.0.0.1:%d" % port
    finally:
        process.terminate()
        process.communicate(timeout=20)


def test_the_ranking_shows_quantile_figures_and_the_reliability_diagram(quantile_dashboard, browser):
    context = browser.new_context(viewport={"width": 1300, "height": 900})
    page = context.new_page()
    problems = []
    page.on("console", lambda m: problems.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: problems.append(str(e)))
    try:
        assert page.goto(quantile_dashboard + "/farms/pv-denver").status == 200
        page.wait_for_load_state("load")
        page.wait_for_selector("#chart-reliability svg.main-svg", timeout=60000)
        headers = page.eval_on_selector_all("#table-ranking thead th", "cells => cells.map(c => c.textContent)")
        assert "pinball %" in headers and "80% in % (daylight)" in headers and "reliability" not in headers
        rows = {r[2]: r for r in page.eval_on_selector_all("#table-ranking tbody tr", "rows => rows.map(r => Array.from(r.cells, c => c.textContent))")}
        column = headers.index("pinball %")
        assert float(rows["band"][column]) > 0 and rows["point"][column] == ""
        legend = page.eval_on_selector_all("#chart-reliability .legendtext", "nodes => nodes.map(n => n.textContent)")
        assert any("band" in text for text in legend) and not any(text.startswith("point") for text in legend)
        assert problems == []
    finally:
        context.close()
