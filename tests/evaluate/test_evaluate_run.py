from collections import namedtuple

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

import Tessaril.core.modcls.evaluate as ev
from evaluate_support import (Algorithm, EvaluationNode, Graph, GraphNode, PandasSpy, Unversioned, Versioned,
                              merge_reference)

T = pd.date_range("2024-01-01", periods=6, freq="15min", name="dtime")


def frames_for(n, index=T):
    return [pd.DataFrame({"power": np.arange(len(index), dtype=float) + i}, index=index) for i in range(n)]


@pytest.fixture
def stored(host):
    """Three graphs in the fake store, the first with a previous score."""
    graphs = [Graph(1, "a", score=0.4), Graph(2, "b"), Graph(3, "c")]
    host.store.graphs = {g.id: g for g in graphs}
    return graphs


def evaluation(result=None, params=None, error=None, **node_attributes):
    algorithm = Algorithm(result=result, error=error)
    node = ev.Evaluate(EvaluationNode(params=params, algorithm=algorithm, **node_attributes))
    return node, algorithm


@pytest.mark.parametrize(
    "params, rows, loaded",
    [
        ({"graph_ids": [3, 1]}, [], [3, 1]),
        ({"graph_ids": []}, [{"id": 2}, {"id": 3}], [2, 3]),
        ({}, [{"id": 1}, {"id": 9}, {"id": 2}], [1, 2]),
    ],
)
def test_graphs_come_from_the_parameters_or_the_farm(host, stored, params, rows, loaded):
    host.table.rows = rows
    by_id = {g.id: g for g in stored}
    node, algorithm = evaluation((frames_for(len(loaded)), [0.5] * len(loaded)), params)
    result_node, (all_evaluate, all_score) = node.run()
    assert result_node is node.node
    assert host.store.loaded == loaded and algorithm.calls == [([by_id[i] for i in loaded], ())]
    assert all_score["graph_id"].tolist() == loaded
    assert len(host.table.finds) == (0 if params.get("graph_ids") else 1)


def test_a_given_graph_is_evaluated_alone_and_its_frame_returned_unchanged(host, stored):
    frame = pd.DataFrame({"power": [1.0]}, index=T[:1])
    node, algorithm = evaluation(([frame], [0.8]), {"graph_ids": [1, 2]})
    graph = Graph("g7", "solo")
    _, (all_evaluate, all_score) = node.run(graph)
    assert algorithm.calls == [([graph], ())] and host.store.loaded == []
    assert all_evaluate is frame
    assert_frame_equal(all_score, pd.DataFrame({"graph_id": ["g7"], "score": [0.8]}))


def test_progress_goes_to_the_package_log(host):
    nodes = [GraphNode("x", Versioned), GraphNode("y", Unversioned)]
    graph = Graph(12, "g", nodes=nodes)
    node, algorithm = evaluation(([frames_for(1)[0]], [0.5]))
    node.run(graph)
    assert algorithm.print == host.log.info
    assert host.log.lines == ["要评估的模型：12", "节点 Node(x): 版本 1.0", "节点 Node(y): 版本 None", "algorithm ran"]
    assert [n.updates for n in nodes] == [1, 1]


@pytest.mark.parametrize(
    "params, argument, daily",
    [({}, False, ()), ({}, True, (True,)), ({"return_daily_score": "yes"}, False, ("yes",)),
     ({"return_daily_score": False}, True, (True,)), ({"return_daily_score": 0}, False, ())],
)
def test_daily_scores_are_asked_for_by_argument_or_parameter(host, stored, params, argument, daily):
    frames, scores, day = frames_for(1), [0.5], pd.DataFrame({"day": [1]})
    node, algorithm = evaluation((frames, scores, day) if daily else (frames, scores), params)
    _, result = node.run(stored[0], return_daily_score=argument)
    assert algorithm.calls[0][1] == daily
    assert len(result) == (3 if daily else 2) and (not daily or result[2] is day)


