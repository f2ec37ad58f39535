"""Plan files: the graphs to train for a farm, described in TOML.

A plan names one or more graphs; each graph is a list of steps run in order
after the farm's data, each step a component of the catalogue (by id, by its
display name or by its class name) with its parameters::

    [[graph]]
    name = "ridge"

      [[graph.step]]
      component = "Calendar features"

      [[graph.step]]
      component = "Standard scaler"
      with_labels = false          # a key of the node class: stays a node parameter

      [[graph.step]]
      component = "Ridge regression"
      alpha = 1.0                  # anything else: an argument of the algorithm

A step's keys other than ``component`` are sorted by the node class the
component runs under: the keys its ``TEMPLATE`` declares (``with_labels`` of a
Transformer, ``label_columns`` of an Estimator) stay node parameters, every
other key becomes an argument of the algorithm object (the node parameter
"params"). A step may also hold its arguments as a ``params`` table. The data
source is not part of a plan: training adds the farm's.
"""
import inspect
import os
import sys
from typing import Any, Dict, List, Optional, Sequence

from Tessaril.errors import BadInputError, summary_line

if sys.version_info >= (3, 11):
    import tomllib as _toml
else:  # pragma: no cover - the version the interpreter decides
    import tomli as _toml

__all__ = ["PlanError", "load_plan", "resolve_plan", "node_parameters", "plan_key"]

_GRAPH_KEYS = ("name", "step")


class PlanError(BadInputError):
    """A plan file that cannot be used: the message names the file, the graph and the step."""


def _where(source, graph=None, step=None):
    parts = [source]
    if graph is not None:
        parts.append("graph %r" % graph if isinstance(graph, str) else "graph %d" % graph)
    if step is not None:
        parts.append("step %d" % step)
    return ", ".join(parts)


def _read(path_or_text):
    """(source name, TOML text): a path to a file, or the text itself."""
    text = os.fspath(path_or_text) if isinstance(path_or_text, os.PathLike) else path_or_text
    if not isinstance(text, str):
        raise PlanError("a plan is a TOML file or its text, not %s" % type(path_or_text).__name__)
    # A plan's text has several lines; a file name has one.
    if "\n" not in text:
        try:
            with open(text, "rb") as handle:
                data = handle.read()
        except FileNotFoundError:
            raise PlanError("plan file %s does not exist" % text, path=text) from None
        except OSError as exc:
            raise PlanError("plan file %s cannot be read: %s" % (text, exc.strerror or exc), path=text) from None
        try:
            return text, data.decode("utf-8")
        except UnicodeDecodeError:
            raise PlanError("plan file %s is not UTF-8 text" % text, path=text) from None
    return "<plan text>", text


