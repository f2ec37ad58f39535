"""Text helpers."""
import uuid

__all__ = ["tid"]


def tid():
    """Return a new unique id as 32 lowercase hexadecimal digits."""
    return uuid.uuid4().hex
