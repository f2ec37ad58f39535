"""Replacing a farm's series keeps the farm's identity: the graphs trained,
evaluated and promoted before stay its own, for the demo farm and a shipped
measured farm alike."""
import pytest
from click.testing import CliRunner

from Tessaril.operation import deployment
from Tessaril.modelling import evaluation
from Tessaril.farms import registry as farms
from Tessaril.farms import measured as measured_farms
from Tessaril.modelling import training
from Tessaril.logger import rlog

PERSISTENCE = """\
[[graph]]
name = "persistence"
step = [
  {component = "Lag features", columns = ["power"], lags = [%(lag)d], freq = "%(freq)s"},
  {component = "Day-ahead persistence", column = "power_lag%(lag)d"},
]
"""

CASES = {
    "pv-denver": dict(csv=farms.DEMO_CSV, capacity="4", timezone="Etc/GMT+7", lag=48, freq="h",
                      train=("2019-05-01", "2019-05-20"), evaluate=("2019-05-21", "2019-05-23"), day="2019-05-24"),
    "serf-east": dict(csv=measured_farms.data_path("serf_east_15min.csv"), capacity="5.5", timezone="Etc/GMT+7", lag=192, freq="15min",
                      train=("2016-07-01", "2016-07-10"), evaluate=("2016-07-11", "2016-07-13"), day="2016-07-14"),
}


@pytest.mark.parametrize("farm_id", sorted(CASES))
def test_a_replaced_farm_keeps_its_graphs(tmp_home, tmp_path, farm_id):
    from Tessaril.cli import main

    case = CASES[farm_id]
    measured_farms.register_measured_farms()
    before = farms.get_farm(farm_id)
    plan = PERSISTENCE % case
    (trained,) = training.train(farm_id, plan, *case["train"])
    evaluation.evaluate_farm(farm_id, *case["evaluate"])
    # Three days rank no promotion by score: the graph is named.
    first = deployment.promote(farm_id, trained["id"])

    level = rlog.level
    result = CliRunner().invoke(main, ["farm", "add", farm_id, "--csv", case["csv"], "--capacity", case["capacity"],
                                        "--timezone", case["timezone"], "--replace", "--home", str(tmp_home)])
    rlog.setLevel(level)
    assert result.exit_code == 0, result.output
    after = farms.get_farm(farm_id)
    assert (after["userid"], after["biz_type_code"]) == (before["userid"], before["biz_type_code"]) != ("local", "power")

    assert [r["outcome"] for r in training.train(farm_id, plan, *case["train"])] == ["reused"]
    ranked = evaluation.evaluate_farm(farm_id, *case["evaluate"])["ranked"]
    assert [row.graph_id for row in ranked] == [trained["id"]]
    # The same graph with the same trained state: already online, nothing changes.
    again = deployment.promote(farm_id, trained["id"])
    assert again["unchanged"] and again["id"] == first["id"]
    assert deployment.forecast(farm_id, case["day"], weather="measured")["graph_id"] == again["id"]
    assert [r["id"] for r in deployment.online_graphs() if r["biz_id"] == farm_id] == [again["id"]]


def test_a_new_farm_gets_the_default_identity_and_a_given_one_wins_on_replace(tmp_home):
    record = farms.add_farm("roof", farms.DEMO_CSV, 4.0)
    assert (record["userid"], record["biz_type_code"]) == ("local", "power")
    record = farms.add_farm("roof", farms.DEMO_CSV, 4.0, replace=True, userid="team", biz_type_code="pv")
    assert (record["userid"], record["biz_type_code"]) == ("team", "pv")
