"""Components of users: register, update, show and find them.

A component is a level-2 record of the component table under one of the
built-in node classes (its family). Its class is found in one of three ways:

- an import path (``import_path="sklearn.linear_model.Ridge"``): any class the
  Python of every worker can import;
- stored code (``code=`` or ``code_file=``): the class's source is kept in the
  record, written to the code cache and imported from there; updating the code
  bumps the version, and every long-running process picks the change up the
  next time it builds the component's handle;
- a shipped class (``shipped="ClipPower"``) of ``Tessaril.core.modules``.

Before anything is stored, the class is resolved and checked against its
family's rule (``Module.check_code``); a class that fails it is refused with
the reason. Stored code is loaded for that check in a child process, within
``settings.CODE_CHECK_TIMEOUT`` seconds (default 30): code that loops, exits
or crashes as it loads is refused with a one-line error and nothing is
stored. A component's code runs with the rights of every process that uses
the component (training, evaluation, forecasting, workers), as an installed
package would; its record carries a MAC made with the workspace key
(``Tessaril.signing``), and a record that does not verify is refused before
its code is written or imported. Listings (``show_component``, the catalogue)
parse stored code and never run it. Ids of users' components start at ``FIRST_USER_ID``, above the
shipped catalogue's fixed ids.
"""
import ast
import io
import keyword
import os
import types

from typing import Any, Dict, List, Optional, Union

from sqlalchemy import exc as sa_exc
from sqlalchemy import func, insert, select

from Tessaril import workspace
from Tessaril.constants import FIRST_USER_ID, KIND_WORDS, MODULES, MODULES_ID, MTYPE
from Tessaril.db import models
from Tessaril.db.models import ModulesTB
from Tessaril.db.retry import Conflict, retried
from Tessaril.errors import BadInputError, NotFoundError, last_line
from Tessaril.records import AddedComponent, ComponentParameter, ComponentRecord

__all__ = [
    "FIRST_USER_ID",
    "FAMILY_RULES",
    "KIND_WORDS",
    "ComponentError",
    "UnknownComponentError",
    "family_name",
    "PASSES",
    "add_component",
    "add_component_outcome",
    "class_parameters",
    "update_component",
    "show_component",
    "resolve_component",
    "component_ids",
    "code_versions",
]

# What check_code asks of a class in each family, in English.
FAMILY_RULES = {
    MODULES.DATASOURCE: "run(start_dt, end_dt) returning a time-indexed frame",
    MODULES.TRANSFORMER: "transform, and fit_transform or fit",
    MODULES.ESTIMATOR: "fit and predict",
    MODULES.ENSEMBLE: "predict",
    MODULES.POSTPROCESSOR: "transform",
    MODULES.METRICS: "nothing (any class)",
    MODULES.RUNNER: "run and predict",
    MODULES.EVALUATE: "run (an evaluation algorithm)",
}

# The component types of the catalogue, by family.
_TYPE_IDS = {
    MODULES.DATASOURCE: 1,
    MODULES.TRANSFORMER: 2,
    MODULES.ESTIMATOR: 3,
    MODULES.POSTPROCESSOR: 4,
    MODULES.EVALUATE: 5,
}
_INSERT_ATTEMPTS = 20


class ComponentError(BadInputError):
    """A component that cannot be registered or changed; the message says why, in one line."""


class UnknownComponentError(NotFoundError):
    """No component matches the id or name asked for."""


def _key(text):
    return str(text).replace("-", "").replace("_", "").replace(" ", "").lower()


def family_name(family):
    # type: (str) -> str
    """The built-in node class named by ``family`` (any case; "post-processor" works too)."""
    names = {_key(name): name for name in MODULES_ID}
    found = names.get(_key(family)) if isinstance(family, str) else None
    if found is None:
        raise ComponentError("unknown family %r: use one of %s" % (family, ", ".join(sorted(MODULES_ID))))
    return found


def _identifier(text, what):
    if not isinstance(text, str) or not text.isidentifier() or keyword.iskeyword(text):
        raise ComponentError("%s %r is not a Python name" % (what, text))
    return text


def _check_import_path(path):
    parts = path.split(".") if isinstance(path, str) else []
    if len(parts) < 2 or not all(p.isidentifier() and not keyword.iskeyword(p) for p in parts):
        # The path becomes an import statement: nothing but dotted names may reach it.
        raise ComponentError("import path %r is not of the form package.module.Class" % (path,))
    return path


