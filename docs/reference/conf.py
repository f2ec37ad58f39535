"""Builds the reference: the commands' help and the API's docstrings, from the code itself.

    python -m sphinx -W --keep-going -b html docs/reference BUILD_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "Tessaril"
author = "The Tessaril developers"
extensions = ["sphinx.ext.autodoc", "tessaril_commands"]
exclude_patterns = ["_build", "_ext"]
root_doc = "index"
html_theme = "alabaster"
html_static_path = []
# The API's signatures as written, types from the docstrings and the stubs.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "imported-members": True}
# Nothing downloaded or fetched: no intersphinx, no remote images.
suppress_warnings = []
