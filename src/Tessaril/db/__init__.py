"""The package database: table models in ``Tessaril.db.models``."""