def _read_code(code, code_file):
    if (code is None) == (code_file is None):
        raise ComponentError("give the code either as text or as a file, not %s" % ("both" if code is not None else "neither"))
    if code_file is not None:
        try:
            with io.open(os.fspath(code_file), "r", encoding="utf-8") as handle:
                code = handle.read()
        except FileNotFoundError:
            raise ComponentError("no such file: %s" % code_file, path=code_file) from None
        except (OSError, UnicodeDecodeError) as exc:
            raise ComponentError("cannot read %s: %s" % (code_file, exc), path=code_file) from None
    if not isinstance(code, str) or not code.strip():
        raise ComponentError("the component's code is empty")
    return code.replace("\r\n", "\n"), (os.fspath(code_file) if code_file is not None else "the code")


def _classes_in(code, label):
    try:
        tree = ast.parse(code)
    except SyntaxError as exc:
        raise ComponentError("%s does not compile: line %s: %s" % (label, exc.lineno, exc.msg)) from None
    return [node.name for node in tree.body if isinstance(node, ast.ClassDef)]


def _class_name(code, class_name, label):
    """The component's class name: the one given, or the one class the code defines."""
    classes = _classes_in(code, label)
    if class_name is None:
        if len(classes) != 1:
            raise ComponentError(
                "%s defines %s: name the component's class (--class)"
                % (label, "no class" if not classes else "the classes " + ", ".join(classes))
            )
        class_name = classes[0]
    return _identifier(class_name, "class name")


def _class_from_code(code, class_name, label):
    """Run the code in a scratch module (not the code cache) and take the class."""
    class_name = _class_name(code, class_name, label)
    scratch = types.ModuleType("_tessaril_component_check")
    try:
        exec(compile(code, label, "exec"), scratch.__dict__)
    except Exception as exc:
        raise ComponentError("%s fails when it runs: %s: %s" % (label, type(exc).__name__, _one_line(exc))) from None
    cls = getattr(scratch, class_name, None)
    if not isinstance(cls, type):
        raise ComponentError("%s defines no class %s" % (label, class_name))
    return class_name, cls


# The check's child process: it reads its task as JSON on standard input and
# writes its verdict to the file named by its one argument, so whatever the
# code prints cannot be taken for the verdict.
_CHILD = "from Tessaril.components import _check_in_this_process; _check_in_this_process()"


def _check_in_this_process():
    import json
    import sys

    from Tessaril.config import settings

    task = json.load(sys.stdin)
    for name, value in task["settings"].items():
        setattr(settings, name, value)
    try:
        record = task["record"]
        _, cls = _class_from_code(record["code"], record["cls_name"], task["label"])
        _check(_handle(record, cls), task["family"])
        # And as every worker will load it: from its file in the code cache.
        _handle(record)
        verdict = {"error": None}
    except ComponentError as exc:
        verdict = {"error": str(exc)}
    except SystemExit as exc:
        verdict = {"error": "%s exits when it runs (SystemExit: %s)" % (task["label"], exc.code)}
    except BaseException as exc:
        verdict = {"error": "%s fails when it runs: %s: %s" % (task["label"], type(exc).__name__, _one_line(exc))}
    with open(sys.argv[1], "w", encoding="utf-8") as handle:
        json.dump(verdict, handle)


