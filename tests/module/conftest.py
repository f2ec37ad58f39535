import pytest

from component_records import ErrorLog, StandInTable
from Tessaril.config import settings


@pytest.fixture
def mod():
    import Tessaril.core.module

    return Tessaril.core.module


@pytest.fixture
def log(mod, monkeypatch):
    errors = ErrorLog()
    monkeypatch.setattr(mod, "rlog", errors)
    return errors


@pytest.fixture
def tables(mod, monkeypatch):
    """Installs stand-in tables in the module: tables(components, types)."""

    def install(components=(), types=()):
        installed = {
            "ModulesTB": StandInTable(components),
            "OnlineGraphsModulesTB": StandInTable(),
            "AlgoModTypeTB": StandInTable(types),
        }
        for name, table in installed.items():
            monkeypatch.setattr(mod, name, table)
        return installed

    return install


@pytest.fixture
def cache(tmp_home):
    """The code cache folder of a fresh home (not created yet)."""
    return settings.CUSTOM_CACHE_PATH
