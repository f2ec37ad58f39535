import gzip
import os
import subprocess
import sys

import pandas as pd
import pytest

import Tessaril
from Tessaril.farms import registry as farms
from Tessaril.db.farm_tables import FarmSeriesTB, FarmsTB

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


@pytest.fixture
def csv_file(tmp_path):
    # Out of order, a missing step at 10:45, power in "kw", times with a UTC offset.
    return write(
        tmp_path / "farm.csv",
        "Zeit,kw,ghi\n"
        "2024-05-01T10:30:00+02:00,0.3,300\n"
        "2024-05-01T10:00:00+02:00,0.1,100\n"
        "2024-05-01T10:15:00+02:00,0.2,\n"
        "2024-05-01T11:00:00+02:00,0.123456789012345,400\n",
    )


def test_a_farm_is_checked_stored_and_read_back(tmp_home, csv_file):
    record = farms.add_farm("roof", str(csv_file), 9.6, timezone="Asia/Shanghai", time_column="Zeit", power_column="kw")
    assert (record["freq"], record["gaps"], record["rows"], record["columns"]) == ("15min", 1, 4, ["power", "ghi"])
    assert (record["start"], record["end"]) == ("2024-05-01 16:00:00", "2024-05-01 17:00:00")
    assert farms.graph_filter(record) == {"userid": "local", "biz_id": "roof", "biz_type_code": "power"}
    assert record.pop("outcome") == "added" and farms.get_farm("roof") == record

    series = farms.load_series("roof")
    assert series.index.name == "dtime" and series.index.tz is None and series.index.is_monotonic_increasing
    assert list(series["power"]) == [0.1, 0.2, 0.3, 0.123456789012345]
    assert pd.isna(series["ghi"].iloc[1])
    # Half-open periods, and an end given as a day includes the day.
    assert list(farms.load_series("roof", "2024-05-01 16:15", "2024-05-01 16:45:00").index.minute) == [15, 30]
    assert len(farms.load_series("roof", None, "2024-05-01")) == 4

    # Kept as compressed CSV text in UTC, never as a pickle.
    stored = FarmSeriesTB.find_one(farm_id="roof")
    assert gzip.decompress(stored["data"]).decode("utf-8").startswith("dtime,power,ghi\n2024-05-01 08:00:00,0.1,")


@pytest.mark.parametrize(
    "text, kwargs, message",
    [
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 00:00,2\n2024-01-01 01:00,3\n", {}, "1 duplicate time(s) in column 'time', the first 2024-01-01 00:00:00"),
        ("time,power\n2024-01-01 00:00,1\nyesterday,2\n2024-01-01 02:00,3\n", {}, "1 time(s) in column 'time' cannot be read, the first 'yesterday' on line 3"),
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 01:00,x\n2024-01-01 02:00,3\n", {}, "column 'power' must be numeric, but line 3 holds 'x'"),
        ("time,power\n2024-01-01 00:00,\n2024-01-01 01:00,\n2024-01-01 02:00,\n", {}, "no measured power in any row"),
        ("time,power,wind\n2024-01-01 00:00,1,3\n2024-01-01 01:00,2,calm\n2024-01-01 02:00,3,4\n", {}, "column 'wind' must be numeric, but line 3 holds 'calm'"),
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 00:15,2\n2024-01-01 00:40,3\n", {}, "the times are not regular: 2024-01-01 00:40:00 follows"),
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 01:00,2\n", {}, "has 2 row(s): a farm needs at least 3"),
        ("when,power\n2024-01-01 00:00,1\n", {}, "has no column named dtime or time or timestamp"),
        ("time,output\n2024-01-01 00:00,1\n", {}, "has no column named power: name the power column with --power-column"),
        ("time,power\n2024-01-01 00:00,1\n", {"power_column": "kw"}, "has no power column 'kw'"),
        ("time,kw,power\n2024-01-01 00:00,1,2\n", {"power_column": "kw"}, "the column 'power' would be overwritten"),
        ("time,power\n", {}, "has no rows"),
        ("", {}, "cannot read"),
        ("time,power\n2024-01-01 00:00,1\n", {"capacity": 0}, "capacity must be a positive number of kW"),
        ("time,power\n2024-01-01 00:00,1\n", {"capacity": "lots"}, "capacity 'lots' is not a number"),
        ("time,power\n2024-01-01 00:00,1\n", {"capacity": 1e308}, "capacity must be a positive number of kW up to 1e+09, not 1e+308"),
        ("time,power\n2024-01-01 00:00,1\n", {"capacity": float("nan")}, "capacity must be a positive number of kW"),
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 01:00,1e400\n2024-01-01 02:00,3\n", {}, "column 'power' must hold finite numbers, but line 3 holds '1e400'"),
        ("time,power,wind\n2024-01-01 00:00,1,3\n2024-01-01 01:00,2,-inf\n2024-01-01 02:00,3,4\n", {}, "column 'wind' must hold finite numbers, but line 3 holds '-inf'"),
        # Cells the parser would read otherwise than a number of the text reading: the text reading's words.
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 01:00,NA\n2024-01-01 02:00,3\n", {}, "column 'power' must be numeric, but line 3 holds 'NA'"),
        ("time,power,sunny\n2024-01-01 00:00,1,True\n2024-01-01 01:00,2,False\n2024-01-01 02:00,3,True\n", {}, "column 'sunny' must be numeric, but line 2 holds 'True'"),
        ("time,power\n2024-01-01 00:00,1\n,2\n2024-01-01 02:00,3\n", {}, "1 time(s) in column 'time' cannot be read, the first '' on line 3"),
        ("time,power\n2024-01-01 00:00,1\n2024-01-01 01:00, Infinity\n2024-01-01 02:00,3\n", {}, "column 'power' must hold finite numbers, but line 3 holds 'Infinity'"),
        ("time,power\n2024-01-01 00:00,1\n", {"timezone": "Mars/Olympus"}, "unknown time zone 'Mars/Olympus'"),
        ("time,power\n2024-01-01 00:00,1\n", {"farm_id": "../x"}, "invalid farm id '../x'"),
        ("time,power\n2024-01-01 00:00+02:00,1\n2024-01-01 01:00,2\n2024-01-01 02:00,3\n", {},
         "column 'time' mixes times with an offset and times without one: line 2 has one ('2024-01-01 00:00+02:00'), "
         "line 3 has none ('2024-01-01 01:00')"),
        ("time,power\n2024-01-01T00:00:00,1\n2024-01-01T01:00:00.000Z,2\n2024-01-01T02:00:00-0700,3\n", {},
         "line 3 has one ('2024-01-01T01:00:00.000Z'), line 2 has none ('2024-01-01T00:00:00')"),
    ],
)
def test_bad_csv_files_and_parameters_are_refused_and_nothing_is_stored(tmp_home, tmp_path, text, kwargs, message):
    path = write(tmp_path / "bad.csv", text)
    arguments = dict({"farm_id": "bad", "capacity": 2.0}, **kwargs)
    farm_id, capacity = arguments.pop("farm_id"), arguments.pop("capacity")
    with pytest.raises(farms.FarmDataError) as caught:
        farms.add_farm(farm_id, str(path), capacity, **arguments)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert farms.list_farms() == []
    assert FarmSeriesTB.find(farm_id=farm_id) == []


