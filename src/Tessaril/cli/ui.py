"""``tessaril ui``."""
import click

from Tessaril.cli.app import main
from Tessaril.cli.errors import CliError
from Tessaril.cli.options import home_option, pass_setup

LOOPBACK = ("127.0.0.1", "localhost", "::1")


@main.command()
@home_option
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to listen on; another than loopback lets others read the pages, and needs a token.")
@click.option("--port", default=8050, show_default=True, type=click.IntRange(0, 65535), help="Port to listen on.")
@click.option("--allow-host", "allow_hosts", multiple=True, metavar="NAME",
              help="A host name the pages answer to besides the loopback names (repeatable): the name visitors use in the address.")
@click.option("--token", envvar="TESSARIL_UI_TOKEN", default=None, show_envvar=True,
              help="A secret every visitor must give (open /?token=TOKEN once); required off loopback. Prefer the variable to the option.")
@pass_setup
def ui(setup, host, port, allow_hosts, token):
    """Serve the read-only dashboard of the workspace: farms, rankings,
    back-tests, online graphs, live accuracy and the catalogue."""
    from Tessaril import ui as dashboard

    missing = dashboard.missing_packages()
    if missing:
        raise CliError("%s (missing: %s)" % (dashboard.INSTALL_HINT, ", ".join(missing)))
    if token is not None and not token.strip():
        raise CliError("the dashboard's token is empty: give a secret text (--token or TESSARIL_UI_TOKEN)")
    if host not in LOOPBACK and token is None:
        raise CliError(
            "listening on %s lets others reach the dashboard: give it a token (TESSARIL_UI_TOKEN, or --token), "
            "or listen on 127.0.0.1" % host
        )
    import uvicorn

    from Tessaril.ui.app import create_app, warm

    setup.open()
    warm()
    hosts = list(allow_hosts)
    if host not in LOOPBACK and host not in ("0.0.0.0", "::", ""):
        hosts.append(host)  # the address it listens on is a name its visitors may use
    if host not in LOOPBACK:
        click.echo("Warning: listening on %s: anyone who can reach port %d can read the farms' data (with the token)." % (host, port), err=True)
    shown = "[%s]" % host if ":" in host else host
    click.echo("Dashboard on http://%s:%d/ (Ctrl-C stops it)" % (shown, port))
    uvicorn.run(create_app(allowed_hosts=hosts, token=token.strip() if token else None), host=host, port=port, log_level="warning")
