"""Executes graph nodes through their built-in node classes."""
from Tessaril.core.modcls.base import ModclsBase

__all__ = ["node_class", "run_node", "evaluation_node"]


def node_class(module):
    """The built-in node class that executes a component: the class of the
    nearest handle, the component's own first and then up its parents, that is
    a ``ModclsBase`` subclass (an implementation such as a scikit-learn model
    is not, its parent's Estimator is)."""
    handle = module
    while handle is not None:
        cls = handle.cls
        if isinstance(cls, type) and issubclass(cls, ModclsBase):
            return cls
        handle = handle.parent
    raise TypeError("component %s has no built-in node class among its ancestors" % (module,))


def run_node(node, method, *args, params=None, **kwargs):
    """Call ``method`` of a new instance of the node's node class, built with
    ``params`` added to the node's parameters; returns what the method returns,
    by convention the pair (node, result)."""
    instance = node_class(node.module)(node, **(params or {}))
    return getattr(instance, method)(*args, **kwargs)


def evaluation_node(graph):
    """The node of an evaluation graph whose node class is Evaluate."""
    from Tessaril.core.modcls.evaluate import Evaluate

    found = [node for node in graph.nodes if issubclass(node_class(node.module), Evaluate)]
    if len(found) != 1:
        raise ValueError("graph %s is not an evaluation graph: it has %d evaluation nodes" % (graph.id, len(found)))
    return found[0]

