import threading
from unittest import mock

import pytest
from sqlalchemy import exc as sa_exc

from Tessaril.operation import deployment
from Tessaril.constants import GRAPHTYPE, STATUS
from Tessaril.db.models import GraphsTB, ModulesTB, OnlineGraphsModulesTB

from deploy_support import FARM, farm_keys


def available_online():
    return GraphsTB.find(category=GRAPHTYPE.ONLINE, available=1, **farm_keys())


def test_promotion_copies_the_best_graph_and_its_components(farm):
    from Tessaril.storage import store

    row = deployment.promote(FARM)
    assert (row["category"], row["available"], row["status"]) == (GRAPHTYPE.ONLINE, 1, STATUS.SUCCESS)
    assert row["source_graph_id"] == farm["best"] and row["replaced_graph_id"] is None
    assert row["name"] == "beam" and row["score"] == pytest.approx(0.95)

    # Every component the nodes use, and its parent, copied verbatim under the online graph's id.
    source = store.load_graph(farm["best"])
    used = {node.mod_id for node in source.nodes}
    parents = {ModulesTB.find_one(id=mod_id)["parent_id"] for mod_id in used}
    copies = {r["mod_id"]: r for r in OnlineGraphsModulesTB.find(graph_id=row["id"])}
    assert set(copies) == used | parents
    for mod_id, copied in copies.items():
        record = ModulesTB.find_one(id=mod_id)
        assert {k: copied[k] for k in record if k != "id"} == {k: v for k, v in record.items() if k != "id"}
    assert copies[farm["beam"]]["code"] and copies[farm["beam"]]["version"] == "1"

    # The stored online graph: same nodes and trained state, components read from the online copy.
    online = store.load_graph(row["id"])
    assert online.info["id"] == row["id"] and [n.mod_id for n in online.nodes] == [n.mod_id for n in source.nodes]
    assert all(n.use_online_db and n.module.tb is OnlineGraphsModulesTB for n in online.nodes)
    assert all(n.graph_info["id"] == row["id"] for n in online.nodes)
    assert online.nodes[1].algorithm.k_ == source.nodes[1].algorithm.k_
    assert deployment.online_graph(FARM)["id"] == row["id"]


def test_promoting_again_retires_the_old_online_graph_but_keeps_it(farm):
    from Tessaril.storage import store

    first = deployment.promote(FARM)
    second = deployment.promote(FARM, graph_id=farm["ridge"])
    assert second["source_graph_id"] == farm["ridge"] and second["replaced_graph_id"] == first["id"]
    assert [r["id"] for r in available_online()] == [second["id"]]
    old = GraphsTB.find_one(id=first["id"])
    assert old["available"] == 0 and old["category"] == GRAPHTYPE.ONLINE and store.has_graph(first["id"])
    assert OnlineGraphsModulesTB.find(graph_id=first["id"])
    assert [r["id"] for r in deployment.online_graphs()] == [second["id"]]


def test_the_database_refuses_a_second_available_online_graph(farm):
    deployment.promote(FARM)
    with pytest.raises(sa_exc.IntegrityError):
        GraphsTB.insert(name="x", status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.ONLINE, **farm_keys())
    # Retired online graphs, and other categories, are not limited.
    GraphsTB.insert(name="x", status=STATUS.SUCCESS, available=0, category=GRAPHTYPE.ONLINE, **farm_keys())
    assert len(available_online()) == 1


def test_a_promotion_that_fails_at_the_switch_leaves_the_old_online_graph_in_service(farm):
    first = deployment.promote(FARM)
    real_insert = deployment.insert

    def failing_insert(table):
        if table is deployment.online_promotions:
            raise RuntimeError("crash in the middle of the switch")
        return real_insert(table)

    with mock.patch.object(deployment, "insert", failing_insert):
        with pytest.raises(RuntimeError, match="crash"):
            deployment.promote(FARM, graph_id=farm["ridge"])
    assert [r["id"] for r in available_online()] == [first["id"]]
    # Nothing of the failed promotion stays: no hidden row, no component copy, no stored graph.
    assert [r["id"] for r in GraphsTB.find(category=GRAPHTYPE.ONLINE, **farm_keys())] == [first["id"]]
    assert {r["graph_id"] for r in OnlineGraphsModulesTB.find()} == {first["id"]}


