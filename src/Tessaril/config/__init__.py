"""Process-wide settings.

Every value is read from the environment when this module is first imported and
may be reassigned by the program. ``DATABASE_URL``, ``CUSTOM_CACHE_PATH`` and
``GRAPH_STORE_PATH`` default to places under ``HOME`` and keep following it
until the environment or an assignment gives them a value of their own, so
``settings.HOME = folder`` moves everything at once. Assigning None (or
deleting the attribute) drops an assignment again.
"""
import os

__all__ = ["DEFAULT_HOME", "Settings", "settings"]

_ENV_PREFIX = "TESSARIL_"
# The one default workspace of the library and the command line (the demo keeps its own).
DEFAULT_HOME = "~/.tessaril"
_DEFAULT_HOME = DEFAULT_HOME
_NAMES = (
    "HOME",
    "DATABASE_URL",
    "CUSTOM_CACHE_PATH",
    "GRAPH_STORE",
    "GRAPH_STORE_PATH",
    "CLAIM_EXPIRY",
    "CODE_CHECK_TIMEOUT",
    "SQLITE_WAL",
)
_PATH_NAMES = frozenset(("HOME", "CUSTOM_CACHE_PATH", "GRAPH_STORE_PATH"))
# Seconds, as positive numbers.
_SECONDS_DEFAULTS = {"CLAIM_EXPIRY": 60.0, "CODE_CHECK_TIMEOUT": 30.0}


def _default(name, home):
    if name == "HOME":
        return _clean_path(_DEFAULT_HOME)
    if name == "DATABASE_URL":
        return "sqlite:///" + os.path.join(home, "tessaril.db")
    if name == "CUSTOM_CACHE_PATH":
        return os.path.join(home, "custom")
    if name == "GRAPH_STORE":
        return "database"
    if name == "SQLITE_WAL":
        return "1"
    if name in _SECONDS_DEFAULTS:
        return _SECONDS_DEFAULTS[name]
    return os.path.join(home, "graphs")


def _clean_path(value):
    # Absolute, so that a later chdir does not move the folders under running code.
    return os.path.abspath(os.path.expanduser(os.fspath(value)))


def _seconds(name, value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        number = float("nan")
    if isinstance(value, bool) or not 0 < number < float("inf"):
        raise ValueError("settings.%s is %r: use a positive number of seconds" % (name, value))
    return number


def _clean(name, value):
    if name in _PATH_NAMES:
        return _clean_path(value)
    if name in _SECONDS_DEFAULTS:
        return _seconds(name, value)
    if not isinstance(value, str):
        raise TypeError("settings.%s must be a text, not %s" % (name, type(value).__name__))
    if name == "DATABASE_URL" and value.startswith("postgres://"):
        # The short scheme that many hosting services hand out; SQLAlchemy knows only the long one.
        value = "postgresql://" + value[len("postgres://"):]
    return value


class Settings(object):
    """The settings ``HOME``, ``DATABASE_URL``, ``CUSTOM_CACHE_PATH``,
    ``GRAPH_STORE`` (where trained graphs are saved: "database", the default,
    or "folder"), ``GRAPH_STORE_PATH``, ``CLAIM_EXPIRY`` (seconds without a
    heartbeat after which another host's training claim is taken over,
    default 60), ``CODE_CHECK_TIMEOUT`` (seconds a component's code may
    take to load when it is checked, default 30) and ``SQLITE_WAL`` ("1", the
    default: an SQLite database is kept in WAL mode; "0": in the rollback
    journal, for file systems without shared memory); ``environ`` defaults to
    ``os.environ``."""

    # Slots make a misspelt assignment fail instead of silently doing nothing.
    __slots__ = ("_env", "_assigned", "_values")

    def __init__(self, environ=None):
        self.reset(environ)

    def reset(self, environ=None):
        """Forget every assignment and read the environment again."""
        env = os.environ if environ is None else environ
        self._env = {}
        for name in _NAMES:
            value = env.get(_ENV_PREFIX + name)
            if value:
                # A bad number of seconds from the environment is an error where it is used,
                # not one that stops the package from importing.
                self._env[name] = value if name in _SECONDS_DEFAULTS else _clean(name, value)
        self._assigned = {}
        self._refresh()

    def _refresh(self):
        # Values are resolved on every change rather than on every read: the
        # compiled code reads CUSTOM_CACHE_PATH on a hot path.
        values = {}
        for name in _NAMES:
            if name in self._assigned:
                values[name] = self._assigned[name]
            elif name in self._env:
                values[name] = self._env[name]
            else:
                values[name] = _default(name, values.get("HOME"))
        self._values = values

    def _assign(self, name, value):
        if value is None:
            self._assigned.pop(name, None)
        else:
            self._assigned[name] = _clean(name, value)
        self._refresh()

    def __repr__(self):
        return "Settings(%s)" % ", ".join("%s=%r" % (n, self._values[n]) for n in _NAMES)


def _setting(name):
    def fget(self):
        if name in _SECONDS_DEFAULTS:
            return _seconds(name, self._values[name])
        return self._values[name]

    def fset(self, value):
        self._assign(name, value)

    def fdel(self):
        self._assign(name, None)

    return property(fget, fset, fdel, doc="the %s setting (environment variable %s%s)" % (name, _ENV_PREFIX, name))


for _name in _NAMES:
    setattr(Settings, _name, _setting(_name))
del _name

settings = Settings()
