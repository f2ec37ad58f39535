import numpy as np
import pytest
from click.testing import CliRunner

from Tessaril import deployment, farms, monitoring
from Tessaril.cli import main
from Tessaril.db.monitor_tables import MonitorChecksTB

from deploy_support import FARM

DAYS = ["2019-06-27", "2019-06-28", "2019-06-29"]


@pytest.fixture
def issued(farm):
    online = deployment.promote(FARM)
    for day in DAYS:
        deployment.forecast(FARM, day, weather="measured")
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


@pytest.mark.parametrize("margin, status, verdict", [(0.5, 0, "within 0.5 of the back-test score 0.950"), (0.0, 3, "ALERT: below the back-test score 0.950 by more than 0")])
def test_the_check_exits_3_when_the_live_score_falls_below_the_back_test(issued, margin, status, verdict):
    from Tessaril.config import settings

    result = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--margin", str(margin), "--home", settings.HOME])
    assert result.exit_code == status, result.output
    assert verdict in result.output and result.output.count("2019-06-2") >= 3
    assert MonitorChecksTB.find()[0]["alert"] == (status == 3)


def test_monitor_needs_an_online_graph(farm):
    with pytest.raises(monitoring.MonitorError, match="farm pv-denver has no online graph"):
        monitoring.monitor(FARM)


def test_the_check_and_the_weather_runs_read_as_json_and_csv(issued):
    import json

    from Tessaril import weather
    from Tessaril.config import settings

    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)
    home = ["--home", settings.HOME]
    alert = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--margin", "0", "-o", "json"] + home)
    document = json.loads(alert.output)
    assert alert.exit_code == 3 and document["alert"] is True and document["window"]["days"] == 3
    assert [d["day"] for d in document["days"]] == DAYS and document["days"][0]["issued_at"].endswith("+00:00")
    assert isinstance(document["days"][0]["score"], float) and isinstance(document["days"][0]["steps"], int)
    table = CliRunner().invoke(main, ["monitor", "--farm", FARM, "-o", "csv"] + home).output.splitlines()
    assert table[0].startswith("day,graph_id,issued_at,weather,score") and len(table) == 1 + len(DAYS)
    runs = json.loads(CliRunner().invoke(main, ["weather", "list", FARM, "-o", "json"] + home).output)
    assert len(runs) == 1 and runs[0]["source"] == weather.SIMULATED and isinstance(runs[0]["columns"], list)
    assert runs[0]["issued_at"].endswith("+00:00")