def _signal_name(number):
    import signal

    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def _check_code(record, label, family):
    """Load the stored-code ``record`` and check it against its family's rule in
    a child process, within ``settings.CODE_CHECK_TIMEOUT`` seconds: the code
    runs at its top level, and nothing it does (loop, exit, crash) may reach
    this process. A code cache of its own keeps the real one untouched."""
    import json
    import shutil
    import subprocess
    import sys
    import tempfile

    import Tessaril
    from Tessaril.config import settings

    limit = settings.CODE_CHECK_TIMEOUT
    scratch = tempfile.mkdtemp(prefix="tessaril-code-check-")
    try:
        verdict_path = os.path.join(scratch, "verdict.json")
        task = {
            "record": record,
            "label": label,
            "family": family,
            "settings": {
                "HOME": settings.HOME,
                "DATABASE_URL": settings.DATABASE_URL,
                "CUSTOM_CACHE_PATH": os.path.join(scratch, "custom"),
            },
        }
        root = os.path.dirname(os.path.dirname(os.path.abspath(Tessaril.__file__)))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([root] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
        child = subprocess.Popen(
            [sys.executable, "-c", _CHILD, verdict_path],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=env,
        )
        try:
            _, errors = child.communicate(json.dumps(task).encode("utf-8"), timeout=limit)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise ComponentError(
                "%s did not finish loading within %g s (the setting CODE_CHECK_TIMEOUT): nothing was stored" % (label, limit)
            ) from None
        try:
            with open(verdict_path, encoding="utf-8") as handle:
                verdict = json.load(handle)
        except (OSError, ValueError):
            if child.returncode < 0:
                how = "crashed (%s)" % _signal_name(-child.returncode)
            else:
                how = "ended its process with exit status %d" % child.returncode
            last = _one_line(errors.decode("utf-8", "replace")) if errors.strip() else ""
            raise ComponentError(
                "%s %s while it was loaded to be checked%s: nothing was stored" % (label, how, (": " + last) if last else "")
            ) from None
        if verdict["error"]:
            raise ComponentError(verdict["error"])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _one_line(exc):
    return last_line(exc) or type(exc).__name__


def _handle(record, cls=None):
    from Tessaril.core.module import Module

    try:
        return Module(record.get("id", 0), info=record, cls=cls)
    except Exception as exc:
        raise ComponentError("cannot load the class %s: %s: %s" % (record["cls_name"], type(exc).__name__, _one_line(exc))) from None


def _check(handle, family):
    try:
        handle.check_code()
    except Exception as exc:
        raise ComponentError(
            "%s is refused for the %s family, which needs %s: %s"
            % (handle.info["cls_name"], family, FAMILY_RULES.get(family, "its methods"), _one_line(exc))
        ) from None


def _same_cache_file(family, cls_name, except_id=None):
    # Stored code lives in the cache as <family>/<class name in lower case>.py:
    # two components with one class name in one family would overwrite each other.
    for row in ModulesTB.find(parent_id=MODULES_ID[family], mtype=MTYPE.INNER_CUSTOM):
        if row["cls_name"].lower() == cls_name.lower() and row["id"] != except_id:
            return row
    return None


def _insert(row):
    """Insert the record under the next free user id and return the id."""
    from Tessaril import catalogue

    table = ModulesTB.table

    def insert_next():
        with models.get_engine().connect() as connection:
            highest = connection.execute(select(func.max(table.c.id))).scalar() or 0
        new_id = max(FIRST_USER_ID, highest + 1)
        with models.get_engine().begin() as connection:
            connection.execute(insert(table).values(dict(row, id=new_id)))
            models.sign_rows(connection, table, [(new_id,)])
        return new_id

    try:
        # Another process that took that id a moment ago: take the next.
        new_id = retried(insert_next, _INSERT_ATTEMPTS)
    except sa_exc.IntegrityError:
        raise ComponentError("could not find a free component id after %d attempts" % _INSERT_ATTEMPTS) from None
    catalogue.advance_id_sequences([ModulesTB])
    return new_id


def add_component(
    family: str,
    *,
    import_path: Optional[str] = None,
    code: Optional[str] = None,
    code_file: Optional[str] = None,
    class_name: Optional[str] = None,
    shipped: Optional[str] = None,
    name: Optional[str] = None,
) -> int:
    """Register a component under the built-in node class ``family`` and return its id.

    Give exactly one of ``import_path`` (a class any worker can import),
    ``code`` or ``code_file`` (source kept in the record; ``class_name`` picks
    the class when the code defines several) and ``shipped`` (a class of
    ``Tessaril.core.modules``). ``name`` is the display name, by default the
    class name. The class is loaded and checked against the family's rule
    first; when it fails, ``ComponentError`` says why and nothing is stored.
    Adding the same component again returns the id it already has
    (``add_component_outcome`` also tells which it was).
    """
    return add_component_outcome(
        family, import_path=import_path, code=code, code_file=code_file, class_name=class_name, shipped=shipped, name=name
    )["id"]


def add_component_outcome(
    family: str,
    *,
    import_path: Optional[str] = None,
    code: Optional[str] = None,
    code_file: Optional[str] = None,
    class_name: Optional[str] = None,
    shipped: Optional[str] = None,
    name: Optional[str] = None,
) -> AddedComponent:
    """``add_component``, answering ``{"id": ..., "outcome": "added"}``, or
    ``"unchanged"`` when the same component was registered already."""
    family = family_name(family)
    given = [k for k, v in (("import path", import_path), ("code", code if code is not None else code_file), ("shipped", shipped)) if v is not None]
    if len(given) != 1:
        raise ComponentError(
            "give exactly one of an import path, code (or a code file) and a shipped class name, not %s"
            % (" and ".join(given) if given else "none")
        )
    if class_name is not None and (import_path is not None or shipped is not None):
        raise ComponentError("a class name (--class) goes with stored code only")
    workspace.prepare()
    parent_id = MODULES_ID[family]
    stored_code = version = None
    cls = None
    if import_path is not None:
        mtype, cls_name = MTYPE.OUTER, _check_import_path(import_path)
    elif shipped is not None:
        mtype, cls_name = MTYPE.INNER_NON_CUSTOM, _identifier(shipped, "shipped class name")
    else:
        stored_code, label = _read_code(code, code_file)
        cls_name = _class_name(stored_code, class_name, label)
        mtype, version = MTYPE.INNER_CUSTOM, "1"
    if name is not None and (not isinstance(name, str) or not name.strip()):
        raise ComponentError("the display name may not be empty")
    record = {
        "id": 0,
        "name": name.strip() if name else cls_name.rsplit(".", 1)[-1],
        "cls_name": cls_name,
        "mtype": mtype,
        "level": 2,
        "available": 1,
        "parent_id": parent_id,
        "parent_cls_name": "",
        "code": stored_code,
        "version": version,
        "algo_type_id": _TYPE_IDS.get(family),
    }
    for row in ModulesTB.find(parent_id=parent_id, mtype=mtype, cls_name=cls_name, name=record["name"], available=1):
        if row["code"] == stored_code:
            return {"id": row["id"], "outcome": "unchanged"}
    if mtype == MTYPE.INNER_CUSTOM:
        taken = _same_cache_file(family, cls_name)
        if taken is not None:
            raise ComponentError(
                "the %s family has a stored-code class %s already (component %s, %s): choose another class name, "
                "or change that component with `tessaril component update %s`"
                % (family, taken["cls_name"], taken["id"], taken["name"], taken["id"])
            )
    if mtype == MTYPE.INNER_CUSTOM:
        # The checking child also loaded the record as every worker will.
        _check_code(record, label, family)
        del record["id"]
        return {"id": _insert(record), "outcome": "added"}
    _check(_handle(record, cls), family)
    del record["id"]
    new_id = _insert(record)
    try:
        # The stored record must resolve as every worker will resolve it.
        _handle(ModulesTB.find_one(id=new_id))
    except ComponentError:
        ModulesTB.set(available=0).where(id=new_id)
        raise
    return {"id": new_id, "outcome": "added"}


def _user_record(component_id):
    record = ModulesTB.find_one(id=component_id)
    if record is None:
        raise UnknownComponentError("unknown component %s: `tessaril catalogue` lists them" % (component_id,), component_id=component_id)
    return record


def _family_of(record):
    for name, mod_id in MODULES_ID.items():
        if mod_id == record["parent_id"]:
            return name
    return record.get("parent_cls_name") or None


def update_component(component_id, *, code=None, code_file=None):
    # type: (int, str, str) -> dict
    """Store new code for the stored-code component ``component_id`` and bump
    its version; returns the updated record, with ``unchanged`` True (and
    nothing stored, the version as it was) when the code is the stored code.

    The new code must define the component's class (same name) and pass its
    family's rule, else ``ComponentError`` and the stored code stays. Every
    process picks the new code up the next time it builds the component's
    handle (a node of a graph does when the graph is trained or loaded)."""
    workspace.prepare()
    component_id = _as_id(component_id)
    new_code, label = _read_code(code, code_file)
    record = _user_record(component_id)
    if record["mtype"] != MTYPE.INNER_CUSTOM:
        raise ComponentError(
            "component %s (%s) has no stored code (its kind: %s): only stored-code components have code to update"
            % (component_id, record["name"], KIND_WORDS.get(record["mtype"], record["mtype"]))
        )
    if component_id < FIRST_USER_ID:
        raise ComponentError(
            "component %s (%s) belongs to the shipped catalogue, which restores it: add your own with `tessaril component add`"
            % (component_id, record["name"])
        )
    family = _family_of(record)
    _class_name(new_code, record["cls_name"], label)
    _check_code(dict(record, code=new_code), label, family)

    def update_once():
        current = _user_record(component_id)
        if current["code"] == new_code:
            # The code it has: nothing to store, and no new version for graphs to retrain on.
            return dict(current, unchanged=True)
        try:
            version = str(int(current["version"] or 0) + 1)
        except ValueError:
            version = "%s.1" % current["version"]
        # Only over the version read: two updates at once both count.
        if not ModulesTB.set(code=new_code, version=version).where(id=component_id, version=current["version"]):
            raise Conflict()
        return dict(_user_record(component_id), unchanged=False)

    try:
        return retried(update_once, _INSERT_ATTEMPTS, when=None)
    except Conflict:
        raise ComponentError("component %s is being changed by another process: try again" % component_id) from None


# What each node class hands to its component, as the user guide's table says it.
PASSES = {
    "DataSource": "nothing: the component's run(start_dt, end_dt) returns the graph's first frame "
    "(the data source nodes of a plan load the farm's stored series, every column)",
    "Transformer": "the whole frame, label columns included, to fit/fit_transform and transform; "
    "with with_labels = false the feature columns only, the labels passed through unchanged",
    "Estimator": "fit(X, y) and predict(X): X every column but the label columns (label_columns, default power), "
    "y the label columns, on the rows where all are known; it forecasts the label columns",
    "PostProcessor": "the whole frame of forecasts, to transform (and fit, when the class has it)",
    "Ensemble": "the frames of its upstream nodes, one argument each, to predict (and fit, when the class has it)",
    "Metrics": "the arguments of the node's run, as they are; label_columns names the labels",
    "Runner": "the arguments of the node's run, as they are, and predict's",
    "Evaluate": "the farm's trained graphs and the evaluation period, to back-test and score them",
}


def _node_class(family):
    if not family:
        return None
    try:
        import importlib

        return getattr(importlib.import_module("Tessaril.core.modcls." + family.lower()), family)
    except (ImportError, AttributeError):
        return None


# The node classes' own texts (their descriptors' names and descriptions), in
# English, each beside the original, which stays as it is.
ENGLISH = {
    "字段说明": "Field description",
    "起始日期": "Start date",
    "结束日期": "End date",
    "评估时间跨度(天)": "Length of the evaluation period, in days",
    "标签列": "Label columns",
    "要传递的标签列(多选)": "The label columns to pass on, one or more",
    "传参": "Parameters",
    "必须是正确的json格式": "Must be valid JSON",
    "变换标签列": "Transform the label columns",
    "为假时标签列不交给变换": "When false, the label columns are not given to the transform",
}


def english(text):
    # type: (Optional[str]) -> Optional[str]
    """The English of one of the node classes' own texts; None for a text that is English already (or unknown)."""
    return ENGLISH.get(text) if text else None


def _node_text(entry):
    # "字段说明" is the placeholder a descriptor gets when it is given no text: its name says what it is.
    desc = entry.get("desc")
    return desc if desc not in (None, "", "字段说明") else entry.get("name") or None


def _node_parameters(node_class):
    # type: (Any) -> List[ComponentParameter]
    found = []  # type: List[ComponentParameter]
    for entry in getattr(node_class, "TEMPLATE", None) or []:
        if not isinstance(entry, dict) or entry.get("key") in (None, "params"):
            continue
        doc = _node_text(entry)
        found.append(
            {
                "name": entry["key"],
                "scope": "node class",
                "required": False,
                "default": entry.get("value"),
                "doc": doc,
                "doc_en": english(doc),
            }
        )
    return found


def node_class_texts():
    # type: () -> List[Dict[str, Any]]
    """Every parameter text of the node classes, with its English: node class,
    parameter, name and description as the node class gives them, and both in English."""
    import importlib

    rows = []  # type: List[Dict[str, Any]]
    for family in ("DataSource", "Transformer", "Estimator", "Ensemble", "PostProcessor", "Metrics", "Runner", "Evaluate"):
        try:
            node_class = getattr(importlib.import_module("Tessaril.core.modcls." + family.lower()), family)
        except (ImportError, AttributeError):
            continue
        for entry in getattr(node_class, "TEMPLATE", None) or []:
            if isinstance(entry, dict) and entry.get("key"):
                rows.append(
                    {"node_class": family, "parameter": entry["key"], "name": entry.get("name"), "name_en": english(entry.get("name")),
                     "text": entry.get("desc"), "text_en": english(entry.get("desc"))}
                )
    return rows


def _doc_lines(cls):
    # type: (Any) -> Dict[str, str]
    """{parameter: its description's first paragraph, in whole sentences} from the docstrings of
    ``cls`` and its ``__init__``, in the numpydoc ("name : type" then an
    indented line), Google ("name (type): text") and Sphinx (":param name: text")
    styles."""
    import inspect

    return _doc_lines_of([inspect.getdoc(source) if source is not None else None for source in (cls, getattr(cls, "__init__", None))])


def _doc_lines_of(docs):
    # type: (List[Optional[str]]) -> Dict[str, str]
    import re

    lines = []  # type: List[str]
    for doc in docs:
        if doc:
            lines.extend(doc.splitlines())
    found = {}  # type: Dict[str, str]

    def indent(line):
        return len(line) - len(line.lstrip())

    def paragraph(first, index, deeper_than):
        # The description's first paragraph: its lines indented deeper than its
        # parameter's line, up to a blank line; cut at a sentence's end only.
        parts = [first] if first else []
        for line in lines[index + 1:]:
            if not line.strip() or indent(line) <= deeper_than:
                break
            parts.append(line.strip())
        return whole_sentences(" ".join(parts))

    for index, line in enumerate(lines):
        text = line.strip()
        sphinx = re.match(r":param\s+(?:[\w\[\], .]+\s+)?(\w+)\s*:\s*(.*)$", text)
        if sphinx:
            found.setdefault(sphinx.group(1), paragraph(sphinx.group(2).strip(), index, indent(line)))
            continue
        numpy = re.match(r"(\w+)\s+:\s*(.*)$", text)
        if numpy and not line.startswith((" ", "\t")) and index + 1 < len(lines):
            following = lines[index + 1]
            if following.startswith((" ", "\t")) and following.strip():
                found.setdefault(numpy.group(1), paragraph("", index, 0))
                continue
        google = re.match(r"(\w+)\s*(?:\([^)]*\))?:\s+(\S.*)$", text)
        if google and line.startswith((" ", "\t")):
            found.setdefault(google.group(1), paragraph(google.group(2).strip(), index, indent(line)))
    return {name: text for name, text in found.items() if text}


# A description longer than this is cut after its last whole sentence within it.
_DESCRIPTION_CHARS = 300


def whole_sentences(text, limit=_DESCRIPTION_CHARS):
    # type: (str, int) -> str
    """``text`` up to ``limit`` characters, cut only after a sentence's end
    (a text of one long sentence stays whole), never mid-sentence."""
    import re

    text = " ".join(text.split())
    if text.endswith(":"):
        # The paragraph introduces a list left out: it ends as a sentence.
        text = text[:-1].rstrip() + "."
    if len(text) <= limit:
        return text
    # A sentence ends at ., ! or ? before a space and a capital, a backquote or a digit.
    ends = [m.end() for m in re.finditer(r"[.!?](?=\s+[A-Z`0-9(])", text)]
    within = [end for end in ends if end <= limit]
    if within:
        return text[: within[-1]]
    return text[: ends[0]] if ends else text


def class_parameters(cls):
    # type: (Any) -> List[ComponentParameter]
    """The keyword parameters of ``cls``'s constructor (what a plan's step may
    set for it): name, default (``required`` when there is none) and the
    docstring's line for it, or None."""
    import inspect

    try:
        signature = inspect.signature(cls)
    except (TypeError, ValueError):
        return []
    docs = _doc_lines(cls)
    found = []  # type: List[ComponentParameter]
    for parameter in signature.parameters.values():
        if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD, parameter.POSITIONAL_ONLY):
            continue
        required = parameter.default is parameter.empty
        found.append(
            {
                "name": parameter.name,
                "scope": "component",
                "required": required,
                "default": None if required else parameter.default,
                "doc": docs.get(parameter.name),
                "doc_en": None,
            }
        )
    return found


