import os
import pathlib

import pytest

from Tessaril.config import Settings

HOME = os.path.abspath("/srv/tessaril")


@pytest.mark.parametrize(
    "environ, expected",
    [
        (
            {},
            {
                "HOME": os.path.expanduser("~/.tessaril"),
                "DATABASE_URL": "sqlite:///" + os.path.join(os.path.expanduser("~/.tessaril"), "tessaril.db"),
                "CUSTOM_CACHE_PATH": os.path.join(os.path.expanduser("~/.tessaril"), "custom"),
                "GRAPH_STORE_PATH": os.path.join(os.path.expanduser("~/.tessaril"), "graphs"),
            },
        ),
        (
            {"TESSARIL_HOME": HOME},
            {
                "HOME": HOME,
                "DATABASE_URL": "sqlite:///" + os.path.join(HOME, "tessaril.db"),
                "CUSTOM_CACHE_PATH": os.path.join(HOME, "custom"),
                "GRAPH_STORE_PATH": os.path.join(HOME, "graphs"),
            },
        ),
        (
            {
                "TESSARIL_HOME": HOME,
                "TESSARIL_DATABASE_URL": "postgresql://db/tessaril",
                "TESSARIL_CUSTOM_CACHE_PATH": "/opt/cache",
                "TESSARIL_GRAPH_STORE_PATH": "",
            },
            {
                "HOME": HOME,
                "DATABASE_URL": "postgresql://db/tessaril",
                "CUSTOM_CACHE_PATH": os.path.abspath("/opt/cache"),
                "GRAPH_STORE_PATH": os.path.join(HOME, "graphs"),
            },
        ),
    ],
    ids=["defaults", "home", "explicit-and-empty"],
)
def test_settings_come_from_the_environment(environ, expected):
    settings = Settings(environ)
    assert {name: getattr(settings, name) for name in expected} == expected


def test_derived_settings_follow_home_until_set():
    settings = Settings({"TESSARIL_GRAPH_STORE_PATH": "/data/graphs"})
    settings.CUSTOM_CACHE_PATH = pathlib.Path("/opt/cache")
    settings.HOME = pathlib.Path(HOME)

    assert settings.DATABASE_URL == "sqlite:///" + os.path.join(HOME, "tessaril.db")
    assert settings.CUSTOM_CACHE_PATH == os.path.abspath("/opt/cache")
    assert settings.GRAPH_STORE_PATH == os.path.abspath("/data/graphs")

    settings.CUSTOM_CACHE_PATH = None
    del settings.GRAPH_STORE_PATH  # back to the environment's value, not HOME's
    assert settings.CUSTOM_CACHE_PATH == os.path.join(HOME, "custom")
    assert settings.GRAPH_STORE_PATH == os.path.abspath("/data/graphs")


def test_reset_forgets_assignments():
    settings = Settings({})
    settings.HOME = HOME
    settings.DATABASE_URL = "mysql://db/t"
    settings.reset({"TESSARIL_HOME": "/elsewhere"})
    assert settings.HOME == os.path.abspath("/elsewhere")
    assert settings.DATABASE_URL.endswith(os.path.join("elsewhere", "tessaril.db"))


@pytest.mark.parametrize(
    "name, value, error",
    [("DATABASE_URL", 5, TypeError), ("HOME", 5, TypeError), ("HOMEDIR", "/x", AttributeError)],
)
def test_bad_assignments_fail(name, value, error):
    with pytest.raises(error):
        setattr(Settings({}), name, value)


def test_settings_can_be_patched_and_restored():
    from unittest import mock

    settings = Settings({"TESSARIL_HOME": HOME})
    with mock.patch.object(settings, "CUSTOM_CACHE_PATH", "/tmp/patched"):
        assert settings.CUSTOM_CACHE_PATH == os.path.abspath("/tmp/patched")
    assert settings.CUSTOM_CACHE_PATH == os.path.join(HOME, "custom")
