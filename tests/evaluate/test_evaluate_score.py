import datetime

import pytest

import Tessaril.core.modcls.evaluate as ev
from evaluate_support import farm_now

NOW = datetime.datetime(2024, 5, 6, 23, 30, 1, 250)


class Clock(datetime.datetime):
    """The module's datetime global, patched: the time is read through it, in UTC."""

    @classmethod
    def now(cls, tz=None):
        assert tz is datetime.timezone.utc
        return NOW.replace(tzinfo=tz)


@pytest.fixture
def clock(monkeypatch):
    monkeypatch.setattr(ev, "datetime", Clock)
    return str(NOW + datetime.timedelta(hours=8))


FAILED = [("score", -999999), ("e_status", "error")]


@pytest.mark.parametrize(
    "score, fields",
    [
        (0, FAILED),
        (-0.0, FAILED),
        ("0", FAILED),
        (-100000, FAILED),
        (float("nan"), FAILED),
        (float("inf"), FAILED),
        (float("-inf"), FAILED),
        ("nan", FAILED),
        (-99999, [("score", -99999.0), ("e_status", "success")]),
        ("0.12345", [("score", 0.123), ("e_status", "success")]),
        (True, [("score", 1.0), ("e_status", "success")]),
        (2.0005, [("score", round(2.0005, 3)), ("e_status", "success")]),
    ],
)
def test_update_score_writes_one_update(host, clock, score, fields):
    assert ev.update_score(5, score, None) is None
    [(written, filters)] = host.table.updates
    assert filters == {"id": 5}
    assert dict(written) == dict(fields, evaluate_time=clock)
    expected_order = ["score", "e_status", "evaluate_time"] if fields is FAILED else ["score", "evaluate_time", "e_status"]
    assert [k for k, _ in written] == expected_order
    assert type(dict(written)["score"]) is (int if fields is FAILED else float)


def test_evaluation_time_is_utc_plus_eight_as_text(host):
    before = farm_now()
    ev.update_score(1, 0.5, 0.4)
    after = farm_now()
    [(written, _)] = host.table.updates
    text = dict(written)["evaluate_time"]
    assert type(text) is str and before <= datetime.datetime.fromisoformat(text) <= after


def test_the_evaluation_time_is_read_without_utcnow(host, monkeypatch):
    """utcnow() is deprecated and due for removal: the time is now(UTC) through the
    patched global, its text the naive UTC+8 text it always was."""

    class NoUtcNow(datetime.datetime):
        asked = []

        @classmethod
        def utcnow(cls):
            raise AssertionError("utcnow() is not to be used")

        @classmethod
        def now(cls, tz=None):
            cls.asked.append(tz)
            return datetime.datetime(2024, 12, 31, 20, 15, 0, 7, tzinfo=tz)

    monkeypatch.setattr(ev, "datetime", NoUtcNow)
    ev.update_score(1, 0, 0.4)
    assert NoUtcNow.asked == [datetime.timezone.utc]
    assert dict(host.table.updates[0][0])["evaluate_time"] == "2025-01-01 04:15:00.000007"
    assert not hasattr(ev, "timezone") and not hasattr(ev, "utc")


def test_whole_seconds_have_no_fraction(host, monkeypatch):
    class Exact(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.datetime(2024, 1, 1, 16, 0, 0, tzinfo=tz)

    monkeypatch.setattr(ev, "datetime", Exact)
    ev.update_score(1, 0.5, 0.4)
    assert dict(host.table.updates[0][0])["evaluate_time"] == "2024-01-02 00:00:00"


@pytest.mark.parametrize("call", [lambda: ev.update_score(5, 0.7, 0.8, use_online_db=True),
                                  lambda: ev.update_score(5, 0, 0.8, True),
                                  lambda: ev.update_score(graph_id=5, score=-1e9, ori_score=0, use_online_db=1)])
def test_nothing_is_written_online(host, call):
    assert call() is None
    assert host.table.updates == []


@pytest.mark.parametrize("score, error", [("abc", ValueError), (None, TypeError), ([1], TypeError)])
def test_unconvertible_score_writes_nothing(host, score, error):
    with pytest.raises(error):
        ev.update_score(5, score, 0.8)
    with pytest.raises(error):
        ev.update_score(5, score, 0.8, True)
    assert host.table.updates == []


def test_table_errors_propagate(host):
    host.table.fail_on_where = True
    with pytest.raises(RuntimeError, match="database is gone"):
        ev.update_score(5, 0.5, 0.8)


def test_update_score_arguments():
    with pytest.raises(TypeError, match=r"update_score\(\) missing 1 required positional argument: 'ori_score'"):
        ev.update_score(1, 2)
    with pytest.raises(TypeError, match=r"update_score\(\) takes from 3 to 4 positional arguments but 5 were given"):
        ev.update_score(1, 2, 3, 4, 5)

