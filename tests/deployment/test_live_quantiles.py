"""Live quantile figures: the pinball loss and the 80 % interval coverage of
issued days that stored their quantiles, and the coverage band's alert."""
import json

import numpy as np
import pytest
from click.testing import CliRunner
from sqlalchemy import update

from Tessaril.cli import main
from Tessaril.db import models
from Tessaril.db.forecast_tables import forecasts
from Tessaril.db.monitor_tables import MonitorChecksTB
from Tessaril.farms import registry as farms
from Tessaril.forecasting.solar import daylight
from Tessaril.operation import deployment, monitoring

from deploy_support import FARM

DAYS = ["2019-06-27", "2019-06-28", "2019-06-29"]
LEVELS = np.array([0.1, 0.5, 0.9])


def issue_point_days():
    import pandas as pd

    deployment.promote(FARM)
    for day in DAYS:
        as_of = (pd.Timestamp(day) - pd.Timedelta(days=1)).strftime("%Y-%m-%d 10:00")
        deployment.forecast(FARM, day, weather="measured", as_of=as_of)


def steps():
    """(issued rows, measured power on their steps, daylight of each step)."""
    record = farms.get_farm(FARM)
    rows = deployment.issued_forecasts(FARM)
    measured = farms.load_series(FARM)["power"].reindex(rows["dtime"]).to_numpy(dtype=float)
    light = np.asarray(daylight(rows["dtime"], record["latitude"], record["longitude"], record["timezone"], "1h"), dtype=bool)
    return rows, measured, light


def store_quantiles(quantiles):
    """Give every issued step the quantiles ``quantiles(measured, daylight)`` (rows by p10, p50, p90)."""
    rows, measured, light = steps()
    values = quantiles(measured, light)
    stored = deployment.issued_forecasts(FARM)
    with models.get_engine().begin() as connection:
        times = [r for r in connection.execute(forecasts.select().where(forecasts.c.farm_id == FARM).order_by(forecasts.c.graph_id, forecasts.c.dtime))]
        assert len(times) == len(stored)
        for row, (p10, p50, p90) in zip(times, values):
            text = json.dumps({"p10": p10, "p50": p50, "p90": p90})
            connection.execute(
                update(forecasts).where((forecasts.c.farm_id == FARM) & (forecasts.c.graph_id == row.graph_id) & (forecasts.c.dtime == row.dtime)).values(quantiles=text)
            )
    return values


def around(width):
    return lambda m, light: np.stack([m - width, m, m + width], axis=1)


def above_by_day(m, light):
    # Daylight steps miss (the interval above the measurement); nights are inside.
    shift = np.where(light, 1.0, 0.0)
    return np.stack([m + shift - 0.05, m + shift, m + shift + 0.05], axis=1)


def pinball_by_hand(m, q):
    error = m[:, None] - q
    return 100 * np.mean(np.maximum(LEVELS * error, (LEVELS - 1) * error)) / 4.0


@pytest.mark.parametrize(
    "quantiles, coverage",
    [
        (around(0.1), 1.0),
        # Scored over daylight, as the back-test's interval figures: the nights' hits do not count.
        (above_by_day, 0.0),
    ],
)
def test_live_pinball_and_interval_coverage_are_those_computed_by_hand(farm, quantiles, coverage):
    issue_point_days()
    q = store_quantiles(quantiles)
    _, measured, light = steps()
    checked = monitoring.monitor(FARM, days=3)
    window = checked["window"]
    assert (checked["hours"], checked["interval_hours"]) == ("all", "daylight")
    assert window["pinball"] == pytest.approx(pinball_by_hand(measured, q), abs=1e-6)
    assert window["interval_coverage"] == coverage and window["interval_days"] == 3
    first = measured[:24], q[:24]
    assert checked["days"][0]["pinball"] == pytest.approx(pinball_by_hand(*first), abs=1e-6)
    # Stored beside the point figures, per day and with the check.
    stored = monitoring.stored_live_scores(FARM)
    assert [r["interval_coverage"] for r in stored] == [coverage] * 3
    check = MonitorChecksTB.find()[-1]
    assert check["pinball"] == pytest.approx(window["pinball"]) and check["interval_coverage"] == coverage and check["coverage_band"] == 10.0


def test_a_point_only_graph_has_empty_quantile_figures_and_no_band_alert(farm):
    from Tessaril.config import settings

    issue_point_days()
    checked = monitoring.monitor(FARM, days=3, margin=0.5)
    assert {(d["pinball"], d["interval_coverage"]) for d in checked["days"]} == {(None, None)}
    assert (checked["window"]["pinball"], checked["window"]["interval_coverage"], checked["window"]["interval_days"]) == (None, None, 0)
    assert not checked["alert"] and {(r["pinball"], r["interval_coverage"]) for r in monitoring.stored_live_scores(FARM)} == {(None, None)}
    result = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--days", "3", "--margin", "0.5", "-o", "json", "--home", settings.HOME])
    document = json.loads(result.output)
    assert result.exit_code == 0 and (document["window"]["pinball"], document["window"]["interval_coverage"]) == (None, None)
    assert document["days"][0]["pinball"] is None and document["coverage_band"] == 10.0
    table = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--days", "3", "--margin", "0.5", "--home", settings.HOME]).output
    assert "interval coverage" not in table and "pinball %" in table


