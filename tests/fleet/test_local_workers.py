"""The local cluster's size and what its workers hold before their first task."""
import pytest

from Tessaril.operation import fleet

GIB = 2**30


@pytest.mark.parametrize(
    "cores, available, limit, expected",
    [
        (16, 64 * GIB, 1024 * GIB, 16),  # the cores decide
        (16, 2 * GIB, 1024 * GIB, 5),  # the memory decides: 2 GiB at 384 MiB a worker
        (16, 64 * GIB, 1 * GIB, 2),  # a control group's limit below what the machine has free
        (4, 100 * 2**20, 1024 * GIB, 1),  # never none
    ],
)
def test_the_default_worker_count_fits_cores_and_memory(monkeypatch, cores, available, limit, expected):
    import psutil
    from distributed import system

    monkeypatch.setattr(system, "MEMORY_LIMIT", limit)
    monkeypatch.setattr(fleet.os, "cpu_count", lambda: cores)
    monkeypatch.setattr(psutil, "virtual_memory", lambda: type("Memory", (), {"available": available})())
    assert fleet.default_worker_count() == expected
    assert fleet._worker_count(None) == expected and fleet._worker_count(3) == 3


def _not_loaded(names):
    import sys

    return [name for name in names if name not in sys.modules]


def test_a_local_worker_imports_what_its_tasks_need_as_it_starts(tmp_home):
    # Its first task then costs what its later ones do: the imports are the start's.
    wanted = fleet.task_modules()
    assert {"pandas", "sklearn.linear_model", "Tessaril.modelling.evaluation", "Tessaril.modelling.training"} <= set(wanted)
    with fleet.fleet_client(workers=1) as client:
        (missing,) = client.run(_not_loaded, wanted).values()
    assert missing == []


@pytest.mark.parametrize("always, started", [(False, 2), (True, 1)])
def test_a_local_worker_that_fails_to_start_is_started_again_or_the_others_go_on(tmp_home, monkeypatch, caplog, always, started):
    import logging

    from distributed import Nanny

    start = Nanny.start_unsafe
    left = {"failures": 1}

    async def flaky(self):
        # As a worker process that dies while it starts: once, or the second one every time.
        if (always and str(self.name) == "1") or (not always and left["failures"]):
            left["failures"] -= 1
            raise RuntimeError("Nanny failed to start worker process")
        return await start(self)

    monkeypatch.setattr(Nanny, "start_unsafe", flaky)
    with caplog.at_level(logging.INFO, logger="Tessaril"), fleet.fleet_client(workers=2) as client:
        assert len(client.scheduler_info()["workers"]) == started
        assert client.submit(sum, [1, 2]).result() == 3
    warnings = [r.getMessage() for r in caplog.records if r.name == "Tessaril" and r.levelno == logging.WARNING]
    assert warnings == ([] if started == 2 else ["1 of the 2 local workers started: going on with 1"])
