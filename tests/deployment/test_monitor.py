import numpy as np
import pytest
from click.testing import CliRunner

from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.modelling import lineage
from Tessaril.operation import monitoring
from Tessaril.cli import main
from Tessaril.db.monitor_tables import MonitorChecksTB

from deploy_support import FARM

DAYS = ["2019-06-27", "2019-06-28", "2019-06-29"]


def issue(days):
    """Each day issued at 10:00 the day before, on its measured weather."""
    import pandas as pd

    for day in days:
        as_of = (pd.Timestamp(day) - pd.Timedelta(days=1)).strftime("%Y-%m-%d 10:00")
        assert not deployment.forecast(FARM, day, weather="measured", as_of=as_of)["replay"]


@pytest.fixture
def issued(farm):
    online = deployment.promote(FARM)
    issue(DAYS)
    return online


def test_live_figures_per_day_and_over_the_window_are_those_computed_by_hand(issued):
    checked = monitoring.monitor(FARM, days=2)
    assert [str(d["day"]) for d in checked["days"]] == DAYS
    # The window: the last two days, all their steps together.
    rows = deployment.issued_forecasts(FARM)
    rows = rows[rows["day"].astype(str).isin(DAYS[1:])]
    measured = farms.load_series(FARM, DAYS[1], DAYS[2])["power"].to_numpy()
    error = rows["value"].fillna(0.0).to_numpy() - measured
    window = checked["window"]
    assert (window["days"], str(window["first_day"]), window["steps"]) == (2, DAYS[1], 48)
    assert window["score"] == pytest.approx(1 - np.sqrt(np.mean(error**2)) / 4.0, abs=1e-12)
    assert window["nmbe"] == pytest.approx(100 * np.mean(error) / 4.0, abs=1e-9)
    assert window["nmae"] == pytest.approx(100 * np.mean(np.abs(error)) / 4.0, abs=1e-9)
    assert window["coverage"] == 1.0 and np.isfinite(window["skill"])
    assert [str(r["day"]) for r in monitoring.stored_live_scores(FARM)] == DAYS
    # Checked again, the same rows; every check is kept.
    before = monitoring.stored_live_scores(FARM)
    monitoring.monitor(FARM, days=2)
    assert monitoring.stored_live_scores(FARM) == before and len(MonitorChecksTB.find()) == 2


def test_showing_a_past_day_shows_its_live_figures_and_writes_none(issued):
    shown = deployment.forecast(FARM, DAYS[0], show=True)
    assert shown["as_issued"] and monitoring.stored_live_scores(FARM) == [] and MonitorChecksTB.find() == []
    # The figures are those monitor then stores.
    monitoring.monitor(FARM, days=2)
    [stored] = monitoring.stored_live_scores(FARM, shown["graph_id"], DAYS[0])
    assert shown["accuracy"] == stored["score"] and {k: shown["live"][k] for k in ("nrmse", "steps", "hours")} == {k: stored[k] for k in ("nrmse", "steps", "hours")}
    assert deployment.forecast(FARM, DAYS[0], show=True)["live"] == stored


@pytest.mark.parametrize("margin, status, verdict", [(0.5, 0, "within 0.5 of the back-test score 0.950"), (0.0, 3, "ALERT: below the back-test score 0.950 by more than 0")])
def test_the_check_exits_3_when_the_live_score_falls_below_the_back_test(issued, margin, status, verdict):
    from Tessaril.config import settings

    result = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--days", "3", "--margin", str(margin), "--home", settings.HOME])
    assert result.exit_code == status, result.output
    assert verdict in result.output and result.output.count("2019-06-2") >= 3
    assert MonitorChecksTB.find()[0]["alert"] == (status == 3)


def test_monitor_needs_an_online_graph(farm):
    with pytest.raises(monitoring.MonitorError, match="farm pv-denver has no online graph"):
        monitoring.monitor(FARM)


