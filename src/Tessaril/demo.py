"""The demo: train a farm's forecasting graphs on a real PV series, evaluate
them with the day-ahead accuracy, rank them and draw the back-test."""
import contextlib
import io
import os
import sys

from Tessaril import catalogue, report, workspace
from Tessaril.config import settings
from Tessaril.constants import GRAPHTYPE, STATUS
from Tessaril.db.models import GraphsTB, ModulesTB
from Tessaril.graph import Graph, Node, run_evaluation
from Tessaril.storage import store

__all__ = [
    "FARM",
    "TRAIN_PERIOD",
    "EVALUATION_PERIOD",
    "TRAINING_GRAPHS",
    "EVALUATION_GRAPH_NAME",
    "show_catalogue",
    "build_graph",
    "train_graphs",
    "evaluation_graph",
    "evaluate",
    "run",
]

# The farm of the shipped series (data/README.md): 4 kW of PV near Denver.
FARM = {
    "userid": "demo",
    "biz_id": "pv-denver",
    "biz_type_code": "pv",
    "name": "Denver PV, 4 kW",
    "capacity": 4.0,
}
TRAIN_PERIOD = ("2019-03-01", "2019-05-31")
EVALUATION_PERIOD = ("2019-06-01", "2019-06-30")
EVALUATION_GRAPH_NAME = "day-ahead accuracy"

# The weather columns stand in for the day-ahead weather forecast a farm buys.
_lag48 = ("LagFeatures", {"params": {"columns": ["power"], "lags": [48], "freq": "h"}})
_calendar = ("CalendarFeatures", {})
_scaler = ("sklearn.preprocessing.StandardScaler", {"with_labels": False})
_clip = ("ClipPower", {"params": {"lower": 0.0, "upper": FARM["capacity"]}})

# name -> the components after the data source, with their node parameters.
TRAINING_GRAPHS = [
    ("persistence", [_lag48, ("DayAheadPersistence", {"params": {"column": "power_lag48"}}), _clip]),
    ("ridge", [_calendar, _scaler, ("sklearn.linear_model.Ridge", {"params": {"alpha": 1.0}}), _clip]),
    (
        "boosting",
        [_calendar, _lag48, ("sklearn.ensemble.GradientBoostingRegressor", {"params": {"n_estimators": 200, "random_state": 0}}), _clip],
    ),
    ("neighbours", [_calendar, _scaler, ("sklearn.neighbors.KNeighborsRegressor", {"params": {"n_neighbors": 10}}), _clip]),
    (
        "forest",
        [
            _calendar,
            (
                "sklearn.ensemble.RandomForestRegressor",
                {"params": {"n_estimators": 60, "min_samples_leaf": 3, "random_state": 0, "n_jobs": 1}},
            ),
            _clip,
        ],
    ),
    ("irradiance-by-hour", [("IrradianceByHour", {}), _clip]),
]


def _farm_filter(farm):
    return {"userid": farm["userid"], "biz_id": farm["biz_id"], "biz_type_code": farm["biz_type_code"]}


def show_catalogue():
    """The catalogue as ``Module.show_all()`` lists it, as a text table."""
    from Tessaril.core.module import Module

    # show_all prints its listing as a Python literal; the table replaces that.
    with contextlib.redirect_stdout(io.StringIO()):
        listing = Module.show_all()
    components = ModulesTB.find(level=2, available=1)
    rows = report.catalogue_rows(listing, components)
    return len(listing), len(rows), report.format_table(["node class", "id", "component", "class", "kind"], rows)


def build_graph(record, steps, farm=FARM, period=TRAIN_PERIOD):
    """A training graph for ``record`` (its graph-table row): the farm's data
    source for ``period``, then ``steps`` as (class name, node parameters)."""
    ids = catalogue.component_ids()
    graph = Graph(record)
    graph.add(Node(ids["FarmCSV"], {"start_dt": period[0], "end_dt": period[1], "params": {}}))
    for cls_name, params in steps:
        graph.add(Node(ids[cls_name], params))
    return graph


def _stored(record):
    return record is not None and store.has_graph(record["id"])


