"""The workspace key, and the MACs (HMAC-SHA256) it puts on what a process
would run from the database: stored graphs (pickles) and stored component
records (their code, or the import path they name).

Anyone who can write to the database could otherwise make every process that
reads it run their code. The key is kept outside the database: in the
variable ``TESSARIL_KEY`` (64 hex digits) when it is set, as a fleet's
workers on other machines get it, else in the file ``workspace.key`` in the
workspace home, made at first use, readable by its owner only. What does not
verify is refused before anything is loaded.
"""
import binascii
import hashlib
import hmac
import os
import threading

from Tessaril.config import settings
from Tessaril.errors import BadInputError

__all__ = [
    "KEY_VARIABLE",
    "KEY_FILE",
    "SignatureError",
    "key",
    "key_path",
    "key_source",
    "fingerprint",
    "graph_mac",
    "check_graph",
    "component_needs_mac",
    "component_mac",
    "check_component",
    "new_key_text",
    "forget_key",
]

KEY_VARIABLE = "TESSARIL_KEY"
KEY_FILE = "workspace.key"
_KEY_BYTES = 32

_lock = threading.Lock()
_cache = {}
# Key files this process made: a refusal then says where the workspace's key should come from.
_made_here = set()


class SignatureError(BadInputError):
    """Something stored that does not verify with the workspace key: refused, nothing loaded."""


def key_path():
    """The key file of the workspace home (used when ``TESSARIL_KEY`` is not set)."""
    return os.path.join(settings.HOME, KEY_FILE)


def key_source(note=True):
    """Where the key comes from: "the variable TESSARIL_KEY" or the key file's
    path (with ``note``, saying so when this process made the file)."""
    if os.environ.get(KEY_VARIABLE):
        return "the variable %s" % KEY_VARIABLE
    path = key_path()
    if note and path in _made_here:
        return "%s, made new by this process: a machine sharing the database needs the workspace's key in %s" % (path, KEY_VARIABLE)
    return path


def new_key_text():
    return binascii.hexlify(os.urandom(_KEY_BYTES)).decode("ascii")


def _parse(text, where):
    text = (text or "").strip()
    try:
        value = binascii.unhexlify(text)
    except (binascii.Error, ValueError):
        value = b""
    if len(value) != _KEY_BYTES:
        raise SignatureError("the workspace key in %s is not %d hex digits" % (where, 2 * _KEY_BYTES))
    return value


def write_key_file(path, text):
    """Write ``text`` as the key file ``path``: owner-only from its first byte,
    whole or not at all; an existing file is kept (returns False then)."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    temporary = "%s.%d.%d.tmp" % (path, os.getpid(), threading.get_ident())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w") as handle:
            handle.write(text + "\n")
            handle.flush()
            os.fsync(handle.fileno())
        try:
            # A link fails when the name exists: of two processes making the key at once, one wins.
            os.link(temporary, path)
        except FileExistsError:
            return False
        return True
    finally:
        os.unlink(temporary)


def _read_file(path):
    with open(path, encoding="ascii") as handle:
        return handle.read()


def key():
    """The workspace key (bytes): from ``TESSARIL_KEY``, else the home's key
    file, made with a new random key when there is none."""
    variable = os.environ.get(KEY_VARIABLE)
    if variable:
        found = _cache.get(("variable", variable))
        if found is None:
            found = _cache[("variable", variable)] = _parse(variable, "the variable %s" % KEY_VARIABLE)
        return found
    path = key_path()
    found = _cache.get(path)
    if found is not None:
        return found
    with _lock:
        try:
            text = _read_file(path)
        except FileNotFoundError:
            if write_key_file(path, new_key_text()):
                _made_here.add(path)
            text = _read_file(path)
        found = _cache[path] = _parse(text, path)
    return found


def forget_key():
    """Read the key again at its next use (after a rotation)."""
    _cache.clear()


def fingerprint(value=None):
    """A short text that tells keys apart without telling the key."""
    digest = hashlib.sha256(b"tessaril key fingerprint\0" + (key() if value is None else value)).hexdigest()
    return ":".join(digest[i : i + 4] for i in range(0, 16, 4))


def _mac(value, parts):
    mac = hmac.new(value, digestmod=hashlib.sha256)
    for part in parts:
        data = part if isinstance(part, bytes) else ("" if part is None else str(part)).encode("utf-8")
        # Each part with its length: no two different lists of parts give the same bytes.
        mac.update(b"%d:" % len(data))
        mac.update(data)
    return mac.hexdigest()


def graph_mac(graph_word, blob, value=None):
    """The MAC of the stored graph ``graph_word`` (its id as text) whose pickle is ``blob``."""
    return _mac(key() if value is None else value, ["graph", graph_word, bytes(blob)])


def _same(mac, expected):
    return isinstance(mac, str) and hmac.compare_digest(mac.encode("ascii", "replace"), expected.encode("ascii"))


_UNSIGNED_HINT = (
    "a database from before signatures is signed by `tessaril db upgrade` on a machine that holds the workspace key"
)


def check_graph(graph_word, blob, mac, where, value=None):
    """Raise ``SignatureError`` unless ``mac`` is the stored graph's MAC."""
    if not mac:
        raise SignatureError(
            "graph %s in %s is not signed: refused, nothing loaded (%s; else save the graph again)" % (graph_word, where, _UNSIGNED_HINT),
            graph_id=graph_word,
            where=where,
        )
    if not _same(mac, graph_mac(graph_word, blob, value)):
        raise SignatureError(
            "graph %s in %s does not verify with the workspace key (%s): refused, nothing loaded" % (graph_word, where, key_source()),
            graph_id=graph_word,
            where=where,
        )