def test_the_algorithms_error_is_wrapped_only_in_daily_mode(host, stored):
    error = ValueError("boom")
    node, _ = evaluation(params={"return_daily_score": True}, error=error)
    with pytest.raises(Exception) as info:
        node.run(stored[0])
    message = str(info.value)
    assert type(info.value) is Exception and info.value.__context__ is error
    assert message.startswith("Traceback (most recent call last):\n") and "raise self.error" in message
    assert message.endswith("ValueError: boom\n\n评估模型返回回测数据时报错")

    # The text is the module's traceback.format_exc(), asked while the error is being handled.
    seen = []
    fake = type("FakeTraceback", (), {"format_exc": staticmethod(lambda: seen.append(__import__("sys").exc_info()[1]) or "TB")})
    node, _ = evaluation(params={"return_daily_score": True}, error=error)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ev, "traceback", fake)
        with pytest.raises(Exception) as info:
            node.run(stored[0])
    assert str(info.value) == "TB\n评估模型返回回测数据时报错" and seen == [error]

    node, _ = evaluation(error=error)
    with pytest.raises(ValueError) as info:
        node.run(stored[0])
    assert info.value is error

    class Stop(BaseException):
        pass

    node, _ = evaluation(params={"return_daily_score": True}, error=Stop())
    with pytest.raises(Stop):
        node.run(stored[0])


F = pd.DataFrame({"power": [1.0]}, index=T[:1])
DAY = pd.DataFrame({"day": [1]})


@pytest.mark.parametrize(
    "daily, result, message",
    [
        (False, [[F, F], [0.1, 0.2]], "评估结果必须返回多个数值"),
        (False, ([F, F], [0.1, 0.2], DAY), "评估结果必须返回2个数值"),
        (True, [[F, F], [0.1, 0.2], DAY], "评估结果必须返回多个数值"),
        (True, ([F, F], [0.1, 0.2]), "评估结果必须返回3个数值"),
        (True, ([F, F], [0.1, 0.2], {"day": [1]}), "日评分必须是个DataFrame"),
        (False, ((F, F), [0.1, 0.2]), "评估数据必须是个列表"),
        (False, ([F, F], (0.1, 0.2)), "评估分数必须是个列表"),
        (False, ([F], [0.1, 0.2]), "评估返回结果长度和模型长度不一致"),
        (False, ([F, F], [0.1]), "评估返回结果长度和模型长度不一致"),
        (False, ([{"power": [1]}, F], [0.1, 0.2]), "评估返回的数据必须是DataFrame"),
        (False, ([F, F.to_dict()], [0.1, 0.2]), "评估返回的数据必须是DataFrame"),
        (False, ([F, F], ["0.1", 0.2]), "评估返回的评估必须是int或float"),
        (False, ([F, F], [0.1, np.int64(2)]), "评估返回的评估必须是int或float"),
        (False, ([F, F], [0.1, None]), "评估返回的评估必须是int或float"),
        (False, ([F, F], [-99999, -100000.5]), "评估评分全部小于-99999, 不更新评分"),
    ],
)
def test_results_are_checked_before_anything_is_written(host, stored, daily, result, message):
    node, _ = evaluation(result, {"graph_ids": [1, 2], "update_score": True, "return_daily_score": daily})
    with pytest.raises(Exception, match="^%s$" % message) as info:
        node.run()
    assert type(info.value) is Exception
    assert host.table.updates == []


def test_accepted_results(host, stored):
    Result = namedtuple("Result", "frames scores")
    node, _ = evaluation(Result([F, F], [True, np.float64(0.5)]), {"graph_ids": [1, 2]})
    _, (_, all_score) = node.run()
    assert all_score["score"].tolist() == [1.0, 0.5]


def test_scores_are_written_back_when_asked(host, stored, monkeypatch):
    calls = []
    monkeypatch.setattr(ev, "update_score", lambda *a, **k: calls.append((a, k)))
    node, _ = evaluation((frames_for(2), [0.5, 0.6]), {"graph_ids": [1, 2], "update_score": 1})
    _, (_, all_score) = node.run()
    assert calls == [((1, 0.5, 0.4), {"use_online_db": False}), ((2, 0.6, 0), {"use_online_db": False})]
    assert_frame_equal(all_score, pd.DataFrame({"graph_id": [1, 2], "score": [0.5, 0.6]}))

    calls.clear()
    node, _ = evaluation((frames_for(1), [0.5]), {"graph_ids": [3], "update_score": True}, use_online_db="yes")
    node.run()
    assert calls == [((3, 0.5, 0), {"use_online_db": "yes"})]

    calls.clear()
    node, _ = evaluation((frames_for(1), [0.5]), {"graph_ids": [3], "update_score": 0})
    node.run()
    assert calls == []


