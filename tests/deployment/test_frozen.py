"""A deployed graph is frozen: catalogue changes after its promotion do not
reach it, in the same process or in a new one, until it is promoted again."""
import numpy as np
import pytest
from sqlalchemy import delete

from Tessaril import components
from Tessaril.operation import deployment
from Tessaril.db import models
from Tessaril.db.models import ModulesTB

from deploy_support import DAY, FARM, beam_code, run_child, train_graph

CHILD_FORECAST = """
import json
from Tessaril.operation import deployment
result = deployment.forecast(%r, %r, weather="measured")
print(json.dumps([result["graph_id"], result["frame"]["forecast"].tolist()]))
""" % (FARM, DAY)


def issue():
    result = deployment.forecast(FARM, DAY, weather="measured")
    return result["graph_id"], result["frame"]["forecast"].to_numpy()


def catalogue_class(mod_id):
    from Tessaril.core.module import Module

    return Module(mod_id).cls


def new_code(farm):
    components.update_component(farm["beam"], code=beam_code(0.5))
    # This process now runs the new code for the catalogue's handle.
    assert catalogue_class(farm["beam"]).MARK == 0.5


def retrained_with_new_parameters(farm):
    # Evaluated again after its retraining: a stale score would rank no promotion.
    train_graph("beam", [(farm["beam"], {"params": {"share": 0.5}}), farm["clip"]], graph_id=farm["best"], score=0.95)


def record_deleted(farm):
    with models.get_engine().begin() as connection:
        connection.execute(delete(models.modules).where(models.modules.c.id == farm["beam"]))
    assert ModulesTB.find_one(id=farm["beam"]) is None


@pytest.mark.parametrize("change", [new_code, retrained_with_new_parameters, record_deleted])
def test_catalogue_changes_do_not_reach_the_online_graph(farm, tmp_path, change):
    deployment.promote(FARM)
    graph_id, before = issue()
    assert np.nanmax(before) > 0.5
    change(farm)
    again_id, again = issue()
    assert again_id == graph_id
    np.testing.assert_allclose(again, before)
    # A new process with a code cache of its own: the online copy writes and runs its code.
    child_id, child = run_child(CHILD_FORECAST, farm_home(), TESSARIL_CUSTOM_CACHE_PATH=str(tmp_path / "fresh-cache"))
    assert child_id == graph_id
    np.testing.assert_allclose(np.array(child, dtype=float), before)


def farm_home():
    from Tessaril.config import settings

    return settings.HOME


@pytest.mark.parametrize("change, factor", [(new_code, 0.5), (retrained_with_new_parameters, 0.5)])
def test_promoting_again_picks_the_change_up(farm, change, factor):
    deployment.promote(FARM)
    _, before = issue()
    change(farm)
    deployment.promote(FARM)
    _, after = issue()
    day = before > 0.1
    np.testing.assert_allclose(after[day], before[day] * factor, rtol=1e-6)


def test_each_handle_runs_its_own_records_code_while_a_process_switches_between_them(farm):
    from Tessaril.core.module import Module

    online_id = deployment.promote(FARM)["id"]
    components.update_component(farm["beam"], code=beam_code(0.5))
    # The cache file of the class is shared: each switch rewrites it and reloads.
    for _ in range(3):
        online = Module.use_online(farm["beam"], online_id)
        assert online.cls.MARK == 1.0 and online.cls.__version__ == "1"
        current = Module(farm["beam"])
        assert current.cls.MARK == 0.5 and current.cls.__version__ == "2"
        assert online.cls.MARK == 1.0  # a handle's class stays its own after the reload


CHILD_CATALOGUE_HANDLE = """
import json
from Tessaril.core.module import Module
print(json.dumps(Module(%d).cls.MARK))
"""


def test_a_handle_is_right_when_another_process_rewrote_the_shared_cache_file(farm):
    from Tessaril.core.module import Module

    online_id = deployment.promote(FARM)["id"]
    _, before = issue()
    # The same version with other code: only the code tells the two records apart.
    ModulesTB.set(code=beam_code(0.25)).where(id=farm["beam"])
    assert Module.use_online(farm["beam"], online_id).cls.MARK == 1.0
    # Another process on the same cache writes the catalogue's code into the file ...
    assert run_child(CHILD_CATALOGUE_HANDLE % farm["beam"], farm_home()) == 0.25
    # ... which this process must not take for code it has run already.
    assert Module(farm["beam"]).cls.MARK == 0.25
    assert Module.use_online(farm["beam"], online_id).cls.MARK == 1.0
    # And the other way round: the forecast runs the online copy's code.
    assert run_child(CHILD_FORECAST, farm_home())[0] == online_id
    assert Module(farm["beam"]).cls.MARK == 0.25
    np.testing.assert_allclose(issue()[1], before)
