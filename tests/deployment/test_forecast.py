import os
import threading

import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner
from sqlalchemy import func, select

from Tessaril.operation import deployment
from Tessaril.cli import main
from Tessaril.db import models

from deploy_support import DAY, FARM, train_graph


def stored_rows(day=None):
    return deployment.issued_forecasts(FARM, day)


def test_a_forecast_is_written_at_the_farm_frequency_and_to_the_csv(farm, tmp_path):
    from Tessaril.farms import registry as farms
    from Tessaril.core.modules.evaluate.dayaheadaccuracy import accuracy

    online_id = deployment.promote(FARM)["id"]
    out = tmp_path / "forecast.csv"
    result = deployment.forecast(FARM, DAY, out=out, show=True, weather="measured", as_of="2019-06-29 10:00")
    frame = result["frame"]
    assert (result["graph_id"], result["rows_written"], result["day"]) == (online_id, 24, DAY)
    assert farms.get_farm(FARM)["freq"] == "h" and list((frame.index[1:] - frame.index[:-1]).unique()) == [pd.Timedelta(hours=1)]
    assert frame.index[0] == pd.Timestamp(DAY) and frame.index[-1] == pd.Timestamp(DAY + " 23:00")
    measured = farms.load_series(FARM, DAY, DAY)["power"]
    np.testing.assert_allclose(frame["measured"], measured)
    assert result["accuracy"] == pytest.approx(accuracy(measured, frame["forecast"], 4.0)) and 0.5 < result["accuracy"] <= 1

    rows = stored_rows(DAY)
    assert list(rows["graph_id"].unique()) == [online_id]
    np.testing.assert_allclose(rows["value"].to_numpy(dtype=float), frame["forecast"])
    written = pd.read_csv(out, index_col="time")
    assert list(written.columns) == ["forecast", "measured"] and written.index[0] == DAY + "T00:00:00-07:00"
    np.testing.assert_allclose(written["forecast"], frame["forecast"])


def test_issuing_a_day_again_before_it_begins_replaces_its_rows_and_other_graphs_keep_theirs(farm, clock):
    clock("2019-06-28 11:00")
    first = deployment.promote(FARM)["id"]
    one = deployment.forecast(FARM, DAY, weather="measured")
    two = deployment.forecast(FARM, DAY, weather="measured")
    rows = stored_rows(DAY)
    assert len(rows) == 24 and set(rows["issued_at"]) == {two["issued_at"]} and two["issued_at"] >= one["issued_at"]
    deployment.forecast(FARM, "2019-06-29", weather="measured")
    assert len(stored_rows()) == 48

    second = deployment.promote(FARM, graph_id=farm["ridge"])["id"]
    deployment.forecast(FARM, DAY, weather="measured")
    assert stored_rows(DAY).groupby("graph_id").size().to_dict() == {first: 24, second: 24}


