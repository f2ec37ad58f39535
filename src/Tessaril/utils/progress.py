"""Progress bars that appear only where someone watches them."""
import contextlib
import logging
import os
import sys
import threading
import time

__all__ = ["LOG_EVERY_SECONDS", "heartbeat", "progress_allowed", "progress_bar"]

# Without a terminal, -v logs a running bar's progress this often (also while
# one long step runs: a graph's fit that takes minutes still says it is alive).
LOG_EVERY_SECONDS = 10.0

_FALSE_WORDS = ("", "0", "false", "no", "off")


def progress_allowed(stream=None):
    """Whether a progress bar may be drawn on ``stream`` (standard error by
    default): it is a terminal, and ``TQDM_DISABLE`` does not switch bars off."""
    if os.environ.get("TQDM_DISABLE", "").strip().lower() not in _FALSE_WORDS:
        return False
    stream = sys.stderr if stream is None else stream
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        return False


class _LoggedBar(object):
    """A bar that draws nothing: where standard error is no terminal, its
    progress goes to the package log (INFO) every LOG_EVERY_SECONDS at most,
    and once when it ends, so a long run in a log file shows it is alive."""

    def __init__(self, bar, total=None, desc=None, unit="it", **kwargs):
        self._bar, self.total, self.desc, self.unit = bar, total, desc or "Progress", unit
        self.n, self._postfix = 0, ""
        self._started = self._logged = time.monotonic()
        self._stopped = threading.Event()
        self._ticker = threading.Thread(target=self._tick, name="tessaril-progress-log", daemon=True)
        self._ticker.start()

    def _tick(self):
        while not self._stopped.wait(LOG_EVERY_SECONDS):
            if time.monotonic() - self._logged >= LOG_EVERY_SECONDS:
                self._logged = time.monotonic()
                self._log()

    def __getattr__(self, name):
        return getattr(self._bar, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _log(self, final=False):
        from Tessaril.logger import rlog

        if self.total is None and not self.n:
            rlog.info("%s: %s after %.0f s", self.desc, "done" if final else "still running", time.monotonic() - self._started)
            return
        of = "/%d" % self.total if self.total is not None else ""
        rlog.info(
            "%s: %d%s %s%s %s after %.0f s%s", self.desc, self.n, of, self.unit, "" if self.n == 1 else "s",
            "done" if final else "so far", time.monotonic() - self._started, " (%s)" % self._postfix if self._postfix and not final else "",
        )

    def update(self, n=1):
        self._bar.update(n)
        self.n += n
        now = time.monotonic()
        if now - self._logged >= LOG_EVERY_SECONDS and (self.total is None or self.n < self.total):
            self._logged = now
            self._log()

    def set_postfix_str(self, text="", refresh=True):
        self._postfix = text
        self._bar.set_postfix_str(text, refresh=refresh)

    def close(self):
        if self._bar is None:
            return
        self._stopped.set()
        # A run longer than one log interval says when it ended.
        if time.monotonic() - self._started >= LOG_EVERY_SECONDS:
            self._log(final=True)
        self._bar.close()
        self._bar = None


@contextlib.contextmanager
def heartbeat(desc, unit="step"):
    """Around one long piece of work without steps of its own: with -v and no
    terminal, a line every LOG_EVERY_SECONDS that it still runs."""
    bar = progress_bar(False, total=None, desc=desc, unit=unit)
    try:
        yield bar
    finally:
        bar.close()


def progress_bar(progress, **kwargs):
    """A tqdm bar on standard error, drawn when ``progress`` is true and
    ``progress_allowed()``; otherwise one that draws nothing, and logs its
    progress every few seconds when the package log shows INFO (``-v``)."""
    from tqdm import tqdm

    from Tessaril.logger import rlog

    drawn = progress and progress_allowed(sys.stderr)
    bar = tqdm(disable=not drawn, file=sys.stderr, **kwargs)
    if drawn or not rlog.isEnabledFor(logging.INFO):
        return bar
    return _LoggedBar(bar, **kwargs)
