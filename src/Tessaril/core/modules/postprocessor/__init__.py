"""Shipped implementations of the PostProcessor node."""
