import inspect

from click.testing import CliRunner


def cli_runner(**kwargs):
    """A runner whose results keep the standard error apart as `stderr`: click 8.2 and
    later always do; before 8.2 only when asked to. The result's `output` is then the
    standard output alone before 8.2 and both streams from 8.2 on: look in it only for
    what the standard output has. (A plain CliRunner() mixes both into `output` on
    every click, with no `stderr` before 8.2.)"""
    if "mix_stderr" in inspect.signature(CliRunner).parameters:
        kwargs["mix_stderr"] = False
    return CliRunner(**kwargs)
