"""The dashboard: ``tessaril ui`` serves read-only pages of the workspace.

It needs the optional extra ``ui`` (Starlette, Jinja2, uvicorn, Plotly):
``pip install "Tessaril[ui]"``.
"""
__all__ = ["INSTALL_HINT", "missing_packages"]

INSTALL_HINT = 'the dashboard needs the "ui" extra: pip install "Tessaril[ui]" (from a checkout: pip install ".[ui]")'


def missing_packages():
    """The names of the dashboard's packages that cannot be imported."""
    import importlib

    missing = []
    for name in ("starlette", "jinja2", "uvicorn", "plotly"):
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    return missing
