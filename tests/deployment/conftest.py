import pandas as pd
import pytest

from deploy_support import beam_code, train_graph
from postgres_support import fresh_postgres_tables


@pytest.fixture(autouse=True)
def keep_log_level():
    # The command line silences the package log for the whole process.
    from Tessaril.logger import rlog

    level = rlog.level
    yield
    rlog.setLevel(level)


@pytest.fixture
def postgres_home(tmp_home, monkeypatch):
    """The workspace's database on the PostgreSQL server that
    TESSARIL_TEST_POSTGRES_URL names, every table made anew."""
    with fresh_postgres_tables(monkeypatch):
        yield tmp_home


@pytest.fixture
def pg_farm(postgres_home):
    """The workspace of ``farm`` on PostgreSQL."""
    return make_farm()


@pytest.fixture
def farm(tmp_home):
    """A workspace with the catalogue, the demo farm and two scored graphs of
    it: ridge (score 0.91) and one of the stored-code BeamShare (0.95, the
    best). Returns the ids: beam (component), ridge, best (graphs)."""
    return make_farm()


def make_farm():
    from Tessaril import components, workspace

    workspace.prepare()
    beam = components.add_component("Estimator", code=beam_code(1.0), class_name="BeamShare", name="Beam share")
    clip = (131, {"params": {"lower": 0.0, "upper": 4.0}})
    ridge = train_graph("ridge", [(112, {}), (122, {"params": {"alpha": 1.0}}), clip], score=0.91)
    best = train_graph("beam", [(beam, {"params": {"share": 1.0}}), clip], score=0.95)
    return {"beam": beam, "ridge": ridge, "best": best, "clip": clip}


@pytest.fixture
def clock(monkeypatch):
    """clock("2019-06-29 10:30") sets the clock that forecasts and the day's job
    read to that time of the demo farm (UTC-7)."""
    from Tessaril.operation import deployment

    def set_clock(local):
        stamp = pd.Timestamp(local).tz_localize("Etc/GMT+7").tz_convert("UTC")
        monkeypatch.setattr(deployment, "utc_now", lambda: stamp)

    return set_clock
