"""A user's component that says it works row by row is checked before the
back-test relies on it: one that reads other rows runs day by day."""
import logging

import numpy as np
import pandas as pd
import pytest

from Tessaril import components
from Tessaril.modelling import training
from Tessaril.graph.backtest import backtest, verify_row_wise

FARM = "pv-denver"
TRAIN = ("2019-05-01", "2019-05-31")

# Adds the power 48 hours ahead; says it works row by row, which it does not.
PEEK = '''
class %s(object):
    row_wise = %s

    def fit(self, df, y=None):
        return self

    def transform(self, df):
        out = df.copy()
        out["ahead"] = df["power"].shift(-48).fillna(0.0)
        return out
'''

# The lagged column as the forecast, 0 where it is unknown.
ECHO = '''
import numpy as np


class Echo(object):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.nan_to_num(np.asarray(X["ahead_lag48"], dtype=float))
'''

HONEST = '''
class Doubled(object):
    row_wise = True

    def fit(self, df, y=None):
        return self

    def transform(self, df):
        out = df.copy()
        out["twice"] = df["beam"] * 2.0
        return out
'''


def _plan(name, peek):
    return (
        '[[graph]]\nname = "%s"\nstep = [{component = "%s"}, '
        '{component = "Lag features", columns = ["ahead"], lags = [48], freq = "h"}, {component = "Echo"}]\n' % (name, peek)
    )


def test_a_component_that_lies_about_working_row_by_row_gets_what_day_by_day_gives_and_a_line_says_so(tmp_home, caplog):
    components.add_component("Transformer", code=PEEK % ("PeekClaiming", "True"), name="PeekClaiming")
    components.add_component("Transformer", code=PEEK % ("Peek", "None"), name="Peek")
    components.add_component("Estimator", code=ECHO, name="Echo")
    claiming = training.train(FARM, _plan("claiming", "PeekClaiming"), *TRAIN)[0]
    plain = training.train(FARM, _plan("plain", "Peek"), *TRAIN)[0]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="Tessaril"):
        lied = backtest(training.load_stored_graph(claiming), "2019-06-10", "2019-06-14").frame
    # Trusted, its power 48 h ahead would reach the forecast day through the lag: a perfect score.
    assert not np.allclose(lied["power_forecast"], lied["power"])
    pd.testing.assert_frame_equal(lied, backtest(training.load_stored_graph(plain), "2019-06-10", "2019-06-14").frame)
    lines = [r.getMessage() for r in caplog.records if "row_wise" in r.getMessage()]
    assert len(lines) == 1 and "runs day by day" in lines[0] and "claiming" in lines[0]


def test_an_honest_claim_passes_the_check_and_keeps_the_fast_path(tmp_home, caplog):
    from Tessaril.graph.backtest import _checked_flags

    components.add_component("Transformer", code=HONEST, name="Doubled")
    record = training.train(FARM, '[[graph]]\nname = "doubled"\nstep = [{component = "Doubled"}, {component = "Ridge regression"}]\n', *TRAIN)[0]
    graph = training.load_stored_graph(record)
    caplog.clear()
    _, steps = graph.parts()
    with caplog.at_level(logging.WARNING, logger="Tessaril"):
        assert _checked_flags(steps, graph.load("2019-06-01", "2019-06-07"), graph.options()) == [True, True]
        frame = backtest(graph, "2019-06-10", "2019-06-12").frame
    assert frame["power_forecast"].notna().all() and not [r for r in caplog.records if "row_wise" in r.getMessage()]


class _Node(object):
    """A stand-in node around a transform, for the check alone."""

    def __init__(self, transform):
        self.transform = transform


@pytest.mark.parametrize(
    "transform, passes",
    [
        (lambda df: df.assign(y=df["x"] * 2), True),
        (lambda df: df.assign(y=df["x"].shift(-1)), False),  # reads the next row
        (lambda df: df.assign(y=df["x"].shift(1)), False),  # reads the previous row
        (lambda df: df.assign(y=df["x"] - df["x"].mean()), False),  # reads every row
        (lambda df: df.iloc[1:], False),  # drops a row
    ],
)
def test_the_check_compares_each_half_run_alone_with_the_whole(monkeypatch, transform, passes):
    import Tessaril.graph.backtest as dayahead

    monkeypatch.setattr(dayahead, "run_node", lambda node, method, frame, params=None: (None, node.transform(frame)))
    frame = pd.DataFrame({"x": np.arange(10.0)}, index=pd.date_range("2019-06-01", periods=10, freq="h"))
    assert verify_row_wise(_Node(transform), frame) is passes


def test_a_claim_whose_check_raises_is_not_relied_on(monkeypatch):
    import Tessaril.graph.backtest as dayahead

    def run(node, method, frame, params=None):
        if len(frame) < 10:
            raise ValueError("needs the whole frame")
        return None, frame

    monkeypatch.setattr(dayahead, "run_node", run)
    frame = pd.DataFrame({"x": np.arange(10.0)}, index=pd.date_range("2019-06-01", periods=10, freq="h"))
    assert verify_row_wise(_Node(None), frame) is False


def test_on_the_demo_farm_the_lying_component_is_not_promoted(tmp_home):
    from Tessaril.operation import deployment
    from Tessaril.modelling import evaluation

    components.add_component("Transformer", code=PEEK % ("PeekClaiming", "True"), name="PeekClaiming")
    components.add_component("Estimator", code=ECHO, name="Echo")
    plan = _plan("claiming", "PeekClaiming") + '\n[[graph]]\nname = "by-hour"\nstep = [{component = 126}]\n'
    training.train(FARM, plan, *TRAIN)
    ranked = {row.name: row for row in evaluation.evaluate_farm(FARM, "2019-06-01", "2019-06-30")["ranked"]}
    assert ranked["claiming"].score < ranked["by-hour"].score
    assert deployment.promote(FARM)["name"] == "by-hour"