@pytest.mark.parametrize("replay", [False, True])
def test_concurrent_issues_of_one_day_leave_one_copy(farm, clock, replay):
    # Before the day, issues; once it has begun, replays of the same issue time.
    clock("2019-07-01 11:00" if replay else "2019-06-29 11:00")
    deployment.promote(FARM)
    barrier = threading.Barrier(3, timeout=60)
    real_write = deployment._write
    errors = []

    def write_together(*args, **kwargs):
        barrier.wait()
        return real_write(*args, **kwargs)

    def run():
        try:
            deployment.forecast(FARM, DAY, weather="measured")
        except Exception as exc:  # reported below
            errors.append(exc)

    from unittest import mock

    with mock.patch.object(deployment, "_write", write_together):
        threads = [threading.Thread(target=run) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not errors, errors
    assert len(deployment.replayed_forecasts(FARM, DAY) if replay else stored_rows(DAY)) == 24
    assert (stored_rows(DAY) if replay else deployment.replayed_forecasts(FARM, DAY)).empty


def table_counts():
    with models.get_engine().connect() as connection:
        return {
            table.name: connection.execute(select(func.count()).select_from(table)).scalar()
            for table in models.metadata.sorted_tables
        }


@pytest.fixture
def other_farm(farm, tmp_path):
    """A second farm (June of the demo series) with a trained graph but no score."""
    from Tessaril.farms import registry as farms

    path = tmp_path / "other.csv"
    farms.load_series(FARM, "2019-06-01", "2019-06-30").reset_index().to_csv(path, index=False)
    farms.add_farm("other", str(path), capacity=4.0)
    train_graph("unscored", [(122, {})], farm_id="other", period=("2019-06-01", "2019-06-20"))
    return "other"


@pytest.mark.parametrize(
    "args, message",
    [
        (["promote", "--farm", "nope"], "unknown farm 'nope'"),
        (["forecast", "--farm", "nope", "--date", DAY], "unknown farm 'nope'"),
        (["promote", "--farm", "other"], "farm other has no trained graph with a successful score"),
        (["promote", "--farm", "other", "--graph", "BEST"], "belongs to farm pv-denver, not to farm other"),
        (["promote", "--farm", FARM, "--graph", "999"], "no graph with id 999"),
        (["forecast", "--farm", "other", "--date", DAY], "farm other has no online graph"),
        (["forecast", "--farm", FARM, "--date", "2019-07-01", "--weather", "measured"], "farm pv-denver has no measured weather for 2019-07-01"),
        (["forecast", "--farm", FARM, "--date", "2019-02-28", "--weather", "measured"], "farm pv-denver has no measured weather for 2019-02-28"),
        (["forecast", "--farm", FARM, "--date", DAY], "farm pv-denver has no weather run issued by 2019-06-29 10:00-0700 that covers 2019-06-30"),
        (["forecast", "--farm", FARM, "--date", DAY, "--issued-at", DAY + " 01:00"], "would not be day-ahead"),
        (["forecast", "--farm", FARM, "--date", "2019-06-30 12:00"], "is not a day"),
        (["forecast", "--farm", FARM, "--date", "junk"], "is not a day"),
        (["forecast", "--farm", FARM, "--date", DAY, "--out", "NOFOLDER/f.csv"], "does not exist"),
        (["forecast", "--farm", FARM, "--date", DAY, "--out", "NOFOLDER/.."], "is a folder: name a CSV file"),
        (["forecast", "--farm", FARM, "--date", DAY, "--out", "HERE/f.txt"], "f.txt: name a file ending in .csv"),
        # A file that cannot be written fails the issue before its rows are stored.
        (["forecast", "--farm", FARM, "--date", DAY, "--weather", "measured", "--out", "HERE/full.csv"], "full.csv: No space left on device; no forecast was stored"),
    ],
)
def test_bad_input_is_a_one_line_error_and_writes_nothing(farm, other_farm, tmp_path, args, message):
    from Tessaril.config import settings

    deployment.promote(FARM)
    deployment.forecast(FARM, "2019-06-29", weather="measured")
    before = table_counts()
    os.symlink("/dev/full", str(tmp_path / "full.csv"))
    args = [a.replace("BEST", str(farm["best"])).replace("NOFOLDER", str(tmp_path / "missing")).replace("HERE", str(tmp_path)) for a in args]
    result = CliRunner().invoke(main, args + ["--home", settings.HOME])
    assert result.exit_code == 1, result.output
    lines = result.output.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Error: ") and message in lines[0], result.output
    assert table_counts() == before


def test_the_commands_promote_forecast_and_list_the_online_graph(farm, tmp_path):
    from Tessaril.config import settings

    def invoke(*args):
        result = CliRunner().invoke(main, list(args) + ["--home", settings.HOME])
        assert result.exit_code == 0, result.output
        return result.output

    promoted = invoke("promote", "--farm", FARM)
    online_id = deployment.online_graph(FARM)["id"]
    assert "Farm pv-denver: online graph %d, a copy of graph %d (beam, score 0.950)." % (online_id, farm["best"]) in promoted
    again = invoke("promote", "--farm", FARM)
    assert "online graph %d already is a copy of graph %d (beam) with the same trained state: nothing changed." % (online_id, farm["best"]) in again
    shown = invoke("forecast", "--farm", FARM, "--date", DAY, "--weather", "measured", "--show", "--out", str(tmp_path / "f.csv"))
    assert "24 forecast rows from online graph %d" % online_id in shown
    assert "2019-06-30 12:00" in shown and "modelled kW" in shown
    assert "Day-ahead accuracy, 1 - RMSE / 4 kW: 0." in shown and "CSV: %s" % (tmp_path / "f.csv") in shown
    listed = invoke("graphs", "--farm", FARM)
    assert "Online graph of farm pv-denver: %d, a copy of graph %d (beam)." % (online_id, farm["best"]) in listed


def test_fleet_forecast_issues_every_farm_on_a_local_cluster_and_reports_bad_input(farm, other_farm):
    from Tessaril.config import settings

    online_id = deployment.promote(FARM)["id"]
    args = ["fleet", "forecast", "--date", DAY, "--weather", "measured", "--farm", FARM, "--farm", "other", "--workers", "2", "--home", settings.HOME]
    result = CliRunner().invoke(main, args)
    assert result.exit_code == 1, result.output
    assert [line.split()[:4] for line in result.output.splitlines() if line.startswith(FARM)] == [[FARM, str(online_id), DAY, "24"]]
    assert "Error: 1 of the farms failed: other: farm other has no online graph" in result.output
    # A measured past day: replayed, not issued.
    assert len(deployment.replayed_forecasts(FARM, DAY)) == 24 and stored_rows(DAY).empty
