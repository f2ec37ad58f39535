"""Training and evaluation of many farms on a Dask distributed cluster.

``fleet_train`` sends one task per farm and graph of the plan, ``fleet_evaluate``
one task per farm. By default the tasks run on a local cluster of worker
processes started for the call (``workers``, default one per core, fewer when
the machine's available memory holds fewer: see ``default_worker_count``) and shut down
after it; ``scheduler`` names the address of a running cluster instead (started
with ``dask scheduler`` and ``dask worker`` on any machines).

Every task is a plain function of plain arguments: the database URL, farm ids,
a graph of the plan as plain data, the period. A worker needs nothing on disk
but the package: it reads the farm, the components and the trained graphs from
the database and keeps only its own code cache (under its ``TESSARIL_HOME``),
which the component records re-create. Results are written there too, exactly
once: a graph's row is found or created under the graph table's unique index,
so concurrent training of the same graph stores it once; every other task
writes under a key of its own, made from the request and its farm
(``request_key``), so a task the scheduler runs again because its worker died,
even after the first attempt committed, finds that attempt's evaluation, check
or issue and returns it: each farm ends with every write made once.
"""
import contextlib
import datetime
import logging
import os
from typing import Any, Dict, List, Optional, Sequence, Union

from Tessaril.db import retired
from Tessaril.errors import BAD_INPUT, BadInputError, first_line
from Tessaril.records import ForecastResult

# A day or a time: "2019-06-30", a date, a datetime or a pandas Timestamp.
DateLike = Union[str, datetime.date]

__all__ = [
    "FleetError",
    "fleet_train",
    "fleet_evaluate",
    "fleet_forecast",
    "fleet_client",
    "default_worker_count",
    "train_task",
    "evaluate_task",
    "forecast_task",
    "fleet_daily",
    "daily_farm",
    "daily_task",
    "request_key",
    "route_dask_logging",
]


class FleetError(BadInputError):
    """Some farms failed; ``failures`` maps each to its one-line reason and
    ``results`` holds what the other farms returned."""

    def __init__(self, failures, results):
        self.failures = dict(failures)
        self.results = results
        lines = ["%s: %s" % (farm_id, reason) for farm_id, reason in sorted(self.failures.items())]
        super(FleetError, self).__init__("%d of the farms failed: %s" % (len(self.failures), "; ".join(lines)))


# --- the tasks: what a worker runs ------------------------------------------


@contextlib.contextmanager
def _task_settings(url, log_level):
    """The worker's settings pointed at the client's database, and its package
    log at the client's level, for one task."""
    from Tessaril.config import settings
    from Tessaril.logger import show_log

    previous = settings.DATABASE_URL
    settings.DATABASE_URL = url
    if log_level is not None:
        # As the command line shows it: tracebacks only from INFO (-v) down.
        show_log(log_level, tracebacks=log_level <= logging.INFO)
    try:
        yield
    finally:
        if previous != url:
            settings.DATABASE_URL = previous


def _outcome(function, *args, **kwargs):
    # Bad input (a farm without data, say) is an answer, not a failure of the
    # worker: it comes back as a reason instead of an error the worker logs,
    # with what the task did before it failed where it says (``partial``).
    try:
        return function(*args, **kwargs), None
    except Exception as exc:
        if not isinstance(exc, BAD_INPUT):
            raise
        return getattr(exc, "partial", None), (first_line(exc) or type(exc).__name__)


def train_task(database_url, farm_id, graph_plan, start=None, end=None, retrain=False, log_level=None):
    # type: (str, str, dict, object, object, bool, object) -> tuple
    """Train one graph of a plan (``graph_plan``: one element of what
    ``plans.load_plan`` returns) for ``farm_id``: (the rows ``training.train``
    returns, None), or (None, the one-line reason) for bad input."""
    from Tessaril.modelling import training

    with _task_settings(database_url, log_level):
        return _outcome(training.train, farm_id, [graph_plan], start=start, end=end, retrain=retrain)


