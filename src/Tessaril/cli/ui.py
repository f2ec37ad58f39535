"""``tessaril ui``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import CliError
from Tessaril.cli.options import home_option, pass_setup

LOOPBACK = ("127.0.0.1", "localhost", "::1")


@main.command()
@home_option
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on; another than loopback lets others read the pages.")
@click.option("--port", default=8050, show_default=True, type=click.IntRange(0, 65535), help="Port to listen on.")
@pass_setup
def ui(setup, host, port):
    """Serve the read-only dashboard of the workspace: farms, rankings,
    back-tests, online graphs, live accuracy and the catalogue."""
    from Tessaril import ui as dashboard

    missing = dashboard.missing_packages()
    if missing:
        raise CliError("%s (missing: %s)" % (dashboard.INSTALL_HINT, ", ".join(missing)))
    import uvicorn

    from Tessaril.ui.app import create_app

    setup.open()
    if host not in LOOPBACK:
        click.echo("Warning: listening on %s: anyone who can reach port %d can read the farms' data." % (host, port), err=True)
    shown = "[%s]" % host if ":" in host else host
    click.echo("Dashboard on http://%s:%d/ (Ctrl-C stops it)" % (shown, port))
    uvicorn.run(create_app(), host=host, port=port, log_level="warning")
