"""The base of every node class."""
import json
from collections.abc import Mapping

__all__ = ["ModclsBase", "descriptor", "params_descriptor"]


def descriptor(key, name, value_type="string", plugin="input", need=False, value="", desc="字段说明"):
    """One entry of a node class's ``TEMPLATE``: how the host asks for one parameter."""
    return {"key": key, "name": name, "type": value_type, "plugin": plugin, "need": need, "value": value, "desc": desc}


def params_descriptor():
    """The descriptor of "params", the algorithm object's own arguments as a JSON object."""
    return descriptor("params", "传参", plugin="text", need=True, value="{}", desc="必须是正确的json格式")


def _algorithm_arguments(params):
    if params is None or params == "":
        return {}
    if isinstance(params, str):
        try:
            params = json.loads(params)
        except ValueError as exc:
            raise ValueError("node parameter 'params' is not valid JSON: %s" % exc) from None
    if not isinstance(params, Mapping):
        raise ValueError("node parameter 'params' must be a JSON object, not %s" % type(params).__name__)
    return dict(params)


class ModclsBase(object):
    """A node of a graph: ``node`` is the graph node, ``all_params`` its parameters
    (the node's ``params``, then the keyword arguments)."""

    # A node class whose ``fit`` takes ``forecast=False`` and then returns (node,
    # None), skipping its in-sample output when nothing after it reads that.
    FIT_OUTPUT_OPTIONAL = False

    @classmethod
    def fit_reads_input(cls, node):
        """Whether fitting ``node`` reads the frame it is given, even when its
        own output is not wanted."""
        return True

    def __init__(self, node, **kwargs):
        self.node = node
        self.all_params = dict(getattr(node, "params", None) or {})
        self.all_params.update(kwargs)
        self._algorithm = None

    def get_instance(self):
        """The node's algorithm object: ``node.module.cls`` built once with the
        arguments in the parameter "params"."""
        algorithm = getattr(self, "_algorithm", None)
        if algorithm is None:
            arguments = _algorithm_arguments(self.all_params.get("params"))
            algorithm = self._algorithm = self.node.module.cls(**arguments)
        return algorithm
