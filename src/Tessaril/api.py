"""The Python API of the product: farms, components, graph plans, training,
evaluation, deployment and fleets, as plain functions.

The ``tessaril`` commands are thin users of these functions; a program can call
them directly. Each function lives in the module named after what it works on
and is re-exported here.

The names load on their first use, each from its module at every use: importing
this module imports none of the product, so a command that lists farms loads no
model library, and a name patched in its module is what this module gives.
"""

import importlib
from typing import TYPE_CHECKING

from Tessaril import __version__  # noqa: F401  (the command line's --version)

__all__ = []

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

__all__ += ["DeploymentError", "promote", "online_graph", "online_graphs", "forecast", "issued_forecasts", "replayed_forecasts", "fleet_forecast"]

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

__all__ += ["SignatureError", "key_fingerprint", "key_source", "rotate_key"]

__all__ += [
    "InUseError",
    "RetiredError",
    "delete_weather_run",
    "retire_component",
    "retire_farm",
    "retire_graph",
]

__all__ += ["RefitError", "retrain_if_due"]

# What the command line needs besides: its set-up and the workspace's records.
__all__ += [
    "set_farm",
    "register_with_replicas",
    "DEFAULT_WINDOWS",
    "score_lineage",
    "catalogue_entries",
    "show_catalogue",
    "run_demo",
    "current_revision",
    "newest_revision",
    "upgrade_schema",
    "GraphsTB",
    "workspace_key",
    "DEFAULT_HOME",
    "settings",
]

# The pure pieces the command line prints with: texts, tables, the metric table.
__all__ += [
    "database_failure",
    "first_line",
    "is_bad_input",
    "METRIC_TABLE",
    "POINT_METRICS",
    "LIVE_QUANTILE_METRICS",
    "RANKING_FIGURES",
    "daily_lines",
    "format_table",
    "percent_text",
    "ranked_text",
    "score_text",
    "STORED_EVALUATION_OFFSET",
    "guard_cell",
    "utc_iso",
    "utc_text",
    "progress_allowed",
]