def test_a_floor_score_beside_a_valid_one_is_written_as_valid(host, stored):
    node, _ = evaluation((frames_for(2), [-99999, 0.5]), {"graph_ids": [1, 2], "update_score": True})
    node.run()
    written = [(dict(fields)["score"], dict(fields)["e_status"], where) for fields, where in host.table.updates]
    assert written == [(-99999.0, "success", {"id": 1}), (0.5, "success", {"id": 2})]


def run_merge(host, named_frames):
    graphs = [Graph(i + 1, name) for i, (name, _) in enumerate(named_frames)]
    host.store.graphs = {g.id: g for g in graphs}
    frames = [f for _, f in named_frames]
    node, _ = evaluation((list(frames), [0.5] * len(frames)), {"graph_ids": [g.id for g in graphs]})
    _, (all_evaluate, _) = node.run()
    return all_evaluate, graphs, frames


def test_frames_of_several_graphs_are_prefixed_and_outer_joined(host):
    a = pd.DataFrame({"power": [1.0, 2.0]}, index=T[:2])
    b = pd.DataFrame({"power": [3.0, 4.0]}, index=T[1:3])
    all_evaluate, _, _ = run_merge(host, [("a", a), ("b", b)])
    expected = pd.DataFrame({"a_power": [1.0, 2.0, np.nan], "b_power": [np.nan, 3.0, 4.0]}, index=T[:3])
    assert_frame_equal(all_evaluate, expected, check_freq=False)
    assert list(a.columns) == ["power"] and list(b.columns) == ["power"]


def test_day_flag_frames_merge_on_time_and_flag(host):
    a = pd.DataFrame({"day_flag": [0, 1], "power": [1.0, 2.0]}, index=T[:2])
    b = pd.DataFrame({"day_flag": [1, 1], "power": [3.0, 4.0]}, index=T[1:3])
    all_evaluate, graphs, frames = run_merge(host, [("a", a), ("b", b)])
    assert list(all_evaluate.columns) == ["day_flag", "a_power", "b_power"] and all_evaluate.index.name == "dtime"
    assert all_evaluate.loc[T[1]].tolist() == [1.0, 2.0, 3.0]
    assert_frame_equal(all_evaluate, merge_reference(graphs, frames))


def test_day_flag_frames_need_a_time_index_named_dtime(host):
    a = pd.DataFrame({"day_flag": [0], "power": [1.0]}, index=T[:1])
    b = pd.DataFrame({"day_flag": [0], "power": [1.0]}, index=T[:1].rename("t"))
    bad = pd.DataFrame({1: [1.0]}, index=T[:1])
    # The merge of b comes before the renaming of the third frame.
    with pytest.raises(Exception, match=r"^\(b\)评估结果的索引列的名称不是dtime$"):
        run_merge(host, [("a", a), ("b", b), ("c", bad)])
    with pytest.raises(TypeError):
        run_merge(host, [("a", a), ("c", bad)])


# Each case: graph names and frames, and whether the frames can be put side by side
# in one step. Every case must give exactly what merging one graph after the other gives.
def _values(rng, kind, n):
    if kind == "float":
        return rng.random(n)
    if kind == "int":
        return rng.integers(0, 100, n)
    if kind == "bool":
        return rng.random(n) > 0.5
    if kind == "str":
        return ["s%d" % v for v in rng.integers(0, 9, n)]
    if kind == "Int64":
        return pd.array(rng.integers(0, 9, n), dtype="Int64")
    if kind == "datetime":
        return pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, n), unit="min")
    return pd.Categorical(rng.choice(list("xyz"), n))


