"""The shipped farms of measured power: two PV systems of NREL's campus in Golden,
Colorado, with PSM3 satellite weather, and the La Haute Borne wind farm in
north-eastern France with the weather its turbines measured (``data/README.md``
says where the data comes from, how it was converted and where each capacity
comes from).

They are ordinary farms once registered: ``register_measured_farms()`` adds
them through ``farms.add_farm``, the same way a user adds a farm. Without a
list it adds the PV farms, which the demo and the fleet use; the wind farm is
added when named (``register_measured_farms(["la-haute-borne"])``).
"""
import os

__all__ = [
    "MEASURED_FARMS",
    "MEASURED_PLAN",
    "MEASURED_WIND_FARMS",
    "MEASURED_WIND_PLAN",
    "MAX_REPLICAS",
    "data_path",
    "register_measured_farms",
    "register_replica",
    "register_with_replicas",
]

# Each replica stores the whole series again: more than this is a typing error.
MAX_REPLICAS = 1000

# capacity: the highest 15-minute AC power of the whole published series,
# rounded up to 0.1 kW; the source states no nameplate rating.
MEASURED_FARMS = [
    {
        "farm_id": "pvdaq-50",
        "name": "PVDAQ system 50, Golden CO, measured, 3.4 kW",
        "file": "pvdaq_system50_15min.csv",
        "capacity": 3.4,
        "location": (39.7406, -105.1775),
    },
    {
        "farm_id": "serf-east",
        "name": "SERF East, Golden CO, measured, 5.5 kW",
        "file": "serf_east_15min.csv",
        "capacity": 5.5,
        "location": (39.742, -105.1727),
    },
]
# The La Haute Borne wind farm: four turbines of 2,050 kW rated power (the
# package's asset table), hourly, stamped in Central European standard time
# (UTC+1) all year; its location is the farm's centroid.
MEASURED_WIND_FARMS = [
    {
        "farm_id": "la-haute-borne",
        "name": "La Haute Borne wind farm, Meuse FR, measured, 8.2 MW",
        "file": "la_haute_borne_hourly.csv",
        "capacity": 8200.0,
        "location": (48.4497, 5.5896),
        "timezone": "Etc/GMT-1",
        "biz_type_code": "wind",
    },
]
# Graphs for the wind farm's hourly series: its weather columns stand in for a
# day-ahead weather forecast; boosting learns the power curve a ridge cannot.
# Persistence takes the power of two days before (48 hours), the last whole day
# measured at a 10:00 issue time; ClipPower's ceiling is the capacity.
MEASURED_WIND_PLAN = """\
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [48], freq = "1h"},
  {component = "Day-ahead persistence", column = "power_lag48"},
  {component = "Clip power", lower = 0.0, upper = 8200.0},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 8200.0},
]

[[graph]]
name = "boosting"
step = [
  {component = "Calendar features"},
  {component = "sklearn.ensemble.GradientBoostingRegressor", n_estimators = 200, max_depth = 3, learning_rate = 0.05},
  {component = "Clip power", lower = 0.0, upper = 8200.0},
]
"""
# Graphs for their 15-minute series: the satellite weather (ghi, ghi_clear,
# temp_air) stands in for a day-ahead weather forecast; ClipPower's ceiling is
# above both farms' capacity. Persistence takes the power of two days before
# (192 steps): at the issue time, 10:00 on the day before, that is the last
# day whose every step has been measured.
MEASURED_PLAN = """\
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [192], freq = "15min"},
  {component = "Day-ahead persistence", column = "power_lag192"},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]

[[graph]]
name = "ridge"
step = [
  {component = "Calendar features"},
  {component = "Standard scaler", with_labels = false},
  {component = "Ridge regression", alpha = 1.0},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]

[[graph]]
name = "irradiance-by-hour"
step = [
  {component = "Irradiance by hour", columns = ["ghi", "ghi_clear"]},
  {component = "Clip power", lower = 0.0, upper = 6.0},
]
"""

# The files' stamps are Mountain Standard Time all year.
TIMEZONE = "Etc/GMT+7"
# Each quarter-hour is stamped by its start (data/README.md).
STEP_LABEL = "start"
USERID = "demo"
BIZ_TYPE_CODE = "pv"


def data_path(name):
    # type: (str) -> str
    """The path of the shipped data file ``name``."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", name)


def _spec(farm_id):
    return next((f for f in MEASURED_FARMS + MEASURED_WIND_FARMS if f["farm_id"] == farm_id), None)


def _added(spec, farm_id, name):
    from Tessaril.farms import registry as farms

    return farms.add_farm(
        farm_id,
        data_path(spec["file"]),
        spec["capacity"],
        timezone=spec.get("timezone", TIMEZONE),
        name=name,
        userid=USERID,
        biz_type_code=spec.get("biz_type_code", BIZ_TYPE_CODE),
        latitude=spec["location"][0],
        longitude=spec["location"][1],
        step_label=STEP_LABEL,
    )


def register_measured_farms(farm_ids=None):
    # type: (object) -> list
    """Register the shipped measured farms that are missing: the PV farms, or
    those of ``farm_ids`` (the wind farm too); returns their records. Safe when
    several processes do it at once."""
    from Tessaril.farms import registry as farms

    if farm_ids is None:
        wanted = list(MEASURED_FARMS)
    else:
        wanted = [f for f in MEASURED_FARMS + MEASURED_WIND_FARMS if f["farm_id"] in farm_ids]
    records = []
    for spec in wanted:
        try:
            records.append(farms.get_farm(spec["farm_id"]))
            continue
        except farms.UnknownFarmError:
            pass
        try:
            records.append(_added(spec, spec["farm_id"], spec["name"]))
        except farms.FarmDataError:
            # Another process registered it at the same moment.
            records.append(farms.get_farm(spec["farm_id"]))
    return records


def register_replica(farm_id, replica_id):
    # type: (str, str) -> dict
    """Register ``replica_id``: a copy of the shipped measured farm ``farm_id``
    under another id, named as a replica (for exercising a fleet with more
    farms than the data has); returns its record. Idempotent."""
    from Tessaril.farms import registry as farms

    spec = _spec(farm_id)
    if spec is None:
        raise farms.UnknownFarmError(
            "no shipped measured farm %r: choose %s" % (farm_id, ", ".join(f["farm_id"] for f in MEASURED_FARMS + MEASURED_WIND_FARMS)),
            farm_id=farm_id,
        )
    try:
        return farms.get_farm(replica_id)
    except farms.UnknownFarmError:
        pass
    name = "replica of %s (the same measured data): %s" % (farm_id, spec["name"])
    try:
        return _added(spec, replica_id, name)
    except farms.FarmDataError:
        return farms.get_farm(replica_id)


def register_with_replicas(replicas=0):
    # type: (int) -> list
    """Register the shipped measured farms and ``replicas`` replicas of each
    (ids FARM-replica-1 ... FARM-replica-N, at most ``MAX_REPLICAS``); returns
    their records, the farms first."""
    from Tessaril.farms import registry as farms

    if isinstance(replicas, bool) or not isinstance(replicas, int) or not 0 <= replicas <= MAX_REPLICAS:
        raise farms.FarmDataError("replicas must be a whole number from 0 to %d, not %r" % (MAX_REPLICAS, replicas))
    records = register_measured_farms()
    for record in list(records):
        for number in range(1, replicas + 1):
            records.append(register_replica(record["farm_id"], "%s-replica-%d" % (record["farm_id"], number)))
    return records
