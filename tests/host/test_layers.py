"""The package's layers, read from its source: every import, at the top of a
module or inside a function, runs down the layers; no modules import each other
in a circle; no module uses another's private name."""
import ast
import pathlib

import pytest

import Tessaril

PACKAGE = pathlib.Path(Tessaril.__file__).parent

# From the top down; a module may import its own layer and those below it. The
# layer of a module is that of its longest prefix here.
LAYERS = [
    ("commands", ["Tessaril.__main__", "Tessaril.cli", "Tessaril.ui"]),
    ("api", ["Tessaril.api"]),
    (
        "product",
        [
            "Tessaril.operation",
            "Tessaril.modelling",
            "Tessaril.overview",
            "Tessaril.demo",
            "Tessaril.farms",
            "Tessaril.components",
            "Tessaril.catalogue",
            "Tessaril.retirement",
            "Tessaril.workspace",
            "Tessaril.report",
        ],
    ),
    ("core", ["Tessaril.core", "Tessaril.graph"]),
    (
        "ground",
        [
            "Tessaril.forecasting",
            "Tessaril.db",
            "Tessaril.storage",
            "Tessaril.signing",
            "Tessaril.config",
            "Tessaril.logger",
            "Tessaril.constants",
            "Tessaril.errors",
            "Tessaril.records",
            "Tessaril.utils",
            "Tessaril",
        ],
    ),
]

# Imports that run up a layer on purpose, each with its reason in docs/development.md
# ("Imports that run up").
UPWARD = {
    ("Tessaril.core.modules.datasource.farmseries", "Tessaril.farms.registry"),
    ("Tessaril.graph.backtest", "Tessaril.farms.registry"),
    ("Tessaril.graph.backtest", "Tessaril.farms.weather"),
    ("Tessaril.storage", "Tessaril.graph.summary"),
}

# The order of the product's own parts, from the top down: the operation uses the
# modelling, which uses the farms; the farms know nothing of graphs.
PRODUCT_ORDER = [
    ["Tessaril.overview", "Tessaril.demo"],
    ["Tessaril.operation", "Tessaril.retirement"],
    ["Tessaril.modelling"],
    ["Tessaril.farms", "Tessaril.components"],
    ["Tessaril.workspace"],
    ["Tessaril.catalogue"],
    ["Tessaril.report"],
]


def module_name(path):
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def package_modules():
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        if "migrations" in path.parts:
            continue  # revisions spell their tables out and import nothing of the package
        found[module_name(path)] = path
    return found


MODULES = package_modules()


def resolve(name):
    """The module of this package that the dotted ``name`` is, or is in."""
    while name and name not in MODULES:
        name = name.rpartition(".")[0]
    return name or None


