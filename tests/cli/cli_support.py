import inspect

from click.testing import CliRunner


def cli_runner(**kwargs):
    """A runner whose results keep the standard output and error apart: click 8.2 and
    later always do; before 8.2 only when asked to, and the result's `output` is then
    the standard output alone. Tests read `stdout` and `stderr`, never `output`."""
    if "mix_stderr" in inspect.signature(CliRunner).parameters:
        kwargs["mix_stderr"] = False
    return CliRunner(**kwargs)
