"""A stored graph's file: its pickle after one line with the pickle's MAC
(``signing.graph_mac``) and size, under a file name made of the graph's id."""
import os
import re

from Tessaril import signing
from Tessaril.config import settings
from Tessaril.errors import BadInputError

__all__ = ["SAFE_ID", "SUFFIX", "FILE_MAGIC", "GraphUnreadableError", "signed_file", "split_file", "folder_files"]

SAFE_ID = re.compile(r"[A-Za-z0-9_-]+\Z")
SUFFIX = ".pkl"
FILE_MAGIC = b"tessaril signed graph\n"


class GraphUnreadableError(BadInputError):
    """A stored graph that cannot be read back (truncated or corrupt); saving the
    graph again replaces it."""


def signed_file(word, blob, key=None):
    """The bytes of the folder store's file of the graph ``word``: a line of
    its MAC and the pickle's size, then the pickle."""
    return FILE_MAGIC + ("%s %d\n" % (signing.graph_mac(word, blob, key), len(blob))).encode("ascii") + blob


def split_file(data, graph_id=None, path=None):
    """(pickle, MAC) of a file of the folder store; the MAC is None in a file
    from before signatures. With ``path``, a pickle shorter or longer than
    saved is ``GraphUnreadableError``."""
    if not data.startswith(FILE_MAGIC):
        return data, None
    line, _, blob = data[len(FILE_MAGIC) :].partition(b"\n")
    mac, _, size = line.decode("ascii", "replace").partition(" ")
    if path is not None and (not size.isdigit() or int(size) != len(blob)):
        raise GraphUnreadableError(
            "graph %s in %s cannot be read: %d bytes stored of %s saved (truncated or corrupt); save it again (train it again) to replace it"
            % (graph_id, path, len(blob), size or "?"),
            graph_id=graph_id,
            where=path,
        )
    return blob, mac




def folder_files():
    """(file word, path) of every graph file of the folder store."""
    folder = settings.GRAPH_STORE_PATH
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return
    for name in names:
        word = name[: -len(SUFFIX)]
        if name.endswith(SUFFIX) and SAFE_ID.match(word):
            yield word, os.path.join(folder, name)
