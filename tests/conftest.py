import sys

import pytest

from Tessaril.config import settings

SETTING_VARIABLES = (
    "TESSARIL_HOME",
    "TESSARIL_DATABASE_URL",
    "TESSARIL_CUSTOM_CACHE_PATH",
    "TESSARIL_GRAPH_STORE",
    "TESSARIL_GRAPH_STORE_PATH",
)


def _forget_custom_modules():
    for name in [n for n in sys.modules if n == "custom" or n.startswith("custom.")]:
        del sys.modules[name]


@pytest.fixture
def tmp_home(tmp_path, monkeypatch):
    """Settings under a fresh home folder: a new SQLite file, code cache and graph
    store, a new engine, and no custom modules left from earlier tests."""
    from Tessaril.db import models

    home = tmp_path / "home"
    for variable in SETTING_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("TESSARIL_HOME", str(home))
    settings.reset()
    models.dispose_engine()
    _forget_custom_modules()
    yield home
    _forget_custom_modules()
    models.dispose_engine()
    monkeypatch.undo()
    settings.reset()


@pytest.fixture
def db(tmp_home):
    """The table models on a fresh SQLite database with every table created."""
    from Tessaril.db import models

    models.create_all()
    return models
