import numpy as np
import pandas as pd
import pytest

from Tessaril.farms import registry as farms


def paris_csv(path, start="2024-03-30", days=3, naive=False):
    """Hourly rows of local days around a change of summer time; power is the local hour."""
    utc = pd.date_range(pd.Timestamp(start, tz="Europe/Paris"), pd.Timestamp(start, tz="Europe/Paris") + pd.Timedelta(days=days + 1), freq="h", inclusive="left").tz_convert("UTC")
    local = utc.tz_convert("Europe/Paris")
    local = local[local.normalize() < pd.Timestamp(start, tz="Europe/Paris").normalize() + pd.Timedelta(days=days)]
    texts = local.strftime("%Y-%m-%d %H:%M") if naive else local.strftime("%Y-%m-%dT%H:%M:%S%z")
    frame = pd.DataFrame({"time": texts, "power": local.hour.astype(float), "ghi": np.arange(len(local), dtype=float)})
    frame.to_csv(path, index=False)
    return str(path)


@pytest.mark.parametrize("start, day, hours", [("2024-03-30", "2024-03-31", 23), ("2024-10-26", "2024-10-27", 25)])
@pytest.mark.parametrize("naive", [False, True])
def test_a_summer_time_farm_has_local_days_of_23_and_25_hours(tmp_home, tmp_path, start, day, hours, naive):
    record = farms.add_farm("paris", paris_csv(tmp_path / "p.csv", start, naive=naive), 24.0, timezone="Europe/Paris")
    assert (record["freq"], record["gaps"], record["start"]) == ("h", 0, start + " 00:00:00")
    series = farms.load_series("paris", day, day)
    assert len(series) == hours and str(series.index.tz) == "Europe/Paris"
    assert series["power"].tolist() == series.index.hour.tolist()
    assert list(series["ghi"].diff().dropna().unique()) == [1.0]
    # The previous hour is one real hour before, across the change.
    from Tessaril.core.modules.transformer.lagfeatures import LagFeatures

    lagged = LagFeatures(columns=["ghi"], lags=[1], freq="h").fit_transform(farms.load_series("paris"))
    assert (lagged["ghi"] - lagged["ghi_lag1"]).dropna().eq(1.0).all()


@pytest.mark.parametrize(
    "text, message",
    [
        ("time,power\n2024-03-31 01:00,1\n2024-03-31 02:30,1\n2024-03-31 03:00,1\n", "local time 2024-03-31 02:30:00 in column 'time' (line 3) does not exist in Europe/Paris"),
        ("time,power\n2024-10-27 02:00,1\n2024-10-27 03:00,1\n2024-10-27 04:00,1\n2024-10-27 01:00,1\n", "occurs twice in Europe/Paris where summer time ends"),
    ],
)
def test_local_times_that_summer_time_skips_or_cannot_place_are_refused(tmp_home, tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(farms.FarmDataError) as caught:
        farms.add_farm("paris", str(path), 2.0, timezone="Europe/Paris")
    assert message in str(caught.value) and "\n" not in str(caught.value)
