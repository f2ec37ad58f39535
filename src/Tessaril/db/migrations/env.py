"""Alembic's entry to the package's migrations (``Tessaril.db.schema.alembic_config``).

The upgrade of ``Tessaril.db.schema`` hands its own connection, which holds
the database's upgrade lock, and commits it; Alembic's commands run without
one get the database of ``settings.DATABASE_URL``.
"""
from alembic import context

from Tessaril.config import settings
from Tessaril.db import models


def _run(connection):
    context.configure(connection=connection, target_metadata=models.metadata)
    with context.begin_transaction():
        context.run_migrations()


connection = context.config.attributes.get("connection")
if connection is not None:
    _run(connection)
else:
    engine = models.make_engine(settings.DATABASE_URL)
    try:
        with engine.connect() as own:
            _run(own)
    finally:
        engine.dispose()