KILLED_BETWEEN_TRANSACTIONS = """
import os, sys
from Tessaril.operation import deployment

def killed(*args, **kwargs):
    os._exit(9)

deployment._switch = killed
deployment.promote(sys.argv[1], int(sys.argv[2]))
"""


def test_a_promotion_killed_between_its_transactions_is_cleaned_by_the_next(farm, tmp_home):
    import os
    import subprocess
    import sys

    import Tessaril
    from Tessaril.db.claim_tables import ClaimsTB

    first = deployment.promote(FARM)
    root = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
    env = dict(os.environ, PYTHONPATH=root, TESSARIL_HOME=str(tmp_home))
    killed = subprocess.run([sys.executable, "-c", KILLED_BETWEEN_TRANSACTIONS, FARM, str(farm["ridge"])], env=env, timeout=120)
    assert killed.returncode == 9
    (pending,) = GraphsTB.find(category=GRAPHTYPE.ONLINE, status=STATUS.PENDING, **farm_keys())
    assert OnlineGraphsModulesTB.find(graph_id=pending["id"]) and ClaimsTB.find_one(graph_id=pending["id"]) is not None
    assert [r["id"] for r in available_online()] == [first["id"]]

    second = deployment.promote(FARM, graph_id=farm["ridge"])
    assert [r["id"] for r in GraphsTB.find(category=GRAPHTYPE.ONLINE, **farm_keys())] == [first["id"], second["id"]]
    assert {r["graph_id"] for r in OnlineGraphsModulesTB.find()} == {first["id"], second["id"]}
    assert ClaimsTB.find() == []


def concurrent_promotions(graph_ids):
    """Promote each graph in its own thread, all reaching the switch together."""
    barrier = threading.Barrier(len(graph_ids), timeout=60)
    real_switch = deployment._switch

    def switch_together(*args, **kwargs):
        barrier.wait()
        return real_switch(*args, **kwargs)

    results, errors = [], []

    def run(graph_id):
        try:
            results.append(deployment.promote(FARM, graph_id=graph_id))
        except Exception as exc:  # reported below
            errors.append(exc)

    with mock.patch.object(deployment, "_switch", switch_together):
        threads = [threading.Thread(target=run, args=(graph_id,)) for graph_id in graph_ids]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not errors, errors
    return results


def check_one_online_graph(results, earlier=0):
    online = available_online()
    assert len(online) == 1 and online[0]["id"] in {r["id"] for r in results}
    promoted = GraphsTB.find(category=GRAPHTYPE.ONLINE, **farm_keys())
    assert len(promoted) == len(results) + earlier and all(r["status"] == STATUS.SUCCESS for r in promoted)
    # Every online graph but the serving one was retired, each by exactly one promotion.
    retired = [r["replaced_graph_id"] for r in results if r["replaced_graph_id"] is not None]
    assert sorted(retired + [online[0]["id"]]) == sorted(r["id"] for r in promoted)


@pytest.mark.parametrize("earlier", [0, 1], ids=["first promotion", "replacing one"])
def test_two_concurrent_promotions_leave_one_available_online_graph(farm, earlier):
    if earlier:
        deployment.promote(FARM)
        # A new version of its component: promoting the best graph again is a change.
        ModulesTB.set(version="2").where(id=farm["beam"])
    check_one_online_graph(concurrent_promotions([farm["best"], farm["ridge"]]), earlier)


def test_promoting_the_online_graph_again_changes_nothing_until_its_component_changes(farm):
    first = deployment.promote(FARM)
    again = deployment.promote(FARM)
    assert again["unchanged"] and again["id"] == first["id"] and not first["unchanged"]
    assert len(GraphsTB.find(category=GRAPHTYPE.ONLINE, **farm_keys())) == 1
    # A new version of a component the graph uses is deployed by the next promotion.
    ModulesTB.set(version="2").where(id=farm["beam"])
    third = deployment.promote(FARM)
    assert not third["unchanged"] and third["replaced_graph_id"] == first["id"]
