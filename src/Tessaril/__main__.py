"""``python -m Tessaril``: the ``tessaril`` command line."""
from Tessaril.cli import main

main(prog_name="tessaril")
