"""The ``tessaril`` command line.

The commands only parse their arguments and print; the work is done by the
package's Python API. Each command module registers its commands on ``main``.
"""
from Tessaril.cli.app import main
from Tessaril.cli import catalogue, components, daily, db, demo, deploy, evaluate, farms, fleet, graphs, key, retire, train, ui, weather  # noqa: F401  (registers the commands)

__all__ = ["main"]
