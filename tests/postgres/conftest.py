import os

import pytest

from Tessaril.config import settings

URL_VARIABLE = "TESSARIL_TEST_POSTGRES_URL"


@pytest.fixture
def postgres(tmp_home, monkeypatch):
    """The table models on the PostgreSQL database that TESSARIL_TEST_POSTGRES_URL
    names (.ci/run starts one), with every table made anew; the URL."""
    from Tessaril.db import models

    url = os.environ.get(URL_VARIABLE)
    if not url:
        pytest.skip("%s is not set: no PostgreSQL server to test against" % URL_VARIABLE)
    monkeypatch.setenv("TESSARIL_DATABASE_URL", url)
    settings.reset()
    models.dispose_engine()
    models.metadata.drop_all(models.get_engine())
    models.create_all()
    yield url
    models.metadata.drop_all(models.get_engine())
    models.dispose_engine()
