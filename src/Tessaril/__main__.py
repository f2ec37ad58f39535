"""``python -m Tessaril``: the ``tessaril`` command line."""
from Tessaril.cli import main

# Guarded: worker processes of a local cluster import the main module again.
if __name__ == "__main__":
    main(prog_name="tessaril")
