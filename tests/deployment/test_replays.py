"""The forecast issued for a day is a record: a later or backdated forecast of
the day is a replay, stored apart, and live accuracy scores only what was issued."""
import datetime

import pandas as pd
import pytest
from click.testing import CliRunner
from sqlalchemy import insert

from Tessaril.operation import deployment
from Tessaril.operation import monitoring
from Tessaril.cli import main

from deploy_support import DAY, FARM


@pytest.fixture
def issued(farm):
    """The online graph's forecast of DAY, issued at 10:00 the day before."""
    online = deployment.promote(FARM)
    deployment.forecast(FARM, DAY, weather="measured", as_of="2019-06-29 10:00")
    return online


@pytest.mark.parametrize(
    "args",
    [
        # Backdated: issued earlier, on the day's measured weather, once the day is measured.
        ["--weather", "measured", "--issued-at", "2019-06-28 10:00"],
        # Again at the farm's issue time, years later.
        ["--weather", "measured"],
        # As of a moment after the day began.
        ["--weather", "measured", "--as-of", "2019-06-30 08:00"],
        # As of a moment before it, but run once the day had begun: the issued forecast stays.
        ["--weather", "measured", "--as-of", "2019-06-29 11:00"],
    ],
)
def test_a_later_or_backdated_forecast_is_a_replay_that_changes_nothing_issued(issued, args):
    from Tessaril.config import settings

    before = deployment.issued_forecasts(FARM, DAY)
    result = CliRunner().invoke(main, ["forecast", "--farm", FARM, "--date", DAY] + args + ["--home", settings.HOME])
    assert result.exit_code == 0, result.output
    assert "Replay: 2019-06-30 had begun when this forecast was made; it is stored apart" in result.output
    pd.testing.assert_frame_equal(deployment.issued_forecasts(FARM, DAY), before)
    replays = deployment.replayed_forecasts(FARM, DAY)
    assert len(replays) == 24 and set(replays["weather"]) == {"measured, as if forecast perfectly"}
    # The live score is the issued forecast's.
    [live] = monitoring.monitor(FARM)["days"]
    assert pd.Timestamp(live["issued_at"]) == before["issued_at"].iloc[0].tz_localize(None)
    assert live["score"] == pytest.approx(monitoring.stored_live_scores(FARM)[0]["score"])


def test_replays_made_again_replace_themselves_and_others_stay_beside_them(issued):
    for issued_at in ("2019-06-28 10:00", "2019-06-28 10:00", "2019-06-29 06:00"):
        result = deployment.forecast(FARM, DAY, weather="measured", issued_at=issued_at)
        assert result["replay"] and result["rows_written"] == 24
    replays = deployment.replayed_forecasts(FARM, DAY)
    assert replays.groupby("issued_at").size().tolist() == [24, 24] and len(deployment.issued_forecasts(FARM, DAY)) == 24


def test_a_day_without_an_issued_forecast_is_replayed_too_and_never_scored(farm):
    deployment.promote(FARM)
    assert deployment.forecast(FARM, DAY, weather="measured")["replay"]
    assert deployment.issued_forecasts(FARM).empty and monitoring.monitor(FARM)["days"] == []


def test_the_upgrade_keeps_as_issued_only_the_days_made_before_they_began(farm):
    """The revision that brings the replays: an older database's days made
    later than they began, or without a creation time, move to the replays."""
    import importlib.util
    import os

    from Tessaril.db import models
    from Tessaril.db.forecast_tables import forecasts

    start = datetime.datetime(2019, 6, 30, 7)  # 2019-06-30 00:00 at UTC-7
    made = {"2019-06-28": start - datetime.timedelta(days=2, hours=14), "2019-06-29": start + datetime.timedelta(days=3), "2019-06-30": None}
    rows = []
    for offset, (day, created) in enumerate(sorted(made.items())):
        first = start - datetime.timedelta(days=2 - offset)
        for hour in range(3):
            rows.append(
                dict(farm_id=FARM, graph_id=7, dtime=first + datetime.timedelta(hours=hour), day=pd.Timestamp(day).date(), value=1.0,
                     issued_at=first - datetime.timedelta(hours=14), weather_run_id=None, weather=None, created=created)
            )
    with models.get_engine().begin() as connection:
        connection.execute(insert(forecasts), rows)
        path = os.path.join(os.path.dirname(models.__file__), "migrations", "versions", "0007_replays.py")
        spec = importlib.util.spec_from_file_location("revision_0007", path)
        revision = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(revision)
        revision._move_replays(connection)
    assert [str(d) for d in sorted(set(deployment.issued_forecasts(FARM)["day"]))] == ["2019-06-28"]
    replays = deployment.replayed_forecasts(FARM)
    assert sorted(replays.groupby("day").size().items()) == [(pd.Timestamp("2019-06-29").date(), 3), (pd.Timestamp("2019-06-30").date(), 3)]
    assert set(replays["weather"]) == {"measured, as if forecast perfectly"}