def load_plan(path_or_text: Any) -> List[Dict[str, Any]]:
    """The graphs of a plan file (or of its TOML text), checked for shape.

    Returns one dict per graph, ``{"name": str, "steps": [{"component": id or
    name, "params": {...}}], "source": file name}``, where a step's "params"
    are its keys as the user wrote them (``resolve_plan`` sorts them into
    node parameters). Raises ``PlanError`` naming the file, graph and step.
    """
    source, text = _read(path_or_text)
    try:
        document = _toml.loads(text)
    except _toml.TOMLDecodeError as exc:
        raise PlanError("%s is not valid TOML: %s" % (source, exc)) from None
    unknown = sorted(set(document) - {"graph"})
    if unknown:
        raise PlanError("%s: unknown key %s; a plan holds [[graph]] tables" % (source, ", ".join(map(repr, unknown))))
    graphs = document.get("graph")
    if graphs is None:
        raise PlanError("%s names no graph: add a [[graph]] table with a name and its [[graph.step]] tables" % source)
    if not isinstance(graphs, list) or not all(isinstance(g, dict) for g in graphs):
        raise PlanError("%s: 'graph' must be an array of tables ([[graph]])" % source)
    if not graphs:
        raise PlanError("%s names no graph" % source)
    plan, names = [], set()
    for number, graph in enumerate(graphs, 1):
        name = graph.get("name")
        if not isinstance(name, str) or not name.strip():
            raise PlanError("%s: the graph needs a name (name = \"...\")" % _where(source, number))
        name = name.strip()
        if len(name) > 255:
            raise PlanError("%s: the name is longer than 255 characters" % _where(source, number))
        if name in names:
            raise PlanError("%s: the name is used by an earlier graph of the plan" % _where(source, name))
        names.add(name)
        unknown = sorted(set(graph) - set(_GRAPH_KEYS))
        if unknown:
            raise PlanError(
                "%s: unknown key %s; a graph has a name and [[graph.step]] tables" % (_where(source, name), ", ".join(map(repr, unknown)))
            )
        steps = graph.get("step")
        if not isinstance(steps, list) or not steps:
            raise PlanError("%s has no steps: add [[graph.step]] tables, each with a component" % _where(source, name))
        checked = []
        for index, step in enumerate(steps, 1):
            where = _where(source, name, index)
            if not isinstance(step, dict):
                raise PlanError("%s: a step is a table with a component and its parameters" % where)
            step = dict(step)
            component = step.pop("component", None)
            if isinstance(component, bool) or not isinstance(component, (int, str)) or component == "":
                raise PlanError("%s: the step needs a component (its id, catalogue name or class name)" % where)
            checked.append({"component": component.strip() if isinstance(component, str) else component, "params": step})
        plan.append({"name": name, "steps": checked, "source": source})
    return plan


def _template_keys(cls):
    keys = set()
    for entry in getattr(cls, "TEMPLATE", None) or ():
        if isinstance(entry, dict) and isinstance(entry.get("key"), str):
            keys.add(entry["key"])
    keys.discard("params")
    return keys