def test_the_check_and_the_weather_runs_read_as_json_and_csv(issued):
    import json

    from Tessaril.farms import weather
    from Tessaril.config import settings

    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)
    home = ["--home", settings.HOME]
    alert = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--days", "3", "--margin", "0", "-o", "json"] + home)
    document = json.loads(alert.output)
    assert alert.exit_code == 3 and document["alert"] is True and document["window"]["days"] == 3
    assert document["alerts"] == ["below the back-test score 0.950 by more than 0"] and (document["hours"], document["min_days"]) == ("all", 3)
    assert [d["day"] for d in document["days"]] == DAYS and document["days"][0]["issued_at"].endswith("Z")
    assert isinstance(document["days"][0]["score"], float) and isinstance(document["days"][0]["steps"], int)
    table = CliRunner().invoke(main, ["monitor", "--farm", FARM, "-o", "csv"] + home).output.splitlines()
    assert table[0].startswith("day,graph_id,issued_at,weather,score") and len(table) == 1 + len(DAYS)
    runs = json.loads(CliRunner().invoke(main, ["weather", "list", FARM, "-o", "json"] + home).output)
    assert len(runs) == 1 and runs[0]["source"] == weather.SIMULATED and isinstance(runs[0]["columns"], list)
    assert runs[0]["issued_at"].endswith("Z")


WEEK = ["2019-06-%02d" % d for d in range(22, 29)]


def evaluated(graph_id, status="success", score=0.95, hours="all", days=30, issue_time="10:00"):
    """A stored evaluation of the farm that gave ``graph_id`` ``score`` and ``status``."""
    from sqlalchemy import insert

    from Tessaril.db import models
    from Tessaril.db.evaluation_tables import EvaluationsTB, evaluation_scores

    from deploy_support import farm_keys

    keys = farm_keys()
    record = EvaluationsTB.insert(
        farm_id=FARM, userid=keys["userid"], biz_type_code=keys["biz_type_code"], graph_id=None, start="2019-05-01",
        end="2019-05-30", days=days, issue_time=issue_time, weather="measured, as if forecast perfectly", hours=hours,
        steps=720, created="2019-06-01T00:00:00+00:00",
    )
    row = dict(
        evaluation_id=record, graph_id=graph_id, name="beam", score=score, coverage=0.5 if status == "fail" else 1.0,
        version=lineage.graph_version(graph_id),
        status=status, reason="forecasts 50 % of the measured steps" if status == "fail" else None,
    )
    with models.get_engine().begin() as connection:
        connection.execute(insert(evaluation_scores).values(row))
    return record


def hide_hours(hours):
    """The issued forecasts given no value at those local hours, as a graph
    whose inputs are not known by the issue time delivers them."""
    from sqlalchemy import update

    from Tessaril.db import models
    from Tessaril.db.forecast_tables import forecasts

    with models.get_engine().begin() as connection:
        for day in sorted({row for row in deployment.issued_forecasts(FARM)["day"]}):
            start = farms.utc_time(farms.get_farm(FARM), str(day)).tz_localize(None).to_pydatetime()
            for hour in hours:
                stamp = start + __import__("datetime").timedelta(hours=hour)
                connection.execute(update(forecasts).where(forecasts.c.dtime == stamp).values(value=None))


@pytest.mark.parametrize(
    "days, options, change, status, verdict",
    [
        # One scored day below the back-test is not yet an alert...
        (WEEK[-1:], ["--margin", "0"], None, 0, "below the back-test score 0.950 by more than 0, but an alert needs 7 scored days, not 1"),
        # ... seven are.
        (WEEK, ["--margin", "0"], None, 3, "ALERT: below the back-test score 0.950 by more than 0."),
        (WEEK, ["--margin", "0", "--days", "8"], None, 0, "but an alert needs 8 scored days, not 7"),
        # 11 of 24 steps forecast: coverage 45.8 %, an alert whatever the score.
        (WEEK, ["--margin", "0.5"], lambda graph_id: hide_hours(range(13)), 3, "ALERT: coverage 45.8 % below 95 %."),
        (WEEK[-1:], ["--margin", "0.5"], lambda graph_id: hide_hours(range(13)), 0, "coverage 45.8 % below 95 %, but an alert needs 7"),
        # The newest evaluation a promotion would rank by failed the online graph's source: an alert from the first day.
        (WEEK[-1:], ["--margin", "0.5"], lambda graph_id: (evaluated(graph_id), evaluated(graph_id, "fail", None)), 3,
         "ALERT: graph {source}, the online graph's source, failed its newest evaluation {evaluation} (2019-05-01 to 2019-05-30): forecasts 50 %"),
        ([], [], lambda graph_id: evaluated(graph_id, "fail", None), 3, "has its measurements yet. ALERT: graph {source}"),
        # Evaluations a promotion does not rank by do not count: too short, daylight only, another issue time.
        (WEEK[-1:], ["--margin", "0.5"], lambda graph_id: (evaluated(graph_id), evaluated(graph_id, "fail", None, days=10),
         evaluated(graph_id, "fail", None, hours="daylight"), evaluated(graph_id, "fail", None, issue_time="23:00")), 0, "within 0.5"),
        (WEEK[-1:], ["--margin", "0.5"], lambda graph_id: (evaluated(graph_id, "fail", None), evaluated(graph_id)), 0, "within 0.5"),
    ],
)
def test_an_alert_needs_enough_days_and_comes_from_the_score_the_coverage_or_a_failed_evaluation(farm, days, options, change, status, verdict):
    from Tessaril.config import settings

    online = deployment.promote(FARM)
    issue(days)
    if change is not None:
        change(online["source_graph_id"])
    result = CliRunner().invoke(main, ["monitor", "--farm", FARM] + options + ["--home", settings.HOME])
    assert result.exit_code == status, result.output
    newest = max(record.id for record in evaluation.evaluations(FARM))
    assert verdict.replace("{source}", str(online["source_graph_id"])).replace("{evaluation}", str(newest)) in result.output
    check = MonitorChecksTB.find()[-1]
    assert check["alert"] == (status == 3) and (check["reason"] is not None) == (status == 3)


