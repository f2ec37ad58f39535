"""The local cluster's size and what its workers hold before their first task."""
import pytest

from Tessaril import fleet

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


def _loaded_libraries():
    import sys

    return sorted({name.split(".")[0] for name in sys.modules} & {"sklearn", "pandas", "matplotlib", "tqdm", "sqlalchemy"})


def test_a_local_worker_imports_what_its_tasks_need_only(tmp_home):
    with fleet.fleet_client(workers=1) as client:
        (loaded,) = client.run(_loaded_libraries).values()
    assert loaded == []
