"""Promotions and issues racing each other on PostgreSQL, whose transactions
run side by side (SQLite's take turns)."""
import os

import numpy as np
import pytest

from Tessaril import components
from Tessaril.operation import deployment
from Tessaril.db.models import ModulesTB

from deploy_support import DAY, FARM, beam_code, run_child
import test_forecast
from test_frozen import CHILD_FORECAST, farm_home, issue
from test_promotion import check_one_online_graph, concurrent_promotions


def test_concurrent_promotions_on_postgres(pg_farm):
    deployment.promote(FARM)
    # A new version of its component: promoting the best graph again is a change.
    ModulesTB.set(version="2").where(id=pg_farm["beam"])
    check_one_online_graph(concurrent_promotions([pg_farm["best"], pg_farm["ridge"], pg_farm["best"]]), earlier=1)


@pytest.mark.parametrize("replay", [False, True])
def test_concurrent_issues_on_postgres(pg_farm, clock, replay):
    test_forecast.test_concurrent_issues_of_one_day_leave_one_copy(pg_farm, clock, replay)
    stored = deployment.replayed_forecasts(FARM, DAY) if replay else test_forecast.stored_rows(DAY)
    assert stored["graph_id"].nunique() == 1


def test_the_online_copy_is_frozen_on_postgres(pg_farm, tmp_path):
    deployment.promote(FARM)
    graph_id, before = issue()
    components.update_component(pg_farm["beam"], code=beam_code(0.5))
    np.testing.assert_allclose(issue()[1], before)
    url = os.environ["TESSARIL_DATABASE_URL"]
    child_id, child = run_child(
        CHILD_FORECAST, farm_home(), TESSARIL_DATABASE_URL=url, TESSARIL_CUSTOM_CACHE_PATH=str(tmp_path / "worker-cache")
    )
    assert child_id == graph_id
    np.testing.assert_allclose(np.array(child, dtype=float), before)