def imports(name, path):
    """[(imported module, the names taken from it, line)] of one module, at any depth."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("Tessaril"):
                    found.append((alias.name, (), node.lineno))
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(package.split(".")[: len(package.split(".")) - node.level + 1] + ([base] if base else []))
            if not base.startswith("Tessaril"):
                continue
            for alias in node.names:
                if base + "." + alias.name in MODULES:
                    found.append((base + "." + alias.name, (), node.lineno))
                else:
                    found.append((base, (alias.name,), node.lineno))
    return found


def graph():
    edges = {}
    for name, path in MODULES.items():
        for target, names, line in imports(name, path):
            target = resolve(target)
            if target is None or target == name:
                continue
            edges.setdefault(name, {}).setdefault(target, []).append((names, line))
    return edges


def prefix_rank(name, table):
    best = None
    for rank, prefixes in enumerate(table):
        for prefix in prefixes:
            if name == prefix or name.startswith(prefix + "."):
                if best is None or len(prefix) > best[1]:
                    best = (rank, len(prefix))
    return None if best is None else best[0]


def layer(name):
    return prefix_rank(name, [prefixes for _, prefixes in LAYERS])


EDGES = graph()


def test_every_import_that_runs_up_is_still_there():
    # An exception that the code no longer needs is taken off the list.
    assert sorted(pair for pair in UPWARD if pair[1] not in EDGES.get(pair[0], {})) == []


def test_every_module_has_its_layer():
    assert [name for name in MODULES if layer(name) is None] == []


def test_imports_run_down_the_layers():
    upward = []
    for source, targets in sorted(EDGES.items()):
        for target, uses in sorted(targets.items()):
            if (source, target) in UPWARD:
                continue
            below = layer(target) > layer(source)
            same = layer(target) == layer(source)
            if same and LAYERS[layer(source)][0] == "product":
                up = prefix_rank(target, PRODUCT_ORDER) < prefix_rank(source, PRODUCT_ORDER)
            else:
                up = not (below or same)
            if up:
                upward.append("%s -> %s (line %d)" % (source, target, uses[0][1]))
    assert upward == []


def test_the_forecasting_rules_import_nothing_of_the_database():
    ground = ("Tessaril.forecasting", "Tessaril.errors", "Tessaril.constants", "Tessaril.utils")
    found = [
        "%s -> %s" % (source, target)
        for source, targets in EDGES.items()
        if source.startswith("Tessaril.forecasting")
        for target in targets
        if not target.startswith(ground)
    ]
    assert found == []


def test_the_commands_use_the_api_alone():
    # A command calls Tessaril.api, whatever module of the product holds the
    # function; the dashboard, beside the commands, is what `tessaril ui` serves.
    allowed = ("Tessaril.api", "Tessaril.cli", "Tessaril.ui")
    found = [
        "%s -> %s (line %d)" % (name, target, line)
        for name, path in sorted(MODULES.items())
        if name.startswith("Tessaril.cli")
        for target, _, line in imports(name, path)
        if not any(target == prefix or target.startswith(prefix + ".") for prefix in allowed)
        or (target.startswith("Tessaril.ui") and name != "Tessaril.cli.ui")
    ]
    assert found == []


def test_the_api_gives_what_it_imports_for_type_checkers():
    # The API loads its names lazily from a table; the imports under TYPE_CHECKING
    # name the same objects, so the type checkers and the layers see what runs.
    import importlib

    from Tessaril import api

    tree = ast.parse(MODULES["Tessaril.api"].read_text(encoding="utf-8"))
    block = next(node for node in tree.body if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING")
    static = {
        alias.asname or alias.name: getattr(importlib.import_module(node.module), alias.name)
        for node in block.body
        for alias in node.names
    }
    assert sorted(static) == sorted(api.__all__)
    assert [name for name in api.__all__ if getattr(api, name) is not static[name]] == []
    with pytest.raises(AttributeError):
        api.no_such_name


def circles():
    """The strongly connected groups of more than one module (Tarjan's)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in EDGES.get(node, ()):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(MODULES):
        if node not in index:
            visit(node)
    return groups


def test_no_modules_import_each_other_in_a_circle():
    assert circles() == []


def private_uses(name, path):
    """Private names of other modules of the package that ``name`` uses."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found, aliases = [], {}
    for target, names, line in imports(name, path):
        module = resolve(target)
        if module is None or module == name:
            continue
        found += ["%s: %s.%s" % (name, module, taken) for taken in names if taken.startswith("_") and not taken.startswith("__")]
        if module.rpartition(".")[2].startswith("_") and module != "Tessaril.__main__":
            found.append("%s: %s" % (name, module))
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("Tessaril"):
            for alias in node.names:
                if node.module + "." + alias.name in MODULES:
                    aliases[alias.asname or alias.name] = node.module + "." + alias.name
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname and alias.name in MODULES:
                    aliases[alias.asname] = alias.name
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases:
            if node.attr.startswith("_") and not node.attr.startswith("__") and aliases[node.value.id] != name:
                found.append("%s: %s.%s" % (name, aliases[node.value.id], node.attr))
    return found


def test_no_module_uses_a_private_name_of_another():
    found = []
    for name, path in sorted(MODULES.items()):
        found += private_uses(name, path)
    assert found == []


@pytest.mark.parametrize("old", sorted(Tessaril.MOVED))
def test_the_user_guides_old_paths_are_the_modules_themselves(old):
    import importlib

    assert importlib.import_module(old) is importlib.import_module(Tessaril.MOVED[old])
