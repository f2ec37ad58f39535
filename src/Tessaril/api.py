"""The Python API of the product: farms, components, graph plans, training,
evaluation, deployment and fleets, as plain functions.

The ``tessaril`` commands are thin users of these functions; a program can call
them directly. Each function lives in the module named after what it works on
and is re-exported here.
"""

__all__ = []

from Tessaril.records import (  # noqa: E402
    AddedComponent,
    AddedFarm,
    ComponentParameter,
    ComponentRecord,
    FarmRecord,
    ForecastResult,
    ParentRecord,
)
from Tessaril.logger import show_log  # noqa: E402
from Tessaril.errors import BadInputError, NotFoundError, TessarilError  # noqa: E402

__all__ += [
    "AddedComponent",
    "AddedFarm",
    "ComponentParameter",
    "ComponentRecord",
    "FarmRecord",
    "ForecastResult",
    "ParentRecord",
    "show_log",
    "TessarilError",
    "BadInputError",
    "NotFoundError",
]

from Tessaril.workspace import ensure_tables, open_workspace as open, prepare  # noqa: E402
from Tessaril.farms.registry import (  # noqa: E402
    FarmDataError,
    UnknownFarmError,
    add_farm,
    append_farm,
    get_farm,
    graph_filter,
    list_farms,
    load_series,
    local_time_text,
    register_demo_farm,
)
from Tessaril.components import (  # noqa: E402
    PASSES,
    ComponentError,
    UnknownComponentError,
    add_component,
    add_component_outcome,
    class_parameters,
    component_ids,
    resolve_component,
    show_component,
    update_component,
)

__all__ += [
    "open",
    "ensure_tables",
    "prepare",
    "FarmDataError",
    "UnknownFarmError",
    "add_farm",
    "append_farm",
    "get_farm",
    "graph_filter",
    "list_farms",
    "load_series",
    "local_time_text",
    "register_demo_farm",
    "PASSES",
    "ComponentError",
    "UnknownComponentError",
    "add_component",
    "add_component_outcome",
    "class_parameters",
    "component_ids",
    "resolve_component",
    "show_component",
    "update_component",
]

from Tessaril.modelling.plans import PlanError, load_plan, resolve_plan  # noqa: E402
from Tessaril.modelling.training import PeriodError, StoredGraphError, TrainingError, default_periods, train  # noqa: E402
from Tessaril.modelling.evaluation import (  # noqa: E402
    EvaluationError,
    EvaluationRecord,
    RankedRow,
    evaluate_farm,
    evaluate_graph,
    evaluations,
    score_periods,
    score_table,
)

__all__ += [
    "PlanError",
    "load_plan",
    "resolve_plan",
    "PeriodError",
    "StoredGraphError",
    "TrainingError",
    "default_periods",
    "train",
    "EvaluationError",
    "EvaluationRecord",
    "RankedRow",
    "evaluations",
    "score_periods",
    "evaluate_farm",
    "evaluate_graph",
    "score_table",
]

from Tessaril.operation.fleet import FleetError, fleet_evaluate, fleet_train  # noqa: E402
from Tessaril.farms.measured import register_measured_farms, register_replica  # noqa: E402
from Tessaril.storage import GraphNotFoundError, GraphUnreadableError, store  # noqa: E402

__all__ += [
    "FleetError",
    "fleet_train",
    "fleet_evaluate",
    "register_measured_farms",
    "register_replica",
    "GraphNotFoundError",
    "GraphUnreadableError",
    "store",
]

from Tessaril.operation.deployment import (  # noqa: E402
    DeploymentError,
    forecast,
    issued_forecasts,
    online_graph,
    online_graphs,
    promote,
    replayed_forecasts,
)

from Tessaril.operation.fleet import fleet_forecast  # noqa: E402

__all__ += ["DeploymentError", "promote", "online_graph", "online_graphs", "forecast", "issued_forecasts", "replayed_forecasts", "fleet_forecast"]

from Tessaril.farms.weather import WeatherDataError, add_simulated_run, add_weather, latest_run_covering, list_runs, simulate, simulated_run  # noqa: E402
from Tessaril.operation.monitoring import MonitorError, monitor, stored_live_scores  # noqa: E402
from Tessaril.operation.fleet import daily_farm, fleet_daily  # noqa: E402

__all__ += [
    "WeatherDataError",
    "add_weather",
    "list_runs",
    "latest_run_covering",
    "simulate",
    "simulated_run",
    "add_simulated_run",
    "MonitorError",
    "monitor",
    "stored_live_scores",
    "daily_farm",
    "fleet_daily",
]

from Tessaril.overview import (  # noqa: E402
    OverviewError,
    catalogue_listing,
    evaluation_backtest,
    farm_graphs,
    farm_summaries,
    graph_details,
    graph_evaluations,
    live_accuracy,
)

__all__ += [
    "OverviewError",
    "catalogue_listing",
    "evaluation_backtest",
    "farm_graphs",
    "farm_summaries",
    "graph_details",
    "graph_evaluations",
    "live_accuracy",
]

from Tessaril.db.signatures import rotate as rotate_key  # noqa: E402
from Tessaril.signing import SignatureError, fingerprint as key_fingerprint, key_source  # noqa: E402

__all__ += ["SignatureError", "key_fingerprint", "key_source", "rotate_key"]
from Tessaril.retirement import (  # noqa: E402
    InUseError,
    RetiredError,
    delete_weather_run,
    retire_component,
    retire_farm,
    retire_graph,
)

__all__ += [
    "InUseError",
    "RetiredError",
    "delete_weather_run",
    "retire_component",
    "retire_farm",
    "retire_graph",
]
from Tessaril.modelling.refit import RefitError  # noqa: E402
from Tessaril.operation.retraining import retrain_if_due  # noqa: E402

__all__ += ["RefitError", "retrain_if_due"]