def evaluate_task(database_url, farm_id, start=None, end=None, log_level=None, request_key=None):
    # type: (str, str, object, object, object, object) -> tuple
    """Evaluate every trained graph of ``farm_id``: (what
    ``evaluation.evaluate_farm`` returns, None), or (None, the one-line reason).
    Under a ``request_key`` (``request_key()``) the evaluation is stored once:
    the task run again returns the evaluation its first run stored."""
    from Tessaril.modelling import evaluation
    from Tessaril.db.farm_tables import FarmsTB
    from Tessaril.db.models import AlgoModTypeTB, ModulesTB, rows_by_key

    # The farm's graphs rebuild their component handles from a few records, and
    # load the farm's record, many times over: the task reads the catalogue and
    # the farm records once, as they were when it began.
    with _task_settings(database_url, log_level), rows_by_key(ModulesTB, AlgoModTypeTB, FarmsTB):
        return _outcome(evaluation.evaluate_farm, farm_id, start=start, end=end, request_key=request_key)


def forecast_task(database_url, farm_id, day, weather="forecast", log_level=None, request_key=None):
    # type: (str, str, object, str, object) -> tuple
    """Issue the day-ahead forecast of ``farm_id`` for ``day`` from its online
    graph: (what ``deployment.forecast`` returns, None), or (None, the one-line
    reason). Run twice, it leaves one copy: an issue replaces the day's rows."""
    from Tessaril.operation import deployment

    with _task_settings(database_url, log_level):
        return _outcome(deployment.forecast, farm_id, day, weather=weather, request_key=request_key)


def daily_task(database_url, farm_id, as_of=None, days=None, margin=None, retrain_every=None, coverage_band=None, log_level=None, request_key=None):
    # type: (str, str, object, object, object, object, object, object, object) -> tuple
    """The day's job of ``farm_id``: (what ``daily_farm`` returns, None), or
    (what it did before it failed or None, the one-line reason)."""
    with _task_settings(database_url, log_level):
        return _outcome(
            daily_farm, farm_id, as_of, days=days, margin=margin, retrain_every=retrain_every, request_key=request_key, coverage_band=coverage_band
        )


def request_key(request, farm_id):
    # type: (str, str) -> str
    """The key a fleet task writes under: its request's and its farm's. A task
    that Dask runs again (its worker died after it committed) has the same
    key, so it finds its own earlier write instead of adding a second."""
    return "%s/%s" % (request, farm_id)


def _new_request():
    import uuid

    return uuid.uuid4().hex


def _own_issue(farm_id, graph_id, day, key):
    """The day's rows of ``graph_id`` that the task ``key`` issued: (count, issued_at, run id), or None."""
    from sqlalchemy import and_, func, select

    from Tessaril.db import models
    from Tessaril.db.forecast_tables import forecasts

    statement = select(func.count(), func.min(forecasts.c.issued_at), func.min(forecasts.c.weather_run_id)).where(
        and_(forecasts.c.farm_id == farm_id, forecasts.c.graph_id == graph_id, forecasts.c.day == day.date(), forecasts.c.request_key == key)
    )
    with models.get_engine().connect() as connection:
        count, issued_at, run_id = connection.execute(statement).one()
    return (int(count), issued_at, run_id) if count else None


