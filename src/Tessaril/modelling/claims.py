"""Claims on running graphs: who works on one, and whether that one still lives.

A training (or a promotion) that marks a graph "running" writes, in the same
transaction, a claim naming its owner: the host, the process id and the
process's start time. While the work runs, a heartbeat thread renews the
claim's time every quarter of ``settings.CLAIM_EXPIRY``. Another process that
finds the graph running asks ``owner_state``: on the same host, an owner whose
process no longer exists (or is another process under a reused id) is gone at
once; on any host, an owner is gone once its heartbeat has not moved for
``CLAIM_EXPIRY`` seconds, as this process's own clock measures the wait (the
hosts' clocks need not agree). ``take_over`` then replaces the claim, in one
transaction that also checks the graph is still running, so of several
processes that find the same dead owner exactly one takes over.
"""
import datetime
import os
import socket
import threading
import time
import uuid

from sqlalchemy import and_, delete, insert, update
from sqlalchemy import exc as sa_exc

from Tessaril.constants import STATUS

__all__ = ["owner", "insert_claim", "release", "find_claim", "ClaimWatch", "abandoned", "take_over", "heartbeat", "describe"]

_TIME_TEXT = "%Y-%m-%d %H:%M:%S"


def _now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime(_TIME_TEXT)


def _process_start(pid):
    import psutil

    return float(psutil.Process(pid).create_time())


_own = {}


def owner():
    """This process as a claim names it: {"host", "pid", "process_start"}."""
    pid = os.getpid()
    if _own.get("pid") != pid:
        # Again after a fork: the child is another owner.
        _own.clear()
        _own.update(host=socket.gethostname(), pid=pid, process_start=_process_start(pid))
    return dict(_own)


def insert_claim(connection, graph_id):
    """Write this process's claim on ``graph_id`` in the transaction of
    ``connection``, replacing any earlier one; returns its token."""
    from Tessaril.db.claim_tables import claims

    token = str(uuid.uuid4())
    now = _now_text()
    connection.execute(delete(claims).where(claims.c.graph_id == graph_id))
    connection.execute(insert(claims).values(graph_id=graph_id, token=token, claimed_at=now, heartbeat_at=now, **owner()))
    return token


def release(connection, graph_id, token):
    """Remove the claim ``token`` on ``graph_id`` in the transaction of ``connection``
    (a claim another process took over meanwhile stays)."""
    from Tessaril.db.claim_tables import claims

    connection.execute(delete(claims).where(and_(claims.c.graph_id == graph_id, claims.c.token == token)))


def find_claim(graph_id):
    """The claim on ``graph_id`` as a dict, or None."""
    from Tessaril.db.claim_tables import ClaimsTB

    return ClaimsTB.find_one(graph_id=graph_id)


def _process_gone(claim):
    import psutil

    try:
        process = psutil.Process(int(claim["pid"]))
        if process.status() == psutil.STATUS_ZOMBIE:
            return True
        return abs(process.create_time() - float(claim["process_start"])) > 1.0
    except (psutil.NoSuchProcess, psutil.ZombieProcess):
        return True
    except psutil.AccessDenied:
        # It exists; whose it is cannot be told, so it is taken for the owner.
        return False


def describe(claim):
    """The owner of ``claim`` in words."""
    return "process %s on host %s since %s UTC (last heartbeat %s UTC)" % (
        claim["pid"],
        claim["host"],
        claim["claimed_at"],
        claim["heartbeat_at"].split(" ")[-1],
    )


class ClaimWatch(object):
    """The claims one waiting process has seen, to tell a live owner from a gone one."""

    def __init__(self):
        self._seen = {}

    def owner_state(self, claim):
        """"none" (no claim), "gone" (its owner is dead or silent too long) or "alive"."""
        from Tessaril.config import settings

        if claim is None:
            return "none"
        if claim["host"] == socket.gethostname() and _process_gone(claim):
            return "gone"
        # A live process that no longer beats (its work ended without a word, as when
        # the database went away under it) has let go as well.
        beat = (claim["token"], claim["heartbeat_at"])
        first_seen = self._seen.setdefault(beat, time.monotonic())
        return "gone" if time.monotonic() - first_seen >= settings.CLAIM_EXPIRY else "alive"


def abandoned(claim, seconds):
    """Whether the owner of ``claim`` has let go, judged at one look: on this
    host its process is gone; elsewhere its heartbeat is older than ``seconds``
    by this host's clock."""
    if claim["host"] == socket.gethostname():
        return _process_gone(claim)
    try:
        beat = datetime.datetime.strptime(claim["heartbeat_at"], _TIME_TEXT).replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return True
    return (datetime.datetime.now(datetime.timezone.utc) - beat).total_seconds() > seconds


class _Lost(Exception):
    pass


def take_over(graph_id, claim):
    """Replace ``claim`` (the claim read on ``graph_id``, or None when it has
    none) by this process's, if the graph is still running under it; returns
    the new token, or None when another process changed it first."""
    from Tessaril.db import models
    from Tessaril.db.claim_tables import claims

    graphs = models.graphs
    token = str(uuid.uuid4())
    now = _now_text()
    values = dict(token=token, claimed_at=now, heartbeat_at=now, **owner())
    try:
        with models.get_engine().begin() as connection:
            running = update(graphs).where(and_(graphs.c.id == graph_id, graphs.c.status == STATUS.RUNNING))
            if connection.execute(running.values(status=STATUS.RUNNING)).rowcount != 1:
                return None
            if claim is None:
                connection.execute(insert(claims).values(graph_id=graph_id, **values))
            else:
                mine = update(claims).where(and_(claims.c.graph_id == graph_id, claims.c.token == claim["token"]))
                if connection.execute(mine.values(**values)).rowcount != 1:
                    raise _Lost()
    except (_Lost, sa_exc.IntegrityError):
        # Another process replaced or inserted its claim first (the transaction rolled back).
        return None
    return token


class _Heartbeat(object):
    def __init__(self, graph_id, token):
        from Tessaril.config import settings

        self.graph_id, self.token = graph_id, token
        self.interval = max(0.05, settings.CLAIM_EXPIRY / 4.0)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, name="claim-heartbeat-%s" % graph_id, daemon=True)

    def _run(self):
        from Tessaril.db import models
        from Tessaril.db.claim_tables import claims

        mine = update(claims).where(and_(claims.c.graph_id == self.graph_id, claims.c.token == self.token))
        while not self.stopped.wait(self.interval):
            try:
                with models.get_engine().begin() as connection:
                    if connection.execute(mine.values(heartbeat_at=_now_text())).rowcount != 1:
                        return  # released, or taken over
            except Exception:
                # A database away for a moment: the next beat tries again.
                from Tessaril.logger import rlog

                rlog.debug("heartbeat of graph %s not written", self.graph_id, exc_info=True)


class heartbeat(object):
    """Renew the claim ``token`` on ``graph_id`` while the block runs."""

    def __init__(self, graph_id, token):
        self._beat = _Heartbeat(graph_id, token)

    def __enter__(self):
        self._beat.thread.start()
        return self

    def __exit__(self, *exc):
        self._beat.stopped.set()
        self._beat.thread.join()
        return False
