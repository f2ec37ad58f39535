"""Signed state: a graph blob or a component record written straight into the
database (its checksum written beside it by the same hand) runs nothing,
wherever it is read: the dashboard, the listings, train, evaluate, forecast
and a fleet's worker. The listings show stored text; the rest refuse in one line."""
import hashlib
import os
import pickle
import stat

import pytest
from sqlalchemy import update

from deploy_support import beam_code, run_child

from Tessaril import signing
from Tessaril.db import signatures


class Boom(object):
    """A pickle that, once loaded, has created the marker file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def evil_code(marker):
    # Stored code that, once imported, has created the marker file; the class still fits its family.
    return "open(%r, 'w').close()\n" % str(marker) + beam_code(1.0)


@pytest.fixture
def marker(tmp_path):
    path = tmp_path / "ran"
    yield path
    assert not path.exists(), "stored code ran"


def write_blob(graph_id, blob, mac="keep"):
    """The blob written straight into the graph store's table, with its right size and checksum."""
    from Tessaril.db import models
    from Tessaril.db.graph_store_tables import graph_store

    values = {"data": blob, "size": len(blob), "sha256": hashlib.sha256(blob).hexdigest()}
    if mac != "keep":
        values["mac"] = mac
    with models.get_engine().begin() as connection:
        connection.execute(update(graph_store).where(graph_store.c.graph_id == str(graph_id)).values(**values))


def write_code(component_id, code, table="modules", mac="keep"):
    from Tessaril.db import models

    table = getattr(models, table)
    key = table.c.mod_id if "mod_id" in table.c else table.c.id
    values = {"code": code}
    if mac != "keep":
        values["mac"] = mac
    with models.get_engine().begin() as connection:
        connection.execute(update(table).where(key == component_id).values(**values))


def get(app, path):
    """(status, body) of a GET on the dashboard's ASGI application."""
    import asyncio

    async def request():
        sent, asked = [], []

        async def receive():
            if asked:
                await asyncio.Event().wait()
            asked.append(True)
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
                 "path": path, "raw_path": path.encode(), "query_string": b"", "headers": [(b"host", b"127.0.0.1:8050")],
                 "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 8050), "root_path": ""}
        await app(scope, receive, send)
        status = [m["status"] for m in sent if m["type"] == "http.response.start"][0]
        return status, b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body").decode("utf-8")

    return asyncio.run(request())


# How a crafted row may carry its MAC: the old one, none, or one made with another key.
MACS = ["keep", None, "forged"]


def crafted_mac(how, make):
    return signing._mac(os.urandom(32), ["x"]) if how == "forged" else how


@pytest.mark.parametrize("mac", MACS)
def test_a_crafted_graph_is_refused_by_train_evaluate_and_forecast(farm, marker, mac):
    from Tessaril import api
    from Tessaril.modelling import evaluation
    from Tessaril.errors import TessarilError
    from Tessaril.storage import store

    online = api.promote("pv-denver", graph_id=farm["best"])["id"]
    blob = pickle.dumps(Boom(str(marker)))
    for graph_id in (farm["ridge"], online):
        write_blob(graph_id, blob, crafted_mac(mac, None))
    refused = "not signed" if mac is None else "does not verify with the workspace key"
    with pytest.raises(TessarilError, match=refused) as info:
        evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03")
    assert "\n" not in str(info.value) and "nothing loaded" in str(info.value)
    with pytest.raises(TessarilError, match=refused):
        api.forecast("pv-denver", "2019-06-30", weather="measured")
    # Training reads the stored graph to see whether it is up to date: refused, it is trained again.
    plan = '[[graph]]\nname = "ridge"\nstep = [\n  {component = "Calendar features"},\n  {component = "Ridge regression", alpha = 1.0},\n]\n'
    (trained,) = api.train("pv-denver", plan, "2019-03-01", "2019-05-31")
    assert trained["id"] == farm["ridge"] and store.load_graph(farm["ridge"]).id == farm["ridge"]


def test_a_crafted_graph_is_shown_by_the_dashboard_and_the_listings_without_being_loaded(farm, marker):
    pytest.importorskip("starlette")
    from click.testing import CliRunner

    from Tessaril.modelling import evaluation
    from Tessaril.cli import main
    from Tessaril.ui.app import create_app

    evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03")
    write_blob(farm["best"], pickle.dumps(Boom(str(marker))))
    app = create_app()
    for path in ("/graphs/%d" % farm["best"], "/farms/pv-denver", "/farms/pv-denver/backtest.json", "/farms/pv-denver/backtest.csv"):
        status, body = get(app, path)
        assert status == 200, (path, body[:300])
    # The graph's steps are the text saved beside it.
    assert "Beam share" in get(app, "/graphs/%d" % farm["best"])[1]
    assert str(farm["best"]) in get(app, "/farms/pv-denver/backtest.json")[1] or "beam" in get(app, "/farms/pv-denver/backtest.json")[1]
    result = CliRunner().invoke(main, ["graphs", "--farm", "pv-denver"])
    assert result.exit_code == 0, result.output


