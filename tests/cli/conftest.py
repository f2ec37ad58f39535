import pytest
from cli_support import cli_runner

from Tessaril.config import settings
from Tessaril.logger import rlog

SETTING_VARIABLES = ("TESSARIL_HOME", "TESSARIL_DATABASE_URL", "TESSARIL_CUSTOM_CACHE_PATH", "TESSARIL_GRAPH_STORE", "TESSARIL_GRAPH_STORE_PATH", "TESSARIL_SQLITE_WAL")


@pytest.fixture(autouse=True)
def keep_log_level():
    # The command line silences the package log for the whole process.
    level = rlog.level
    yield
    rlog.setLevel(level)


def fresh_settings(monkeypatch):
    from Tessaril.db import models

    for variable in SETTING_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    settings.reset()
    models.dispose_engine()


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    """One `tessaril demo` in a fresh workspace: (workspace, result)."""
    from Tessaril.cli import main
    from Tessaril.db import models

    home = tmp_path_factory.mktemp("workspace")
    with pytest.MonkeyPatch.context() as monkeypatch:
        fresh_settings(monkeypatch)
        level = rlog.level
        result = cli_runner().invoke(main, ["demo", "--home", str(home)])
        rlog.setLevel(level)
        yield home, result
        models.dispose_engine()
    settings.reset()


@pytest.fixture
def workspace(demo_run, monkeypatch):
    """The demo's workspace, with the settings pointing at it."""
    home, result = demo_run
    assert result.exit_code == 0, result.stdout + result.stderr
    fresh_settings(monkeypatch)
    settings.HOME = str(home)
    yield home
    settings.reset()
