import pandas as pd
import pytest

from Tessaril.farms import registry as farms
from Tessaril.farms import weather
from Tessaril.db.weather_tables import WeatherRunDataTB, WeatherRunsTB


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.fixture
def farm(tmp_home, tmp_path):
    times = pd.date_range("2024-05-01", periods=48, freq="h")
    frame = pd.DataFrame({"time": times.strftime("%Y-%m-%d %H:%M"), "power": range(48), "ghi": range(100, 148), "temp": 10.0})
    path = tmp_path / "f.csv"
    frame.to_csv(path, index=False)
    return farms.add_farm("f", str(path), 50.0, timezone="Etc/GMT-2")


ARCHIVE = (
    "issued_at,time,ghi\n"
    "2024-05-02 10:00,2024-05-03 00:00,1\n2024-05-02 10:00,2024-05-03 12:00,2\n2024-05-02 10:00,2024-05-04 00:00,3\n"
    "2024-05-03 10:00,2024-05-03 12:00,4\n2024-05-03 10:00,2024-05-04 00:00,5\n"
)


def test_runs_are_kept_apart_from_measurements_and_the_latest_covering_one_is_found(farm, tmp_path):
    runs = weather.add_weather("f", write(tmp_path / "w.csv", ARCHIVE))
    assert [(r["status"], r["rows"], r["columns"]) for r in runs] == [("added", 3, ["ghi"]), ("added", 2, ["ghi"])]
    # Local times of UTC+2, stored in UTC.
    assert runs[0]["issued_at"] == pd.Timestamp("2024-05-02 08:00", tz="UTC")
    assert farms.load_series("f")["ghi"].tolist() == list(range(100, 148))
    assert [r["run_id"] for r in weather.list_runs("f")] == [r["run_id"] for r in runs]

    # The day 2024-05-03, read between the run's times at the farm's steps.
    found, frame = weather.latest_run_covering("f", "2024-05-03", "2024-05-04", "2024-05-02 10:00")
    assert found["run_id"] == runs[0]["run_id"] and len(frame) == 24 and frame.index.tz is None
    assert frame["ghi"].iloc[0] == 1 and frame["ghi"].iloc[6] == 1.5 and frame["ghi"].iloc[12] == 2
    # Issued later but not covering the day's first hours; issued before any run.
    assert weather.latest_run_covering("f", "2024-05-03", "2024-05-04", "2024-05-03 12:00")[0]["run_id"] == runs[0]["run_id"]
    assert weather.latest_run_covering("f", "2024-05-03 12:00", "2024-05-04", "2024-05-03 12:00")[0]["run_id"] == runs[1]["run_id"]
    assert weather.latest_run_covering("f", "2024-05-03", "2024-05-04", "2024-05-02 09:59") is None


def test_a_run_added_again_is_unchanged_and_other_values_are_refused_with_nothing_stored(farm, tmp_path):
    weather.add_weather("f", write(tmp_path / "w.csv", ARCHIVE))
    assert [r["status"] for r in weather.add_weather("f", write(tmp_path / "w.csv", ARCHIVE))] == ["unchanged", "unchanged"]
    changed = ARCHIVE.replace("2024-05-03 12:00,4", "2024-05-03 12:00,40") + "2024-05-04 10:00,2024-05-05 00:00,6\n"
    with pytest.raises(weather.WeatherDataError, match=r"farm f has a weather run issued at 2024-05-03 10:00\+0200 \(run 2\) with other values"):
        weather.add_weather("f", write(tmp_path / "w.csv", changed))
    assert len(WeatherRunsTB.find()) == 2 and len(WeatherRunDataTB.find()) == 2



def test_a_decoded_run_is_kept_per_database_and_never_handed_out(farm, tmp_path, monkeypatch):
    from Tessaril.config import settings
    from Tessaril.db import models

    run = weather.add_weather("f", write(tmp_path / "w.csv", ARCHIVE))[0]
    frame = weather.run_frame(run["run_id"])
    frame["ghi"] = -1.0  # a reader's own copy
    assert weather.run_frame(run["run_id"])["ghi"].tolist() == [1.0, 2.0, 3.0]

    # Another workspace, the same run id with other values: read as stored there.
    monkeypatch.setenv("TESSARIL_HOME", str(tmp_path / "other"))
    settings.reset()
    models.dispose_engine()
    path = tmp_path / "f.csv"
    farms.add_farm("f", str(path), 50.0, timezone="Etc/GMT-2")
    again = weather.add_weather("f", write(tmp_path / "w.csv", ARCHIVE.replace(",1\n", ",7\n")))[0]
    assert again["run_id"] == run["run_id"]
    assert weather.run_frame(again["run_id"])["ghi"].tolist() == [7.0, 2.0, 3.0]

@pytest.mark.parametrize(
    "text, issued_at, message",
    [
        ("time,ghi\n2024-05-03 00:00,1\n", None, "say when the forecast was issued: --issued-at TIME, or an issued_at column"),
        (ARCHIVE, "2024-05-02 10:00", "has an issued_at column: leave out --issued-at"),
        ("time,power\n2024-05-03 00:00,1\n", "2024-05-02 10:00", "a weather forecast has no power column"),
        ("time,wind\n2024-05-03 00:00,1\n", "2024-05-02 10:00", "farm f has no weather column 'wind'; its weather columns: ghi, temp"),
        ("time,ghi\n2024-05-03 00:00,1\n2024-05-03 00:00,2\n", "2024-05-02 10:00", "1 duplicate time(s) in the run issued at 2024-05-02 10:00+0200"),
        ("time,ghi\n2024-05-03 00:00,1\n", "soon", "--issued-at 'soon' is not a time"),
    ],
)
def test_bad_runs_are_refused(farm, tmp_path, text, issued_at, message):
    with pytest.raises(weather.WeatherDataError) as caught:
        weather.add_weather("f", write(tmp_path / "w.csv", text), issued_at=issued_at)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert WeatherRunsTB.find() == []


def test_a_simulated_run_is_labelled_and_its_error_grows_with_lead_time(tmp_home):
    from Tessaril.farms import measured as measured_farms

    measured_farms.register_measured_farms(["pvdaq-50"])
    run = weather.add_simulated_run("pvdaq-50", "2012-07-01 10:00", days=2)
    assert (run["source"], run["status"], run["columns"]) == ("simulated", "added", ["ghi", "ghi_clear", "temp_air"])
    _, frame = weather.latest_run_covering("pvdaq-50", "2012-07-02", "2012-07-04", "2012-07-01 10:00")
    measured = farms.load_series("pvdaq-50", "2012-07-02", "2012-07-03")
    error = (frame["temp_air"] - measured["temp_air"]).abs()
    assert 0 < error.iloc[:96].mean() < error.iloc[96:].mean()
    assert (frame["ghi"] >= 0).all()
