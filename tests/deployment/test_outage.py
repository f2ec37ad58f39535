"""A database that cannot be used is reported as that, in one line naming it
(its password hidden), whichever call meets it: not as a damaged graph, not as
a bare driver error."""
import socket
import sqlite3
import threading

import pytest
from click.testing import CliRunner

from Tessaril.cli import main
from Tessaril.config import settings
from Tessaril.storage import store

from deploy_support import FARM


def _refused(graph_id):
    # What a graph's nodes meet when they read their component records with the database gone.
    raise sqlite3.OperationalError("unable to open database file")


@pytest.mark.parametrize("command", [["evaluate", "--farm", FARM], ["promote", "--farm", FARM], ["forecast", "--farm", FARM, "--date", "2019-06-29"]])
def test_a_database_failing_while_a_stored_graph_is_read_is_reported_as_the_databases(farm, monkeypatch, command):
    from Tessaril.operation import deployment

    if command[0] == "forecast":
        deployment.promote(FARM)
    monkeypatch.setattr(store, "load_graph", _refused)
    result = CliRunner().invoke(main, command + ["--home", settings.HOME])
    assert result.exit_code == 1, result.output
    assert result.output.strip().splitlines() == ["Error: cannot use the database %s: unable to open database file" % settings.DATABASE_URL]


class _Proxy(object):
    """A TCP relay to the PostgreSQL server that a test can cut, as an outage does."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.sockets = []
        self.open = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            if not self.open:
                client.close()
                return
            upstream = socket.create_connection(self.target)
            self.sockets += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.close()
            except OSError:
                pass

    def cut(self):
        self.open = False
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.server.close()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass


def test_a_postgresql_server_gone_mid_command_is_one_line_naming_it(tmp_home, monkeypatch):
    from sqlalchemy.engine import make_url

    from postgres_support import drop_every_table, postgres_url
    from Tessaril.farms import registry as farms
    from Tessaril.cli.errors import error_line
    from Tessaril.db import models
    from Tessaril.db.farm_tables import FarmsTB

    real = make_url(postgres_url())
    proxy = _Proxy(real.host or "127.0.0.1", real.port or 5432)
    url = real.set(host="127.0.0.1", port=proxy.port, password="hidden-word")
    monkeypatch.setenv("TESSARIL_DATABASE_URL", url.render_as_string(hide_password=False))
    settings.reset()
    models.dispose_engine()
    try:
        drop_every_table(models.get_engine())
        models.dispose_engine()
        farms.register_demo_farm()  # the engine made and its reading connection open
        proxy.cut()
        # The reading connection finds the server gone, and so does the new one it opens.
        with pytest.raises(Exception) as info:
            FarmsTB.find_one(farm_id="pv-denver")
        line = error_line(info.value)
        result = CliRunner().invoke(main, ["farm", "list"])
    finally:
        models.dispose_engine()
        monkeypatch.setenv("TESSARIL_DATABASE_URL", postgres_url())
        settings.reset()
        drop_every_table(models.get_engine())
        models.dispose_engine()
    assert line.startswith("cannot use the database postgresql://%s:***@127.0.0.1:%d/" % (real.username, proxy.port))
    assert result.exit_code == 1
    lines = result.output.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Error: cannot use the database postgresql") and "hidden-word" not in lines[0], lines