# Where each name lives: (module, name there).
_HOMES = {
    "AddedComponent": ("Tessaril.records", "AddedComponent"),
    "AddedFarm": ("Tessaril.records", "AddedFarm"),
    "ComponentParameter": ("Tessaril.records", "ComponentParameter"),
    "ComponentRecord": ("Tessaril.records", "ComponentRecord"),
    "FarmRecord": ("Tessaril.records", "FarmRecord"),
    "ForecastResult": ("Tessaril.records", "ForecastResult"),
    "ParentRecord": ("Tessaril.records", "ParentRecord"),
    "show_log": ("Tessaril.logger", "show_log"),
    "BadInputError": ("Tessaril.errors", "BadInputError"),
    "NotFoundError": ("Tessaril.errors", "NotFoundError"),
    "TessarilError": ("Tessaril.errors", "TessarilError"),
    "ensure_tables": ("Tessaril.workspace", "ensure_tables"),
    "open": ("Tessaril.workspace", "open_workspace"),
    "prepare": ("Tessaril.workspace", "prepare"),
    "FarmDataError": ("Tessaril.farms.registry", "FarmDataError"),
    "UnknownFarmError": ("Tessaril.farms.registry", "UnknownFarmError"),
    "add_farm": ("Tessaril.farms.registry", "add_farm"),
    "append_farm": ("Tessaril.farms.registry", "append_farm"),
    "get_farm": ("Tessaril.farms.registry", "get_farm"),
    "graph_filter": ("Tessaril.farms.registry", "graph_filter"),
    "list_farms": ("Tessaril.farms.registry", "list_farms"),
    "load_series": ("Tessaril.farms.registry", "load_series"),
    "local_time_text": ("Tessaril.farms.registry", "local_time_text"),
    "register_demo_farm": ("Tessaril.farms.registry", "register_demo_farm"),
    "PASSES": ("Tessaril.components", "PASSES"),
    "ComponentError": ("Tessaril.components", "ComponentError"),
    "UnknownComponentError": ("Tessaril.components", "UnknownComponentError"),
    "add_component": ("Tessaril.components", "add_component"),
    "add_component_outcome": ("Tessaril.components", "add_component_outcome"),
    "class_parameters": ("Tessaril.components", "class_parameters"),
    "component_ids": ("Tessaril.components", "component_ids"),
    "resolve_component": ("Tessaril.components", "resolve_component"),
    "show_component": ("Tessaril.components", "show_component"),
    "update_component": ("Tessaril.components", "update_component"),
    "PlanError": ("Tessaril.modelling.plans", "PlanError"),
    "load_plan": ("Tessaril.modelling.plans", "load_plan"),
    "resolve_plan": ("Tessaril.modelling.plans", "resolve_plan"),
    "PeriodError": ("Tessaril.modelling.training", "PeriodError"),
    "StoredGraphError": ("Tessaril.modelling.training", "StoredGraphError"),
    "TrainingError": ("Tessaril.modelling.training", "TrainingError"),
    "default_periods": ("Tessaril.modelling.training", "default_periods"),
    "train": ("Tessaril.modelling.training", "train"),
    "EvaluationError": ("Tessaril.modelling.evaluation", "EvaluationError"),
    "EvaluationRecord": ("Tessaril.modelling.evaluation", "EvaluationRecord"),
    "RankedRow": ("Tessaril.modelling.evaluation", "RankedRow"),
    "evaluate_farm": ("Tessaril.modelling.evaluation", "evaluate_farm"),
    "evaluate_graph": ("Tessaril.modelling.evaluation", "evaluate_graph"),
    "evaluations": ("Tessaril.modelling.evaluation", "evaluations"),
    "score_periods": ("Tessaril.modelling.evaluation", "score_periods"),
    "score_table": ("Tessaril.modelling.evaluation", "score_table"),
    "FleetError": ("Tessaril.operation.fleet", "FleetError"),
    "fleet_evaluate": ("Tessaril.operation.fleet", "fleet_evaluate"),
    "fleet_train": ("Tessaril.operation.fleet", "fleet_train"),
    "register_measured_farms": ("Tessaril.farms.measured", "register_measured_farms"),
    "register_replica": ("Tessaril.farms.measured", "register_replica"),
    "GraphNotFoundError": ("Tessaril.storage", "GraphNotFoundError"),
    "GraphUnreadableError": ("Tessaril.storage", "GraphUnreadableError"),
    "store": ("Tessaril.storage", "store"),
    "DeploymentError": ("Tessaril.operation.deployment", "DeploymentError"),
    "forecast": ("Tessaril.operation.deployment", "forecast"),
    "issued_forecasts": ("Tessaril.operation.deployment", "issued_forecasts"),
    "online_graph": ("Tessaril.operation.deployment", "online_graph"),
    "online_graphs": ("Tessaril.operation.deployment", "online_graphs"),
    "promote": ("Tessaril.operation.deployment", "promote"),
    "replayed_forecasts": ("Tessaril.operation.deployment", "replayed_forecasts"),
    "fleet_forecast": ("Tessaril.operation.fleet", "fleet_forecast"),
    "WeatherDataError": ("Tessaril.farms.weather", "WeatherDataError"),
    "add_simulated_run": ("Tessaril.farms.weather", "add_simulated_run"),
    "add_weather": ("Tessaril.farms.weather", "add_weather"),
    "latest_run_covering": ("Tessaril.farms.weather", "latest_run_covering"),
    "list_runs": ("Tessaril.farms.weather", "list_runs"),
    "simulate": ("Tessaril.farms.weather", "simulate"),
    "simulated_run": ("Tessaril.farms.weather", "simulated_run"),
    "MonitorError": ("Tessaril.operation.monitoring", "MonitorError"),
    "monitor": ("Tessaril.operation.monitoring", "monitor"),
    "stored_live_scores": ("Tessaril.operation.monitoring", "stored_live_scores"),
    "daily_farm": ("Tessaril.operation.fleet", "daily_farm"),
    "fleet_daily": ("Tessaril.operation.fleet", "fleet_daily"),
    "OverviewError": ("Tessaril.overview", "OverviewError"),
    "catalogue_listing": ("Tessaril.overview", "catalogue_listing"),
    "evaluation_backtest": ("Tessaril.overview", "evaluation_backtest"),
    "farm_graphs": ("Tessaril.overview", "farm_graphs"),
    "farm_summaries": ("Tessaril.overview", "farm_summaries"),
    "graph_details": ("Tessaril.overview", "graph_details"),
    "graph_evaluations": ("Tessaril.overview", "graph_evaluations"),
    "live_accuracy": ("Tessaril.overview", "live_accuracy"),
    "rotate_key": ("Tessaril.db.signatures", "rotate"),
    "SignatureError": ("Tessaril.signing", "SignatureError"),
    "key_fingerprint": ("Tessaril.signing", "fingerprint"),
    "key_source": ("Tessaril.signing", "key_source"),
    "InUseError": ("Tessaril.retirement", "InUseError"),
    "RetiredError": ("Tessaril.retirement", "RetiredError"),
    "delete_weather_run": ("Tessaril.retirement", "delete_weather_run"),
    "retire_component": ("Tessaril.retirement", "retire_component"),
    "retire_farm": ("Tessaril.retirement", "retire_farm"),
    "retire_graph": ("Tessaril.retirement", "retire_graph"),
    "RefitError": ("Tessaril.modelling.refit", "RefitError"),
    "retrain_if_due": ("Tessaril.operation.retraining", "retrain_if_due"),
    "set_farm": ("Tessaril.farms.registry", "set_farm"),
    "register_with_replicas": ("Tessaril.farms.measured", "register_with_replicas"),
    "DEFAULT_WINDOWS": ("Tessaril.modelling.evaluation", "DEFAULT_WINDOWS"),
    "score_lineage": ("Tessaril.modelling.evaluation", "score_lineage"),
    "catalogue_entries": ("Tessaril.catalogue", "catalogue_entries"),
    "show_catalogue": ("Tessaril.catalogue", "show_catalogue"),
    "run_demo": ("Tessaril.demo", "run"),
    "current_revision": ("Tessaril.db.schema", "current"),
    "newest_revision": ("Tessaril.db.schema", "head"),
    "upgrade_schema": ("Tessaril.db.schema", "upgrade"),
    "GraphsTB": ("Tessaril.db.models", "GraphsTB"),
    "workspace_key": ("Tessaril.signing", "key"),
    "DEFAULT_HOME": ("Tessaril.config", "DEFAULT_HOME"),
    "settings": ("Tessaril.config", "settings"),
    "database_failure": ("Tessaril.errors", "database_failure"),
    "first_line": ("Tessaril.errors", "first_line"),
    "is_bad_input": ("Tessaril.errors", "is_bad_input"),
    "METRIC_TABLE": ("Tessaril.forecasting.metrics", "METRIC_TABLE"),
    "POINT_METRICS": ("Tessaril.forecasting.metrics", "POINT_METRICS"),
    "LIVE_QUANTILE_METRICS": ("Tessaril.db.monitor_tables", "LIVE_QUANTILE_METRICS"),
    "RANKING_FIGURES": ("Tessaril.forecasting.metrics", "RANKING_FIGURES"),
    "daily_lines": ("Tessaril.report", "daily_lines"),
    "format_table": ("Tessaril.report", "format_table"),
    "percent_text": ("Tessaril.report", "percent_text"),
    "ranked_text": ("Tessaril.report", "ranked_text"),
    "score_text": ("Tessaril.report", "score_text"),
    "STORED_EVALUATION_OFFSET": ("Tessaril.utils.printed", "STORED_EVALUATION_OFFSET"),
    "guard_cell": ("Tessaril.utils.printed", "guard_cell"),
    "utc_iso": ("Tessaril.utils.printed", "utc_iso"),
    "utc_text": ("Tessaril.utils.printed", "utc_text"),
    "progress_allowed": ("Tessaril.utils.progress", "progress_allowed"),
}


