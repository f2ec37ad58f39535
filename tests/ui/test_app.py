"""The dashboard's application without a browser: thinning of chart series,
database failures as a one-line page, a slow page holding up nobody, the
back-test chart apart from its page, and the command's safety messages."""
import asyncio
import json
import os
import threading

import pytest

from ui_support import cli_runner

pytest.importorskip("starlette")


def _get(app, path, headers=None):
    """(status, body) of a GET on the ASGI application, run in this thread."""
    return asyncio.run(_request(app, path, headers))[:2]


def _answer(app, path, headers=None):
    """(status, body, headers) of a GET, the headers by lower-case name."""
    return asyncio.run(_request(app, path, headers))


async def _request(app, path, headers=None):
    sent = []
    headers = dict({"host": "127.0.0.1:8050"}, **(headers or {}))
    path, _, query = path.partition("?")

    asked = []

    async def receive():
        if asked:
            await asyncio.Event().wait()  # as a server does: nothing more until the client leaves
        asked.append(True)
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": query.encode(),
             "headers": [(k.encode(), v.encode()) for k, v in headers.items()], "client": ("127.0.0.1", 1),
             "server": ("127.0.0.1", 8050), "root_path": ""}
    await app(scope, receive, send)
    start = [m for m in sent if m["type"] == "http.response.start"][0]
    body = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
    answer = dict((k.decode().lower(), v.decode()) for k, v in start.get("headers", []))
    if answer.get("content-encoding") == "gzip":
        import gzip

        body = gzip.decompress(body)
    return start["status"], body.decode("utf-8"), answer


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


@pytest.mark.parametrize("host, token, warned", [("127.0.0.1", None, False), ("0.0.0.0", "s3cret", True), ("127.0.0.1", "s3cret", False)])
def test_command_warns_off_loopback(tmp_home, monkeypatch, host, token, warned):
    import uvicorn

    from Tessaril.cli import main

    served = []
    monkeypatch.delenv("TESSARIL_UI_TOKEN", raising=False)
    monkeypatch.setattr(uvicorn, "run", lambda app, host, port, **kwargs: served.append((host, port)))
    result = cli_runner().invoke(main, ["ui", "--home", str(tmp_home), "--host", host, "--port", "8123"] + (["--token", token] if token else []))
    assert result.exit_code == 0, result.output
    assert served == [(host, 8123)]
    assert ("anyone who can reach port 8123 can read the farms' data" in result.stderr) is warned
    assert token is None or token not in result.output + result.stderr


@pytest.mark.parametrize("host", ["0.0.0.0", "10.1.2.3", "::"])
def test_off_loopback_the_command_needs_a_token(tmp_home, monkeypatch, host):
    import uvicorn

    from Tessaril.cli import main

    monkeypatch.delenv("TESSARIL_UI_TOKEN", raising=False)
    monkeypatch.setattr(uvicorn, "run", lambda *args, **kwargs: pytest.fail("it started"))
    result = cli_runner().invoke(main, ["ui", "--home", str(tmp_home), "--host", host])
    assert result.exit_code == 1
    assert "give it a token (TESSARIL_UI_TOKEN, or --token)" in result.stderr and len(result.stderr.strip().splitlines()) == 1
    # From the environment, as a service gets it.
    monkeypatch.setenv("TESSARIL_UI_TOKEN", "from-the-environment")
    served = []
    monkeypatch.setattr(uvicorn, "run", lambda app, host, port, **kwargs: served.append(host))
    assert cli_runner().invoke(main, ["ui", "--home", str(tmp_home), "--host", host]).exit_code == 0 and served == [host]


@pytest.mark.parametrize(
    "host, allowed, status",
    [
        ("127.0.0.1:8050", (), 200),
        ("localhost", (), 200),
        ("[::1]:8050", (), 200),
        ("LOCALHOST:8050", (), 200),
        ("evil.example:8050", (), 400),  # a DNS-rebinding page sends its own name
        ("127.0.0.1.evil.example", (), 400),
        ("", (), 400),
        ("farms.internal:8050", ("farms.internal",), 200),
        ("other.internal", ("farms.internal",), 400),
    ],
)
def test_a_foreign_host_header_is_refused(tmp_home, host, allowed, status):
    from Tessaril.ui.app import create_app

    answer, body, headers = _answer(create_app(allowed_hosts=allowed), "/static/style.css", {"host": host})
    assert answer == status, body
    assert headers["x-content-type-options"] == "nosniff"
    assert "frame-ancestors 'none'" in headers["content-security-policy"]
    if status == 400:
        assert body.startswith("Invalid host header") and len(body.strip().splitlines()) == 1


