import pytest

from Tessaril.config import settings

from postgres_support import fresh_postgres_tables


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_home, monkeypatch):
    """The table models with every table made anew, on a SQLite file and on the
    PostgreSQL database that TESSARIL_TEST_POSTGRES_URL names (skipped without it);
    the database URL. ``parametrize("database", ["postgresql"], indirect=True)``
    picks one."""
    from Tessaril.db import models

    if request.param == "postgresql":
        with fresh_postgres_tables(monkeypatch) as url:
            yield url
        return
    models.ensure_tables()
    yield settings.DATABASE_URL
    models.dispose_engine()
