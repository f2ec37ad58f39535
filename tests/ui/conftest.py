import os
import shutil

import pytest

from ui_support import make_workspace, serve, free_port

@pytest.fixture(autouse=True)
def keep_log_level():
    # The command line silences the package log for the whole process.
    from Tessaril.logger import rlog

    level = rlog.level
    yield
    rlog.setLevel(level)


CHROMIUM = os.environ.get("TESSARIL_CHROMIUM", "/usr/bin/chromium")


def _browser_missing():
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "the playwright package is not installed"
    for name in ("starlette", "uvicorn", "plotly", "jinja2"):
        try:
            __import__(name)
        except ImportError:
            return "the ui extra is not installed (%s)" % name
    if not (os.path.isfile(CHROMIUM) or shutil.which(CHROMIUM)):
        return "no Chromium at %s" % CHROMIUM
    return None


@pytest.fixture(scope="session")
def browser_ready():
    """Skips without Chromium, Playwright or the ui extra; CI sets
    TESSARIL_REQUIRE_BROWSER=1, and there their absence fails."""
    missing = _browser_missing()
    if missing:
        if os.environ.get("TESSARIL_REQUIRE_BROWSER") == "1":
            pytest.fail("the browser tests must run here: %s" % missing)
        pytest.skip(missing)


@pytest.fixture(scope="session")
def dashboard(browser_ready, tmp_path_factory):
    """The test workspace served by `tessaril ui`: {"url", "home", "api": what the API says}."""
    home = tmp_path_factory.mktemp("dashboard") / "home"
    facts = make_workspace(home)
    port = free_port()
    process = serve(home, port)
    try:
        yield {"url": "http://127.0.0.1:%d" % port, "home": home, "api": facts}
    finally:
        process.terminate()
        process.communicate(timeout=20)


@pytest.fixture(scope="session")
def browser(dashboard):
    from playwright.sync_api import sync_playwright

    with sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            yield chromium
        finally:
            chromium.close()


@pytest.fixture
def page(browser):
    """A new page that records console errors, page errors and dialogs (an alert)."""
    context = browser.new_context(viewport={"width": 1300, "height": 900}, accept_downloads=True)
    tab = context.new_page()
    tab.problems = []
    tab.on("console", lambda m: tab.problems.append("console %s: %s" % (m.type, m.text)) if m.type == "error" else None)
    tab.on("pageerror", lambda e: tab.problems.append("page error: %s" % e))
    tab.on("dialog", lambda d: (tab.problems.append("dialog: %s" % d.message), d.dismiss()))
    yield tab
    context.close()
