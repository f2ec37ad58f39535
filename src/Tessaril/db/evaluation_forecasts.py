"""The forecasts of an evaluation's back-test, kept with the evaluation: what
the back-test chart shows, read without loading any graph.

One row per evaluation and graph: the forecast steps' times (int64
nanoseconds of the farm's wall clock) and values (float32), each compressed;
the row of graph id 0 holds the measured series the graphs were scored on.
Written in the evaluation's own transaction.
"""
import zlib

from sqlalchemy import Column, Integer, LargeBinary, String, Table, insert, select

from Tessaril.db import models

__all__ = ["evaluation_forecasts", "MEASURED", "write_backtest", "read_backtest"]

# The graph id under which the measured series is kept.
MEASURED = 0
FORMAT = "zlib-int64-float32"

evaluation_forecasts = Table(
    "evaluation_forecasts",
    models.metadata,
    Column("evaluation_id", Integer, primary_key=True, autoincrement=False),
    Column("graph_id", Integer, primary_key=True, autoincrement=False),
    Column("format", String(32), nullable=False),
    Column("steps", Integer, nullable=False),
    Column("times", LargeBinary, nullable=False),
    Column("data", LargeBinary, nullable=False),
)


def _columns(backtest, rows):
    """{graph id: forecast column} and the measured column of an evaluation's
    back-test frame, whose columns are "<name>_<label>[_forecast]" (or bare
    "<label>[_forecast]" when one graph was evaluated)."""
    columns = list(backtest.columns)
    forecasts = [c for c in columns if str(c).endswith("_forecast")]
    found, measured = {}, None
    for row in rows:
        name = str(row["name"])
        mine = [c for c in forecasts if str(c).startswith(name + "_")]
        if len(mine) != 1 and len(rows) == 1 and len(forecasts) == 1:
            mine = forecasts
        if len(mine) == 1:
            found[row["graph_id"]] = mine[0]
            actual = str(mine[0])[: -len("_forecast")]
            if measured is None and actual in columns:
                measured = actual
    return found, measured


def _pack(index, values):
    import numpy as np
    import pandas as pd

    stamps = pd.DatetimeIndex(index)
    if stamps.tz is not None:
        stamps = stamps.tz_localize(None)
    times = np.asarray(stamps.values.astype("datetime64[ns]")).view("<i8")
    data = np.asarray(pd.to_numeric(pd.Series(values), errors="coerce"), dtype="<f4")
    return {"format": FORMAT, "steps": len(times), "times": zlib.compress(times.tobytes(), 6), "data": zlib.compress(data.tobytes(), 6)}


def write_backtest(connection, evaluation_id, backtest, rows):
    """Keep the back-test of evaluation ``evaluation_id`` (``rows``: its score
    rows, with "graph_id" and "name"), in the transaction of ``connection``."""
    if backtest is None or not len(getattr(backtest, "columns", ())):
        return
    found, measured = _columns(backtest, rows)
    values = []
    if measured is not None:
        values.append(dict(_pack(backtest.index, backtest[measured].to_numpy()), evaluation_id=evaluation_id, graph_id=MEASURED))
    for graph_id, column in found.items():
        values.append(dict(_pack(backtest.index, backtest[column].to_numpy()), evaluation_id=evaluation_id, graph_id=int(graph_id)))
    if values:
        connection.execute(insert(evaluation_forecasts), values)


def read_backtest(evaluation_id):
    """{graph id: pandas Series of forecasts} (``MEASURED`` for the measured
    series) of evaluation ``evaluation_id``; empty when none were kept."""
    import numpy as np
    import pandas as pd

    table = evaluation_forecasts
    statement = select(table).where(table.c.evaluation_id == int(evaluation_id)).order_by(table.c.graph_id)
    with models.get_engine().connect() as connection:
        rows = [dict(row._mapping) for row in connection.execute(statement)]
    found = {}
    for row in rows:
        if row["format"] != FORMAT:
            continue
        times = np.frombuffer(zlib.decompress(bytes(row["times"])), dtype="<i8")
        data = np.frombuffer(zlib.decompress(bytes(row["data"])), dtype="<f4").astype(float)
        found[row["graph_id"]] = pd.Series(data, index=pd.DatetimeIndex(times.astype("datetime64[ns]")))
    return found
