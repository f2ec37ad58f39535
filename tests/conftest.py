import os
import re
import sys
import warnings

import pytest

from Tessaril.config import settings

SETTING_VARIABLES = (
    "TESSARIL_HOME",
    "TESSARIL_DATABASE_URL",
    "TESSARIL_CUSTOM_CACHE_PATH",
    "TESSARIL_GRAPH_STORE",
    "TESSARIL_GRAPH_STORE_PATH",
    "TESSARIL_CLAIM_EXPIRY",
    "TESSARIL_CODE_CHECK_TIMEOUT",
    "TESSARIL_SQLITE_WAL",
)


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
THIRD_PARTY_FILTERS = []


def _pandas_own_warnings():
    """Filters for the warnings this pandas raises inside a plain `pd.Timedelta(days=1)`
    (pandas 2.2 under NumPy 2.5 does, from compiled code, so they are attributed to
    the caller): third-party warnings, though they seem to come from our code."""
    import pandas as pd

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        pd.Timedelta(days=1)
    # The message is a pattern matched at its start; a filter line ends it at a colon.
    return sorted({"default:%s:%s" % (re.escape(str(w.message).split(":")[0]), w.category.__name__) for w in seen})


def pytest_configure(config):
    THIRD_PARTY_FILTERS[:] = _pandas_own_warnings()
    for line in THIRD_PARTY_FILTERS:
        config.addinivalue_line("filterwarnings", line)


def pytest_collection_finish(session):
    """Warnings attributed to the test modules and their helpers fail their test, as
    those of the package do (pyproject.toml has the rest of the policy). Their module
    names depend on pytest's import mode, so they are found by file."""
    names = sorted(
        name
        for name, module in list(sys.modules.items())
        if os.path.abspath(getattr(module, "__file__", None) or os.devnull).startswith(TESTS_DIR + os.sep)
    )
    if names:
        session.config.addinivalue_line("filterwarnings", "error:::(%s)$" % "|".join(map(re.escape, names)))
    # The last matching filter wins: third-party warnings stay exempt in the tests too.
    for line in THIRD_PARTY_FILTERS:
        session.config.addinivalue_line("filterwarnings", line)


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

    models.ensure_tables()
    return models
