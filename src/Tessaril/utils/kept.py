"""Values a process keeps in memory by key: the least recently used are let go
past a limit, and threads (the dashboard's) may share them."""
import collections
import threading

__all__ = ["Kept"]


class Kept(object):
    """At most ``limit`` values by key, the least recently used dropped first."""

    def __init__(self, limit):
        self.limit = limit
        self._values = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key):
        """The value kept under ``key``, or None."""
        with self._lock:
            value = self._values.get(key)
            if value is not None:
                self._values.move_to_end(key)
            return value

    def put(self, key, value):
        with self._lock:
            self._values[key] = value
            self._values.move_to_end(key)
            while len(self._values) > self.limit:
                self._values.popitem(last=False)
