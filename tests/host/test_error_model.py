"""The package's error model: every module's errors under one base, told apart by class."""
import importlib
import pickle

import pytest

from Tessaril.errors import BadInputError, NotFoundError, TessarilError, is_bad_input

# (module, class, the built-in classes callers catch it as, bad input)
ERRORS = [
    ("modelling.evaluation", "EvaluationError", ValueError, True),
    ("storage", "GraphNotFoundError", FileNotFoundError, False),
    ("storage", "GraphUnreadableError", ValueError, True),
    ("operation.monitoring", "MonitorError", ValueError, True),
    ("farms.weather", "WeatherDataError", ValueError, True),
    ("modelling.training", "TrainingError", ValueError, True),
    ("modelling.training", "PeriodError", ValueError, True),
    ("modelling.training", "StoredGraphError", ValueError, True),
    ("operation.deployment", "DeploymentError", ValueError, True),
    ("operation.deployment", "UnknownGraphError", (ValueError, LookupError), True),
    ("operation.deployment", "NoScoredGraphError", ValueError, True),
    ("operation.deployment", "NoOnlineGraphError", ValueError, True),
    ("operation.deployment", "ForecastDayError", ValueError, True),
    ("components", "ComponentError", ValueError, True),
    ("components", "UnknownComponentError", LookupError, True),
    ("modelling.plans", "PlanError", ValueError, True),
    ("overview", "OverviewError", LookupError, True),
    ("farms", "FarmDataError", ValueError, True),
    ("farms", "UnknownFarmError", LookupError, True),
]


@pytest.mark.parametrize("module, name, builtins, bad_input", ERRORS)
def test_every_error_is_the_packages_and_what_callers_catch(module, name, builtins, bad_input):
    cls = getattr(importlib.import_module("Tessaril." + module), name)
    error = cls("graph 5 of farm f: no data\nthe rest", graph_id=5, farm_id="f")
    assert isinstance(error, TessarilError)
    # Neither more nor fewer of the built-in classes than before: `except` clauses catch what they caught.
    builtins = builtins if isinstance(builtins, tuple) else (builtins,)
    assert {b for b in (ValueError, LookupError, FileNotFoundError) if isinstance(error, b)} == set(builtins)
    assert is_bad_input(error) == bad_input
    assert (str(error), error.graph_id, error.farm_id) == ("graph 5 of farm f: no data\nthe rest", 5, "f")
    # As a Dask worker's failure comes back: the same class, message and attributes.
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.args, again.graph_id, again.farm_id) == (cls, error.args, 5, "f")


def test_a_fleet_failure_keeps_its_farms_across_processes():
    from Tessaril.operation.fleet import FleetError

    error = pickle.loads(pickle.dumps(FleetError({"b": "no data", "a": "no graph"}, {"c": 1})))
    assert (str(error), error.failures, error.results) == ("2 of the farms failed: a: no graph; b: no data", {"b": "no data", "a": "no graph"}, {"c": 1})
    assert is_bad_input(error)


@pytest.mark.parametrize(
    "error, bad_input",
    [
        (BadInputError("give a day"), True),
        (NotFoundError("no such farm"), True),
        (BadInputError("  \n"), False),  # says nothing: shown by its class
        (TessarilError("the work failed"), False),
        (ValueError("a ValueError of the package's own text"), False),
    ],
)
def test_bad_input_is_told_by_class(error, bad_input):
    assert is_bad_input(error) == bad_input


def test_a_stored_graph_that_cannot_be_read_says_why_without_parsing(tmp_home, monkeypatch):
    from Tessaril.modelling import training
    from Tessaril.storage import store

    def broken(graph_id):
        raise EOFError("ran out of input")

    monkeypatch.setattr(store, "load_graph", broken)
    with pytest.raises(training.StoredGraphError) as caught:
        training.load_stored_graph({"id": 9, "name": "ridge", "biz_id": "shed"})
    error = caught.value
    assert (error.graph_id, error.farm_id) == (9, "shed")
    assert str(error) == error.reason + "; training it again replaces it"
    assert error.reason.startswith("graph 9 (ridge) of farm shed cannot be read from ") and error.reason.endswith(": EOFError: ran out of input")


@pytest.mark.parametrize(
    "start, end, message",
    [
        ("2019-13-45", None, "the training period's start '2019-13-45' is not a date or time"),
        (None, "soon", "the training period's end 'soon' is not a date or time"),
        (5, None, "the training period's start 5 is not a date"),
        ("2019-06-10", "2019-06-01", "the training period 2019-06-10 to 2019-06-01 is empty"),
    ],
)
def test_a_period_that_cannot_be_used_says_which_bound(start, end, message):
    from Tessaril.modelling import training

    with pytest.raises(training.PeriodError) as caught:
        training.check_period({"farm_id": "shed"}, start, end, "training")
    assert (str(caught.value), caught.value.start, caught.value.end) == (message, start, end)
