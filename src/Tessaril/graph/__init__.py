"""Graphs of nodes: build, train, predict, back-test and evaluate them.

A ``Graph`` is a chain of ``Node`` objects, each a component of the catalogue;
``run_node`` executes one node through the built-in node class it derives from.
"""
from Tessaril.graph.graph import Graph
from Tessaril.graph.node import Node
from Tessaril.graph.runner import evaluation_node, node_class, run_node

__all__ = ["Graph", "Node", "node_class", "run_node", "evaluation_node"]