FLOATS = [0.0, -0.0, 1.0, 0.1, 1 / 3, 1e-5, 1e-320, 5e-324, 1e15, 1e16, 123456789.123456789, -2.5e-7, 1.7976931348623157e308, float("nan")]


@pytest.mark.parametrize(
    "text",
    [
        # Integers, empty cells, quoted numbers, signs and exponents, digits beyond a float's precision.
        "time,power,ghi\n2024-01-01 00:00,1,\n2024-01-01 01:00,\"2.5\",7\n2024-01-01 02:00,+3E2,-0\n2024-01-01 03:00,, 0.1000000000000000055511151231257827\n",
        "time,power\n2024-01-01 00:00,0.30000000000000004\n2024-01-01 01:00,123456789012345678901\n2024-01-01 02:00,1e-320\n",
        # A text column beside the numbers makes the whole file go the text way.
        "time,power,note\n2024-01-01 00:00,1,\n2024-01-01 01:00,2,nan\n2024-01-01 02:00,3,\n",
    ],
)
def test_the_parser_s_numbers_are_the_text_reading_s_and_so_is_the_stored_text(tmp_path, text):
    path = write(tmp_path / "farm.csv", text)
    frame, _ = farms._series_frame(str(path), "UTC", None, None)
    table, label = farms.read_table(str(path))
    wanted = {}
    farms._pick_columns(table, label, None, None, (None, None), wanted)
    by_text, _ = farms._checked_frame(table, label, "UTC", 3, None, wanted)
    pd.testing.assert_frame_equal(frame, by_text)
    assert farms._encode(frame)[1] == farms._encode(by_text)[1]


def test_a_frame_s_infinite_number_is_refused_as_a_file_s_is(tmp_home):
    frame = pd.DataFrame({"time": pd.date_range("2024-01-01", periods=3, freq="h"), "power": [1.0, float("inf"), 2.0]})
    with pytest.raises(farms.FarmDataError, match="column 'power' must hold finite numbers, but line 3 holds"):
        farms.add_farm("frame", frame, 4.0)
    assert farms.list_farms() == []


def test_the_stored_text_is_the_writer_s_own():
    # The digest of a series is of this text: a farm stored before must compare equal when added again.
    index = pd.date_range("2024-03-30", periods=len(FLOATS), freq="h", name="dtime")
    frame = pd.DataFrame({"power": FLOATS, "a,b": FLOATS[::-1], 'c"d': [float(i) for i in range(len(FLOATS))]}, index=index)
    assert farms._csv_text(frame) == frame.to_csv(date_format=farms._TIME_TEXT)
    frame.index = frame.index + pd.Timedelta(milliseconds=1)
    blob, digest = farms._encode(frame.tz_localize("UTC"))
    assert gzip.decompress(blob).decode("utf-8") == frame.to_csv()


