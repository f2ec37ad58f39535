import pandas as pd
import pytest

from Tessaril.farms import registry as farms
from Tessaril.db.farm_tables import FarmSeriesTB, FarmsTB


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.fixture
def farm(tmp_home, tmp_path):
    text = "time,power,ghi\n2024-05-01 00:00,1,10\n2024-05-01 01:00,2,20\n2024-05-01 02:00,,30\n"
    return farms.add_farm("f", write(tmp_path / "f.csv", text), 10.0, timezone="Etc/GMT-1")


def stored(farm_id="f"):
    return FarmsTB.find_one(farm_id=farm_id), FarmSeriesTB.find_one(farm_id=farm_id)


def test_new_rows_are_appended_equal_ones_skipped_and_an_empty_value_filled(farm, tmp_path):
    # 00:00 as stored, 02:00 gets its power, 03:00 and 04:00 are new (04:00 not measured yet).
    text = "time,power,ghi\n2024-05-01 04:00,,50\n2024-05-01 00:00,1,10\n2024-05-01 02:00,2.5,30\n2024-05-01 03:00,3,40\n"
    record = farms.append_farm("f", write(tmp_path / "new.csv", text))
    assert (record["appended"], record["updated"], record["unchanged"]) == (2, 1, 1)
    assert (record["rows"], record["end"], record["freq"]) == (5, "2024-05-01 04:00:00", "h")
    series = farms.load_series("f")
    assert series["power"].tolist()[:4] == [1, 2, 2.5, 3] and pd.isna(series["power"].iloc[4])
    assert series["ghi"].tolist() == [10, 20, 30, 40, 50]
    # The same file again changes nothing.
    before = stored()
    again = farms.append_farm("f", write(tmp_path / "new.csv", text))
    assert (again["appended"], again["updated"], again["unchanged"]) == (0, 0, 4)
    assert stored() == before


def test_a_changed_stored_value_is_refused_unless_asked(farm, tmp_path):
    path = write(tmp_path / "new.csv", "time,power\n2024-05-01 03:00,4\n2024-05-01 01:00,2.2\n")
    before = stored()
    with pytest.raises(farms.FarmDataError, match=r"1 stored time\(s\) would change, the first 2024-05-01 01:00:00: pass replace_overlap"):
        farms.append_farm("f", path)
    assert stored() == before
    record = farms.append_farm("f", path, replace_overlap=True)
    assert (record["appended"], record["updated"]) == (1, 1)
    # A column the file lacks stays empty in the rows it brings, and is replaced empty where it replaces.
    series = farms.load_series("f")
    assert series["power"].tolist()[1] == 2.2 and pd.isna(series["ghi"].iloc[1]) and pd.isna(series["ghi"].iloc[3])


@pytest.mark.parametrize(
    "text, message",
    [
        ("time,power,wind\n2024-05-01 03:00,1,2\n", "farm f has no column 'wind'"),
        ("time,power\n2024-05-01 03:00,1\n2024-05-01 03:30,1\n", "its times would make the farm's step 30min, not the farm's h"),
        ("time,power\n2024-05-01 03:00,x\n", "column 'power' must be numeric, but line 2 holds 'x'"),
        ("time,power\n2024-05-01 03:00,1\n2024-05-01 03:00,2\n", "1 duplicate time(s)"),
    ],
)
def test_bad_rows_are_refused_and_the_farm_stays_as_it_was(farm, tmp_path, text, message):
    before = stored()
    with pytest.raises(farms.FarmDataError) as caught:
        farms.append_farm("f", write(tmp_path / "bad.csv", text))
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert stored() == before


def test_a_farm_stored_in_local_time_is_appended_to_and_reads_the_same(farm, tmp_path):
    # A series stored before times were kept in UTC: its local text as it was.
    from sqlalchemy import update

    from Tessaril.db import models
    from Tessaril.db.farm_tables import farm_series

    old = farms.load_series("f")
    blob, digest = farms._encode(old.tz_localize("UTC"))
    with models.get_engine().begin() as connection:
        connection.execute(update(farm_series).values(format="csv+gzip", data=blob))
        connection.execute(update(FarmsTB.table).values(digest=digest))
    pd.testing.assert_frame_equal(farms.load_series("f"), old)
    farms.append_farm("f", write(tmp_path / "new.csv", "time,power\n2024-05-01 03:00,4\n"))
    assert FarmSeriesTB.find_one(farm_id="f")["format"] == "csv+gzip;utc"
    pd.testing.assert_frame_equal(farms.load_series("f").iloc[:3], old)


