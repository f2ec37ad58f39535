"""Farms and what is known of them: the farm records and series (``registry``),
weather forecast runs (``weather``) and the shipped measured farms (``measured``).

``Tessaril.farms`` hands on the registry's public names, the documented way to
reach them (``from Tessaril import farms; farms.get_farm(...)``).
"""
from Tessaril.farms.registry import *  # noqa: F401,F403  (the registry's public names)