def test_live_figures_of_a_daylight_back_test_are_over_daylight_steps(farm):
    from Tessaril.forecasting.solar import daylight

    online = deployment.promote(FARM)
    issue(DAYS)
    record = farms.get_farm(FARM)
    evaluated(online["source_graph_id"], score=online["score"], hours="daylight")
    checked = monitoring.monitor(FARM, days=3)
    assert checked["hours"] == "daylight" and {d["hours"] for d in checked["days"]} == {"daylight"}
    rows = deployment.issued_forecasts(FARM)
    light = daylight(rows["dtime"], record["latitude"], record["longitude"], record["timezone"], "1h")
    measured = farms.load_series(FARM, DAYS[0], DAYS[-1])["power"].to_numpy()[light]
    error = rows["value"].fillna(0.0).to_numpy()[light] - measured
    window = checked["window"]
    assert 0 < window["steps"] == light.sum() < 72
    assert window["score"] == pytest.approx(1 - np.sqrt(np.mean(error**2)) / 4.0, abs=1e-12)
    assert [r["hours"] for r in monitoring.stored_live_scores(FARM)] == ["daylight"] * 3
    line = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--days", "3", "--home", __import__("Tessaril").config.settings.HOME]).output
    assert "to 2019-06-29 (daylight steps, as in the back-test): live score %.3f" % window["score"] in line


@pytest.mark.parametrize("weather_run, status", [(True, 3), (False, 1)])
def test_daily_prints_every_alert_even_when_the_forecast_fails_and_exits_3_only_without_failures(farm, weather_run, status):
    from Tessaril.farms import weather
    from Tessaril.config import settings

    deployment.promote(FARM)
    issue(WEEK)
    if weather_run:
        weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)
    args = ["daily", "--farm", FARM, "--as-of", "2019-06-29 12:00", "--days", "7", "--margin", "0", "--workers", "1", "--home", settings.HOME]
    result = CliRunner().invoke(main, args)
    assert result.exit_code == status, result.output
    [row] = [line.split() for line in result.output.splitlines() if line.startswith(FARM)]
    assert row[2:4] == ["2019-06-30", "24" if weather_run else "failed"] and row[-1] == "ALERT"
    assert "; ALERT: below the back-test score 0.950 by more than 0." in result.output
    assert ("farm pv-denver has no weather run issued by 2019-06-29 12:00-0700" in result.output) != weather_run
    # Tomorrow was issued before it began; the same check as monitor's.
    assert len(deployment.issued_forecasts(FARM, "2019-06-30")) == (24 if weather_run else 0)
    assert MonitorChecksTB.find()[-1]["alert"] == 1


def test_daily_exits_1_when_one_farm_fails_and_another_alerts(farm):
    from Tessaril.farms import weather
    from Tessaril.config import settings

    deployment.promote(FARM)
    issue(WEEK)
    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)
    # A second farm that fails: it has no online graph.
    farms.add_farm("idle", farms.DEMO_CSV, capacity=4.0, timezone="Etc/GMT+7")
    args = ["daily", "--farm", FARM, "--farm", "idle", "--as-of", "2019-06-29 12:00", "--days", "7", "--margin", "0", "--workers", "1", "--home", settings.HOME]
    result = CliRunner().invoke(main, args)
    assert result.exit_code == 1, result.output
    assert "ALERT" in [line.split()[-1] for line in result.output.splitlines() if line.startswith(FARM)]
    assert "farm idle has no online graph" in result.output, result.output
