"""Signing what is stored with the workspace key: a database from before
signatures, signed by the upgrade that brings it to them, and every stored graph
and component record signed anew when the key is rotated."""
import hashlib
import os

from Tessaril import signing
from Tessaril.config import settings
from Tessaril.db.engine import make_engine, metadata
from Tessaril.db.graph_store_tables import graph_store
from Tessaril.graph_files import folder_files, signed_file, split_file
from Tessaril.utils.files import write_file

__all__ = ["sign_unsigned", "rotate"]


def _graph_rows(connection, only_unsigned):
    from sqlalchemy import select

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
    # The component tables' models (``Tessaril.db.models``) are on the same metadata.
    return (metadata.tables["modules"], metadata.tables["online_graph_modules"])


def _resign(connection, old, new, only_unsigned):
    """Sign the stored graphs and component records with the key ``new``:
    those without a MAC (``only_unsigned``: a database from before signatures),
    or else those that verify with ``old``. Returns (signed, left as they were)."""
    from sqlalchemy import and_, select, update

    signed = left = 0
    for word, blob, size, sha256, mac in _graph_rows(connection, only_unsigned):
        intact = len(blob) == size and hashlib.sha256(blob).hexdigest() == sha256
        if not only_unsigned and intact and mac and signing.same_mac(mac, signing.graph_mac(word, blob, new)):
            signed += 1  # by a rotation that stopped after its commit
            continue
        trusted = intact and (not mac if only_unsigned else bool(mac) and signing.same_mac(mac, signing.graph_mac(word, blob, old)))
        if not trusted:
            left += 1
            continue
        connection.execute(update(graph_store).where(graph_store.c.graph_id == word).values(mac=signing.graph_mac(word, blob, new)))
        signed += 1
    for table in _component_tables():
        keys = list(table.primary_key.columns)
        for row in connection.execute(select(table)).mappings().all():
            row = dict(row)
            if not signing.component_needs_mac(row):
                continue
            if only_unsigned and row.get("mac"):
                continue
            if not only_unsigned and signing.component_verifies(row, new):
                signed += 1
                continue
            if not only_unsigned and not signing.component_verifies(row, old):
                left += 1
                continue
            condition = and_(*[column == row[column.name] for column in keys])
            connection.execute(update(table).where(condition).values(mac=signing.component_mac(row, new)))
            signed += 1
    return signed, left


def _resign_files(old, new, only_unsigned):
    signed = left = 0
    for word, path in folder_files():
        with open(path, "rb") as handle:
            blob, mac = split_file(handle.read())
        if not only_unsigned and mac and signing.same_mac(mac, signing.graph_mac(word, blob, new)):
            signed += 1
            continue
        if (mac is not None) if only_unsigned else not (mac and signing.same_mac(mac, signing.graph_mac(word, blob, old))):
            left += 0 if only_unsigned else 1
            continue
        write_file(path, signed_file(word, blob, new))
        signed += 1
    return signed, left


def sign_unsigned(connection):
    """Sign, with this machine's workspace key, every stored graph and
    component record that has no MAC: run once, by the upgrade that brings a
    database from before signatures to them (what it held then is taken as
    its owner's), and the files of this home's folder store. Returns the number signed."""
    value = signing.key()
    signed, _ = _resign(connection, None, value, True)
    files, _ = _resign_files(None, value, True)
    return signed + files


def rotate():
    """Replace the key file's key with a new one: every stored graph and
    component record that verifies with the old key is signed with the new
    one, in one transaction, and the new key replaces the old in the file
    (``workspace.key.new`` holds it meanwhile). Returns (signed, left: what did
    not verify with the old key and stays refused, old fingerprint, new fingerprint)."""
    if os.environ.get(signing.KEY_VARIABLE):
        raise signing.SignatureError(
            "the workspace key comes from the variable %s: set a new value there and sign with it (`tessaril key rotate` changes the key file only)"
            % signing.KEY_VARIABLE
        )
    old = signing.key()
    path = signing.key_path()
    pending = path + ".new"
    text = None
    if os.path.exists(pending):
        # A rotation that stopped before its end: the same new key finishes it.
        text = signing.read_key_file(pending)
    else:
        text = signing.new_key_text()
        signing.write_key_file(pending, text)
    new = signing.parse_key(text, pending)
    # An engine of its own: the tables are there (the command opened the workspace).
    engine = make_engine(settings.DATABASE_URL)
    try:
        with engine.begin() as connection:
            signed, left = _resign(connection, old, new, False)
    finally:
        engine.dispose()
        # Rows already signed with the new key (a rotation that stopped after its commit) stay so.
    files, files_left = _resign_files(old, new, False)
    os.replace(pending, path)
    signing.forget_key()
    return signed + files, left + files_left, signing.fingerprint(old), signing.fingerprint(new)