def test_pages_carry_the_security_headers_and_the_charts_library_goes_compressed(tmp_home):
    from Tessaril.farms import registry as farms
    from Tessaril.ui.app import create_app, plotly_js_path

    farms.register_demo_farm()  # a farm to list: a new workspace has none
    app = create_app()
    status, body, headers = _answer(app, "/", {"accept-encoding": "gzip"})
    assert status == 200 and "<table" in body
    assert headers["x-content-type-options"] == "nosniff" and "script-src 'self'" in headers["content-security-policy"]
    status, body, headers = _answer(app, "/static/plotly.min.js", {"accept-encoding": "gzip, deflate"})
    assert status == 200 and headers["content-encoding"] == "gzip" and headers["vary"] == "Accept-Encoding"
    assert int(headers["content-length"]) < os.path.getsize(plotly_js_path()) / 3
    with open(plotly_js_path(), encoding="utf-8") as handle:
        assert body == handle.read()
    # A client that takes no gzip gets the file as it is.
    status, plain, headers = _answer(app, "/static/plotly.min.js")
    assert status == 200 and "content-encoding" not in headers and plain == body


def test_a_token_is_asked_for_checked_and_kept_out_of_the_address(tmp_home):
    from Tessaril.ui.app import create_app

    app = create_app(token="s3cret-token")
    status, body, _ = _answer(app, "/catalogue")
    assert status == 401 and "s3cret-token" not in body
    assert _answer(app, "/catalogue", {"authorization": "Bearer wrong"})[0] == 401
    assert _answer(app, "/catalogue", {"authorization": "Bearer s3cret-token"})[0] == 200
    status, _, headers = _answer(app, "/catalogue?token=s3cret-token&format=csv")
    assert status == 303 and headers["location"] == "/catalogue?format=csv"
    cookie = headers["set-cookie"].split(";")[0]
    assert "HttpOnly" in headers["set-cookie"] and "SameSite=Strict" in headers["set-cookie"]
    assert _answer(app, "/catalogue", {"cookie": cookie})[0] == 200
    assert _answer(app, "/catalogue", {"cookie": "tessaril_token=s3cret-tokeX"})[0] == 401


def test_every_page_on_postgresql(tmp_home, monkeypatch):
    pytest.importorskip("psycopg")
    from postgres_support import fresh_postgres_tables

    from Tessaril import api
    from Tessaril.modelling import evaluation
    from Tessaril.ui.app import create_app

    with fresh_postgres_tables(monkeypatch):
        plan = '[[graph]]\nname = "persistence"\nstep = [\n  {component = "Lag features", columns = ["power"], lags = [48], freq = "h"},\n' \
               '  {component = "Day-ahead persistence", column = "power_lag48"},\n]\n'
        graph_id = api.train("pv-denver", plan, "2019-05-01", "2019-05-31")[0]["id"]
        evaluated = evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-07")["evaluation_id"]
        # Seven days rank no promotion by score: the graph is named.
        online = api.promote("pv-denver", graph_id)["id"]
        app = create_app()
        for path in ("/", "/farms/pv-denver", "/farms/pv-denver/backtest.json", "/graphs/%d" % graph_id, "/graphs/%d" % online,
                     "/catalogue", "/farms/pv-denver/backtest.csv", "/farms/pv-denver/series.json", "/farms/pv-denver/generations.csv",
                     "/farms/pv-denver?evaluation=%d&from=2019-06-02&hours=daylight" % evaluated,
                     "/farms/pv-denver/backtest.json?evaluation=%d&to=2019-06-03" % evaluated):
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

    (slow_status, _, _), (fast_status, _, _) = asyncio.run(both())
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
    from Tessaril import api, overview
    from Tessaril.modelling import evaluation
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


