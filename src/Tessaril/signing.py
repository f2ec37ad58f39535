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


def parse_key(text, where):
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


def read_key_file(path):
    with open(path, encoding="ascii") as handle:
        return handle.read()


def key():
    """The workspace key (bytes): from ``TESSARIL_KEY``, else the home's key
    file, made with a new random key when there is none."""
    variable = os.environ.get(KEY_VARIABLE)
    if variable:
        found = _cache.get(("variable", variable))
        if found is None:
            found = _cache[("variable", variable)] = parse_key(variable, "the variable %s" % KEY_VARIABLE)
        return found
    path = key_path()
    found = _cache.get(path)
    if found is not None:
        return found
    with _lock:
        try:
            text = read_key_file(path)
        except FileNotFoundError:
            if write_key_file(path, new_key_text()):
                _made_here.add(path)
            text = read_key_file(path)
        found = _cache[path] = parse_key(text, path)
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


def same_mac(mac, expected):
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
    if not same_mac(mac, graph_mac(graph_word, blob, value)):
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
    return bool(record.get("mac")) and same_mac(record.get("mac"), component_mac(record, value))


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