@pytest.mark.parametrize("mac", MACS)
def test_crafted_code_is_listed_as_text_and_refused_where_it_would_run(farm, marker, mac):
    pytest.importorskip("starlette")
    from click.testing import CliRunner

    from Tessaril import api, catalogue, components
    from Tessaril.modelling import evaluation
    from Tessaril.cli import main
    from Tessaril.errors import TessarilError
    from Tessaril.ui.app import create_app

    write_code(farm["beam"], evil_code(marker), mac=crafted_mac(mac, None))
    refused = "not signed" if mac is None else "does not verify with the workspace key"

    # Listings: stored text, nothing imported.
    shown = components.show_component(farm["beam"])
    assert refused in shown["error"] and shown["check"] == "not run: the record does not verify"
    assert any(e["id"] == farm["beam"] for e in catalogue.catalogue_entries())
    for arguments in (["catalogue"], ["component", "show", str(farm["beam"])], ["component", "show", str(farm["beam"]), "--code"]):
        result = CliRunner().invoke(main, arguments)
        assert result.exit_code == 0, (arguments, result.output)
    app = create_app()
    status, body = get(app, "/catalogue")
    assert status == 200 and "not run: the record does not verify" in body
    assert get(app, "/graphs/%d" % farm["best"])[0] == 200

    # Where it would run: refused in one line.
    with pytest.raises(TessarilError, match=refused):
        evaluation.evaluate_farm("pv-denver", "2019-06-01", "2019-06-03")
    plan = '[[graph]]\nname = "beam again"\nstep = [\n  {component = "Beam share", share = 1.0},\n]\n'
    with pytest.raises(TessarilError, match=refused) as info:
        api.train("pv-denver", plan, "2019-03-01", "2019-05-31")
    assert "\n" not in str(info.value)


def test_crafted_code_in_an_online_graphs_copy_is_refused_by_the_forecast(farm, marker):
    from Tessaril import api
    from Tessaril.errors import TessarilError

    online = api.promote("pv-denver", graph_id=farm["best"])["id"]
    write_code(farm["beam"], evil_code(marker), table="online_graph_modules")
    with pytest.raises(TessarilError, match="component %d \\(Beam share\\) does not verify" % farm["beam"]):
        api.forecast("pv-denver", "2019-06-30", weather="measured")
    assert online


def test_a_worker_refuses_crafted_state(farm, marker):
    pytest.importorskip("distributed")
    from Tessaril.operation import fleet
    from Tessaril.errors import TessarilError

    write_blob(farm["ridge"], pickle.dumps(Boom(str(marker))))
    write_code(farm["beam"], evil_code(marker))
    with pytest.raises(TessarilError) as info:
        fleet.fleet_evaluate(["pv-denver"], "2019-06-01", "2019-06-03", workers=1)
    assert "does not verify with the workspace key" in str(info.value)


def test_a_process_with_another_key_refuses_what_this_one_signed(farm, tmp_home):
    code = (
        "import json\nfrom Tessaril.storage import store\ntry:\n    store.load_graph(%d)\n    print(json.dumps('loaded'))\n"
        "except Exception as exc:\n    print(json.dumps(str(exc)))\n" % farm["best"]
    )
    assert run_child(code, tmp_home, TESSARIL_KEY=signing.key().hex()) == "loaded"
    said = run_child(code, tmp_home, TESSARIL_KEY=signing.new_key_text())
    assert "does not verify with the workspace key (the variable TESSARIL_KEY): refused, nothing loaded" in said


def test_what_the_host_writes_verifies_and_an_edit_by_hand_does_not(farm):
    from Tessaril import components
    from Tessaril.db.models import ModulesTB
    from Tessaril.storage import store

    assert store.load_graph(farm["best"]).id == farm["best"]
    components.update_component(farm["beam"], code=beam_code(2.0))
    assert signing.component_verifies(ModulesTB.find_one(id=farm["beam"]))
    # The same code under another component's id does not verify: a MAC names what it signs.
    row = ModulesTB.stored.find_one(id=farm["beam"])
    assert not signing.component_verifies(dict(row, id=row["id"] + 1))
    assert not signing.component_verifies(dict(row, cls_name="os.system", mtype="outer"))
    # An import path is signed too: a record pointed at another module is refused.
    with pytest.raises(signing.SignatureError, match="component 122 .* does not verify"):
        from Tessaril.db import models
        from sqlalchemy import update as sql_update

        with models.get_engine().begin() as connection:
            connection.execute(sql_update(models.modules).where(models.modules.c.id == 122).values(cls_name="antigravity.Fly"))
        ModulesTB.find_one(id=122)


