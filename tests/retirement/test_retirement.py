"""Retiring farms, graphs, weather runs and components: refused while in use
unless forced, history kept, gone from listings and the fleet."""
import os
import sys

import pandas as pd
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "deployment"))
sys.path.insert(0, os.path.join(HERE, os.pardir))

from deploy_support import DAY, FARM, train_graph  # noqa: E402
from postgres_support import fresh_postgres_tables  # noqa: E402

RIDGE = [(112, {}), (122, {"alpha": 1.0})]
CLIP = [(112, {}), (122, {"alpha": 1.0}), (131, {"lower": 0.0, "upper": 4.0})]


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_home, monkeypatch):
    """A fresh workspace on SQLite, or on the PostgreSQL test database."""
    if request.param == "sqlite":
        yield tmp_home
        return
    with fresh_postgres_tables(monkeypatch):
        yield tmp_home


@pytest.fixture
def served(database):
    """The demo farm with two trained graphs, the second (using Clip power)
    promoted, a weather run, and the online graph's forecast issued with it."""
    from Tessaril.operation import deployment
    from Tessaril.farms import registry as farms
    from Tessaril.farms import weather

    farms.register_demo_farm()
    plain = train_graph("plain", RIDGE, score=0.9)
    clipped = train_graph("clipped", CLIP, score=0.95)
    online = deployment.promote(FARM, graph_id=clipped)
    run = weather.add_simulated_run(FARM, "2019-06-29 10:00", days=2)
    # Issued as the day's job would, before the day began: a forecast, not a replay.
    issued = deployment.forecast(FARM, DAY, issued_at="2019-06-29 10:00", as_of="2019-06-29 10:00")
    assert issued["weather_run_id"] == run["run_id"]
    return {"plain": plain, "clipped": clipped, "online": online["id"], "run": run["run_id"]}


def _retire(kind, served):
    from Tessaril import api

    key = {"farm": FARM, "graph": served["clipped"], "online": served["online"], "component": 131}.get(kind)
    if kind == "weather":
        return lambda force: api.delete_weather_run(FARM, served["run"], force=force)
    function = {"farm": api.retire_farm, "graph": api.retire_graph, "online": api.retire_graph, "component": api.retire_component}[kind]
    return lambda force: function(key, force=force)


# kind, the refusal's words, what the force retires with it (names of `served`)
CASES = [
    ("farm", "has online graph", ["plain", "clipped", "online"]),
    ("graph", "is the source of online graph", ["online"]),
    ("online", "is the online graph of farm", []),
    ("component", "is used by graph", ["clipped", "online"]),
    ("weather", "was used by online graph", []),
]


@pytest.mark.parametrize("kind, refusal, along", CASES, ids=[c[0] for c in CASES])
def test_in_use_is_refused_then_forced_and_history_is_kept(served, kind, refusal, along):
    from Tessaril import api, retirement
    from Tessaril.operation import deployment
    from Tessaril.db.forecast_tables import ForecastsTB
    from Tessaril.db.models import GraphsTB

    retire = _retire(kind, served)
    forecasts_before = len(ForecastsTB.find(farm_id=FARM))
    with pytest.raises(api.InUseError, match=refusal):
        retire(False)
    assert deployment.online_graph(FARM)["id"] == served["online"]  # nothing changed
    result = retire(True)
    assert result["outcome"] == "retired" and result["forced"]
    assert sorted(result["graphs"]) == sorted(served[name] for name in along)
    assert retire(False)["outcome"] == "unchanged"
    # History: every graph row, stored graph and issued forecast is still there.
    assert all(GraphsTB.find_one(id=served[name]) is not None for name in ("plain", "clipped", "online"))
    assert len(ForecastsTB.find(farm_id=FARM)) == forecasts_before
    retired_graphs = {row["id"] for row in GraphsTB.find() if retirement.graph_retired_at(row["id"])}
    assert {served[name] for name in along} <= retired_graphs
    # The farm keeps its online graph only where the force left it in service.
    still_online = kind == "weather"
    assert (deployment.online_graph(FARM) is not None) == still_online


def test_what_is_not_in_use_is_retired_without_force(served):
    from Tessaril import api, components
    from Tessaril.operation import deployment
    from Tessaril.db.models import GraphsTB

    result = api.retire_graph(served["plain"])
    assert (result["outcome"], result["graphs"], result["forced"]) == ("retired", [], None)
    assert not GraphsTB.find_one(id=served["plain"])["available"]
    # The plain graph used Ridge too, but the clipped one (and its online copy) still do.
    with pytest.raises(api.InUseError, match="graphs? .*clipped"):
        api.retire_component(122)
    # A component nobody uses goes at once, and leaves the catalogue.
    result = api.retire_component(124)
    assert result["outcome"] == "retired"
    assert 124 not in [row["id"] for row in api.catalogue_listing()]
    for ref in (124, "Nearest neighbours"):
        with pytest.raises(components.UnknownComponentError, match=r"component 124 \(Nearest neighbours\) was retired at"):
            api.resolve_component(ref)
    # Registering the catalogue again (every new process does) keeps it retired.
    from Tessaril import catalogue

    catalogue.register()
    assert 124 not in components.component_ids().values()
    # Promotion refuses the retired graph by name.
    with pytest.raises(api.RetiredError, match="retired"):
        deployment.promote(FARM, graph_id=served["plain"])
    with pytest.raises(api.BadInputError, match="node class"):
        api.retire_component(2)