def __getattr__(name):
    # Looked up at each use rather than kept: a name replaced in its module (a
    # test's patch) is the one handed out.
    try:
        module, attribute = _HOMES[name]
    except KeyError:
        raise AttributeError("module %r has no attribute %r" % (__name__, name)) from None
    return getattr(importlib.import_module(module), attribute)


def __dir__():
    return sorted(set(globals()) | set(_HOMES))


if TYPE_CHECKING:  # the same names, for type checkers and the layers' test
    from Tessaril.records import (
        AddedComponent,
        AddedFarm,
        ComponentParameter,
        ComponentRecord,
        FarmRecord,
        ForecastResult,
        ParentRecord,
    )
    from Tessaril.logger import show_log
    from Tessaril.errors import BadInputError, NotFoundError, TessarilError
    from Tessaril.workspace import ensure_tables, open_workspace as open, prepare
    from Tessaril.farms.registry import (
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
    from Tessaril.components import (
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
    from Tessaril.modelling.plans import PlanError, load_plan, resolve_plan
    from Tessaril.modelling.training import PeriodError, StoredGraphError, TrainingError, default_periods, train
    from Tessaril.modelling.evaluation import (
        EvaluationError,
        EvaluationRecord,
        RankedRow,
        evaluate_farm,
        evaluate_graph,
        evaluations,
        score_periods,
        score_table,
    )
    from Tessaril.operation.fleet import FleetError, fleet_evaluate, fleet_train
    from Tessaril.farms.measured import register_measured_farms, register_replica
    from Tessaril.storage import GraphNotFoundError, GraphUnreadableError, store
    from Tessaril.operation.deployment import (
        DeploymentError,
        forecast,
        issued_forecasts,
        online_graph,
        online_graphs,
        promote,
        replayed_forecasts,
    )
    from Tessaril.operation.fleet import fleet_forecast
    from Tessaril.farms.weather import WeatherDataError, add_simulated_run, add_weather, latest_run_covering, list_runs, simulate, simulated_run
    from Tessaril.operation.monitoring import MonitorError, monitor, stored_live_scores
    from Tessaril.operation.fleet import daily_farm, fleet_daily
    from Tessaril.overview import (
        OverviewError,
        catalogue_listing,
        evaluation_backtest,
        farm_graphs,
        farm_summaries,
        graph_details,
        graph_evaluations,
        live_accuracy,
    )
    from Tessaril.db.signatures import rotate as rotate_key
    from Tessaril.signing import SignatureError, fingerprint as key_fingerprint, key_source
    from Tessaril.retirement import (
        InUseError,
        RetiredError,
        delete_weather_run,
        retire_component,
        retire_farm,
        retire_graph,
    )
    from Tessaril.modelling.refit import RefitError
    from Tessaril.operation.retraining import retrain_if_due
    from Tessaril.farms.registry import set_farm
    from Tessaril.farms.measured import register_with_replicas
    from Tessaril.modelling.evaluation import DEFAULT_WINDOWS, score_lineage
    from Tessaril.catalogue import catalogue_entries, show_catalogue
    from Tessaril.demo import run as run_demo
    from Tessaril.db.schema import current as current_revision, head as newest_revision, upgrade as upgrade_schema
    from Tessaril.db.models import GraphsTB
    from Tessaril.signing import key as workspace_key
    from Tessaril.config import DEFAULT_HOME, settings
    from Tessaril.errors import database_failure, first_line, is_bad_input
    from Tessaril.forecasting.metrics import METRIC_TABLE, POINT_METRICS, RANKING_FIGURES
    from Tessaril.db.monitor_tables import LIVE_QUANTILE_METRICS
    from Tessaril.report import daily_lines, format_table, percent_text, ranked_text, score_text
    from Tessaril.utils.printed import STORED_EVALUATION_OFFSET, guard_cell, utc_iso, utc_text
    from Tessaril.utils.progress import progress_allowed
