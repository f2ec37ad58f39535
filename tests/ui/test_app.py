"""The dashboard's application without a browser: thinning of chart series,
database failures as a one-line page, a slow page holding up nobody, the
back-test chart apart from its page, and the command's safety messages."""
import asyncio
import json
import threading

import pytest

from ui_support import cli_runner

pytest.importorskip("starlette")


def _get(app, path):
    """(status, body) of a GET on the ASGI application, run in this thread."""
    return asyncio.run(_request(app, path))


async def _request(app, path):
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "headers": [], "client": ("127.0.0.1", 1),
             "server": ("127.0.0.1", 8050), "root_path": ""}
    await app(scope, receive, send)
    status = [m["status"] for m in sent if m["type"] == "http.response.start"][0]
    return status, b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body").decode("utf-8")


@pytest.mark.parametrize("length", [0, 1, 2000, 2001, 2880, 60 * 96 * 30])
def test_downsample_keeps_ends_and_few_points(length):
    from Tessaril.ui.app import MAX_POINTS, downsample

    kept = downsample(length)
    assert len(kept) <= MAX_POINTS and kept == sorted(set(kept))
    if length:
        assert kept[0] == 0 and kept[-1] == length - 1
    if length <= MAX_POINTS:
        assert len(kept) == length


def test_database_failure_is_a_one_line_page_without_the_password(tmp_home, monkeypatch):
    pytest.importorskip("psycopg")
    from Tessaril.config import settings
    from Tessaril.db import models
    from Tessaril.ui.app import create_app

    # Nothing listens on port 1: every page fails to reach the database.
    monkeypatch.setenv("TESSARIL_DATABASE_URL", "postgresql://reader:s3cret-word@127.0.0.1:1/farms")
    settings.reset()
    models.dispose_engine()
    app = create_app()
    for path in ("/", "/farms/pv-denver", "/graphs/1", "/catalogue", "/farms.csv"):
        status, body = _get(app, path)
        assert status == 503, path
        assert "s3cret-word" not in body and "Traceback" not in body
        assert body.count('class="message"') == 1 and "cannot read the database" in body


def test_only_get_routes(tmp_home):
    from Tessaril.ui.app import create_app

    methods = set()
    for route in create_app().routes:
        methods |= set(route.methods or ())
    assert methods <= {"GET", "HEAD"}


def test_command_names_the_missing_extra(tmp_home, monkeypatch):
    from Tessaril import ui
    from Tessaril.cli import main

    monkeypatch.setattr(ui, "missing_packages", lambda: ["starlette"])
    result = cli_runner().invoke(main, ["ui", "--home", str(tmp_home)])
    assert result.exit_code == 1
    said = result.output + result.stderr
    assert 'pip install "Tessaril[ui]"' in said and "starlette" in said


@pytest.mark.parametrize("host, warned", [("127.0.0.1", False), ("0.0.0.0", True)])
def test_command_warns_off_loopback(tmp_home, monkeypatch, host, warned):
    import uvicorn

    from Tessaril.cli import main

    served = []
    monkeypatch.setattr(uvicorn, "run", lambda app, host, port, **kwargs: served.append((host, port)))
    result = cli_runner().invoke(main, ["ui", "--home", str(tmp_home), "--host", host, "--port", "8123"])
    assert result.exit_code == 0, result.output
    assert served == [(host, 8123)]
    assert ("anyone who can reach port 8123 can read the farms' data" in result.stderr) is warned


def test_every_page_on_postgresql(tmp_home, monkeypatch):
    pytest.importorskip("psycopg")
    from postgres_support import fresh_postgres_tables

    from Tessaril import api, evaluation
    from Tessaril.ui.app import create_app

    with fresh_postgres_tables(monkeypatch):
        plan = '[[graph]]\nname = "persistence"\nstep = [\n  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},\n' \
               '  {component = "Day-ahead persistence", column = "power_lag48"},\n]\n'
        graph_id = api.train("pv-denver", plan, "2019-05-01", "2019-05-31")[0]["id"]
        evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-07")
        # Seven days rank no promotion by score: the graph is named.
        online = api.promote("pv-denver", graph_id)["id"]
        app = create_app()
        for path in ("/", "/farms/pv-denver", "/farms/pv-denver/backtest.json", "/graphs/%d" % graph_id, "/graphs/%d" % online,
                     "/catalogue", "/farms/pv-denver/backtest.csv"):
            status, body = _get(app, path)
            assert status == 200, (path, body[:300])
        assert "persistence" in _get(app, "/farms/pv-denver/ranking.csv")[1]


def test_a_slow_page_holds_up_no_other_visitor(tmp_home, monkeypatch):
    from Tessaril.ui import app as ui_app

    released = threading.Event()
    waited = []
    page = ui_app.farms_page

    def slow_farms_page():
        waited.append(released.wait(timeout=20))
        return page()

    monkeypatch.setattr(ui_app, "farms_page", slow_farms_page)
    application = ui_app.create_app()

    async def both():
        slow = asyncio.ensure_future(_request(application, "/"))
        # Answered while the slow page still waits: the event loop is not held.
        fast = await asyncio.wait_for(_request(application, "/catalogue"), timeout=15)
        released.set()
        return await slow, fast

    (slow_status, _), (fast_status, _) = asyncio.run(both())
    assert (slow_status, fast_status, waited) == (200, 200, [True])


PERSISTENCE_PLAN = '''
[[graph]]
name = "persistence <b>48</b>"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
]
'''


def test_backtest_chart_comes_apart_from_its_page(tmp_home, monkeypatch):
    from Tessaril import api, evaluation, overview
    from Tessaril.ui.app import create_app

    application = create_app()
    assert _get(application, "/farms/pv-denver/backtest.json")[0] == 404  # no evaluation yet
    graph_id = api.train("pv-denver", PERSISTENCE_PLAN, "2019-05-01", "2019-05-31")[0]["id"]
    evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03")

    computed = []
    backtest = overview.evaluation_backtest
    monkeypatch.setattr(overview, "evaluation_backtest", lambda *a: computed.append(a) or backtest(*a))
    status, body = _get(application, "/farms/pv-denver")
    assert status == 200 and computed == []  # the page itself computes no back-test
    assert 'data-src="/farms/pv-denver/backtest.json"' in body

    status, body = _get(application, "/farms/pv-denver/backtest.json")
    chart = json.loads(body)
    assert status == 200 and len(computed) == 1
    assert [s["name"] for s in chart["series"]] == ["measured", "persistence &lt;b&gt;48&lt;/b&gt; [%d]" % graph_id]
    assert len(chart["x"]) == 3 * 24 and all(len(s["y"]) == len(chart["x"]) for s in chart["series"])
