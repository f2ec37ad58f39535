"""Progress bars that appear only where someone watches them."""
import os
import sys

__all__ = ["progress_allowed", "progress_bar"]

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


def progress_bar(progress, **kwargs):
    """A tqdm bar on standard error, drawn when ``progress`` is true and
    ``progress_allowed()``; otherwise one that draws nothing."""
    from tqdm import tqdm

    return tqdm(disable=not (progress and progress_allowed(sys.stderr)), file=sys.stderr, **kwargs)