def test_the_json_api_gives_farms_evaluations_and_forecasts(tmp_home):
    from Tessaril import api
    from Tessaril.modelling import evaluation
    from Tessaril.ui.app import create_app

    app = create_app()
    assert json.loads(_get(app, "/api/farms/pv-denver/evaluations")[1]) == []
    status, body = _get(app, "/api/farms/pv-denver/forecasts")
    assert status == 404 and json.loads(body) == {"error": "no forecast issued for farm pv-denver"}
    graph_id = api.train("pv-denver", PERSISTENCE_PLAN, "2019-05-01", "2019-05-31")[0]["id"]
    evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03")
    # Three days rank no promotion by score: the graph is named.
    online = api.promote("pv-denver", graph_id)["id"]
    # Made the day before, as the day's job makes it: issued, not a replay.
    issued = api.forecast("pv-denver", "2019-06-30", weather="measured", as_of="2019-06-29 10:00")

    (farm,) = json.loads(_get(app, "/api/farms")[1])
    assert (farm["farm_id"], farm["capacity_kw"], farm["online_graph"]["id"], farm["online_graph"]["source_graph_id"]) == ("pv-denver", 4.0, online, graph_id)
    assert farm["last_forecast"]["day"] == "2019-06-30"

    (evaluated,) = json.loads(_get(app, "/api/farms/pv-denver/evaluations")[1])
    assert (evaluated["start"], evaluated["end"], evaluated["days"], evaluated["hours"]) == ("2019-06-01", "2019-06-03", 3, "all")
    (row,) = evaluated["ranking"]
    assert (row["rank"], row["graph_id"], row["name"], row["status"]) == (1, graph_id, "persistence <b>48</b>", "success")
    assert set(row) >= {"score", "nrmse", "nmae", "nmbe", "skill", "coverage"}
    # Record times in UTC, written with Z; the farm's steps in its local time with the offset.
    assert evaluated["created"].endswith("Z") and row["evaluated_at"].endswith("Z") and farm["last_forecast"]["issued_at"] == "2019-06-29T17:00:00Z"
    table = _get(app, "/farms/pv-denver/forecasts.csv")[1].splitlines()
    assert table[0] == "day,time,forecast kW,measured kW,issued at (UTC)" and table[1].startswith("2019-06-30,2019-06-30 00:00-0700,")
    assert table[1].endswith(",2019-06-29 17:00:00Z")

    for query in ("", "?date=2019-06-30"):
        status, body = _get(app, "/api/farms/pv-denver/forecasts" + query)
        shown = json.loads(body)
        assert status == 200 and (shown["date"], shown["graph_id"], shown["unit"]) == ("2019-06-30", online, "kW")
        assert len(shown["steps"]) == 24 and shown["steps"][0]["time"] == "2019-06-30T00:00:00-07:00"
        assert [s["value"] for s in shown["steps"]] == [round(float(v), 6) for v in issued["frame"]["forecast"]]
        assert all(s["quantiles"] is None for s in shown["steps"])
    for query, status in (("?date=2019-06-29", 404), ("?date=June", 400), ("?date=2019-06-30T12:00", 400)):
        answer, body = _get(app, "/api/farms/pv-denver/forecasts" + query)
        assert answer == status and list(json.loads(body)) == ["error"], (query, body)
    answer, body = _get(app, "/api/farms/nowhere/evaluations")
    assert answer == 404 and "unknown farm 'nowhere'" in json.loads(body)["error"]


def test_the_json_api_answers_503_during_an_outage(tmp_home, monkeypatch):
    pytest.importorskip("psycopg")
    from Tessaril.config import settings
    from Tessaril.db import models
    from Tessaril.ui.app import create_app

    monkeypatch.setenv("TESSARIL_DATABASE_URL", "postgresql://reader:s3cret-word@127.0.0.1:1/farms")
    settings.reset()
    models.dispose_engine()
    app = create_app()
    for path in ("/api/farms", "/api/farms/pv-denver/evaluations", "/api/farms/pv-denver/forecasts", "/farms/pv-denver/backtest.json",
                 "/graphs/1/steps.csv"):
        status, body = _get(app, path)
        assert status == 503 and "s3cret-word" not in body and "cannot read the database" in body, (path, body[:200])


