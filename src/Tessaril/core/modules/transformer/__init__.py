"""Shipped implementations of the Transformer node."""
