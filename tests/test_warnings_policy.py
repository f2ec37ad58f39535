import warnings

import pandas as pd
import pytest


@pytest.mark.parametrize(
    "module, ours",
    [
        ("Tessaril", True),
        ("Tessaril.graph.frames", True),
        ("custom.c126", True),
        (__name__, True),
        ("conftest", True),
        ("pandas.core.dtypes.cast", False),
        ("numpy", False),
        ("Tessaril_fork", False),
    ],
)
def test_only_warnings_from_our_code_fail_the_suite(module, ours):
    # The filters in force are the suite's own: pyproject.toml's and the test modules' from conftest.py.
    with warnings.catch_warnings(record=True) as seen:
        warn = lambda: warnings.warn_explicit("a warning", FutureWarning, "somewhere.py", 1, module=module)
        if ours:
            with pytest.raises(FutureWarning, match="a warning"):
                warn()
        else:
            warn()
    assert len(seen) == (0 if ours else 1)


def test_a_warning_pandas_raises_inside_its_compiled_code_does_not_fail_the_suite():
    # pandas 2.2 under NumPy 2.5 warns here, attributed to this module.
    with warnings.catch_warnings(record=True):
        assert pd.Timestamp("2024-01-01") + pd.Timedelta(days=1) == pd.Timestamp("2024-01-02")
