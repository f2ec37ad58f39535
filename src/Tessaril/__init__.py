"""Tessaril: machine-learning pipelines as graphs of nodes for power forecasting on energy farms.

Importing the package makes the folder named by ``settings.CUSTOM_CACHE_PATH``
importable as the top-level package ``custom``, the home of components whose
code is stored in the database. The folder is looked up when code is imported,
not when the package is, so a program may change the setting first; the
folder's parent is never put on ``sys.path``.
"""
import importlib
import os
import sys
from importlib.machinery import SOURCE_SUFFIXES, FileFinder, ModuleSpec, SourceFileLoader

if os.environ.get("TESSARIL_LOCAL_WORKER") == "1":
    # A local worker of a fleet command (``fleet.LOCAL_WORKER``), which imports the
    # package as it starts: Ctrl-C is for the command, which stops its workers.
    import signal
    import threading

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)

__all__ = ["__version__"]

# Kept equal to the version in pyproject.toml (a test compares them).
__version__ = "0.1.0"

_CUSTOM = "custom"


class _CustomSearchPath(object):
    """``custom.__path__``: the configured cache folder, read at every iteration."""

    def _entries(self):
        from Tessaril.config import settings

        return [settings.CUSTOM_CACHE_PATH]

    def __iter__(self):
        return iter(self._entries())

    def __len__(self):
        return 1

    def __getitem__(self, index):
        return self._entries()[index]

    def __contains__(self, item):
        return item in self._entries()

    def __repr__(self):
        return "_CustomSearchPath(%r)" % self._entries()


class _SourceOnlyLoader(SourceFileLoader):
    """Compiles custom code from source every time it is executed.

    Cached bytecode is validated by whole-second mtime and size, so a component
    file rewritten within the same second would reload stale code; refusing the
    source's stats makes the loader neither read nor write bytecode.
    """

    # The text of the source bytes of the module's last complete execution by this
    # loader (as UTF-8, in which code files are written), None while it runs and after
    # it failed. Compared with the stored code, it tells what this process executed,
    # whatever another process has written into the shared cache file since.
    executed_source = None

    def path_stats(self, path):
        raise OSError("custom code is always compiled from source")

    def source_to_code(self, data, path, *args, **kwargs):
        code = super(_SourceOnlyLoader, self).source_to_code(data, path, *args, **kwargs)
        self._compiled_source = data.decode("utf-8", "surrogateescape") if isinstance(data, bytes) else data
        return code

    def exec_module(self, module):
        self.executed_source = None
        self._compiled_source = None
        super(_SourceOnlyLoader, self).exec_module(module)
        self.executed_source = self._compiled_source


class _CustomFinder(object):
    """Finds ``custom`` and everything under it.

    Submodules are searched with a fresh directory listing each time: component
    files are written at run time, and a cached listing could miss a file
    written moments after the previous import from the same folder.
    """

    _tessaril_custom_finder = True

    def __repr__(self):
        return "<code cache finder>"

    def find_spec(self, fullname, path=None, target=None):
        if fullname == _CUSTOM:
            package = ModuleSpec(_CUSTOM, self, is_package=True)
            package.submodule_search_locations = _CustomSearchPath()
            return package
        if not fullname.startswith(_CUSTOM + ".") or path is None:
            return None
        portions = []
        for entry in path:
            found = FileFinder(entry, (_SourceOnlyLoader, SOURCE_SUFFIXES)).find_spec(fullname)
            if found is None:
                continue
            if found.loader is not None:
                return found
            # A folder without __init__.py: a namespace portion, as the standard finder treats it.
            portions.extend(found.submodule_search_locations or ())
        if portions:
            namespace = ModuleSpec(fullname, None, is_package=True)
            namespace.submodule_search_locations = portions
            return namespace
        return None

    def create_module(self, module_spec):
        return None

    def exec_module(self, module):
        pass

    def invalidate_caches(self):
        pass


if not any(getattr(finder, "_tessaril_custom_finder", False) for finder in sys.meta_path):
    # First, so that an unrelated "custom" on sys.path cannot shadow the cache.
    sys.meta_path.insert(0, _CustomFinder())


# Modules that moved into the package's sub-packages, under the paths that the user
# guide shows: the old path is the same module object, so an attribute set through
# either (a test's monkeypatch, say) is seen through both. The package itself uses
# only the new paths (tests/host/test_layers.py checks it).
MOVED = {
    "Tessaril.accuracy": "Tessaril.forecasting.metrics",
    "Tessaril.dayahead": "Tessaril.forecasting.dayahead",
    "Tessaril.weather": "Tessaril.farms.weather",
    "Tessaril.plans": "Tessaril.modelling.plans",
    "Tessaril.training": "Tessaril.modelling.training",
    "Tessaril.lineage": "Tessaril.modelling.lineage",
    "Tessaril.evaluation": "Tessaril.modelling.evaluation",
    "Tessaril.deployment": "Tessaril.operation.deployment",
    "Tessaril.fleet": "Tessaril.operation.fleet",
}


class _MovedFinder(object):
    """Finds a moved module under its old path: the module at its new one."""

    _tessaril_moved_finder = True

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in MOVED:
            return None
        return ModuleSpec(fullname, self)

    def create_module(self, module_spec):
        module = importlib.import_module(MOVED[module_spec.name])
        module_spec.loader_state = module.__spec__
        return module

    def exec_module(self, module):
        # The import machinery gave the module the old path's spec: it keeps its own.
        module.__spec__ = module.__spec__.loader_state


if not any(getattr(finder, "_tessaril_moved_finder", False) for finder in sys.meta_path):
    sys.meta_path.append(_MovedFinder())