def test_the_key_file_is_made_once_owner_only_and_the_variable_overrides_it(tmp_home, monkeypatch):
    monkeypatch.delenv(signing.KEY_VARIABLE, raising=False)
    signing.forget_key()
    first = signing.key()
    path = signing.key_path()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and len(first) == 32
    # A machine that made its own key says so when it refuses what another signed.
    assert "made new by this process: a machine sharing the database needs the workspace's key in TESSARIL_KEY" in signing.key_source()
    signing.forget_key()
    assert signing.key() == first  # read again, not made again
    other = signing.new_key_text()
    monkeypatch.setenv(signing.KEY_VARIABLE, other)
    assert signing.key().hex() == other and signing.key_source() == "the variable TESSARIL_KEY"
    monkeypatch.setenv(signing.KEY_VARIABLE, "not hex")
    with pytest.raises(signing.SignatureError, match="is not 64 hex digits"):
        signing.key()


def test_key_show_prints_a_fingerprint_never_the_key(tmp_home, monkeypatch):
    from click.testing import CliRunner

    from Tessaril.cli import main

    monkeypatch.delenv(signing.KEY_VARIABLE, raising=False)
    signing.forget_key()
    result = CliRunner().invoke(main, ["key", "show"])
    assert result.exit_code == 0, result.output
    value = signing.key()
    assert result.output == "Workspace key %s, from %s.\n" % (signing.fingerprint(value), signing.key_path())
    assert value.hex() not in result.output
    assert CliRunner().invoke(main, ["key", "show", "--reveal"]).output.splitlines()[-1] == value.hex()


def test_rotating_the_key_signs_again_what_verified_and_leaves_the_rest_refused(farm, monkeypatch, tmp_home, marker):
    from click.testing import CliRunner

    from Tessaril.cli import main
    from Tessaril.db.models import ModulesTB
    from Tessaril.storage import store

    monkeypatch.delenv(signing.KEY_VARIABLE, raising=False)
    old = signing.fingerprint()
    write_blob(farm["ridge"], pickle.dumps(Boom(str(marker))))
    result = CliRunner().invoke(main, ["key", "rotate"])
    assert result.exit_code == 0, result.output
    assert signing.fingerprint() != old and old in result.output
    assert "1 did not verify with the old key and stay refused." in result.output
    assert store.load_graph(farm["best"]).id == farm["best"]
    assert ModulesTB.find_one(id=farm["beam"])["code"] == beam_code(1.0)
    with pytest.raises(Exception, match="does not verify"):
        store.load_graph(farm["ridge"])
    assert not os.path.exists(signing.key_path() + ".new")
    # Another process reads the new key from the file.
    assert run_child("import json; from Tessaril import signing; print(json.dumps(signing.fingerprint()))", tmp_home) == signing.fingerprint()
    # With the key in the variable there is no file to rotate.
    monkeypatch.setenv(signing.KEY_VARIABLE, signing.new_key_text())
    result = CliRunner().invoke(main, ["key", "rotate"])
    assert result.exit_code == 1 and "comes from the variable TESSARIL_KEY" in result.output


@pytest.mark.parametrize("kind", ["database", "folder"])
def test_a_graph_from_before_signatures_is_refused_until_signed(tmp_home, kind, marker):
    from Tessaril.config import settings
    from Tessaril.db import models, schema
    from Tessaril.db.graph_store_tables import graph_store
    from Tessaril.storage import store

    settings.GRAPH_STORE = kind
    blob = pickle.dumps({"a": 1})
    if kind == "folder":
        os.makedirs(settings.GRAPH_STORE_PATH, exist_ok=True)
        with open(store.path(7), "wb") as handle:
            handle.write(blob)  # as a release before signatures wrote it
    else:
        with models.get_engine().begin() as connection:
            connection.execute(graph_store.insert().values(graph_id="7", data=blob, size=len(blob),
                                                           sha256=hashlib.sha256(blob).hexdigest(), saved_at="x", mac=None))
    with pytest.raises(signing.SignatureError, match="graph 7 in .* is not signed: refused, nothing loaded .*tessaril db upgrade"):
        store.load_graph(7)
    with models.get_engine().begin() as connection:
        signatures.sign_unsigned(connection)
    assert store.load_graph(7) == {"a": 1}
    assert schema.head()