def test_a_farm_without_an_evaluation_says_so_and_a_view_of_it_is_refused(tmp_home):
    from Tessaril import api
    from Tessaril.ui.app import create_app

    app = create_app()
    api.train("pv-denver", PERSISTENCE_PLAN, "2019-05-01", "2019-05-31")
    status, body = _get(app, "/farms/pv-denver")
    assert status == 200
    # Words where the charts would be, not empty axes.
    assert 'id="chart-scores"' not in body and "no scores yet: evaluate the farm" in body
    assert 'id="chart-history"' not in body and "no evaluation yet" in body and 'id="chart-backtest"' not in body
    assert "No stored evaluation: the graph table&#39;s scores; promote ranks by none until the farm is evaluated." in body
    for query in ("?hours=daylight", "?from=2019-06-01", "?evaluation=1"):
        status, body = _get(app, "/farms/pv-denver" + query)
        assert status == 400 and body.count('class="message"') == 1, query


def test_history_lines_follow_time_and_kind(tmp_home):
    from Tessaril import api
    from Tessaril.modelling import evaluation
    from Tessaril.ui.app import farm_page

    graph_id = api.train("pv-denver", PERSISTENCE_PLAN, "2019-05-01", "2019-05-31")[0]["id"]
    # Stored later, scored earlier: the line goes by the period, not by the id.
    evaluation.evaluate_farm("pv-denver", "2019-06-10", "2019-06-12")
    evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03")
    evaluation.evaluate_farm("pv-denver", "2019-05-20", "2019-05-22", in_sample=True)
    evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-30")
    lines = farm_page("pv-denver", with_backtest=False)["charts"]["history"]
    assert [(line["kind"], line["x"], line["in_sample"]) for line in lines] == [
        ("all hours, 1-6 days", ["2019-06-03", "2019-06-12"], False),
        ("all hours, 1-6 days, in-sample", ["2019-05-22"], True),
        ("all hours, 30+ days", ["2019-06-30"], False),
    ]
    assert all(line["graph_id"] == graph_id for line in lines)


@pytest.mark.parametrize("timezone, holes, gaps", [("Europe/Berlin", [], []), ("Etc/GMT-2", [30, 31, 50], [("2024-03-31 08:00", 2), ("2024-04-01 04:00", 1)])])
def test_the_series_gaps_are_steps_missing_not_a_change_of_clock(tmp_home, tmp_path, timezone, holes, gaps):
    import pandas as pd

    from Tessaril import api
    from Tessaril.ui.app import series_view

    # Three days over the spring change of clocks in Berlin, in UTC.
    times = pd.date_range("2024-03-30", periods=72, freq="h", tz="UTC")
    frame = pd.DataFrame({"time": times.strftime("%Y-%m-%dT%H:%M:%S+00:00"), "power": 1.0}).drop(index=holes)
    frame.to_csv(tmp_path / "f.csv", index=False)
    api.add_farm("f", str(tmp_path / "f.csv"), 5.0, timezone=timezone)
    chart, found, columns, runs = series_view("f")
    assert [(row[1], row[3]) for row in found.rows] == gaps
    assert columns.rows == [["power", 72, sum(n for _, n in gaps), len(gaps)]] and runs.rows == []
    # Shaded half a step either side of the missing steps.
    half = pd.Timedelta(minutes=30)
    assert len(chart["x"]) == 72 and chart["gaps"] == [[str(pd.Timestamp(row[1]) - half)[:16], str(pd.Timestamp(row[2]) + half)[:16]] for row in found.rows]


def test_the_catalogue_shows_the_node_classes_texts_with_their_english(tmp_home):
    import csv
    import io

    from Tessaril.ui.app import create_app

    app = create_app()
    status, body = _get(app, "/catalogue")
    assert status == 200 and "要传递的标签列(多选)" in body and "The label columns to pass on, one or more" in body
    status, text = _get(app, "/catalogue/parameters.csv")
    rows = list(csv.DictReader(io.StringIO(text)))
    labels = [r for r in rows if (r["node class"], r["parameter"]) == ("Estimator", "label_columns")]
    assert status == 200 and [(r["description"], r["description in English"]) for r in labels] == [
        ("要传递的标签列(多选)", "The label columns to pass on, one or more")
    ]
