"""What a graph is made of, as plain values: its steps, its label and the
period its data source was fitted on. The graph store saves it beside each
graph, so that listings and pages show a graph without loading it."""
from Tessaril.constants import KIND_WORDS
from Tessaril.core.modcls.datasource import DataSource
from Tessaril.graph.runner import node_class

__all__ = ["training_period", "node_class_name", "step_summary", "graph_summary"]


def training_period(graph):
    """(start, end) of the data the graph's data source was fitted on, as its
    node keeps them; (None, None) for a graph without a data source."""
    for node in getattr(graph, "nodes", ()):
        if issubclass(node_class(node.module), DataSource):
            params = node.params if isinstance(node.params, dict) else {}
            return params.get("start_dt"), params.get("end_dt")
    return None, None


def node_class_name(handle):
    """The name of the node class of the component ``handle``, also for one whose code no longer loads."""
    try:
        return node_class(handle).__name__
    except Exception:
        parent = handle.parent
        return parent.info.get("cls_name") if parent is not None else handle.info.get("cls_name")


def step_summary(node):
    """One step of a graph: its component, class, kind, parameters and version."""
    info = dict(node.module.info)
    return {
        "component_id": node.mod_id,
        "component": info.get("name") or node.name,
        "class": info.get("cls_name"),
        "node_class": node_class_name(node.module),
        "kind": KIND_WORDS.get(info.get("mtype"), info.get("mtype") or ""),
        "parameters": dict(node.params),
        "version": info.get("version"),
        "code": info.get("code"),
    }


def graph_summary(graph):
    # type: (object) -> dict
    """What ``graph`` is made of, as plain values, saved beside it when it is
    stored: "steps" (as ``overview.graph_details`` gives them), "label" and
    "training_period"."""
    start, end = training_period(graph)
    return {
        "steps": [step_summary(node) for node in graph.nodes],
        "label": list(getattr(graph, "label_columns", None) or ["power"])[0],
        "training_period": [None if start is None else str(start), None if end is None else str(end)],
    }
