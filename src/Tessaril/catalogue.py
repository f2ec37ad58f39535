"""The catalogue the package ships: its built-in node classes and a set of real
components under them, registered in the component tables.

Level 1 are the built-in node classes, under the ids of ``MODULES_ID``. Level 2
are their implementations, one of each way a component's class is found: a
module shipped in ``Tessaril.core.modules``, a scikit-learn class by its
import path, and a class whose source is kept in its record. Every id is fixed,
so graphs trained against one database name the same components in another;
they stay below 1001, where the ids of users' components begin
(``Tessaril.components``).
"""
import collections

from sqlalchemy import text

from Tessaril.constants import MODULES, MODULES_ID, MTYPE
from Tessaril.db import models
from Tessaril.db.retry import retried

__all__ = ["COMPONENT_TYPES", "NODE_CLASSES", "COMPONENTS", "IRRADIANCE_BY_HOUR_CODE", "register", "show_catalogue", "catalogue_entries", "listing"]

# The component types (AlgoModTypeTB), by id.
COMPONENT_TYPES = {
    1: "data source",
    2: "feature engineering",
    3: "regression",
    4: "post-processing",
    5: "evaluation",
}

# Level 1: (class name, display name); the id is MODULES_ID[class name].
NODE_CLASSES = [
    (MODULES.DATASOURCE, "Data source"),
    (MODULES.TRANSFORMER, "Transformer"),
    (MODULES.ESTIMATOR, "Estimator"),
    (MODULES.ENSEMBLE, "Ensemble"),
    (MODULES.POSTPROCESSOR, "Post-processor"),
    (MODULES.METRICS, "Metrics"),
    (MODULES.RUNNER, "Runner"),
    (MODULES.EVALUATE, "Evaluate"),
]

# Source kept in the catalogue itself: the component is written to the code
# cache and imported from there. Bump the version when the code changes.
IRRADIANCE_BY_HOUR_CODE = '''\
import numpy as np


class IrradianceByHour(object):
    """Power as a blend of the irradiance columns, fitted separately for each
    hour of the day: the sun's angle to the panels, which decides how much of
    the beam and of the diffuse light they turn into power, repeats by the hour.
    Least squares without intercept: no light, no power."""

    # Each forecast row depends only on the same input row.
    row_wise = True

    def __init__(self, columns=("beam", "diffuse")):
        self.columns = list(columns)

    def fit(self, X, y):
        values = X[self.columns].to_numpy(dtype=float)
        target = np.asarray(y, dtype=float)
        hours = X.index.hour.to_numpy()
        self.coef_ = np.zeros((24, len(self.columns)))
        for hour in np.unique(hours):
            rows = hours == hour
            self.coef_[hour] = np.linalg.lstsq(values[rows], target[rows], rcond=None)[0]
        return self

    def predict(self, X):
        values = X[self.columns].to_numpy(dtype=float)
        return (values * self.coef_[X.index.hour.to_numpy()]).sum(axis=1)
'''

# Level 2: id, display name, class name (import path for OUTER), type, parent
# class name, component type, and for stored source its code and version.
COMPONENTS = [
    (101, "Farm CSV", "FarmCSV", MTYPE.INNER_NON_CUSTOM, MODULES.DATASOURCE, 1, None, None),
    (102, "Farm series", "FarmSeries", MTYPE.INNER_NON_CUSTOM, MODULES.DATASOURCE, 1, None, None),
    (111, "Lag features", "LagFeatures", MTYPE.INNER_NON_CUSTOM, MODULES.TRANSFORMER, 2, None, None),
    (112, "Calendar features", "CalendarFeatures", MTYPE.INNER_NON_CUSTOM, MODULES.TRANSFORMER, 2, None, None),
    (113, "Standard scaler", "sklearn.preprocessing.StandardScaler", MTYPE.OUTER, MODULES.TRANSFORMER, 2, None, None),
    (121, "Day-ahead persistence", "DayAheadPersistence", MTYPE.INNER_NON_CUSTOM, MODULES.ESTIMATOR, 3, None, None),
    (122, "Ridge regression", "sklearn.linear_model.Ridge", MTYPE.OUTER, MODULES.ESTIMATOR, 3, None, None),
    (123, "Gradient boosting", "sklearn.ensemble.GradientBoostingRegressor", MTYPE.OUTER, MODULES.ESTIMATOR, 3, None, None),
    (124, "Nearest neighbours", "sklearn.neighbors.KNeighborsRegressor", MTYPE.OUTER, MODULES.ESTIMATOR, 3, None, None),
    (125, "Random forest", "sklearn.ensemble.RandomForestRegressor", MTYPE.OUTER, MODULES.ESTIMATOR, 3, None, None),
    (126, "Irradiance by hour", "IrradianceByHour", MTYPE.INNER_CUSTOM, MODULES.ESTIMATOR, 3, IRRADIANCE_BY_HOUR_CODE, "2"),
    (127, "Pretrained forecaster", "PretrainedForecaster", MTYPE.INNER_NON_CUSTOM, MODULES.ESTIMATOR, 3, None, None),
    (128, "Quantile boosting", "QuantileBoosting", MTYPE.INNER_NON_CUSTOM, MODULES.ESTIMATOR, 3, None, None),
    (129, "Linear quantile regression", "LinearQuantile", MTYPE.INNER_NON_CUSTOM, MODULES.ESTIMATOR, 3, None, None),
    (131, "Clip power", "ClipPower", MTYPE.INNER_NON_CUSTOM, MODULES.POSTPROCESSOR, 4, None, None),
    (132, "Calibrated quantiles", "CalibratedQuantiles", MTYPE.INNER_NON_CUSTOM, MODULES.POSTPROCESSOR, 4, None, None),
    (141, "Day-ahead accuracy", "DayAheadAccuracy", MTYPE.INNER_NON_CUSTOM, MODULES.EVALUATE, 5, None, None),
]


