"""The PostgreSQL database that the PostgreSQL tests run against: the one that
TESSARIL_TEST_POSTGRES_URL names (.ci/run starts a server for it)."""
import contextlib
import os

import pytest

URL_VARIABLE = "TESSARIL_TEST_POSTGRES_URL"


def postgres_url():
    """The test database's URL; the test is skipped when none is named."""
    url = os.environ.get(URL_VARIABLE)
    if not url:
        pytest.skip("%s is not set: no PostgreSQL server to test against" % URL_VARIABLE)
    return url


def drop_every_table(engine):
    """Drop the package's tables and the record of their revision."""
    from sqlalchemy import text

    from Tessaril.db import models

    models.metadata.drop_all(engine)
    with engine.begin() as connection:
        connection.execute(text("DROP TABLE IF EXISTS alembic_version"))


@contextlib.contextmanager
def fresh_postgres_tables(monkeypatch, create=True):
    """The settings and table models on the test database with every table
    dropped, then made anew (or, without ``create``, left for the test to make);
    the tables are dropped again afterwards. Yields the URL."""
    from Tessaril.config import settings
    from Tessaril.db import models

    url = postgres_url()
    monkeypatch.setenv("TESSARIL_DATABASE_URL", url)
    settings.reset()
    models.dispose_engine()
    drop_every_table(models.get_engine())
    if create:
        models.ensure_tables()
    else:
        # The next engine is made by the test, which then meets an empty database.
        models.dispose_engine()
    yield url
    drop_every_table(models.get_engine())
    models.dispose_engine()
