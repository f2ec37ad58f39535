import pytest

from product_support import FARM, PLAN, TRAIN, EVALUATE


@pytest.fixture
def plan_file(tmp_path):
    path = tmp_path / "plan.toml"
    path.write_text(PLAN)
    return path


@pytest.fixture
def trained(tmp_home, plan_file):
    """The plan trained for the demo farm in a fresh workspace: the graphs' rows."""
    from Tessaril.modelling import training

    return training.train(FARM, str(plan_file), *TRAIN)


@pytest.fixture
def evaluated(trained):
    """``trained``, evaluated once: the result of ``evaluate_farm``."""
    from Tessaril.modelling import evaluation

    return evaluation.evaluate_farm(FARM, *EVALUATE)