def component_needs_mac(record):
    """Whether the component record decides what code a process runs: stored
    code, or an import path (shipped classes and node classes are the package's own)."""
    from Tessaril.constants import MTYPE

    return record.get("code") is not None or record.get("mtype") == MTYPE.OUTER


def component_mac(record, value=None):
    """The MAC of a component record: its id (``mod_id`` in an online graph's
    copy), kind, class or import path, and code."""
    component_id = record["mod_id"] if "mod_id" in record and record.get("mod_id") is not None else record.get("id")
    return _mac(
        key() if value is None else value,
        ["component", component_id, record.get("mtype"), record.get("cls_name"), record.get("code")],
    )


def component_verifies(record, value=None):
    return bool(record.get("mac")) and _same(record.get("mac"), component_mac(record, value))


def check_component(record):
    """Raise ``SignatureError`` unless the record needs no MAC or carries a good one."""
    if not component_needs_mac(record):
        return
    component_id = record["mod_id"] if record.get("mod_id") is not None else record.get("id")
    name = record.get("name") or record.get("cls_name")
    if not record.get("mac"):
        raise SignatureError(
            "component %s (%s) is not signed: refused, nothing loaded (%s)" % (component_id, name, _UNSIGNED_HINT),
            component_id=component_id,
        )
    if not component_verifies(record):
        raise SignatureError(
            "component %s (%s) does not verify with the workspace key (%s): refused, nothing loaded"
            % (component_id, name, key_source()),
            component_id=component_id,
        )


def signed_component(row):
    """``row`` with the MAC it must carry (None where it needs none)."""
    row = dict(row)
    row["mac"] = component_mac(row) if component_needs_mac(row) else None
    return row


# --- signing what is stored ----------------------------------------------------


def _graph_rows(connection, only_unsigned):
    from sqlalchemy import select

    from Tessaril.db.graph_store_tables import graph_store

    condition = graph_store.c.mac.is_(None) if only_unsigned else None
    statement = select(graph_store.c.graph_id)
    if condition is not None:
        statement = statement.where(condition)
    for (word,) in connection.execute(statement.order_by(graph_store.c.graph_id)).all():
        row = connection.execute(
            select(graph_store.c.data, graph_store.c.size, graph_store.c.sha256, graph_store.c.mac).where(graph_store.c.graph_id == word)
        ).first()
        if row is not None:
            yield word, bytes(row[0]), row[1], row[2], row[3]


def _component_tables():
    from Tessaril.db import models

    return (models.modules, models.online_graph_modules)


