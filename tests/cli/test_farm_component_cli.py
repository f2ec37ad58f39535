import logging
import re

import click
import pytest
from click.testing import CliRunner

import Tessaril
from Tessaril.cli import main
from Tessaril.logger import rlog


def invoke(*args):
    return CliRunner().invoke(main, [str(a) for a in args])


def every_command(group=main, path=()):
    for name, command in sorted(group.commands.items()):
        yield path + (name,), command
        if isinstance(command, click.Group):
            for found in every_command(command, path + (name,)):
                yield found


def test_version_matches_the_package_and_pyproject():
    import os

    result = invoke("--version")
    assert (result.exit_code, result.output) == (0, "tessaril %s\n" % Tessaril.__version__)
    pyproject = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "pyproject.toml")
    with open(pyproject, encoding="utf-8") as handle:
        assert re.search(r'^version = "([^"]+)"', handle.read(), re.M).group(1) == Tessaril.__version__


@pytest.mark.parametrize("path, command", list(every_command()), ids=lambda v: " ".join(v) if isinstance(v, tuple) else "")
def test_every_command_has_useful_help_and_takes_v_after_its_name(path, command):
    result = invoke(*(path + ("--help",)))
    assert result.exit_code == 0, result.output
    assert "-v, --verbose" in result.output
    # A description beyond the usage line, and every option explained.
    assert len(result.output.split("Options:")[0].strip().splitlines()) >= 3
    for param in command.params:
        if isinstance(param, click.Option) and not param.hidden:
            assert param.help, "%s %s has no help" % (" ".join(path), param.opts)


@pytest.mark.parametrize(
    "args, level",
    [
        (("farm", "list"), logging.WARNING),
        (("farm", "list", "-v"), logging.INFO),
        (("-v", "farm", "list"), logging.INFO),
        (("-v", "farm", "list", "-v"), logging.DEBUG),
        (("farm", "list", "-vv"), logging.DEBUG),
        (("-q", "farm", "list"), logging.ERROR),
        (("farm", "list", "-q", "-v"), logging.ERROR),
    ],
)
def test_v_and_q_before_or_after_the_command_set_the_log_level(tmp_home, args, level):
    assert invoke(*args).exit_code == 0
    assert rlog.level == level


@pytest.mark.parametrize(
    "args, message",
    [
        (["farm", "add", "x", "--csv", "none.csv", "--capacity", "2"], "Error: no such file: none.csv"),
        (["farm", "add", "x", "--csv", "bad.csv", "--capacity", "2"], "Error: bad.csv: column 'power' must be numeric, but line 3 holds 'x'"),
        (["farm", "add", "x", "--csv", "bad.csv", "--capacity", "-1"], "Error: capacity must be a positive number of kW up to 1e+09, not -1.0"),
        # Options that do not go together: a usage error, exit 2.
        (["component", "add", "--family", "Estimator"], "2 Error: give one of --import-path, --code-file and --shipped"),
        (["component", "add", "--family", "Estimator", "--shipped", "ClipPower", "--class", "X"], "2 Error: --class goes with --code-file"),
        (["component", "add", "--family", "Weather", "--shipped", "ClipPower"], "Error: unknown family 'Weather'"),
        (["component", "update", "122", "--code-file", "none.py"], "Error: no such file: none.py"),
        (["component", "update", "122", "--code-file", "bad.csv"], "Error: component 122 (Ridge regression) has no stored code (its kind: import path)"),
        (["component", "show", "4242"], "Error: unknown component 4242: `tessaril catalogue` lists them"),
        # Ids beyond the databases' 64-bit integers name nothing.
        (["component", "show", str(2**63)], "Error: unknown component %d: `tessaril catalogue` lists them" % 2**63),
        (["component", "update", str(2**64), "--code-file", "bad.csv"], "Error: unknown component %d" % 2**64),
        (["promote", "--farm", "pv-denver", "--graph", str(2**63)], "Error: no graph with id %d" % 2**63),
        (["evaluate", str(2**64)], "Error: no graph with id %d" % 2**64),
        (["fleet", "add-measured", "--replicas", "1001"], "Error: replicas must be a whole number from 0 to 1000, not 1001"),
    ],
)
def test_bad_input_is_a_one_line_error(tmp_home, tmp_path, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.csv").write_text("time,power\n2024-01-01 00:00,1\n2024-01-01 01:00,x\n")
    status, message = (2, message[2:]) if message.startswith("2 ") else (1, message)
    result = invoke(*args)
    assert result.exit_code == status
    assert len(result.output.splitlines()) == 1 and result.output.startswith(message), result.output
