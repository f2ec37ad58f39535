"""The built-in component catalogue.

Level-1 components are the built-in node classes of ``Tessaril.core.modcls``
(one per name in ``MODULES``); level-2 components are their implementations,
each stored with its level-1 component as parent.
"""

__all__ = [
    "MTYPE",
    "MODULES",
    "MODULES_ID",
    "TRANSFORMER_MODULES",
    "ESTIMATOR_MODULES",
    "RUN_CUSTOM_MODULES",
    "RUN_MODULES",
    "DATATYPE",
    "GRAPHTYPE",
    "STATUS",
]


class MTYPE(object):
    """Where a component's node class comes from."""

    NON_CUSTOM = "non_custom"  # a built-in node class that takes no custom implementations
    CUSTOM = "custom"  # a built-in node class that custom implementations derive from
    INNER_CUSTOM = "inner_custom"  # source code stored in the component record
    INNER_NON_CUSTOM = "inner_non_custom"  # a class shipped in Tessaril.core.modules
    OUTER = "outer"  # a class at any import path


class MODULES(object):
    """Class names of the built-in node classes."""

    TRANSFORMER = "Transformer"
    ESTIMATOR = "Estimator"
    ENSEMBLE = "Ensemble"
    POSTPROCESSOR = "PostProcessor"
    METRICS = "Metrics"
    RUNNER = "Runner"
    DATASOURCE = "DataSource"
    EVALUATE = "Evaluate"


# Families, by the class name of a component's parent; they fix the methods an
# implementation must offer.
TRANSFORMER_MODULES = [MODULES.TRANSFORMER]  # transform, and fit_transform or fit
ESTIMATOR_MODULES = [MODULES.ESTIMATOR]  # fit and predict
RUN_CUSTOM_MODULES = [MODULES.RUNNER]  # run and predict
RUN_MODULES = [MODULES.DATASOURCE, MODULES.EVALUATE]  # run; Evaluate's are evaluation algorithms

# Ids of the level-1 components, the parents of locally defined implementations.
MODULES_ID = {
    MODULES.TRANSFORMER: 1,
    MODULES.ESTIMATOR: 2,
    MODULES.ENSEMBLE: 3,
    MODULES.POSTPROCESSOR: 4,
    MODULES.METRICS: 5,
    MODULES.RUNNER: 6,
    MODULES.DATASOURCE: 7,
    MODULES.EVALUATE: 8,
}


class DATATYPE(object):
    """Data-type markers of node inputs and outputs."""

    DATAFRAME = "dataframe"
    SERIES = "series"
    DICT = "dict"
    MODEL = "model"


class GRAPHTYPE(object):
    """Graph categories."""

    TRAIN = "train"
    EVALUATE = "evaluate"
    ONLINE = "online"


class STATUS(object):
    """Graph and evaluation status values."""

    SUCCESS = "success"
    ERROR = "error"
    RUNNING = "running"
    PENDING = "pending"
    # An evaluation whose graph forecast too little of the period to be ranked.
    FAIL = "fail"


# Component ids from here on are the user's; those below are shipped.
FIRST_USER_ID = 1001

# How each kind of component record is called in listings.
KIND_WORDS = {
    MTYPE.OUTER: "import path",
    MTYPE.INNER_CUSTOM: "stored code",
    MTYPE.INNER_NON_CUSTOM: "shipped",
    MTYPE.CUSTOM: "node class",
    MTYPE.NON_CUSTOM: "node class",
}
