"""The shipped measured wind farm: registered when named, described by its record
and README, and forecast by its plan in an honest back-test."""
import hashlib
import re

import numpy as np
import pandas as pd

from Tessaril.farms import measured as measured_farms
from Tessaril.farms import registry as farms
from Tessaril.graph import backtest as dayahead
from Tessaril.modelling import evaluation, training
from Tessaril.storage import store

FARM = "la-haute-borne"


def test_it_is_added_when_named_with_its_capacity_zone_place_and_hourly_series(tmp_home):
    assert {r["farm_id"] for r in measured_farms.register_measured_farms()} == {"pvdaq-50", "serf-east"}
    (record,) = measured_farms.register_measured_farms([FARM])
    assert (record["capacity"], record["timezone"], record["latitude"], record["longitude"]) == (8200.0, "Etc/GMT-1", 48.4497, 5.5896)
    assert (record["freq"], record["step_label"], record["biz_type_code"], record["issue_time"]) == ("h", "start", "wind", "10:00")
    assert record["columns"] == ["power", "wind_speed", "wind_dir", "temp_air", "era5_wind_speed", "era5_wind_dir", "era5_temp_air"]
    assert (record["start"], record["end"], record["rows"], record["gaps"]) == ("2014-01-01 01:00:00", "2016-01-01 00:00:00", 17460, 60)
    # Registering again finds it; a replica keeps its zone and kind.
    assert measured_farms.register_measured_farms([FARM])[0]["digest"] == record["digest"]
    replica = measured_farms.register_replica(FARM, "lhb-copy")
    assert (replica["timezone"], replica["biz_type_code"], replica["capacity"]) == ("Etc/GMT-1", "wind", 8200.0)
    series = farms.load_series(FARM)
    # Hours some turbine did not report have no farm power; the rest lie within the capacity,
    # a little below zero when the turbines draw power at rest.
    power = series["power"].dropna()
    assert len(series) - len(power) == 148 and -100 < power.min() < 0 and power.max() <= 8200
    assert series[["wind_dir", "era5_wind_dir"]].stack().between(0, 360).all() and series.drop(columns="power").notna().all().all()
    # The reanalysis and the nacelles see the same wind, from the same side.
    assert series["wind_speed"].corr(series["era5_wind_speed"]) > 0.8
    assert np.cos(np.deg2rad(series["wind_dir"])).corr(np.cos(np.deg2rad(series["era5_wind_dir"]))) > 0.8


def test_the_file_is_the_one_its_readme_describes():
    with open(measured_farms.data_path("README.md"), encoding="utf-8") as handle:
        readme = handle.read()
    found = re.search(r"## la_haute_borne_hourly.csv.*?sha256 of the file: `([0-9a-f]{64})`", readme, re.S)
    assert found, "the README names no sha256 of la_haute_borne_hourly.csv"
    with open(measured_farms.data_path("la_haute_borne_hourly.csv"), "rb") as handle:
        assert hashlib.sha256(handle.read()).hexdigest() == found.group(1)
    with open(measured_farms.data_path("LICENSE-la-haute-borne.txt"), encoding="utf-8") as handle:
        assert "Licence Ouverte" in handle.read()


def test_its_plan_trains_and_backtests_with_persistence_from_two_days_before(tmp_home):
    measured_farms.register_measured_farms([FARM])
    records = training.train(FARM, measured_farms.MEASURED_WIND_PLAN, "2015-10-01", "2015-11-30")
    assert [r["name"] for r in records] == ["persistence", "ridge", "boosting"]
    persistence = store.load_graph(records[0]["id"])
    frame = dayahead.backtest(persistence, "2015-12-01", "2015-12-03").frame
    measured = farms.load_series(FARM, "2015-11-29", "2015-12-01")["power"]
    expected = measured.clip(0.0, 8200.0)
    expected.index = expected.index + pd.Timedelta(days=2)
    np.testing.assert_allclose(frame["power_forecast"].to_numpy(), expected.reindex(frame.index).to_numpy())
    ranked = evaluation.evaluate_farm(FARM, "2015-12-01", "2015-12-03")["ranked"]
    assert {row.name for row in ranked} == {"persistence", "ridge", "boosting"}
    assert all(0 < row.nrmse < 100 for row in ranked)

