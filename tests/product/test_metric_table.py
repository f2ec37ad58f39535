"""The metric table: every output of the figures is made from it."""
import dataclasses
import math

import pytest

from Tessaril import accuracy, report
from Tessaril.accuracy import METRIC_TABLE, metric
from Tessaril.cli import output
from Tessaril.db.evaluation_tables import evaluation_scores
from Tessaril.evaluation import RankedRow


def test_every_figure_reaches_the_json_csv_stored_columns_and_ranked_rows():
    names = [m.name for m in METRIC_TABLE]
    assert len(set(names)) == len(names)
    ranked_keys = [c.key for c in output.RANKED_COLUMNS]
    daily_keys = [c.key for c in output.DAILY_COLUMNS]
    fields = {f.name for f in dataclasses.fields(RankedRow)}
    for m in METRIC_TABLE:
        assert m.name in ranked_keys and m.name in daily_keys and m.name in fields
        assert (m.name in evaluation_scores.c) == m.stored
        assert m.better in ("higher", "lower", "zero") and m.format in ("score", "fixed", "share") and m.kind in ("point", "quantile")
    # The point figures keep the order and texts of before the table.
    assert report.SCORE_HEADERS == [
        "rank", "graph", "name", "score", "nRMSE %", "nMAE %", "nMBE %", "skill", "coverage %", "status", "evaluated at (UTC)"
    ]
    assert accuracy.METRICS == ("score", "nrmse", "nmae", "nmbe", "skill", "coverage", "steps")


@pytest.mark.parametrize(
    "name, value, text",
    [
        ("score", 0.91234, "0.912"),
        ("score", -999999.0, "-999999"),
        ("nrmse", 12.345, "12.3"),
        ("nmbe", -0.04, "-0.0"),
        ("skill", 0.1236, "0.124"),
        ("coverage", 0.9876, "98.8"),
        ("coverage", None, "-"),
        ("skill", float("nan"), "-"),
    ],
)
def test_a_figure_is_printed_with_its_digits_and_format(name, value, text):
    assert metric(name).text(value) == text


@pytest.mark.parametrize(
    "name, values, best_first",
    [
        ("score", [0.5, 0.9, None], [0.9, 0.5, None]),
        ("nrmse", [9.0, 3.0, float("nan")], [3.0, 9.0, float("nan")]),
        ("nmbe", [-4.0, 1.0, 2.0], [1.0, 2.0, -4.0]),
    ],
)
def test_a_figure_orders_best_first_by_which_way_is_better_and_empty_last(name, values, best_first):
    ordered = sorted(values, key=metric(name).order)
    assert [None if v is None else ("nan" if math.isnan(v) else v) for v in ordered] == [
        None if v is None else ("nan" if math.isnan(v) else v) for v in best_first
    ]


def test_an_unknown_figure_is_named_with_the_known_ones():
    with pytest.raises(KeyError, match="unknown figure 'rmse': expected one of score, nrmse"):
        metric("rmse")