def daily_farm(farm_id, as_of=None, days=None, margin=None, retrain_every=None, request_key=None, coverage_band=None):
    # type: (str, object, object, object, object, object, object) -> dict
    """Issue the farm's forecast of tomorrow from its online graph, unless the
    online graph has issued it already from the weather run it would use now,
    then score every issued day whose measurements have come in and check the
    live figures (``monitoring.monitor`` with ``days``, ``margin`` and ``coverage_band``, its
    defaults by default). Returns ``forecast`` (what ``deployment.forecast``
    returns, or for a day already issued ``{"day", "graph_id", "rows_written": 0,
    "issued_at", "weather_run_id", "already": True}``) and ``monitor``. A day
    that cannot be issued (no weather run for it) is raised after the check,
    the error's ``partial`` holding ``forecast`` (None unless issued), ``day``, ``monitor``:
    a failed forecast hides no alert. Under a ``request_key`` the forecast and
    the check are written once: run again, the task reports the issue its
    first run made.

    First, when the retraining policy (``retrain_every`` days, default the
    farm's setting) says it is due, the farm's graphs are retrained, evaluated
    and promoted (``retraining.retrain_if_due``; ``retrain`` of the result, None
    without a policy); a retraining that fails leaves the online graph to
    forecast, and is raised after the check."""
    from Tessaril.operation import deployment
    from Tessaril.farms import registry as farms
    from Tessaril.operation import monitoring
    from Tessaril.farms import weather

    checks = {
        "days": monitoring.DEFAULT_DAYS if days is None else days,
        "margin": monitoring.DEFAULT_MARGIN if margin is None else margin,
        "coverage_band": monitoring.DEFAULT_COVERAGE_BAND if coverage_band is None else coverage_band,
    }

    farm = farms.get_farm(farm_id)
    online = deployment.online_graph(farm_id)
    if online is None:
        raise deployment.NoOnlineGraphError(
            "farm %s has no online graph: promote one first (`tessaril promote --farm %s`)" % (farm_id, farm_id), farm_id=farm_id
        )
    now = deployment.utc_now() if as_of is None else deployment.as_of_time(farm, as_of)
    day = deployment.forecast_day("tomorrow", farm, now)
    issued, failure = None, None
    from Tessaril.operation import retraining

    retrained = None
    try:
        retrained = retraining.retrain_if_due(farm_id, now, retrain_every)
    except BadInputError as exc:
        failure = exc
    if retrained and retrained.get("promoted"):
        # Tomorrow is forecast by what the retraining promoted.
        online = deployment.online_graph(farm_id)
    existing = deployment.issued_forecasts(farm_id, day)
    existing = existing[existing["graph_id"] == online["id"]]
    found = weather.latest_run_covering(farm_id, deployment.day_steps(farm, day)[0], deployment.day_end(farm, day), now)
    run_id = None if found is None else found[0]["run_id"]
    own = None if request_key is None else _own_issue(farm["farm_id"], online["id"], day, request_key)
    if own is not None:
        import pandas as pd

        issued = {
            "day": day.strftime("%Y-%m-%d"),
            "graph_id": online["id"],
            "rows_written": own[0],
            "issued_at": pd.Timestamp(own[1]).tz_localize("UTC"),
            "weather_run_id": own[2],
            "already": False,
        }
    elif len(existing) and run_id is not None and set(existing["weather_run_id"]) == {run_id}:
        issued = {
            "day": day.strftime("%Y-%m-%d"),
            "graph_id": online["id"],
            "rows_written": 0,
            "issued_at": existing["issued_at"].iloc[0],
            "weather_run_id": run_id,
            "already": True,
        }
    else:
        try:
            issued = deployment.forecast(farm_id, day, as_of=now, request_key=request_key)
            issued["already"] = False
        except deployment.DeploymentError as exc:
            failure = failure or exc
    checked = monitoring.monitor(farm_id, request_key=request_key, **checks)
    if failure is not None:
        # What was done before or beside the failure: a failed retraining still forecasts.
        failure.partial = {"farm_id": farm_id, "forecast": issued, "day": day.strftime("%Y-%m-%d"), "monitor": checked, "retrain": retrained}
        raise failure
    return {"farm_id": farm_id, "forecast": issued, "monitor": checked, "retrain": retrained}


def fleet_daily(
    farm_ids=None, *, workers=None, scheduler=None, progress=False, as_of=None, days=None, margin=None, retrain_every=None, coverage_band=None
):
    # type: (object, object, object, bool, object, object, object, object, object) -> dict
    """The day's job (``daily_farm``, with ``days``, ``margin`` and ``coverage_band`` for its
    check) of every farm of ``farm_ids`` (default: every farm with an online
    graph), one task per farm; returns {farm id: what ``daily_farm`` returns}.
    A farm that fails is reported in a ``FleetError`` after the others have
    finished; its ``results`` hold every farm's check, a failed farm's too
    where it got that far. Running it again gives the same rows.
    ``retrain_every`` overrides each farm's retraining policy (days; 0: none)."""
    ids = _prepare(farm_ids)
    if farm_ids is None:
        ids = _online_farms(ids)
        if not ids:
            raise _no_online_farm()
    if retrain_every is not None:
        from Tessaril.farms.registry import check_every

        retrain_every = check_every(retrain_every, "--retrain-every", allow_zero=True)
    return _run_per_farm(daily_task, ids, (as_of, days, margin, retrain_every, coverage_band), "Daily", workers=workers, scheduler=scheduler, progress=progress)


