"""Files written whole: a reader sees the old file or the new one, never a part.

Every file the package writes goes through here: the graph store's files
(``write_file``) and the files a command is asked for (``output_path`` checks
the name before any work, ``write_output`` writes it).
"""
import os
import tempfile

__all__ = ["CSV", "write_file", "output_path", "write_output"]

# The one suffix of a CSV file a command writes (``forecast --out``, ``evaluate --out``).
CSV = ".csv"


def write_file(path, blob, mode=None):
    """Write ``blob`` to ``path`` beside it, then rename it over ``path``;
    ``mode`` the new file's permissions (default: the owner's alone)."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(blob)
            handle.flush()
            os.fsync(handle.fileno())
        if mode is not None:
            os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder)
    return path


def _sync_folder(folder):
    # Makes the rename itself durable; not every platform can open a folder.
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def output_path(out, *, suffix=None):
    """(absolute path, fault) of a file to write, checked before any work:
    ``fault`` is "suffix" when its name does not end in ``suffix``, "folder"
    when it is a folder, "no folder" when its folder does not exist, else None.
    (None, None) for no file."""
    if out is None:
        return None, None
    path = os.path.abspath(os.fspath(out))
    if suffix is not None and not path.lower().endswith(suffix):
        return path, "suffix"
    if os.path.isdir(path):
        return path, "folder"
    if not os.path.isdir(os.path.dirname(path)):
        return path, "no folder"
    return path, None


def write_output(path, data):
    """Write ``data`` (text or bytes) to the file ``path`` whole; a device or a
    pipe standing there (a path to ``/dev/stdout``, say) is written into as it is."""
    blob = data.encode("utf-8") if isinstance(data, str) else data
    if os.path.exists(path) and not os.path.isfile(path):
        with open(path, "wb") as handle:
            handle.write(blob)
            handle.flush()
        return path
    # Readable by others, as a file a command writes is meant to be.
    return write_file(path, blob, mode=0o644)
