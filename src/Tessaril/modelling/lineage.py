"""What a score measured: the graph version, its training period, and whether
the days scored lie inside it.

A trained graph's **version** is the sha256 of the graph as stored: the
pickle holds its steps with their parameters, its training period (and the
plan key made of them) and every node's trained state, so any retraining that
changes one of them gives a new version, while loading and pickling the same
graph again (which for some estimators gives other bytes) does not. The
database store keeps that digest beside each graph; a graph in the folder store
is hashed from its file.
"""
import hashlib
from typing import Any, Dict, Iterable, Optional, Tuple

from Tessaril.graph.summary import training_period
from Tessaril.utils.lazy import lazy_module

pd = lazy_module("pandas")

__all__ = ["SHORT", "graph_version", "graph_versions", "short", "training_period", "overlap", "first_free_day"]

# How many hex digits of a version the tables show.
SHORT = 12


def short(version: Optional[str]) -> Optional[str]:
    return None if not version else version[:SHORT]


def _from_file(word):
    from Tessaril.storage import store

    try:
        with open(store.path(word), "rb") as handle:
            return hashlib.sha256(handle.read()).hexdigest()
    except (FileNotFoundError, IsADirectoryError):
        return None


def graph_versions(graph_ids: Iterable[Any]) -> Dict[Any, Optional[str]]:
    """{graph id: its version, or None when it is not stored}, looked up where
    the store would load it from (the configured place first)."""
    from sqlalchemy import select

    from Tessaril.db import models
    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.storage import file_word, store

    ids = list(graph_ids)
    words = {graph_id: file_word(graph_id) for graph_id in ids}
    with models.get_engine().connect() as connection:
        rows = dict(
            connection.execute(select(graph_store.c.graph_id, graph_store.c.sha256).where(graph_store.c.graph_id.in_(list(words.values())))).all()
        ) if words else {}
    found = {}
    for graph_id, word in words.items():
        version = None
        for place in store._places():
            version = rows.get(word) if place == "database" else _from_file(word)
            if version is not None:
                break
        found[graph_id] = version
    return found


def graph_version(graph_id: Any) -> Optional[str]:
    """The version of the stored graph ``graph_id`` (None when it is not stored)."""
    return graph_versions([graph_id])[graph_id]


def _bounds(period):
    from Tessaril.graph.frames import period_bounds

    try:
        return period_bounds(*(p or None for p in period))
    except (ValueError, TypeError):
        return None, None


def overlap(evaluated: Tuple[Any, Any], trained: Tuple[Any, Any]) -> Optional[Tuple[Any, Any]]:
    """[first, stop) of the time both periods cover, or None. A training period
    with no bounds at all covers nothing known, so it overlaps nothing."""
    if trained[0] is None and trained[1] is None:
        return None
    lower, upper = _bounds(evaluated)
    t_lower, t_upper = _bounds(trained)
    if t_lower is None and t_upper is None:
        return None
    first = max(x for x in (lower, t_lower) if x is not None) if (lower is not None or t_lower is not None) else None
    candidates = [x for x in (upper, t_upper) if x is not None]
    stop = min(candidates) if candidates else None
    if first is not None and stop is not None and not first < stop:
        return None
    return first, stop


def first_free_day(trained: Tuple[Any, Any]) -> Optional[str]:
    """The first whole day after a training period, as a date; None when it has no end."""
    _, upper = _bounds(trained)
    if upper is None:
        return None
    day = pd.Timestamp(upper)
    day = day if day == day.normalize() else day.normalize() + pd.Timedelta(days=1)
    return day.strftime("%Y-%m-%d")


def day_text(moment: Any, *, end: bool = False) -> str:
    """A bound as a date; an exclusive end as the last day it includes."""
    stamp = pd.Timestamp(moment)
    if end:
        stamp = stamp - pd.Timedelta(microseconds=1)
    return stamp.strftime("%Y-%m-%d")