# --- the client side ---------------------------------------------------------


# What one local worker holds once it has run a task: the interpreter with the
# package, pandas, scikit-learn and Dask (about 250 MiB measured on the demo's
# farms), and room for a farm's frames and models.
WORKER_MEMORY_ESTIMATE = 384 * 2**20


def default_worker_count():
    """The local cluster's default size: one worker per core, but no more than the
    available memory holds at ``WORKER_MEMORY_ESTIMATE`` bytes each (at least one)."""
    import psutil

    cores = os.cpu_count() or 1
    memory = psutil.virtual_memory().available
    try:
        # The limit of the process's control group or resource limits, where one is set.
        from distributed.system import MEMORY_LIMIT

        memory = min(memory, MEMORY_LIMIT)
    except ImportError:
        pass
    return max(1, min(cores, int(memory // WORKER_MEMORY_ESTIMATE)))


def _worker_count(workers):
    if workers is None:
        return default_worker_count()
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise BadInputError("workers must be a whole number of at least 1, not %r" % (workers,))
    return workers


# Dask's own loggers (the scheduler's, the workers', the nannies', heartbeats').
_DASK_LOGGERS = ("distributed", "tornado", "bokeh")


class _ToPackageLog(logging.Handler):
    """Dask's records as the package's: shown with its log at INFO or below
    (the command line's -v), dropped otherwise."""

    def emit(self, record):
        from Tessaril.logger import rlog

        level = rlog.getEffectiveLevel()
        if level <= logging.INFO and record.levelno >= level:
            rlog.getChild("dask").handle(record)


def route_dask_logging():
    """Send Dask's log records to the package logger instead of standard error
    (in this process; local workers do the same at their start)."""
    for name in _DASK_LOGGERS:
        logger = logging.getLogger(name)
        for handler in list(logger.handlers):
            if not isinstance(handler, _ToPackageLog):
                logger.removeHandler(handler)
        if not logger.handlers:
            logger.addHandler(_ToPackageLog())
        logger.propagate = False


# What the tasks import: the package's task modules, its shipped components and
# the libraries of its shipped models. A worker imports them as it starts, so
# that its first task costs what its later ones do.
_TASK_MODULES = (
    "numpy",
    "pandas",
    "Tessaril.modelling.evaluation",
    "Tessaril.modelling.training",
    "Tessaril.operation.deployment",
    "Tessaril.graph.backtest",
    "Tessaril.forecasting.dayahead",
    "Tessaril.modelling.lineage",
    "Tessaril.modelling.refit",
    "Tessaril.operation.monitoring",
    "Tessaril.core.modules.datasource.farmseries",
    "Tessaril.core.modules.transformer.lagfeatures",
    "Tessaril.core.modules.transformer.calendarfeatures",
    "Tessaril.core.modules.estimator.dayaheadpersistence",
    "Tessaril.core.modules.postprocessor.clippower",
    "Tessaril.core.modules.evaluate.dayaheadaccuracy",
)


def task_modules():
    """The modules a worker imports at its start: ``_TASK_MODULES`` and the
    modules of the shipped components that are other libraries' classes."""
    from Tessaril.catalogue import COMPONENTS
    from Tessaril.constants import MTYPE

    outer = [row[2].rsplit(".", 1)[0] for row in COMPONENTS if row[3] == MTYPE.OUTER]
    return list(_TASK_MODULES) + sorted(set(outer))


def import_task_modules():
    """Import ``task_modules()``; one that cannot be imported is left to the
    task that needs it, which then says why."""
    import importlib

    from Tessaril.logger import rlog

    for name in task_modules():
        try:
            importlib.import_module(name)
        except Exception as exc:  # the task meets it again, and says so
            rlog.debug("a worker's start did not import %s: %s", name, exc)


def dask_setup(worker):
    """Run by every local worker as it starts (its preload): its log is the
    package's, Ctrl-C is its client's to handle (see ``LOCAL_WORKER``), and it
    imports what its tasks need (``import_task_modules``)."""
    import signal
    import threading

    route_dask_logging()
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    import_task_modules()


# Set in the environment that local worker processes inherit: a process that
# imports the package with it ignores Ctrl-C from its start (``Tessaril/__init__``).
# The terminal sends Ctrl-C to the workers as well as to the command; the
# command's client stops them, and each worker's own traceback was noise.
LOCAL_WORKER = "TESSARIL_LOCAL_WORKER"


class _Held(object):
    received = False


@contextlib.contextmanager
def _interrupt_held():
    """Ctrl-C held back while the block runs (the cluster starts: an interrupt
    amid it left workers half started, which Dask's exit hook then reported in a
    traceback); ``received`` says whether one came, for the caller to raise."""
    import signal
    import threading

    held = _Held()
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield held
        return

    def hold(signum, frame):
        held.received = True

    previous = signal.signal(signal.SIGINT, hold)
    try:
        yield held
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _marked_workers():
    previous = os.environ.get(LOCAL_WORKER)
    os.environ[LOCAL_WORKER] = "1"
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop(LOCAL_WORKER, None)
        else:
            os.environ[LOCAL_WORKER] = previous


# How many times a local cluster whose worker failed to start is started again.
START_ATTEMPTS = 3


def _start_failure(exc):
    # Older distributed releases fail their own clean-up after a worker's failed
    # start (an AssertionError raised while handling it): the start failure is
    # then found down the exception's chain.
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, (RuntimeError, OSError, TimeoutError)) or type(exc).__name__ == "TimeoutError":
            return True
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


def _local_cluster(count, environment, held=None):
    """A local cluster of ``count`` workers, or of fewer when some fail to start
    again and again (said in one warning); none started again once Ctrl-C came
    (``held``, an ``_interrupt_held``)."""
    from distributed import LocalCluster

    from Tessaril.logger import rlog

    wanted = count
    attempt = 0
    while True:
        attempt += 1
        try:
            cluster = LocalCluster(
                n_workers=count,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                scheduler_port=0,
                # No dashboard; the scheduler's own HTTP routes on a free port, never a taken 8787.
                dashboard_address="127.0.0.1:0",
                scheduler_kwargs={"dashboard": False},
                env=environment,
                # Each worker's Dask log goes to the package's from its start (``dask_setup``).
                preload=["Tessaril.operation.fleet"],
            )
        except Exception as exc:
            if held is not None and held.received:
                raise KeyboardInterrupt from None
            if not _start_failure(exc) or (attempt >= START_ATTEMPTS and count == 1):
                raise
            rlog.info("a local worker failed to start (%s): starting the cluster again", first_line(exc) or type(exc).__name__)
            if attempt >= START_ATTEMPTS:
                # Again and again: go on with fewer workers than asked.
                count -= 1
            continue
        if count < wanted:
            rlog.warning("%d of the %d local workers started: going on with %d", count, wanted, count)
        return cluster


@contextlib.contextmanager
def fleet_client(workers=None, scheduler=None):
    """A Dask client: of the cluster at ``scheduler`` (an address such as
    tcp://10.0.0.5:8786), or of a local cluster of ``workers`` worker processes
    (default: ``default_worker_count()``, one thread each) made for the block and
    closed after it."""
    from distributed import Client

    from Tessaril import signing
    from Tessaril.config import settings

    route_dask_logging()
    if scheduler is not None:
        if not isinstance(scheduler, str) or not scheduler.strip():
            raise BadInputError("the scheduler address must be a text such as tcp://host:8786, not %r" % (scheduler,))
        try:
            client = Client(scheduler.strip(), timeout="20s", set_as_default=False)
        except (OSError, TimeoutError) as exc:
            raise BadInputError("cannot reach the Dask scheduler at %s: %s" % (scheduler, exc)) from None
        with client:
            yield client
        return
    count = _worker_count(workers)
    # Local workers share this workspace's code cache; the database comes with every task.
    environment = {"TESSARIL_HOME": settings.HOME, "TESSARIL_CUSTOM_CACHE_PATH": settings.CUSTOM_CACHE_PATH}
    # Workers verify every graph and component they load with the workspace key;
    # those of a cluster started elsewhere need TESSARIL_KEY in their environment.
    environment[signing.KEY_VARIABLE] = signing.key().hex()
    with _marked_workers():
        with _interrupt_held() as held:
            cluster = _local_cluster(count, environment, held)
        try:
            if held.received:
                raise KeyboardInterrupt
            with Client(cluster, set_as_default=False) as client:
                yield client
        finally:
            cluster.close()


def _prepare(farm_ids):
    """The farms checked on the client before any task is sent: all farms by default."""
    from Tessaril import workspace
    from Tessaril.farms import registry as farms
    from Tessaril.config import settings
    from Tessaril.storage import store

    workspace.prepare()
    if settings.GRAPH_STORE == "database":
        # Graphs an older workspace kept as files must reach workers on other machines.
        store.import_files()
    if farm_ids is None:
        return [f["farm_id"] for f in farms.list_farms()]
    if isinstance(farm_ids, str):
        farm_ids = [farm_ids]
    ids = []
    for farm_id in farm_ids:
        farms.get_farm(farm_id)
        retired.refuse_retired_farm(farm_id)
        if farm_id not in ids:
            ids.append(farm_id)
    if not ids:
        raise BadInputError("no farm to run: name at least one")
    return ids


def _gather(client, futures, description, progress):
    """{key: result} of ``futures`` ({future: key}) as they finish, with a
    progress bar of tasks done; bad input as {key: reason}."""
    from distributed import as_completed
    from Tessaril.utils.progress import progress_bar

    results, failures = {}, {}
    bar = progress_bar(progress, total=len(futures), desc=description, unit="task")
    try:
        for future in as_completed(list(futures), loop=client.loop):
            value, reason = future.result()
            if value is not None:
                results[futures[future]] = value
            if reason is not None:
                failures[futures[future]] = reason
            bar.update(1)
    finally:
        bar.close()
    return results, failures


def _log_level():
    """The client's level when it shows the package log (the command line does),
    for its workers to show theirs too; else None, and workers stay quiet."""
    from Tessaril.logger import rlog, shows_log

    return rlog.getEffectiveLevel() if shows_log() else None


def _trained_farms(ids):
    from Tessaril.farms import registry as farms
    from Tessaril.constants import GRAPHTYPE, STATUS
    from Tessaril.db.models import GraphsTB

    return [
        farm_id
        for farm_id in ids
        if GraphsTB.find_one(status=STATUS.SUCCESS, available=1, category=GRAPHTYPE.TRAIN, **farms.graph_filter(farm_id))
    ]


def _run_per_farm(task, ids, arguments, description, *, workers, scheduler, progress):
    """One task per farm of ``ids``, ``task(database URL, farm id, *arguments,
    log level)``; {farm id: its result} in the order of ``ids``, or a
    ``FleetError`` naming the failed farms once the others have finished."""
    from Tessaril.config import settings

    level = _log_level()
    request = _new_request()
    with fleet_client(workers, scheduler) as client:
        futures = {
            client.submit(task, settings.DATABASE_URL, farm_id, *arguments, level, request_key=request_key(request, farm_id), pure=False): farm_id
            for farm_id in ids
        }
        done, failures = _gather(client, futures, description, progress)
    results = {farm_id: done[farm_id] for farm_id in ids if farm_id in done}
    if failures:
        raise FleetError(failures, results)
    return results


def fleet_train(farm_ids=None, plan=None, *, workers=None, scheduler=None, progress=False, start=None, end=None, retrain=False):
    # type: (Optional[Sequence[str]], Union[str, os.PathLike, List[Dict[str, Any]], None], Optional[int], Optional[str], bool, Optional[DateLike], Optional[DateLike], bool) -> Dict[str, List[Dict[str, Any]]]
    """Train the graphs of ``plan`` (a plan file's path, its TOML text, or what
    ``plans.load_plan`` returns) for every farm of ``farm_ids`` (default: all
    farms), one task per farm and graph; returns {farm id: the rows
    ``training.train`` returns, in plan order}.

    The plan and the farms are checked before any task is sent. A farm whose
    tasks fail with bad input (no data in the period, say) is reported in a
    ``FleetError`` after the other farms have finished."""
    from Tessaril.modelling import plans
    from Tessaril.config import settings

    if plan is None:
        raise plans.PlanError("name a plan: a plan file (--plan FILE) or its text")
    ids = _prepare(farm_ids)
    graph_plans = plan if isinstance(plan, list) else plans.load_plan(plan)
    from Tessaril.farms import registry as farms
    from Tessaril.modelling import training

    resolved = plans.resolve_plan(graph_plans)
    for farm_id in ids:
        training.check_labels(resolved, farms.get_farm(farm_id))
    names = [g["name"] for g in graph_plans]
    with fleet_client(workers, scheduler) as client:
        futures = {}
        for farm_id in ids:
            for graph_plan in graph_plans:
                future = client.submit(
                    train_task, settings.DATABASE_URL, farm_id, graph_plan, start, end, retrain, _log_level(), pure=False
                )
                futures[future] = (farm_id, graph_plan["name"])
        done, failed = _gather(client, futures, "Training", progress)
    results = {farm_id: [] for farm_id in ids}
    failures = {}
    for farm_id in ids:
        for name in names:
            if (farm_id, name) in done:
                results[farm_id].extend(done[(farm_id, name)])
            elif (farm_id, name) in failed and farm_id not in failures:
                failures[farm_id] = failed[(farm_id, name)]
    if failures:
        raise FleetError(failures, {k: v for k, v in results.items() if k not in failures})
    return results


def fleet_evaluate(farm_ids=None, start=None, end=None, *, workers=None, scheduler=None, progress=False):
    # type: (Optional[Sequence[str]], Optional[DateLike], Optional[DateLike], Optional[int], Optional[str], bool) -> Dict[str, Dict[str, Any]]
    """Evaluate every trained graph of every farm of ``farm_ids`` (default:
    every farm with trained graphs), one task per farm; returns {farm id: what
    ``evaluation.evaluate_farm`` returns}, in the order of ``farm_ids``.

    A farm whose task fails with bad input (no trained graphs, say) is
    reported in a ``FleetError`` after the other farms have finished."""
    ids = _prepare(farm_ids)
    if farm_ids is None:
        ids = _trained_farms(ids)
        if not ids:
            raise BadInputError("no farm has trained graphs: train some first (`tessaril fleet train`)")
    return _run_per_farm(evaluate_task, ids, (start, end), "Evaluating", workers=workers, scheduler=scheduler, progress=progress)


def _no_online_farm():
    from Tessaril.operation import deployment

    return deployment.NoOnlineGraphError("no farm has an online graph: promote some first (`tessaril promote --farm FARM_ID`)")


def _online_farms(ids):
    from Tessaril.operation import deployment

    online = {row["biz_id"] for row in deployment.online_graphs()}
    return [farm_id for farm_id in ids if farm_id in online]


def fleet_forecast(day, farm_ids=None, *, workers=None, scheduler=None, progress=False, weather="forecast"):
    # type: (DateLike, Optional[Sequence[str]], Optional[int], Optional[str], bool, str) -> Dict[str, ForecastResult]
    """Issue the day-ahead forecast for ``day`` of every farm of ``farm_ids``
    (default: every farm with an online graph), one task per farm; returns
    {farm id: what ``deployment.forecast`` returns}, in the order of ``farm_ids``;
    ``weather`` as ``deployment.forecast`` takes it.

    A farm whose task fails with bad input (a day outside its data, no online
    graph) is reported in a ``FleetError`` after the other farms have finished."""
    from Tessaril.operation.deployment import forecast_day

    day = forecast_day(day).strftime("%Y-%m-%d")
    ids = _prepare(farm_ids)
    if farm_ids is None:
        ids = _online_farms(ids)
        if not ids:
            raise _no_online_farm()
    return _run_per_farm(forecast_task, ids, (day, weather), "Forecasting", workers=workers, scheduler=scheduler, progress=progress)