@pytest.mark.parametrize("overtaken", [1, 4], ids=["once", "every time"])
def test_an_append_overtaken_by_another_is_computed_again_over_it_or_gives_up_leaving_theirs(farm, tmp_path, monkeypatch, overtaken):
    monkeypatch.setattr(farms, "_ATTEMPTS", 4)
    real_find_one = FarmSeriesTB.find_one
    theirs = []

    def read_then_overtaken(**filters):
        row = real_find_one(**filters)
        if len(theirs) < overtaken and not read_then_overtaken.inside:
            # Another process's append commits between this one's read of the series and its write.
            read_then_overtaken.inside = True
            theirs.append(3 + len(theirs))
            farms.append_farm("f", write(tmp_path / "theirs.csv", "time,power\n2024-05-01 %02d:00,%d\n" % (theirs[-1], theirs[-1])))
            read_then_overtaken.inside = False
        return row

    read_then_overtaken.inside = False
    monkeypatch.setattr(FarmSeriesTB, "find_one", read_then_overtaken)
    mine = write(tmp_path / "mine.csv", "time,power\n2024-05-01 09:00,9\n")
    if overtaken < farms._ATTEMPTS:
        assert farms.append_farm("f", mine)["appended"] == 1
    else:
        with pytest.raises(farms.FarmDataError, match="^farm f: its series kept changing under this append: try again$"):
            farms.append_farm("f", mine)
    assert len(theirs) == overtaken  # each attempt read again what the last one lost to
    power = farms.load_series("f")["power"]
    measured = {stamp.hour: value for stamp, value in power.dropna().items()}
    expected = {0: 1, 1: 2}
    expected.update({hour: hour for hour in theirs + ([9] if overtaken < farms._ATTEMPTS else [])})
    assert measured == expected


def test_append_reads_the_columns_that_farm_add_read(tmp_home, tmp_path):
    text = "stamp;P_kW\n2024-05-01 00:00;1\n2024-05-01 01:00;2\n2024-05-01 02:00;3\n".replace(";", ",")
    added = farms.add_farm("g", write(tmp_path / "g.csv", text), 5.0, timezone="Europe/Berlin", time_column="stamp", power_column="P_kW")
    assert (added["time_column"], added["power_column"], added["timezone"]) == ("stamp", "P_kW", "Europe/Berlin")
    # The next day's file, as the farm's logger writes it: no names to give again.
    appended = farms.append_farm("g", write(tmp_path / "next.csv", "stamp,P_kW\n2024-05-01 03:00,4\n"))
    assert appended["appended"] == 1 and farms.load_series("g")["power"].tolist() == [1.0, 2.0, 3.0, 4.0]
    # A file with the default names still reads, and given names win.
    assert farms.append_farm("g", write(tmp_path / "plain.csv", "time,power\n2024-05-01 04:00,5\n"))["appended"] == 1
    with pytest.raises(farms.FarmDataError, match="has no power column 'watts'"):
        farms.append_farm("g", write(tmp_path / "other.csv", "stamp,P_kW\n2024-05-01 05:00,6\n"), power_column="watts")


APPENDER = """
import sys
from Tessaril.farms import registry as farms
hour = int(sys.argv[1])
with open(sys.argv[2], "w") as handle:
    handle.write("%02d:00,%d\\n" % (hour, hour))
path = sys.argv[2] + ".csv"
with open(path, "w") as handle:
    handle.write("time,power\\n2024-05-02 %02d:00,%d\\n" % (hour, hour))
import time
while time.time() < float(sys.argv[3]):
    time.sleep(0.001)
print(farms.append_farm("f", path)["appended"])
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_sixteen_appends_at_once_of_distinct_rows_all_get_through(tmp_home, tmp_path, monkeypatch, backend):
    import os
    import subprocess
    import sys
    import time

    import Tessaril
    from postgres_support import fresh_postgres_tables

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
    with (fresh_postgres_tables(monkeypatch) if backend == "postgres" else _nothing()):
        from Tessaril.config import settings

        # A year of hours: each append reads and writes the whole series, as a farm's does.
        year = pd.DataFrame({"time": pd.date_range("2023-05-02", "2024-05-01 23:00", freq="h").strftime("%Y-%m-%d %H:%M")})
        year["power"] = 1.0
        year.to_csv(str(tmp_path / "f.csv"), index=False)
        farms.add_farm("f", str(tmp_path / "f.csv"), 16.0)
        env = dict(os.environ, PYTHONPATH=package_root, TESSARIL_HOME=str(tmp_home), TESSARIL_DATABASE_URL=settings.DATABASE_URL)
        start = time.time() + 4
        children = [
            subprocess.Popen([sys.executable, "-c", APPENDER, str(hour), str(tmp_path / ("h%d" % hour)), repr(start)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for hour in range(16)
        ]
        outputs = [child.communicate(timeout=180) for child in children]
        assert [(child.returncode, out.strip()) for child, (out, _) in zip(children, outputs)] == [(0, "1")] * 16, [err for _, err in outputs]
        power = farms.load_series("f")["power"]
        assert len(power) == len(year) + 16 and power.iloc[len(year):].tolist() == [float(h) for h in range(16)]


import contextlib


@contextlib.contextmanager
def _nothing():
    yield