def _frame(rng, index, columns=("power", "pred"), kinds=("float", "float")):
    return pd.DataFrame({c: _values(rng, k, len(index)) for c, k in zip(columns, kinds)}, index=index)


def _steps(k):
    return pd.Timedelta(minutes=15 * k)


ALL_KINDS = ("float", "int", "bool", "str", "Int64", "datetime", "category")

# What each pandas does with the inputs of the cases below:
# - Text column labels: before pandas 3 an ordinary object index (what pd.Index makes of
#   str labels), so frames with object labels go in one step; from pandas 3 pd.Index
#   makes them str-typed, and object labels go graph by graph.
# - Numeric indexes: before pandas 2 pd.Index of integers or floats is an Int64Index,
#   UInt64Index or Float64Index (and RangeIndex derives from Int64Index); from 2 on a
#   plain Index of that dtype. Either way the one-step road is taken.
# - Time units: only from pandas 2 can a time index be in another unit than ns.
TEXT_LABELS_ARE_OBJECT = pd.Index(["p"]).dtype == object
TIME_UNITS = hasattr(pd.DatetimeIndex, "as_unit")

CASES = {
    "identical time indexes": (True, lambda r: [(n, _frame(r, T.copy())) for n in "abc"]),
    "one shared index object": (True, lambda r: [(n, _frame(r, T)) for n in "abc"]),
    "disjoint": (True, lambda r: [("a", _frame(r, T)), ("b", _frame(r, T + pd.Timedelta(days=1)))]),
    "shifted, every column kind gains missing values": (True, lambda r: [
        (n, _frame(r, T + _steps(s), ALL_KINDS, ALL_KINDS)) for n, s in (("a", 0), ("b", 3), ("c", -2))]),
    "identical, every column kind": (True, lambda r: [(n, _frame(r, T, ALL_KINDS, ALL_KINDS)) for n in "ab"]),
    "partly overlapping lengths": (True, lambda r: [("a", _frame(r, T[:4])), ("b", _frame(r, T[2:])),
                                                    ("c", _frame(r, T[1:5]))]),
    "index without a name": (True, lambda r: [(n, _frame(r, T.rename(None) + _steps(i))) for i, n in enumerate("ab")]),
    "index names differ": (True, lambda r: [("a", _frame(r, T)), ("b", _frame(r, T.rename("t")))]),
    "frequency on one index only": (True, lambda r: [("a", _frame(r, pd.DatetimeIndex(list(T), name="dtime"))),
                                                     ("b", _frame(r, T))]),
    "time zone": (True, lambda r: [(n, _frame(r, T.tz_localize("Asia/Shanghai") + _steps(i)))
                                   for i, n in enumerate("ab")]),
    "integer index, shifted": (True, lambda r: [(n, _frame(r, pd.Index(np.arange(6) + 4 * i))) for i, n in enumerate("ab")]),
    "float index": (True, lambda r: [(n, _frame(r, pd.Index(np.arange(6) / 2 + i))) for i, n in enumerate("ab")]),
    "unsigned index": (True, lambda r: [(n, _frame(r, pd.Index(np.arange(6, dtype="uint64") + 2 * i)))
                                        for i, n in enumerate("ab")]),
    "range index beside an integer index": (False, lambda r: [("a", _frame(r, pd.RangeIndex(6))),
                                                              ("b", _frame(r, pd.Index(np.arange(6) + 2)))]),
    "equal range indexes": (True, lambda r: [(n, _frame(r, pd.RangeIndex(6))) for n in "ab"]),
    "range indexes, shifted": (False, lambda r: [(n, _frame(r, pd.RangeIndex(3 * i, 3 * i + 6))) for i, n in enumerate("abc")]),
    "duplicate index values": (False, lambda r: [("a", _frame(r, T[[0, 1, 1, 2]])), ("b", _frame(r, T))]),
    "colliding names": (False, lambda r: [("a", _frame(r, T, ("b_c",), ("float",))), ("a_b", _frame(r, T, ("c",), ("int",)))]),
    "duplicate column in one frame": (False, lambda r: [("a", _frame(r, T).set_axis(["p", "p"], axis=1)), ("b", _frame(r, T))]),
    "prefix makes day_flag": (False, lambda r: [("day", _frame(r, T, ("flag",), ("int",))), ("x", _frame(r, T))]),
    "day_flag frames": (False, lambda r: [(n, _frame(r, T + _steps(i), ("day_flag", "power"), ("int", "float")))
                                          for i, n in enumerate("abc")]),
    "day_flag in one frame": (False, lambda r: [("a", _frame(r, T, ("day_flag", "power"), ("int", "float"))),
                                                ("b", _frame(r, T + _steps(2)))]),
    "unsorted identical indexes": (False, lambda r: [(n, _frame(r, T[[3, 1, 5, 0, 2, 4]])) for n in "ab"]),
    "unsorted, shifted": (False, lambda r: [("a", _frame(r, T[[3, 1, 5, 0, 2, 4]])), ("b", _frame(r, T + _steps(2)))]),
    "first frame has no rows": (False, lambda r: [("a", _frame(r, T[:0])), ("b", _frame(r, T)), ("c", _frame(r, T[2:]))]),
    "a frame without columns": (False, lambda r: [("a", _frame(r, T)), ("b", pd.DataFrame(index=T[2:])),
                                                  ("c", _frame(r, T[1:]))]),
    "object column labels": (TEXT_LABELS_ARE_OBJECT, lambda r: [("a", _frame(r, T).set_axis(pd.Index(["p", "q"], dtype=object), axis=1)),
                                               ("b", _frame(r, T))]),
    "named column axis": (False, lambda r: [("a", _frame(r, T).rename_axis(columns="c")), ("b", _frame(r, T))]),
    "text index": (False, lambda r: [(n, _frame(r, pd.Index(list("abcdef")))) for n in "ab"]),
    "missing time in the index": (False, lambda r: [("a", _frame(r, T.insert(6, pd.NaT))), ("b", _frame(r, T))]),
}


