import pytest

from Tessaril.modelling import plans
from Tessaril.modelling.plans import PlanError

from product_support import PLAN


def test_a_plan_file_names_its_graphs_and_steps_with_the_keys_as_written(plan_file):
    plan = plans.load_plan(str(plan_file))
    assert [g["name"] for g in plan] == ["persistence", "ridge", "irradiance-by-hour"]
    assert all(g["source"] == str(plan_file) for g in plan)
    # Inline tables and [[graph.step]] tables read alike.
    assert plan[0]["steps"][0] == {"component": "Lag features", "params": {"columns": ["power"], "lags": [48], "freq": "h"}}
    assert plan[1]["steps"][1] == {"component": "Standard scaler", "params": {"with_labels": False}}
    assert plan[2]["steps"] == [{"component": 126, "params": {}}]
    assert plans.load_plan(PLAN) == [dict(g, source="<plan text>") for g in plan]


def test_steps_resolve_to_components_and_their_keys_to_node_parameters(tmp_home):
    plan = plans.resolve_plan(
        PLAN
        + """
[[graph]]
name = "labelled"
step = [
  {component = "Nearest neighbours", n_neighbors = 5, label_columns = ["power"], params = {weights = "distance"}},
]
"""
    )
    steps = {g["name"]: g["steps"] for g in plan}
    assert [s["component"] for s in steps["ridge"]] == [112, 113, 122, 131]
    # A key of the node class's TEMPLATE stays a node parameter; the rest are the algorithm's arguments.
    assert steps["ridge"][1]["params"] == {"with_labels": False, "params": {}}
    assert steps["ridge"][2]["params"] == {"params": {"alpha": 1.0}}
    assert steps["ridge"][3]["params"] == {"params": {"lower": 0.0, "upper": 4.0}}
    assert steps["labelled"][0]["params"] == {"label_columns": ["power"], "params": {"n_neighbors": 5, "weights": "distance"}}


BAD_PLANS = [
    ("[[graph]\nname = 'x'\n", "is not valid TOML"),
    ("title = 'x'\n\n", "unknown key 'title'"),
    ("\n", "names no graph"),
    ("[[graph]]\nstep = [{component = 122}]\n", "graph 1: the graph needs a name"),
    ("[[graph]]\nname = 'a'\nstep = [{component = 122}]\n[[graph]]\nname = 'a'\nstep = [{component = 122}]\n", "graph 'a': the name is used"),
    ("[[graph]]\nname = 'a'\n", "graph 'a' has no steps"),
    ("[[graph]]\nname = 'a'\nsteps = []\n", "graph 'a': unknown key 'steps'"),
    ("[[graph]]\nname = 'a'\nstep = [{alpha = 1}]\n", "graph 'a', step 1: the step needs a component"),
]


@pytest.mark.parametrize("text, message", BAD_PLANS)
def test_a_malformed_plan_is_refused_naming_the_file_and_graph(tmp_path, text, message):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    with pytest.raises(PlanError) as error:
        plans.load_plan(str(path))
    assert str(error.value).startswith(str(path)) and message in str(error.value)
    assert "\n" not in str(error.value)


BAD_STEPS = [
    ("{component = 'No such thing'}", "unknown component 'No such thing'"),
    ("{component = 9999}", "unknown component 9999"),
    ("{component = 'Farm series'}", "is a data source; training adds"),
    ("{component = 'Day-ahead accuracy'}", "is an evaluation"),
    ("{component = 'Ridge regression', alpah = 1.0}", "Ridge takes no argument 'alpah'"),
    ("{component = 'Ridge regression', alpha = 1.0, params = {alpha = 2.0}}", "the argument 'alpha' is given twice"),
    # The kind a default shows is checked with the plan, before any graph row exists.
    ("{component = 'Ridge regression', alpha = 'lots'}", "Ridge's argument alpha is 'lots', where it takes a number (its default is 1.0)"),
    ("{component = 'Ridge regression', fit_intercept = 1}", "Ridge's argument fit_intercept is 1, where it takes true or false"),
    ("{component = 'Random forest', n_estimators = true}", "argument n_estimators is True, where it takes a number (its default is 100)"),
]


@pytest.mark.parametrize("step, message", BAD_STEPS)
def test_a_step_that_cannot_be_used_is_refused_naming_file_graph_and_step(tmp_home, tmp_path, step, message):
    path = tmp_path / "plan.toml"
    path.write_text("[[graph]]\nname = 'g'\nstep = [{component = 'Calendar features'}, %s]\n" % step)
    with pytest.raises(PlanError) as error:
        plans.resolve_plan(str(path))
    assert str(error.value).startswith("%s, graph 'g', step 2: " % path) and message in str(error.value)


def test_a_missing_plan_file_is_a_one_line_error(tmp_path):
    with pytest.raises(PlanError, match="plan file .*none.toml does not exist"):
        plans.load_plan(str(tmp_path / "none.toml"))
