"""The package database: table models in ``Tessaril.db.models``.

Tables of the product beyond the component and graph tables live in modules of
their own beside it, on the same metadata; they are imported here so that the
schema (``Tessaril.db.schema``) has every table whichever module a program imported.
"""
from Tessaril.db import models  # noqa: F401
from Tessaril.db import graph_store_tables  # noqa: F401
from Tessaril.db import farm_tables  # noqa: F401,E402  (the farm tables, on models.metadata)
from Tessaril.db import graph_identity  # noqa: F401  (the unique index of graph rows)
from Tessaril.db import deployment_tables, evaluation_tables, forecast_tables, monitor_tables, weather_tables  # noqa: F401  (tables on models.metadata)
from Tessaril.db import claim_tables  # noqa: F401  (who works on a running graph)
from Tessaril.db import evaluation_forecasts  # noqa: F401  (the back-tests kept with evaluations)