def _with_attrs(rng):
    a = _frame(rng, T)
    a.attrs["source"] = "x"
    return [("a", a), ("b", _frame(rng, T))]


CASES["frame with attrs"] = (False, _with_attrs)
if TIME_UNITS:
    CASES["time units differ"] = (False, lambda r: [("a", _frame(r, T.as_unit("s"))), ("b", _frame(r, T.as_unit("ns")))])


@pytest.mark.parametrize("case", sorted(CASES))
def test_merge_cases_match_the_graph_by_graph_merge(host, monkeypatch, case):
    one_step, build = CASES[case]
    named_frames = build(np.random.default_rng(sorted(CASES).index(case)))
    before = [f.copy() for _, f in named_frames]
    spy = PandasSpy()
    monkeypatch.setattr(ev, "pd", spy)
    all_evaluate, graphs, frames = run_merge(host, named_frames)
    assert_frame_equal(all_evaluate, merge_reference(graphs, frames))
    assert spy.concats == (1 if one_step else 0)
    for original, frame in zip(before, frames):
        assert_frame_equal(frame, original)


def _random_frames(rng):
    names = ["g%d" % i for i in range(rng.integers(2, 7))]
    if rng.random() < 0.2:
        names[-1] = names[0]  # same graph name twice: colliding labels
    out = []
    for name in names:
        start, length = rng.integers(-8, 8), rng.integers(1, 10)
        index = pd.date_range("2024-01-01", periods=length, freq="15min") + _steps(start)
        if rng.random() < 0.15:
            index = index[np.sort(rng.integers(0, length, length))]  # repeated stamps
        index = index.rename(rng.choice(["dtime", None]) if rng.random() < 0.3 else "dtime")
        kinds = tuple(rng.choice(ALL_KINDS, rng.integers(1, 3)))
        columns = tuple("c%d" % i for i in range(len(kinds)))
        out.append((name, _frame(rng, index, columns, kinds)))
    return out


@pytest.mark.parametrize("seed", range(40))
def test_random_merges_match_the_graph_by_graph_merge(host, seed):
    all_evaluate, graphs, frames = run_merge(host, _random_frames(np.random.default_rng(1000 + seed)))
    assert_frame_equal(all_evaluate, merge_reference(graphs, frames))