def test_a_retired_farm_leaves_listings_and_the_fleet_and_is_refused(served):
    from Tessaril import api
    from Tessaril.operation import fleet
    from Tessaril.db.models import GraphsTB

    api.evaluate_farm(FARM, "2019-06-01", "2019-06-07")
    (evaluation_graph,) = GraphsTB.find(category="evaluate", available=1)
    scores = {row["id"]: row["score"] for row in GraphsTB.find(category="train")}
    api.retire_farm(FARM, force=True)
    assert {row["id"]: row["score"] for row in GraphsTB.find(category="train")} == scores  # the scores stay
    assert [e.id for e in api.evaluations(FARM)] != []
    assert FARM not in [f["farm_id"] for f in api.list_farms()]
    assert FARM not in [s["farm_id"] for s in api.farm_summaries()]
    assert api.get_farm(FARM)["farm_id"] == FARM  # its record stays readable
    assert fleet._prepare(None) == []
    for call in (
        lambda: api.train(FARM, '[[graph]]\nname = "p"\nstep = [{component = "Day-ahead persistence", column = "power"}]\n'),
        lambda: api.evaluate_farm(FARM, "2019-06-01", "2019-06-30"),
        lambda: api.promote(FARM),
        lambda: fleet._prepare([FARM]),
        lambda: api.evaluate_graph(evaluation_graph["id"]),
        lambda: api.add_farm(FARM, api.load_series(FARM).reset_index(), 4.0, replace=True),
        lambda: api.append_farm(FARM, api.load_series(FARM).tail(3).reset_index()),
    ):
        with pytest.raises(api.RetiredError, match=r"(farm pv-denver|graph \d+ \(day-ahead accuracy\)) was retired at .* UTC"):
            call()


def test_a_deleted_weather_run_is_no_longer_used_but_kept(served):
    from Tessaril import api
    from Tessaril.operation import deployment
    from Tessaril.farms import weather
    from Tessaril.db.weather_tables import WeatherRunDataTB

    api.delete_weather_run(FARM, served["run"], force=True)
    assert weather.list_runs(FARM) == []
    assert WeatherRunDataTB.find_one(run_id=served["run"]) is not None
    assert isinstance(weather.run_frame(served["run"]), pd.DataFrame)
    # The next forecast cannot take its weather from the deleted run.
    with pytest.raises(api.BadInputError):
        deployment.forecast(FARM, DAY, issued_at="2019-06-29 10:00")
    # Adding it again is refused: the deleted run keeps its issue time.
    with pytest.raises(api.BadInputError, match="was deleted"):
        weather.add_simulated_run(FARM, "2019-06-29 10:00", days=2)
    with pytest.raises(api.NotFoundError, match="has no weather run 999"):
        api.delete_weather_run(FARM, 999)


def test_a_fresh_workspace_lists_no_farm_and_the_demo_farm_comes_when_named(tmp_home):
    from click.testing import CliRunner

    from Tessaril import api
    from Tessaril.cli import main

    result = CliRunner().invoke(main, ["farm", "list", "-o", "json"])
    assert result.exit_code == 0 and result.output.strip() == "[]"
    assert api.list_farms() == []
    assert api.get_farm(FARM)["farm_id"] == FARM  # named: registered then
    assert [f["farm_id"] for f in api.list_farms()] == [FARM]


def test_the_commands(served):
    from click.testing import CliRunner

    from Tessaril.cli import main

    runner = CliRunner()
    refused = runner.invoke(main, ["farm", "retire", FARM])
    assert refused.exit_code == 1
    assert "has online graph %s" % served["online"] in refused.output
    graph = runner.invoke(main, ["graph", "retire", str(served["plain"])])
    assert graph.exit_code == 0, graph.output
    assert graph.output.startswith("Graph %s: retired at " % served["plain"])
    run = runner.invoke(main, ["weather", "delete", FARM, str(served["run"]), "--force"])
    assert run.exit_code == 0 and "Forced: the forecast of 2019-06-30 by online graph" in run.output
    component = runner.invoke(main, ["component", "retire", "131", "--force"])
    assert component.exit_code == 0
    assert "graphs %s, %s retired with it" % (served["clipped"], served["online"]) in component.output
    forced = runner.invoke(main, ["farm", "retire", FARM])
    assert forced.exit_code == 0 and "Farm pv-denver: retired at" in forced.output
    assert runner.invoke(main, ["farm", "list"]).exit_code == 0
    assert FARM not in runner.invoke(main, ["graphs"]).output
    again = runner.invoke(main, ["farm", "retire", FARM])
    assert again.exit_code == 0 and "retired already" in again.output


def test_a_retired_graphs_name_is_trained_anew_beside_it(served):
    from Tessaril import api

    plan = '[[graph]]\nname = "p"\nstep = [{component = "Lag features", columns = ["power"], lags = [48], freq = "h"}, {component = "Day-ahead persistence", column = "power_lag48"}]\n'
    (first,) = api.train(FARM, plan, "2019-05-01", "2019-05-31")
    api.retire_graph(first["id"])
    (second,) = api.train(FARM, plan, "2019-05-01", "2019-05-31")
    assert second["id"] != first["id"] and second["outcome"] == "trained"
    assert [g["id"] for g in api.farm_graphs(FARM) if g["name"] == "p"] == [second["id"]]
