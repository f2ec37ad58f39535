"""The Python API of the product: farms, components, graph plans, training,
evaluation, deployment and fleets, as plain functions.

The ``tessaril`` commands are thin users of these functions; a program can call
them directly. Each function lives in the module named after what it works on
and is re-exported here.
"""

from Tessaril.deployment import forecast, online_graph, promote

__all__ = ["promote", "online_graph", "forecast"]
