"""Shipped implementations of the Estimator node."""
