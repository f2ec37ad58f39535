"""A module imported on its first use, for modules that only some commands need."""
import importlib

__all__ = ["lazy_module"]


class _LazyModule(object):
    __slots__ = ("_name", "_module")

    def __init__(self, name):
        self._name = name
        self._module = None

    def __getattr__(self, attribute):
        module = self._module
        if module is None:
            module = self._module = importlib.import_module(self._name)
        return getattr(module, attribute)

    def __repr__(self):
        return "<module %r, imported on first use>" % self._name


def lazy_module(name):
    """A stand-in for the module ``name`` that imports it at the first attribute read:
    a listing command that never reads one never pays for the import."""
    return _LazyModule(name)