# The methods each family's rule asks for, as alternatives of names that must all be defined.
_FAMILY_METHODS = {
    MODULES.DATASOURCE: [("run",)],
    MODULES.TRANSFORMER: [("transform", "fit_transform"), ("transform", "fit")],
    MODULES.ESTIMATOR: [("fit", "predict")],
    MODULES.ENSEMBLE: [("predict",)],
    MODULES.POSTPROCESSOR: [("transform",)],
    MODULES.METRICS: [()],
    MODULES.RUNNER: [("run", "predict")],
    MODULES.EVALUATE: [("run",)],
}


def _class_node(code, cls_name):
    try:
        tree = ast.parse(code or "")
    except SyntaxError:
        return None
    found = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == cls_name]
    return found[-1] if found else None


def _static_parameters(code, node):
    # type: (str, Any) -> List[ComponentParameter]
    """The constructor's keyword parameters as the source declares them, read
    with ``ast``: nothing of the code runs. A default that is not a literal is
    given as its source text."""
    init = next((n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"), None)
    docs = _doc_lines_of([ast.get_docstring(node), ast.get_docstring(init) if init is not None else None])
    if init is None:
        return []
    arguments = init.args
    positional = list(arguments.args)[1:]  # self
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    pairs = list(zip(positional, defaults)) + list(zip(arguments.kwonlyargs, arguments.kw_defaults))
    found = []  # type: List[ComponentParameter]
    for argument, default in pairs:
        required = default is None
        value = None
        if not required:
            try:
                value = ast.literal_eval(default)
            except ValueError:
                value = ast.get_source_segment(code, default)
        found.append({"name": argument.arg, "scope": "component", "required": required, "default": value, "doc": docs.get(argument.arg), "doc_en": None})
    return found


def _static_check(node, family):
    """The family check of stored code, read from its source: the methods the
    class itself defines. A class that inherits from another is not judged
    here (that would take importing it)."""
    defined = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
    bases = [b for b in node.bases if not (isinstance(b, ast.Name) and b.id == "object")]
    if any(all(name in defined for name in names) for names in _FAMILY_METHODS.get(family, [()])):
        return "passed"
    if bases:
        return "not run here: the class inherits its methods, and stored code is not imported to list it"
    return "the class does not define what the %s family needs: %s" % (family, FAMILY_RULES.get(family, "its methods"))


def _show_stored_code(result, record):
    """What ``show_component`` tells of a stored-code component, from its
    record alone: the code is parsed, never run."""
    from Tessaril import signing

    family = result["family"] or ""
    result["class"] = "custom.%s.%s.%s" % (family.lower(), record["cls_name"].lower(), record["cls_name"])
    parent = ModulesTB.stored.find_one(id=record["parent_id"])
    while parent is not None:
        result["parents"].append({"id": parent.get("id"), "name": parent.get("name"), "cls_name": parent.get("cls_name")})
        parent = ModulesTB.stored.find_one(id=parent["parent_id"]) if parent.get("parent_id") else None
    try:
        signing.check_component(record)
    except signing.SignatureError as exc:
        result["error"] = str(exc)
        result["check"] = "not run: the record does not verify"
        return result
    node = _class_node(record["code"], record["cls_name"])
    if node is None:
        result["error"] = "the stored code defines no class %s (or does not compile)" % record["cls_name"]
        result["check"] = "not run: the class cannot be read"
        return result
    result["parameters"] = _static_parameters(record["code"], node) + result["parameters"]
    result["check"] = _static_check(node, family)
    return result


def _qualified(cls):
    return "%s.%s" % (getattr(cls, "__module__", "?"), getattr(cls, "__qualname__", getattr(cls, "__name__", "?")))


def show_component(component_id: Union[int, str]) -> ComponentRecord:
    """The component's record (without its code, which is under "code"), its
    kind, family, resolved class, parent chain and the family check's verdict.

    Keys beyond the record's: "kind", "family", "class" (module.Class, or None
    when it cannot be loaded), "parents" (list of {"id", "name", "cls_name"},
    nearest first), "check" ("passed", or the reason it fails), "error" (why
    the class cannot be loaded, or None), "parameters" (what a plan's step may
    set: the class's own, then its node class's, each {"name", "scope",
    "required", "default", "doc"}) and "passes" (which columns the node class
    hands to the component)."""
    from Tessaril.core.module import Module

    workspace.prepare()
    component_id = _as_id(component_id)
    # As stored: a record that does not verify is shown, with why, and nothing of it runs.
    record = ModulesTB.stored.find_one(id=component_id)
    if record is None:
        _user_record(component_id)
    result = dict(record)
    result.pop("mac", None)
    result["kind"] = KIND_WORDS.get(record["mtype"], record["mtype"])
    result["family"] = _family_of(record) if record["level"] != 1 else record["cls_name"]
    result["class"] = None
    result["parents"] = []
    result["error"] = None
    result["check"] = ""
    node_class = _node_class(result["family"])
    result["passes"] = PASSES.get(result["family"] or "", "")
    result["parameters"] = _node_parameters(node_class)
    if record["mtype"] == MTYPE.INNER_CUSTOM:
        return _show_stored_code(result, record)  # type: ignore[return-value]
    try:
        handle = Module(component_id)
    except Exception as exc:
        result["error"] = "%s: %s" % (type(exc).__name__, _one_line(exc))
        result["check"] = "not run: the class cannot be loaded"
        return result  # type: ignore[return-value]
    result["class"] = _qualified(handle.cls)
    if record["level"] != 1:
        result["parameters"] = class_parameters(handle.cls) + result["parameters"]
    parent = handle.parent
    while parent is not None:
        result["parents"].append({"id": parent.info.get("id"), "name": parent.info.get("name"), "cls_name": parent.info.get("cls_name")})
        parent = parent.parent
    if handle.parent is None:
        result["check"] = "not run: a node class has no family"
    else:
        try:
            handle.check_code()
            result["check"] = "passed"
        except Exception as exc:
            result["check"] = _one_line(exc)
    return result  # type: ignore[return-value]


def _as_id(ref):
    if isinstance(ref, bool):
        raise UnknownComponentError("unknown component %r" % (ref,), component_id=ref)
    if isinstance(ref, int):
        return ref
    if isinstance(ref, str) and ref.strip().isdigit():
        return int(ref.strip())
    raise UnknownComponentError("a component id is a number, not %r" % (ref,))


def resolve_component(ref):
    # type: (object) -> int
    """The id of the component ``ref`` names: its id (a number, or digits as
    text), its display name or its class name (an import path, or its last
    part), users' components included. Exact matches win over matches that
    ignore case; a name that several components share is refused as ambiguous."""
    workspace.prepare()
    rows = [r for r in ModulesTB.find(level=2, available=1)]
    if isinstance(ref, int) or (isinstance(ref, str) and ref.strip().isdigit()):
        component_id = _as_id(ref)
        if not any(r["id"] == component_id for r in rows):
            _refuse_retired(lambda r: r["id"] == component_id)
            raise UnknownComponentError("unknown component %s: `tessaril catalogue` lists them" % component_id, component_id=component_id)
        return component_id
    if not isinstance(ref, str) or not ref.strip():
        raise UnknownComponentError("a component is named by its id, display name or class name, not %r" % (ref,))
    text = ref.strip()
    tests = [
        lambda r: r["name"] == text or r["cls_name"] == text,
        lambda r: r["name"].lower() == text.lower() or r["cls_name"].lower() == text.lower(),
        lambda r: r["cls_name"].rsplit(".", 1)[-1].lower() == text.lower(),
    ]
    for test in tests:
        found = [r for r in rows if test(r)]
        if len(found) == 1:
            return found[0]["id"]
        if found:
            raise ComponentError(
                "component name %r is ambiguous: %s; use the id"
                % (text, ", ".join("%s (%s, %s)" % (r["id"], r["name"], r["cls_name"]) for r in found))
            )
    _refuse_retired(tests[1])
    raise UnknownComponentError("unknown component %r: `tessaril catalogue` lists them" % text, component_id=text)


def _refuse_retired(test):
    # A plan naming a retired component learns why it is not found.
    from Tessaril.db.retired import component_retired_at

    for row in ModulesTB.find(level=2, available=0):
        retired_at = component_retired_at(row["id"]) if test(row) else None
        if retired_at:
            raise UnknownComponentError(
                "component %s (%s) was retired at %s UTC: `tessaril catalogue` lists the others" % (row["id"], row["name"], retired_at),
                component_id=row["id"],
            )


def component_ids():
    # type: () -> dict
    """Class name (import path for import-path components) -> id of every
    available level-2 component, the shipped catalogue's and users'; where
    several share a class name, the lowest id."""
    workspace.prepare()
    ids = {}
    for row in ModulesTB.find(level=2, available=1):
        ids.setdefault(row["cls_name"], row["id"])
    return ids


def code_versions(component_ids):
    # type: (list) -> dict
    """{id: version} of the stored-code components among ``component_ids``
    (a trained graph remembers them: new code makes it train again); None: of all of them."""
    wanted = None if component_ids is None else set(component_ids)
    return {
        row["id"]: row["version"]
        for row in ModulesTB.find(mtype=MTYPE.INNER_CUSTOM)
        if wanted is None or row["id"] in wanted
    }
