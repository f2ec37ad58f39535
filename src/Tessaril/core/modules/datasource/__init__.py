"""Shipped implementations of the DataSource node."""
