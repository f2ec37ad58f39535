import pytest

from postgres_support import fresh_postgres_tables


@pytest.fixture
def postgres(tmp_home, monkeypatch):
    """The table models on the PostgreSQL database that TESSARIL_TEST_POSTGRES_URL
    names (.ci/run starts one), with every table made anew; the URL."""
    with fresh_postgres_tables(monkeypatch) as url:
        yield url
