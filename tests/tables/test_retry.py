"""A unit of database work that loses a race runs again: on the conflicts it is
told of only, a bounded number of times, and the last error reaches the caller."""
import sqlite3
import threading

import pytest
from sqlalchemy import Column, Integer, MetaData, String, Table, func, insert, select
from sqlalchemy import exc as sa_exc

from Tessaril.db import retry


class DriverError(Exception):
    """A driver's error as SQLAlchemy wraps it, with the state PostgreSQL sent."""

    def __init__(self, state, attribute="sqlstate"):
        super().__init__("state %s" % state)
        setattr(self, attribute, state)


def wrapped(kind, orig):
    return kind("INSERT ...", {}, orig)


def unique_violation():
    return wrapped(sa_exc.IntegrityError, sqlite3.IntegrityError("UNIQUE constraint failed: slots.id"))


def failing(errors, result="done"):
    """A unit of work raising ``errors`` in turn, then returning ``result``; its calls."""
    calls = []

    def work():
        calls.append(len(calls))
        if len(calls) <= len(errors):
            raise errors[len(calls) - 1]
        return result

    return work, calls


CONFLICTS = {
    "unique key": unique_violation,
    "deadlock (psycopg)": lambda: wrapped(sa_exc.OperationalError, DriverError("40P01")),
    "serialization (psycopg2)": lambda: wrapped(sa_exc.OperationalError, DriverError("40001", "pgcode")),
    "lost compare-and-set": retry.Conflict,
}


@pytest.mark.parametrize("make", list(CONFLICTS.values()), ids=list(CONFLICTS))
def test_a_conflict_runs_the_work_again_until_it_succeeds(make):
    work, calls = failing([make(), make()])
    assert retry.retried(work, attempts=3) == "done" and len(calls) == 3


@pytest.mark.parametrize("attempts", [1, 4])
def test_after_the_last_attempt_its_error_reaches_the_caller_as_it_was(attempts):
    errors = [unique_violation() for _ in range(attempts + 1)]
    work, calls = failing(errors)
    with pytest.raises(sa_exc.IntegrityError) as raised:
        retry.retried(work, attempts=attempts)
    assert raised.value is errors[attempts - 1] and len(calls) == attempts
    assert raised.value.__context__ is None  # not chained to the attempts before it


@pytest.mark.parametrize(
    "error, when",
    [
        (ValueError("a user's mistake"), retry.is_conflict),
        (wrapped(sa_exc.OperationalError, DriverError("57P01")), retry.is_conflict),  # the server shut the session
        (wrapped(sa_exc.OperationalError, sqlite3.OperationalError("database is locked")), retry.is_conflict),
        (unique_violation(), None),  # only the unit's own Conflict
        (sqlite3.OperationalError("disk I/O error"), retry.is_busy),
        # Never caught, whatever the caller counts as a conflict.
        (KeyboardInterrupt(), lambda exc: True),
        (SystemExit(3), lambda exc: True),
    ],
    ids=["other error", "other server state", "busy file by default", "only Conflict", "not busy", "interrupt", "exit"],
)
def test_other_errors_reach_the_caller_at_the_first_attempt(error, when):
    work, calls = failing([error])
    with pytest.raises(type(error)) as raised:
        retry.retried(work, attempts=5, when=when)
    assert raised.value is error and len(calls) == 1


@pytest.mark.parametrize(
    "error, busy",
    [
        (sqlite3.OperationalError("database is locked"), True),
        (sqlite3.OperationalError("database table is locked"), True),
        (wrapped(sa_exc.OperationalError, sqlite3.OperationalError("database is busy")), True),
        (sqlite3.OperationalError("no such table: slots"), False),
        (unique_violation(), False),
    ],
)
def test_a_busy_sqlite_file_is_told_from_other_errors(error, busy):
    assert retry.is_busy(error) is busy


def test_the_pause_between_attempts_doubles_up_to_its_limit_and_time_ends_the_retries(monkeypatch):
    clock, slept = [0.0], []

    def sleep(seconds):
        slept.append(seconds)
        clock[0] += seconds

    monkeypatch.setattr(retry.time, "sleep", sleep)
    monkeypatch.setattr(retry.time, "monotonic", lambda: clock[0])
    work, calls = failing([retry.Conflict() for _ in range(100)])
    with pytest.raises(retry.Conflict):
        retry.retried(work, attempts=None, pause=0.01, max_pause=0.05, seconds=0.2)
    assert slept[:5] == pytest.approx([0.01, 0.02, 0.04, 0.05, 0.05])
    # It gives up at the first failure after the time is up, having slept into it once.
    assert sum(slept[:-1]) <= 0.2 < sum(slept) and len(calls) == len(slept) + 1


def test_no_pause_by_default(monkeypatch):
    monkeypatch.setattr(retry.time, "sleep", lambda seconds: pytest.fail("slept"))
    work, calls = failing([retry.Conflict()])
    assert retry.retried(work) == "done" and len(calls) == 2


@pytest.mark.parametrize("attempts, seconds", [(0, None), (None, None)])
def test_retries_without_an_end_are_refused(attempts, seconds):
    with pytest.raises(ValueError, match="attempts"):
        retry.retried(lambda: None, attempts=attempts, seconds=seconds)


def test_two_writers_taking_the_next_id_at_once_both_get_one(database):
    # Both read the same highest id before either inserts: the database refuses
    # the second insert, which runs again, reads the winner's id and takes the next.
    from Tessaril.db import models

    slots = Table("retry_slots", MetaData(), Column("id", Integer, primary_key=True, autoincrement=False), Column("owner", String(8)))
    engine = models.get_engine()
    slots.create(engine)
    barrier = threading.Barrier(2, timeout=30)
    taken, attempts, errors = {}, [], []

    def take(owner):
        def next_slot():
            with engine.connect() as connection:
                highest = connection.execute(select(func.max(slots.c.id))).scalar() or 0
            attempts.append(owner)
            if attempts.count(owner) == 1:
                barrier.wait()
            with engine.begin() as connection:
                connection.execute(insert(slots).values(id=highest + 1, owner=owner))
            return highest + 1

        try:
            taken[owner] = retry.retried(next_slot, attempts=3)
        except Exception as exc:  # reported below
            errors.append(exc)

    try:
        threads = [threading.Thread(target=take, args=(owner,)) for owner in ("a", "b")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not errors, errors
        assert sorted(taken.values()) == [1, 2] and len(attempts) == 3
        with engine.connect() as connection:
            assert {owner: slot for owner, slot in connection.execute(select(slots.c.owner, slots.c.id))} == taken
    finally:
        slots.drop(engine)
