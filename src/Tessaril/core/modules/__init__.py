"""Shipped components: one package per parent node class and one module per
component, both named by the lowercased class names."""
