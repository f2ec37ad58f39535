"""An estimator that reads the series' own history (``reads_history``): what the
Estimator node gives it, the history its graph keeps, and the quantile columns
that travel beside its point through the back-test, the evaluation and the live
forecast. No model is needed: a stored-code estimator stands in for one."""
import numpy as np
import pytest

# Forecasts the hour of day of the last known power, its quantiles a tenth of it either side of a tenth of it.
LAST_KNOWN = '''\
import numpy as np
import pandas as pd


class LastKnownHour(object):
    row_wise = False
    reads_history = True

    def fit(self, X, y):
        assert "power" not in X.columns
        self.history_hours_ = 100.0
        return self

    def predict(self, X):
        known = X.index[X["power"].notna().to_numpy()]
        hour = float(known[-1].hour) if len(known) else np.nan
        out = pd.DataFrame(np.nan, index=X.index, columns=["power", "power_p10", "power_p90", "other"])
        later = X.index > known[-1]
        out.loc[later, "power"] = hour
        out.loc[later, "power_p10"] = hour / 10.0 - 0.1
        out.loc[later, "power_p90"] = hour / 10.0 + 0.1
        return out
'''

PLAN = """\
[[graph]]
name = "last-known"
step = [{component = "Last known hour"}]
"""


@pytest.fixture
def trained(tmp_home, tmp_path):
    from Tessaril import components
    from Tessaril.modelling import training

    components.add_component("Estimator", code=LAST_KNOWN, name="Last known hour")
    plan = tmp_path / "plan.toml"
    plan.write_text(PLAN)
    (row,) = training.train("pv-denver", str(plan), "2019-05-01", "2019-05-31")
    return row


def test_it_sees_the_label_up_to_the_issue_time_and_its_quantiles_travel(trained, tmp_path):
    from Tessaril.graph import backtest as dayahead
    from Tessaril.operation import deployment
    from Tessaril.modelling import evaluation
    from Tessaril.storage import store

    graph = store.load_graph(trained["id"])
    assert graph.history_hours == 100.0  # widened by the node, kept with the graph

    test = dayahead.backtest(graph, "2019-06-01", "2019-06-03", "10:00")
    assert list(test.frame.columns) == ["power", "power_forecast", "power_p10", "power_p90"]
    # The last power known at 10:00 the day before: the step labelled 09:00, which ends then.
    assert (test.frame["power_forecast"] == 9.0).all()
    # Kept as given by day, within the farm's 4 kW; 0 while the sun is down.
    from Tessaril.farms import registry as farms
    from Tessaril.graph import quantiles

    night = quantiles.night_steps(test.frame.index, farms.get_farm("pv-denver"))
    assert night.any() and not night.all()
    np.testing.assert_allclose(test.frame["power_p10"], np.where(night, 0.0, 0.8))
    np.testing.assert_allclose(test.frame["power_p90"], np.where(night, 0.0, 1.0))

    out = tmp_path / "backtest.csv"
    result = evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03", daily=True, out=str(out))
    (ranked,) = result["ranked"]
    assert ranked.status == "success" and ranked.coverage == 1.0
    # The quantiles travel beside the point through the evaluation node's merge, into the back-test CSV.
    assert list(result["backtest"].columns) == ["power", "power_forecast", "power_p10", "power_p90"]
    assert out.read_text().splitlines()[0].endswith("_p10,%s_p90" % ranked.name)

    deployment.promote("pv-denver", graph_id=trained["id"])
    live = deployment.forecast("pv-denver", "2019-06-03", weather="measured", issued_at="2019-06-02 08:30")
    # At 08:30 the 07:00 step has ended, the 08:00 one not yet.
    assert list(live["frame"].columns) == ["forecast", "p10", "p90"] and (live["frame"]["forecast"] == 7.0).all()
    lit = ~quantiles.night_steps(live["frame"].index, farms.get_farm("pv-denver"))
    np.testing.assert_allclose(live["frame"].loc[lit, ["p10", "p90"]].to_numpy(), [[0.6, 0.8]] * int(lit.sum()))


def test_a_forecast_without_the_label_is_refused_in_one_line(tmp_home):
    import pandas as pd

    from Tessaril.core.modcls.estimator import _history_forecast

    class NoLabel(object):
        reads_history = True

        def predict(self, X):
            return pd.DataFrame({"power_p50": 1.0}, index=X.index)

    frame = pd.DataFrame({"power": [1.0, np.nan]}, index=pd.date_range("2019-06-01", periods=2, freq="h"))
    with pytest.raises(ValueError, match="^node n1: the forecast has no label column power$"):
        _history_forecast("n1", NoLabel(), frame, ["power"])
