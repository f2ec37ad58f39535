import numpy as np
import pandas as pd
import pytest

from Tessaril.graph.frames import as_frame, label_columns, period_bounds


@pytest.mark.parametrize(
    "value, labels",
    [
        (None, ["power"]),
        ("", ["power"]),
        ("['power']", ["power"]),
        ('["power", "wind"]', ["power", "wind"]),
        ("power", ["power"]),
        (["a", "b"], ["a", "b"]),
    ],
)
def test_label_columns_read_the_forms_templates_store(value, labels):
    assert label_columns({"label_columns": value}) == labels


@pytest.mark.parametrize("value", ["[power", "[]", "[1]", [""]])
def test_label_columns_refuse_what_names_no_column(value):
    with pytest.raises(ValueError, match="not a list of column names"):
        label_columns({"label_columns": value})


@pytest.mark.parametrize(
    "start, end, first, stop",
    [
        # A date alone as the end means the whole of that day.
        ("2019-06-01", "2019-06-30", "2019-06-01", "2019-07-01"),
        ("2019-06-01 06:00", "2019-06-01 18:00", "2019-06-01 06:00", "2019-06-01 18:00:00.000001"),
        (pd.Timestamp("2019-06-01"), pd.Timestamp("2019-06-02"), "2019-06-01", "2019-06-02 00:00:00.000001"),
        (None, "2019-06-30", None, "2019-07-01"),
        ("2019-06-01", None, "2019-06-01", None),
    ],
)
def test_period_bounds(start, end, first, stop):
    low, high = period_bounds(start, end)
    assert low == (None if first is None else pd.Timestamp(first))
    assert high == (None if stop is None else pd.Timestamp(stop))


@pytest.mark.parametrize("start, end, message", [("2019-06-02", "2019-06-01", "is empty"), ("soon", None, "not a date")])
def test_bad_periods_are_value_errors(start, end, message):
    with pytest.raises(ValueError, match=message):
        period_bounds(start, end)


class Named(object):
    def get_feature_names_out(self):
        return np.array(["p", "q"])


class Unnameable(object):
    def get_feature_names_out(self):
        raise ValueError("not fitted with names")


@pytest.mark.parametrize(
    "result, algorithm, columns",
    [
        (np.zeros((2, 2)), Named(), ["p", "q"]),
        (np.zeros((2, 2)), Unnameable(), ["a", "b"]),
        (np.zeros((2, 3)), None, ["x0", "x1", "x2"]),
        (np.zeros(2), None, ["x0"]),
    ],
)
def test_array_results_become_frames_on_the_input_index(result, algorithm, columns):
    like = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}, index=pd.date_range("2019-06-01", periods=2, freq="h"))
    frame = as_frame(result, like, algorithm)
    assert list(frame.columns) == columns
    assert frame.index.equals(like.index)
