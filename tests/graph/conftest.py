import pytest


@pytest.fixture
def registered(db):
    """A fresh SQLite database with the shipped catalogue registered; the
    catalogue's component ids by class name."""
    from Tessaril import catalogue, components

    catalogue.register()
    return components.component_ids()