def _resign(connection, old, new, only_unsigned):
    """Sign the stored graphs and component records with the key ``new``:
    those without a MAC (``only_unsigned``: a database from before signatures),
    or else those that verify with ``old``. Returns (signed, left as they were)."""
    from sqlalchemy import and_, select, update

    from Tessaril.db.graph_store_tables import graph_store

    signed = left = 0
    for word, blob, size, sha256, mac in _graph_rows(connection, only_unsigned):
        intact = len(blob) == size and hashlib.sha256(blob).hexdigest() == sha256
        if not only_unsigned and intact and mac and _same(mac, graph_mac(word, blob, new)):
            signed += 1  # by a rotation that stopped after its commit
            continue
        trusted = intact and (not mac if only_unsigned else bool(mac) and _same(mac, graph_mac(word, blob, old)))
        if not trusted:
            left += 1
            continue
        connection.execute(update(graph_store).where(graph_store.c.graph_id == word).values(mac=graph_mac(word, blob, new)))
        signed += 1
    for table in _component_tables():
        keys = list(table.primary_key.columns)
        for row in connection.execute(select(table)).mappings().all():
            row = dict(row)
            if not component_needs_mac(row):
                continue
            if only_unsigned and row.get("mac"):
                continue
            if not only_unsigned and component_verifies(row, new):
                signed += 1
                continue
            if not only_unsigned and not component_verifies(row, old):
                left += 1
                continue
            condition = and_(*[column == row[column.name] for column in keys])
            connection.execute(update(table).where(condition).values(mac=component_mac(row, new)))
            signed += 1
    return signed, left


def _folder_files():
    from Tessaril.storage import SAFE_ID, SUFFIX

    folder = settings.GRAPH_STORE_PATH
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return
    for name in names:
        word = name[: -len(SUFFIX)]
        if name.endswith(SUFFIX) and SAFE_ID.match(word):
            yield word, os.path.join(folder, name)


def _resign_files(old, new, only_unsigned):
    from Tessaril import storage

    signed = left = 0
    for word, path in _folder_files():
        with open(path, "rb") as handle:
            blob, mac = storage.split_file(handle.read())
        if not only_unsigned and mac and _same(mac, graph_mac(word, blob, new)):
            signed += 1
            continue
        if (mac is not None) if only_unsigned else not (mac and _same(mac, graph_mac(word, blob, old))):
            left += 0 if only_unsigned else 1
            continue
        storage.write_file(path, storage.signed_file(word, blob, new))
        signed += 1
    return signed, left


def sign_unsigned(connection):
    """Sign, with this machine's workspace key, every stored graph and
    component record that has no MAC: run once, by the upgrade that brings a
    database from before signatures to them (what it held then is taken as
    its owner's), and the files of this home's folder store. Returns the number signed."""
    value = key()
    signed, _ = _resign(connection, None, value, True)
    files, _ = _resign_files(None, value, True)
    return signed + files


def rotate():
    """Replace the key file's key with a new one: every stored graph and
    component record that verifies with the old key is signed with the new
    one, in one transaction, and the new key replaces the old in the file
    (``workspace.key.new`` holds it meanwhile). Returns (signed, left: what did
    not verify with the old key and stays refused, old fingerprint, new fingerprint)."""
    from Tessaril.db import models

    if os.environ.get(KEY_VARIABLE):
        raise SignatureError(
            "the workspace key comes from the variable %s: set a new value there and sign with it (`tessaril key rotate` changes the key file only)"
            % KEY_VARIABLE
        )
    old = key()
    path = key_path()
    pending = path + ".new"
    text = None
    if os.path.exists(pending):
        # A rotation that stopped before its end: the same new key finishes it.
        text = _read_file(pending)
    else:
        text = new_key_text()
        write_key_file(pending, text)
    new = _parse(text, pending)
    with models.get_engine().begin() as connection:
        signed, left = _resign(connection, old, new, False)
        # Rows already signed with the new key (a rotation that stopped after its commit) stay so.
    files, files_left = _resign_files(old, new, False)
    os.replace(pending, path)
    forget_key()
    return signed + files, left + files_left, fingerprint(old), fingerprint(new)
