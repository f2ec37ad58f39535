import numpy as np
import pandas as pd

from Tessaril.forecasting import dayahead as rules

from Tessaril.graph import backtest as dayahead
from Tessaril.farms import weather
from Tessaril.storage import store

from deploy_support import FARM


def test_the_back_test_reads_the_weather_runs_issued_by_each_day_and_says_so(farm):
    graph = store.load_graph(farm["best"])
    measured = dayahead.backtest(graph, "2019-06-27", "2019-06-29")
    assert measured.weather == rules.WEATHER_MEASURED
    # Runs for two of the three days, each issued at 10:00 on the day before; one issued too late.
    for issued in ("2019-06-26 10:00", "2019-06-27 10:00", "2019-06-28 10:01"):
        weather.add_simulated_run(FARM, issued, days=1)
    run = dayahead.backtest(graph, "2019-06-27", "2019-06-29")
    assert run.weather == "%s, weather forecast runs (simulated)" % rules.WEATHER_MEASURED
    days = run.frame.index.normalize()
    forecast, perfect = run.frame["power_forecast"], measured.frame["power_forecast"]
    # The beam share follows the run's beam: other values on the days it covers, the same on the last.
    for day in ("2019-06-27", "2019-06-28"):
        assert not np.allclose(forecast[days == pd.Timestamp(day)], perfect[days == pd.Timestamp(day)])
    np.testing.assert_allclose(forecast[days == pd.Timestamp("2019-06-29")], perfect[days == pd.Timestamp("2019-06-29")])