def _rows():
    for cls_name, name in NODE_CLASSES:
        yield {
            "id": MODULES_ID[cls_name],
            "name": name,
            "cls_name": cls_name,
            "mtype": MTYPE.CUSTOM,
            "level": 1,
            "available": 1,
            "parent_id": 0,
            "parent_cls_name": "",
            "code": None,
            "version": None,
            "algo_type_id": None,
        }
    for mod_id, name, cls_name, mtype, parent, type_id, code, version in COMPONENTS:
        yield {
            "id": mod_id,
            "name": name,
            "cls_name": cls_name,
            "mtype": mtype,
            "level": 2,
            "available": 1,
            "parent_id": MODULES_ID[parent],
            "parent_cls_name": "",
            "code": code,
            "version": version,
            "algo_type_id": type_id,
        }


def _put(table, row):
    """Insert the row, or bring the stored row with its id up to date."""

    def put():
        # Read as stored, unverified: a record that no longer verifies is
        # restored by what the package ships, or left to be refused where it is used.
        stored = getattr(table, "stored", table).find_one(id=row["id"])
        if stored is None:
            table.insert(**row)
            return True
        if "cls_name" in row and stored["cls_name"] != row["cls_name"]:
            raise ValueError(
                "component id %s is taken by %s (%s), not %s: the catalogue cannot be registered in this database"
                % (row["id"], stored["name"], stored["cls_name"], row["cls_name"])
            )
        wanted = row
        if table is models.ModulesTB and not stored["available"] and _retired(row["id"]):
            # A retired component stays retired, shipped or not.
            wanted = dict(row, available=stored["available"])
        changed = {key: value for key, value in wanted.items() if key not in ("id", "mac") and stored.get(key) != value}
        if changed:
            table.set(**changed).where(id=row["id"])
        return bool(changed)

    # Another worker that registered it at the same moment: compare with theirs.
    return retried(put, 2)


def _retired(component_id):
    from Tessaril.db.retired import component_retired_at

    return component_retired_at(component_id) is not None


def advance_id_sequences(tables):
    # Rows inserted with explicit ids leave a PostgreSQL serial sequence behind:
    # the next insert without an id would collide with them.
    engine = models.get_engine()
    if engine.dialect.name != "postgresql":
        return
    with engine.begin() as connection:
        for table in tables:
            name = table.table.name
            connection.execute(
                text("SELECT setval(pg_get_serial_sequence(:name, 'id'), GREATEST((SELECT MAX(id) FROM %s), 1))" % name),
                {"name": name},
            )


def register():
    """Register the catalogue; returns the number of records inserted or
    updated (0 when it was up to date)."""
    touched = 0
    for type_id, type_name in COMPONENT_TYPES.items():
        touched += _put(models.AlgoModTypeTB, {"id": type_id, "mod_name": type_name})
    for row in _rows():
        touched += _put(models.ModulesTB, row)
    if touched:
        advance_id_sequences([models.AlgoModTypeTB, models.ModulesTB])
    return touched


def listing():
    """The catalogue as ``Module.show_all()`` lists it ({(family name, class
    name): [{"name", "cls_name"}]}), read from the records as stored: a list
    shows records and runs none, so one that does not verify is listed too
    (using it is refused)."""
    stored = models.ModulesTB.stored
    families = dict((row["id"], (row["name"], row["cls_name"])) for row in stored.find(level=1, available=1))
    shown = collections.OrderedDict()
    for row in stored.find(level=2, available=1):
        family = families.get(row["parent_id"])
        if family is not None:
            shown.setdefault(family, []).append({"name": row["name"], "cls_name": row["cls_name"]})
    return shown


def show_catalogue():
    """The catalogue as ``Module.show_all()`` lists it, as a text table."""
    from Tessaril import report

    listed = listing()
    components = models.ModulesTB.stored.find(level=2, available=1)
    rows = report.catalogue_rows(listed, components)
    return len(listed), len(rows), report.format_table(["node class", "id", "component", "class", "kind"], rows)


def catalogue_entries():
    """The catalogue as ``Module.show_all()`` lists it, one dict per component:
    "family" (the node class's display name), "node_class", "id", "name",
    "cls_name" and "kind" (shipped, import path, stored code)."""
    from Tessaril import report

    by_name = {(c["name"], c["cls_name"]): c for c in models.ModulesTB.stored.find(level=2, available=1)}
    entries = []
    for (family, family_cls), children in listing().items():
        for child in children:
            record = by_name.get((child["name"], child["cls_name"]), {})
            entries.append(
                {
                    "family": family,
                    "node_class": family_cls,
                    "id": record.get("id"),
                    "name": child["name"],
                    "cls_name": child["cls_name"],
                    "kind": report.kind_word(record.get("mtype")),
                }
            )
    return entries