def train_graphs(farm=FARM, plans=TRAINING_GRAPHS, period=TRAIN_PERIOD, progress=True):
    """Train and store the graphs ``plans`` of ``farm``, reusing those already
    trained and stored; returns their graph-table rows."""
    from tqdm import tqdm

    records = []
    bar = tqdm(plans, desc="Training", unit="graph", disable=not progress, file=sys.stderr)
    for name, steps in bar:
        bar.set_postfix_str(name)
        record = GraphsTB.find_one(name=name, category=GRAPHTYPE.TRAIN, available=1, **_farm_filter(farm))
        if record is not None and record["status"] == STATUS.SUCCESS and _stored(record):
            records.append(record)
            continue
        if record is None:
            graph_id = GraphsTB.insert(
                name=name, status=STATUS.RUNNING, available=1, category=GRAPHTYPE.TRAIN, **_farm_filter(farm)
            )
        else:
            graph_id = record["id"]
            GraphsTB.set(status=STATUS.RUNNING).where(id=graph_id)
        try:
            graph = build_graph(GraphsTB.find_one(id=graph_id), steps, farm, period)
            graph.fit()
            store.save_graph(graph)
        except BaseException:
            GraphsTB.set(status=STATUS.ERROR).where(id=graph_id)
            raise
        GraphsTB.set(status=STATUS.SUCCESS).where(id=graph_id)
        records.append(GraphsTB.find_one(id=graph_id))
    bar.close()
    return records


def evaluation_graph(farm=FARM, period=EVALUATION_PERIOD, name=EVALUATION_GRAPH_NAME):
    """The farm's stored evaluation graph, made and stored when missing: one
    node whose component is the day-ahead accuracy, writing the scores back."""
    record = GraphsTB.find_one(name=name, category=GRAPHTYPE.EVALUATE, available=1, **_farm_filter(farm))
    if _stored(record):
        return store.load_graph(record["id"])
    if record is None:
        graph_id = GraphsTB.insert(name=name, status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.EVALUATE, **_farm_filter(farm))
        record = GraphsTB.find_one(id=graph_id)
    params = {
        "start_dt": period[0],
        "end_dt": period[1],
        "update_score": 1,
        "biz_info": dict(farm),
        "params": {"capacity": farm["capacity"], "start_dt": period[0], "end_dt": period[1], "label": "power"},
    }
    graph = Graph(record)
    graph.add(Node(catalogue.component_ids()["DayAheadAccuracy"], params))
    store.save_graph(graph)
    return graph


def evaluate(graph, return_daily_score=False):
    """Run an evaluation graph; returns (back-test frame, ranked rows, daily
    scores or None), the ranks read back from the graph table."""
    frames = run_evaluation(graph, return_daily_score=return_daily_score)
    backtest, scores = frames[0], frames[1]
    daily = frames[2] if len(frames) > 2 else None
    evaluated = set(scores["graph_id"])
    records = {r["id"]: r for r in GraphsTB.find(**_farm_filter(graph.info)) if r["id"] in evaluated}
    return backtest, report.ranked_scores(scores, records), daily


def run(home, echo=print, progress=True):
    """The whole demo in the workspace ``home``; returns (ranked rows, PNG path)."""
    settings.HOME = home
    os.makedirs(settings.HOME, exist_ok=True)
    # Tables, the catalogue and the demo farm, as for every command.
    workspace.prepare()
    families, count, table = show_catalogue()
    echo("Catalogue: %d components under %d node classes" % (count, families))
    echo(table)
    echo("")
    records = train_graphs(progress=progress)
    echo("Trained graphs of farm %s: %s" % (FARM["biz_id"], ", ".join("%s [%s]" % (r["name"], r["id"]) for r in records)))
    echo("")
    graph = evaluation_graph()
    backtest, ranked, _ = evaluate(graph)
    start, end = EVALUATION_PERIOD
    echo("Day-ahead accuracy, %s to %s, 1 - RMSE / %g kW (evaluation graph %s):" % (start, end, FARM["capacity"], graph.id))
    echo(report.format_table(["rank", "graph", "name", "score", "status", "evaluated at"], ranked))
    echo("")
    path = os.path.join(settings.HOME, "demo.png")
    report.plot_evaluation(
        path,
        backtest,
        ranked,
        capacity=FARM["capacity"],
        title="%s: day-ahead forecasts against measured power, first week of %s to %s" % (FARM["name"], start, end),
    )
    echo("Picture: %s" % path)
    return ranked, path