@pytest.mark.parametrize(
    "quantiles, options, status, verdict",
    [
        # Every step inside: 100 %, 20 points over the nominal 80 %.
        (around(0.1), [], 3, "ALERT: 80 % interval coverage 100.0 % outside 70 % to 90 %."),
        (around(0.1), ["--coverage-band", "20"], 0, "within 0.5 of the back-test score"),
        (above_by_day, ["--coverage-band", "20"], 3, "ALERT: 80 % interval coverage 0.0 % outside 60 % to 100 %."),
        # Fewer days than the window's: a finding, not yet an alert.
        (above_by_day, ["--days", "4"], 0, "80 % interval coverage 0.0 % outside 70 % to 90 %, but an alert needs 4 scored days, not 3"),
    ],
)
def test_the_coverage_band_alerts_over_enough_days(farm, quantiles, options, status, verdict):
    from Tessaril.config import settings

    issue_point_days()
    store_quantiles(quantiles)
    args = ["monitor", "--farm", FARM, "--margin", "0.5"] + (options if "--days" in options else options + ["--days", "3"])
    result = CliRunner().invoke(main, args + ["--home", settings.HOME])
    assert result.exit_code == status, result.output
    assert verdict in result.output and "80 % interval coverage" in result.output and "(daylight)" in result.output
    check = MonitorChecksTB.find()[-1]
    assert check["alert"] == (status == 3) and (check["reason"] is not None) == (status == 3)
    document = json.loads(CliRunner().invoke(main, args + ["-o", "json", "--home", settings.HOME]).output)
    assert isinstance(document["window"]["interval_coverage"], float) and isinstance(document["days"][0]["pinball"], float)
    assert document["alert"] is (status == 3) and document["interval_hours"] == "daylight"


def test_monitor_refuses_a_band_that_is_no_number_of_points(farm):
    issue_point_days()
    with pytest.raises(monitoring.MonitorError, match="coverage band must be 0 to 100 points, not -1"):
        monitoring.monitor(FARM, coverage_band=-1)


def test_a_window_counts_only_its_days_with_quantiles(farm):
    import datetime

    issue_point_days()
    q = store_quantiles(above_by_day)
    # The first day was issued before quantiles were stored: a point forecast.
    with models.get_engine().begin() as connection:
        connection.execute(update(forecasts).where(forecasts.c.day == datetime.date(2019, 6, 27)).values(quantiles=None))
    _, measured, _ = steps()
    checked = monitoring.monitor(FARM, days=3, margin=0.5)
    window = checked["window"]
    assert [d["pinball"] is None for d in checked["days"]] == [True, False, False]
    assert window["interval_days"] == 2 and window["pinball"] == pytest.approx(pinball_by_hand(measured[24:], q[24:]), abs=1e-6)
    assert checked["findings"] == ["80 % interval coverage 0.0 % outside 70 % to 90 %"] and not checked["alert"]
    line = CliRunner().invoke(main, ["monitor", "--farm", FARM, "--days", "3", "--margin", "0.5", "--home", __import__("Tessaril").config.settings.HOME])
    assert line.exit_code == 0 and "outside 70 % to 90 %, but an alert needs 3 scored days with quantiles, not 2." in line.output


@pytest.mark.parametrize("options, status", [([], 3), (["--coverage-band", "20"], 0)])
def test_daily_checks_the_coverage_band_as_monitor_does(farm, options, status):
    from Tessaril.config import settings
    from Tessaril.farms import weather

    issue_point_days()
    weather.add_simulated_run(FARM, "2019-06-29 10:00", days=1)
    args = ["daily", "--farm", FARM, "--as-of", "2019-06-29 12:00", "--days", "3", "--margin", "0.5", "--workers", "1"] + options
    CliRunner().invoke(main, args + ["--home", settings.HOME])
    # The day it issued has its measurements (the demo series goes on): every issued day gets quantiles.
    store_quantiles(around(0.1))
    result = CliRunner().invoke(main, args + ["--home", settings.HOME])
    assert result.exit_code == status, result.output
    assert ("ALERT: 80 % interval coverage 100.0 % outside 70 % to 90 %." in result.output) == (status == 3)
    assert MonitorChecksTB.find()[-1]["coverage_band"] == (20.0 if options else 10.0)