def _check_arguments(algorithm_cls, arguments, where):
    """Refuse argument names the algorithm's constructor does not take."""
    if not isinstance(algorithm_cls, type):
        return
    try:
        signature = inspect.signature(algorithm_cls)
    except (TypeError, ValueError):  # a class whose signature cannot be read: let fitting judge
        return
    parameters = signature.parameters.values()
    if any(p.kind == p.VAR_KEYWORD for p in parameters):
        return
    accepted = {p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    unknown = sorted(set(arguments) - accepted)
    if unknown:
        raise PlanError(
            "%s: %s takes no argument %s (it takes %s)"
            % (where, algorithm_cls.__name__, ", ".join(map(repr, unknown)), ", ".join(sorted(accepted)) or "none")
        )
    for parameter in parameters:
        if parameter.name in arguments:
            _check_type(algorithm_cls, parameter, arguments[parameter.name], where)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _check_type(algorithm_cls, parameter, value, where):
    """Refuse a value whose kind the parameter's default shows it cannot take:
    text or a truth value for a number, a number or text for a truth value.
    A default of None or of another kind shows nothing, and is not judged."""
    default = parameter.default
    if isinstance(default, bool):
        wanted, fits = "true or false", isinstance(value, bool)
    elif _is_number(default):
        # A number's default takes any number (and lists of them, as some estimators do).
        wanted, fits = "a number", not isinstance(value, (str, bool))
    else:
        return
    if not fits:
        raise PlanError(
            "%s: %s's argument %s is %r, where it takes %s (its default is %r)"
            % (where, algorithm_cls.__name__, parameter.name, value, wanted, default)
        )


def node_parameters(component_id: int, params: Dict[str, Any], where: str = "step") -> Dict[str, Any]:
    """The node parameters of a step: ``params`` as the user wrote them, sorted
    by the node class of ``component_id`` into node keys (those of its
    ``TEMPLATE``) and the algorithm's arguments (under "params")."""
    from Tessaril.core.modcls.datasource import DataSource
    from Tessaril.core.module import Module
    from Tessaril.graph.runner import node_class

    try:
        handle = Module(component_id)
        cls = node_class(handle)
    except Exception as exc:
        raise PlanError("%s: component %s cannot be used: %s" % (where, component_id, summary_line(exc))) from None
    if issubclass(cls, DataSource):
        raise PlanError("%s: component %s is a data source; training adds the farm's data source itself" % (where, component_id))
    from Tessaril.core.modcls.evaluate import Evaluate

    if issubclass(cls, Evaluate):
        raise PlanError("%s: component %s is an evaluation; `tessaril evaluate` runs those" % (where, component_id))
    node_keys = _template_keys(cls)
    params = dict(params)
    explicit = params.pop("params", None)
    if explicit is not None and not isinstance(explicit, dict):
        raise PlanError("%s: 'params' must be a table of the algorithm's arguments" % where)
    arguments = dict(explicit or {})
    node = {}
    for key, value in params.items():
        if key in node_keys:
            node[key] = value
        elif key in arguments:
            raise PlanError("%s: the argument %r is given twice" % (where, key))
        else:
            arguments[key] = value
    _check_arguments(handle.cls, arguments, where)
    _check_shipped(handle.cls, arguments, where)
    if "label_columns" in node:
        from Tessaril.graph.frames import label_columns

        try:
            label_columns(node)
        except ValueError as exc:
            raise PlanError("%s: %s" % (where, exc)) from None
    node["params"] = arguments
    return node


def _check_shipped(algorithm_cls, arguments, where):
    """A shipped component's algorithm made with the step's arguments, as
    training will make it: arguments it refuses (lags = "many") are refused
    here, before any graph is stored. Others' constructors are not run for a
    check (stored code may do anything there)."""
    if not isinstance(algorithm_cls, type) or not algorithm_cls.__module__.startswith("Tessaril."):
        return
    try:
        algorithm_cls(**arguments)
    except Exception as exc:
        raise PlanError("%s: %s refuses its arguments: %s" % (where, algorithm_cls.__name__, summary_line(exc))) from None


def resolve_plan(plan: Any) -> List[Dict[str, Any]]:
    """The plan with every step's component resolved to its id and its
    parameters sorted into node parameters: ``{"name", "steps": [{"component":
    id, "params": node parameters}], "source"}`` per graph. ``plan`` is what
    ``load_plan`` returns, or a path or text for it."""
    from Tessaril.components import resolve_component
    from Tessaril.db.models import AlgoModTypeTB, ModulesTB, rows_by_key

    if not isinstance(plan, list):
        plan = load_plan(plan)
    found = {}

    def resolve_once(ref):
        # A name that many graphs' steps give is looked up in the catalogue once.
        try:
            key = (type(ref), ref)
            return found[key]
        except TypeError:
            return resolve_component(ref)
        except KeyError:
            found[key] = resolve_component(ref)
            return found[key]

    # Each step reads its component's record and parents: the catalogue once serves them all.
    with rows_by_key(ModulesTB, AlgoModTypeTB):
        return [_resolve_graph(graph, resolve_once) for graph in plan]


def _resolve_graph(graph, resolve_component):
    source = graph.get("source", "<plan>")
    steps = []
    for index, step in enumerate(graph["steps"], 1):
        where = _where(source, graph["name"], index)
        try:
            component_id = resolve_component(step["component"])
        except (LookupError, ValueError) as exc:
            raise PlanError("%s: %s" % (where, str(exc).strip().splitlines()[0] if str(exc).strip() else exc)) from None
        steps.append({"component": component_id, "params": node_parameters(component_id, step.get("params") or {}, where)})
    return {"name": graph["name"], "steps": steps, "source": source}


def plan_key(steps: List[Dict[str, Any]], period: Sequence[Any], code_versions: Optional[Dict[Any, Any]] = None) -> str:
    """What a trained graph was made from, comparable across runs: the
    resolved steps, the training period and, when given, the versions of the
    stored-code components among the steps (``{id: version}``), so that
    updating a component's code makes its graphs train again."""
    import json

    made_from = {"steps": steps, "period": list(period)}
    if code_versions:
        made_from["code_versions"] = {str(k): v for k, v in code_versions.items()}
    return json.dumps(made_from, sort_keys=True, default=str)
