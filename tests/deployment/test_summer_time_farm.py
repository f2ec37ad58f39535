"""A farm in a time zone with summer time, from its CSV to the forecasts of
both change days of 2024."""
import numpy as np
import pandas as pd

from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.modelling import training
from Tessaril.farms import weather
from Tessaril.db.models import GraphsTB

PLAN = """
[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 3.0},
]
"""


def paris_series(path):
    """Hourly rows of local time without offsets (the autumn night's repeated hour in
    order), PV-like: the power follows the irradiance, which follows the local sun."""
    local = pd.date_range("2024-03-20", "2024-11-06", freq="h", tz="Europe/Paris", inclusive="left")
    hour = local.hour.to_numpy() + 0.0
    season = 0.6 + 0.4 * np.sin((local.day_of_year.to_numpy() - 80) / 365.0 * 2 * np.pi)
    ghi = np.clip(np.sin((hour - 6) / 14 * np.pi), 0, None) * 900 * season
    ghi *= np.random.default_rng(7).uniform(0.7, 1.0, len(ghi))
    frame = pd.DataFrame({"time": local.strftime("%Y-%m-%d %H:%M"), "ghi": ghi.round(1), "power": (ghi * 0.003).round(4)})
    frame.to_csv(path, index=False)
    return str(path)


def test_a_paris_farm_is_added_trained_evaluated_and_forecast_over_both_change_days(tmp_home, tmp_path):
    record = farms.add_farm("paris", paris_series(tmp_path / "paris.csv"), 3.0, timezone="Europe/Paris")
    assert (record["freq"], record["gaps"], record["start"], record["end"]) == ("h", 0, "2024-03-20 00:00:00", "2024-11-05 23:00:00")
    rows = training.train("paris", PLAN, start="2024-04-01", end="2024-09-30")
    evaluation.evaluate_farm("paris", start="2024-10-01", end="2024-11-05")
    scored = GraphsTB.find_one(id=rows[0]["id"])
    assert scored["e_status"] == "success" and scored["score"] > 0.8
    deployment.promote("paris", rows[0]["id"])

    for day, hours, offsets in [("2024-03-31", 23, ["+01:00", "+02:00"]), ("2024-10-27", 25, ["+02:00", "+01:00"])]:
        out = tmp_path / ("%s.csv" % day)
        issued = deployment.forecast("paris", day, out=out, show=True, weather="measured")
        assert issued["rows_written"] == hours and len(issued["frame"]) == hours
        day_before = (pd.Timestamp(day) - pd.Timedelta(days=1)).strftime("%Y-%m-%d 10:00")
        assert issued["issued_at"] == pd.Timestamp(day_before, tz="Europe/Paris")
        # The day's hours in local time, each once: the autumn's 02:00 twice, with its two offsets.
        assert list(issued["frame"].index.hour) == sorted(issued["frame"].index.hour)
        written = pd.read_csv(out)
        assert written["time"].iloc[0][-6:] == offsets[0] and written["time"].iloc[-1][-6:] == offsets[1]
        assert pd.to_datetime(written["time"], utc=True).diff().dropna().eq(pd.Timedelta(hours=1)).all()
        # A forecast that follows the local sun: close to the measured power at every hour.
        assert issued["accuracy"] > 0.9
        # Made years after the day: a replay.
        assert issued["replay"] and deployment.replayed_forecasts("paris", day)["dtime"].is_unique

    # The same day from a simulated weather run, issued on the day before.
    run = weather.add_simulated_run("paris", "2024-10-26 10:00")
    issued = deployment.forecast("paris", "2024-10-27", as_of="2024-10-26 10:00")
    assert (issued["weather_run_id"], issued["weather"], issued["rows_written"]) == (run["run_id"], "run %s (simulated)" % run["run_id"], 25)
    stored = deployment.issued_forecasts("paris", "2024-10-27")
    assert set(stored["weather"]) == {"run %s (simulated)" % run["run_id"]}