class Shifted(list):
    """A list whose items, as subscripts and len() see them, start at the second stored one."""

    def __len__(self):
        return list.__len__(self) - 1

    def __getitem__(self, i):
        return list.__getitem__(self, i + 1)


@pytest.mark.parametrize("count", [1, 2, 3])
def test_back_test_frames_are_read_by_subscript(host, count):
    graphs = [Graph(i + 1, n) for i, n in enumerate("abc"[:count])]
    host.store.graphs = {g.id: g for g in graphs}
    frames = frames_for(count + 1)
    node, _ = evaluation((Shifted(frames), [0.5] * count), {"graph_ids": [g.id for g in graphs]})
    _, (all_evaluate, _) = node.run()
    if count == 1:
        assert all_evaluate is frames[1]
    else:
        assert_frame_equal(all_evaluate, merge_reference(graphs, frames[1:]))


def test_a_graph_list_that_shrinks_while_frames_are_renamed_is_followed(host):
    """The algorithm may keep the graph list it was given and change it from code that
    the merge runs: the merge goes on over the list as it now is, as iterating it would."""
    kept = []

    class Keeping(Algorithm):
        def run(self, graphs, *daily):
            kept.append(graphs)
            return Algorithm.run(self, graphs, *daily)

    class Shrinks(Graph):
        @property
        def info(self):
            while len(kept[0]) > 2:
                kept[0].pop()
            return self.__dict__["info"]

        @info.setter
        def info(self, value):
            self.__dict__["info"] = value

    graphs = [Shrinks(1, "a"), Graph(2, "b"), Graph(3, "c"), Graph(4, "d")]
    host.store.graphs = {g.id: g for g in graphs}
    frames = frames_for(4)
    algorithm = Keeping(result=(frames, [0.5] * 4))
    node = ev.Evaluate(EvaluationNode(params={"graph_ids": [1, 2, 3, 4]}, algorithm=algorithm))
    _, (all_evaluate, _) = node.run()
    assert list(all_evaluate.columns) == ["a_power", "b_power"]
    assert_frame_equal(all_evaluate, merge_reference(graphs[:2], frames[:2]))


def test_run_reads_the_algorithm_and_pandas_when_it_uses_them(host, stored, monkeypatch):
    events = []

    class Traced(Algorithm):
        def __getattribute__(self, name):
            if name in ("print", "run"):
                events.append(name)
            return object.__getattribute__(self, name)

    class TracedGraph(Graph):
        def __getattribute__(self, name):
            if name == "id":
                events.append("graph.id")
            return object.__getattribute__(self, name)

    class TracedPandas(PandasSpy):
        def __getattr__(self, name):
            events.append("pd." + name)
            return getattr(pd, name)

    graph = TracedGraph(1, "a", nodes=[GraphNode("x")])
    host.store.graphs = {1: graph}
    algorithm = Traced(result=([F], [0.5]))
    node = ev.Evaluate(EvaluationNode(params={"graph_ids": [1]}, algorithm=algorithm))
    monkeypatch.setattr(ev, "pd", TracedPandas())
    node.run()
    # A call reads its callee before its arguments; pandas is first needed to check the result.
    assert events[:7] == ["print", "graph.id", "print", "run", "print", "pd.DataFrame", "pd.DataFrame"]


class Serves(list):
    """A list that serves ``bad`` in place of its second stored item."""

    bad = None

    def __getitem__(self, i):
        return self.bad if i == 1 else list.__getitem__(self, i)


@pytest.mark.parametrize(
    "frames, scores, message",
    [
        (type("Frames", (Serves,), {"bad": {"power": [1.0]}})([F, F]), [0.1, 0.2], "评估返回的数据必须是DataFrame"),
        ([F, F], type("Scores", (Serves,), {"bad": "0.2"})([0.1, 0.2]), "评估返回的评估必须是int或float"),
    ],
)
def test_elements_are_checked_as_they_are_used(host, stored, frames, scores, message):
    node, _ = evaluation((frames, scores), {"graph_ids": [1, 2], "update_score": True})
    with pytest.raises(Exception, match="^%s$" % message):
        node.run()
    assert host.table.updates == []
