"""The online graph's issued quantiles drawn as a fan under its forecast, in a real browser."""
import subprocess
import sys

import pytest

from ui_support import child_env, free_port, serve

_MAKE = '''
from Tessaril import api
from Tessaril.farms import measured as measured_farms
from Tessaril.modelling import training
measured_farms.register_measured_farms(["serf-east"])
plan = """
[[graph]]
name = "ridge-calibrated"
step = [
  {component = "Calendar features"},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Calibrated quantiles", levels = [0.1, 0.5, 0.9], days = 5, min_days = 3},
]
"""
(row,) = training.train("serf-east", plan, "2016-07-01", "2016-07-14")
api.promote("serf-east", row["id"])
# Made at 10:00 the day before: issued, not a replay.
api.forecast("serf-east", "2016-07-25", weather="measured", as_of="2016-07-24 10:00")
'''


@pytest.fixture(scope="module")
def fan_dashboard(browser_ready, tmp_path_factory):
    home = tmp_path_factory.mktemp("fan") / "home"
    done = subprocess.run([sys.executable, "-c", _MAKE], env=child_env(home), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    port = free_port()
    process = serve(home, port)
    try:
        yield "http://127.0.0.1:%d" % port
    finally:
        process.terminate()
        process.communicate(timeout=20)


def test_the_online_chart_draws_the_issued_quantiles_as_a_fan(fan_dashboard, page):
    response = page.goto(fan_dashboard + "/farms/serf-east")
    assert response.status == 200
    page.wait_for_load_state("load")
    page.wait_for_selector("#chart-online svg.main-svg", timeout=60000)
    traces = page.evaluate(
        "() => document.getElementById('chart-online').data.map(t => [t.name || '', t.fill || '', Math.max.apply(null, t.y.filter(v => v !== null))])"
    )
    filled = [t for t in traces if t[1] == "tonexty"]
    assert [t[0] for t in filled] == ["p10-p90"]
    assert 0 < filled[0][2] <= 5.5  # within the farm's capacity
    assert [t[0] for t in traces if t[1] != "tonexty" and t[0]][-2:] == ["measured", "ridge-calibrated [2]"]
    assert page.locator("script:not([src]):not([type])").count() == 0
    assert page.problems == []