def test_a_missing_file_and_an_unknown_farm(tmp_home, tmp_path):
    with pytest.raises(farms.FarmDataError, match="no such file: .*none.csv"):
        farms.add_farm("x", str(tmp_path / "none.csv"), 1.0)
    with pytest.raises(farms.UnknownFarmError, match="unknown farm 'x': `tessaril farm list` lists them"):
        farms.load_series("x")


def test_adding_a_farm_again_is_unchanged_other_data_is_refused_unless_replaced(tmp_home, tmp_path):
    first = write(tmp_path / "a.csv", "time,power\n2024-01-01 00:00,1\n2024-01-01 01:00,2\n2024-01-01 02:00,3\n")
    # The same series in another order and spelling of its times: the same data.
    again = write(tmp_path / "a2.csv", "time,power\n2024-01-01T02:00,3\n2024-01-01 00:00,1.0\n2024-01-01 01:00,2\n")
    second = write(tmp_path / "b.csv", "time,power\n2024-01-01 00:00,2\n2024-01-01 00:30,2.5\n2024-01-01 01:00,3\n2024-01-01 01:30,3.5\n")
    assert farms.add_farm("f", str(first), 3.0)["outcome"] == "added"
    created = farms.get_farm("f")["created"]
    assert farms.add_farm("f", str(again), 3.0)["outcome"] == "unchanged"
    assert farms.get_farm("f")["created"] == created
    for csv, capacity, options, differs in [
        (second, 3.0, {}, "series"),
        (first, 4.0, {}, "capacity"),
        # The same local times in another zone are other moments: the series differs too.
        (first, 3.0, {"timezone": "Europe/Berlin"}, "series, timezone"),
        (first, 3.0, {"name": "Roof"}, "name"),
    ]:
        with pytest.raises(farms.FarmDataError, match="farm 'f' exists already with other %s: pass replace" % differs):
            farms.add_farm("f", str(csv), capacity, **options)
    assert list(farms.load_series("f")["power"]) == [1, 2, 3]
    record = farms.add_farm("f", str(second), 8.0, replace=True)
    assert (record["freq"], record["capacity"], record["outcome"]) == ("30min", 8.0, "replaced")
    assert list(farms.load_series("f")["power"]) == [2, 2.5, 3, 3.5]
    assert len(FarmsTB.find(farm_id="f")) == 1


def test_another_process_reads_the_same_farm(tmp_home, csv_file):
    farms.add_farm("roof", str(csv_file), 9.6, time_column="Zeit", power_column="kw")
    script = "from Tessaril import farms; s = farms.load_series('roof'); print(len(s), s['power'].sum(), farms.get_farm('roof')['freq'])"
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["4", str(farms.load_series("roof")["power"].sum()), "15min"]


def test_the_demo_farm_is_one_farm_among_others(tmp_home):
    record = farms.register_demo_farm()
    assert farms.register_demo_farm() == record
    assert (record["farm_id"], record["userid"], record["biz_type_code"], record["capacity"]) == ("pv-denver", "demo", "pv", 4.0)
    assert (record["freq"], record["rows"], record["start"]) == ("h", 2928, "2019-03-01 00:00:00")
    shipped = pd.read_csv(farms.DEMO_CSV, parse_dates=["dtime"]).set_index("dtime")
    pd.testing.assert_frame_equal(farms.load_series("pv-denver")[list(shipped.columns)], shipped.astype(float), check_freq=False)


def test_graphs_read_a_farm_through_the_farm_series_component(tmp_home, csv_file):
    from Tessaril import components
    from Tessaril.graph import Graph, Node

    farms.add_farm("roof", str(csv_file), 9.6, timezone="Europe/Berlin", time_column="Zeit", power_column="kw")
    ids = components.component_ids()
    assert ids["FarmSeries"] == 102
    graph = Graph({"id": None, "name": "g"})
    graph.add(Node(102, {"start_dt": "2024-05-01 10:15", "end_dt": "2024-05-01 10:30:00", "params": {"farm_id": "roof"}}))
    assert list(graph.training_data()["power"]) == [0.2, 0.3]
    with pytest.raises(ValueError, match="farm roof has no rows from 2025-01-01"):
        graph.load("2025-01-01", "2025-01-02")


def test_times_written_in_several_forms_and_power_not_measured_yet(tmp_home, tmp_path):
    mixed = write(tmp_path / "mixed.csv", "time,power\n2024-01-01 00:00,1\n2024-01-01T01:00:00,\n2024/01/01 02:00,3\n")
    assert farms.add_farm("mixed", str(mixed), 3.0)["rows"] == 3
    assert farms.load_series("mixed")["power"].isna().tolist() == [False, True, False]
