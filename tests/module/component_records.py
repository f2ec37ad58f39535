"""Records and stand-ins shared by the tests of Tessaril.core.module."""
import os

from Tessaril.constants import MTYPE


class StandInTable(object):
    """A table model on a list of rows: find_one answers the first row whose
    columns equal the filters, and every call is recorded."""

    def __init__(self, rows=()):
        self.rows = list(rows)
        self.calls = []

    def find_one(self, **filters):
        self.calls.append(filters)
        for row in self.rows:
            if all(row.get(key) == value for key, value in filters.items()):
                return row
        return None


class ErrorLog(object):
    """Stands in for rlog: keeps the texts passed to error()."""

    def __init__(self):
        self.errors = []

    def error(self, text):
        self.errors.append(text)

    def info(self, text):
        pass


def component(id, cls_name, mtype=MTYPE.INNER_CUSTOM, parent_id=1, parent_cls_name="Transformer", **extra):
    """A component record; by default a custom component under a class-named parent."""
    row = {
        "id": id,
        "name": cls_name,
        "mtype": mtype,
        "cls_name": cls_name,
        "parent_id": parent_id,
        "parent_cls_name": parent_cls_name,
    }
    row.update(extra)
    return row


def read_bytes(*parts):
    with open(os.path.join(*parts), "rb") as handle:
        return handle.read()
