"""Shipped evaluation algorithms of the Evaluate node."""
