import os

import pytest

from Tessaril.config import settings

URL_VARIABLE = "TESSARIL_TEST_POSTGRES_URL"


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_home, monkeypatch):
    """The table models with every table made anew, on a SQLite file and on the
    PostgreSQL database that TESSARIL_TEST_POSTGRES_URL names (skipped without it);
    the database URL. ``parametrize("database", ["postgresql"], indirect=True)``
    picks one."""
    from Tessaril.db import models

    if request.param == "postgresql":
        url = os.environ.get(URL_VARIABLE)
        if not url:
            pytest.skip("%s is not set: no PostgreSQL server to test against" % URL_VARIABLE)
        monkeypatch.setenv("TESSARIL_DATABASE_URL", url)
        settings.reset()
        models.dispose_engine()
        models.metadata.drop_all(models.get_engine())
    models.create_all()
    yield settings.DATABASE_URL
    models.dispose_engine()
    if request.param == "postgresql":
        models.metadata.drop_all(models.get_engine())
        models.dispose_engine()
