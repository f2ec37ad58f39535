"""The shapes of what the API returns, for a type checker and a reader.

They are ``TypedDict`` classes: the values are plain dicts, read by key as
before (``farm["capacity"]``), and a checker such as mypy knows each key's type.
"""
import datetime
from typing import Any, List, Optional, TypedDict

__all__ = [
    "FarmRecord",
    "AddedFarm",
    "ParentRecord",
    "ComponentParameter",
    "ComponentRecord",
    "AddedComponent",
    "ForecastResult",
]


class FarmRecord(TypedDict):
    """A farm as ``get_farm`` and ``list_farms`` give it. ``start`` and ``end``
    are the first and last time of its series, local time of ``timezone``, as
    "YYYY-MM-DD HH:MM:SS"; ``created`` is UTC in the same form; ``columns`` are
    the stored columns, "power" first; ``biz_id`` is ``farm_id`` under the name
    the graph table uses; ``issue_time`` ("HH:MM", local) is when its day-ahead
    forecasts are issued on the day before; ``latitude`` and ``longitude`` are
    degrees, or None; ``step_label`` ("start" or "end") what each time stamp
    marks of its step; ``time_column`` and ``power_column`` the names its files
    use for them (``add_farm`` read them; None: the default names), which
    ``append_farm`` reads too; ``retrain_every`` the days between retrainings
    by the daily job, or None."""

    farm_id: str
    biz_id: str
    name: str
    capacity: float
    timezone: str
    freq: str
    start: str
    end: str
    rows: int
    columns: List[str]
    gaps: int
    issue_time: str
    step_label: str
    latitude: Optional[float]
    longitude: Optional[float]
    retrain_every: Optional[int]
    userid: str
    biz_type_code: str
    source: str
    digest: str
    created: str
    time_column: Optional[str]
    power_column: Optional[str]


class AddedFarm(FarmRecord):
    """``add_farm``'s farm, with ``outcome``: "added", "replaced", or
    "unchanged" (the farm was there already with the same data)."""

    outcome: str


class ParentRecord(TypedDict):
    id: int
    name: str
    cls_name: str


class ComponentParameter(TypedDict):
    """One parameter a component's node takes: ``scope`` "component" (its class's
    constructor) or "node class" (read by the node class itself); ``default`` is
    the value used when the plan gives none (``required`` when there is none);
    ``doc`` its description (the docstring's first paragraph, in whole
    sentences, or the node class's own text as it is), or None; ``doc_en`` the
    English of a node class's text that is not in English, else None."""

    name: str
    scope: str
    required: bool
    default: Any
    doc: Optional[str]
    doc_en: Optional[str]


# "class" is a keyword: the functional form of TypedDict.
ComponentRecord = TypedDict(
    "ComponentRecord",
    {
        "id": int,
        "name": str,
        "cls_name": str,
        "mtype": str,
        "level": int,
        "available": int,
        "parent_id": Optional[int],
        "parent_cls_name": Optional[str],
        "code": Optional[str],
        "version": Optional[str],
        "algo_type_id": Optional[int],
        "kind": str,
        "family": Optional[str],
        "class": Optional[str],
        "parents": List[ParentRecord],
        "check": str,
        "error": Optional[str],
        "parameters": List[ComponentParameter],
        "passes": str,
    },
)
ComponentRecord.__doc__ = """A component as ``show_component`` gives it: its record, ``kind``, ``family``,
``class`` (module.Class, None when it cannot be loaded, then ``error`` says why),
``parents`` nearest first, ``check`` ("passed" or why not), ``parameters`` and
``passes`` (which columns its node class hands to it)."""


class AddedComponent(TypedDict):
    """``add_component_outcome``'s answer: the component's ``id`` and ``outcome``,
    "added" or "unchanged" (the same component was registered already)."""

    id: int
    outcome: str


class ForecastResult(TypedDict):
    """``forecast``'s answer; ``frame`` is a pandas DataFrame (index "dtime",
    column "forecast" in kW, "measured" too when asked to show it), ``issued_at``
    a UTC time, ``accuracy`` None without measured power for the day, ``replay``
    True for a forecast made once its day had begun (stored apart, never scored live)."""

    frame: Any
    rows_written: int
    graph_id: int
    farm_id: str
    day: str
    issued_at: datetime.datetime
    accuracy: Optional[float]
    replay: bool
    capacity: float
    actual: str
    out: Optional[str]
