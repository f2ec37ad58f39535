"""Every page of the user guide runs, so that no example in it can rot.

Each page of docs/user-guide runs on its own, in a fresh workspace (a temporary
TESSARIL_HOME with its SQLite database, the current folder a temporary one):

- a fenced block whose info string is ``<lang> file=NAME`` is written to NAME
  in the current folder, not run;
- ``python`` blocks run in order, in one namespace per page;
- in ``console`` blocks each line starting with ``$ `` is a ``tessaril``
  command, run through click's CliRunner; it must exit 0 unless the line ends
  with ``# exit N``. The lines after it, up to the next command, are expected
  output: each non-empty one must appear in the output (as part of a line), in
  that order; a line that is exactly ``...`` matches anything. A command may go
  on over several lines, each but the last ending with a backslash;
- a block whose info string contains ``skip`` is shown, not run.
"""
import os
import re
import shlex
import sys

import pytest
from click.testing import CliRunner

from Tessaril.config import settings

GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "docs", "user-guide")
PAGES = sorted(name for name in os.listdir(GUIDE) if name.endswith(".md")) if os.path.isdir(GUIDE) else []
SETTING_VARIABLES = ("TESSARIL_HOME", "TESSARIL_DATABASE_URL", "TESSARIL_CUSTOM_CACHE_PATH", "TESSARIL_GRAPH_STORE_PATH")
_FENCE = re.compile(r"^(`{3,}|~{3,})\s*(.*)$")
_EXIT = re.compile(r"\s+#\s*exit\s+(\d+)\s*$")


def blocks(text):
    """(line number, info words, content) of every fenced block of a page."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opening = _FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        fence, info = opening.group(1), opening.group(2).split()
        start, i = i + 1, i + 1
        while i < len(lines) and not (lines[i].startswith(fence) and not lines[i].strip(fence[0]).strip()):
            i += 1
        found.append((start, info, "\n".join(lines[start:i]) + "\n"))
        i += 1
    return found


def commands(content):
    """(command line, expected exit status, expected lines) of a console block."""
    result = []
    lines = content.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.startswith("$ "):
            if line.strip() and not result:
                raise AssertionError("console block: output %r before any command" % line)
            if result:
                result[-1][2].append(line)
            continue
        command = line[2:]
        while command.endswith("\\") and i < len(lines):
            command = command[:-1].rstrip() + " " + lines[i].strip()
            i += 1
        status = 0
        marked = _EXIT.search(command)
        if marked:
            status = int(marked.group(1))
            command = command[: marked.start()]
        result.append((command.strip(), status, []))
    return result


def check_output(output, expected, where):
    lines = output.splitlines()
    position = 0
    for wanted in expected:
        wanted = wanted.rstrip()
        if not wanted.strip() or wanted.strip() == "...":
            continue
        while position < len(lines) and wanted.strip() not in lines[position]:
            position += 1
        if position == len(lines):
            raise AssertionError("%s: expected line %r not found (in order) in the output:\n%s" % (where, wanted, output))
        position += 1


def _forget_custom_modules():
    for name in [n for n in sys.modules if n == "custom" or n.startswith("custom.")]:
        del sys.modules[name]


@pytest.fixture
def fresh_workspace(tmp_path, monkeypatch):
    from Tessaril.db import models
    from Tessaril.logger import rlog

    for variable in SETTING_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("TESSARIL_HOME", str(tmp_path / "home"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    settings.reset()
    models.dispose_engine()
    _forget_custom_modules()
    level = rlog.level
    yield work
    rlog.setLevel(level)
    _forget_custom_modules()
    models.dispose_engine()
    monkeypatch.undo()
    settings.reset()


def run_page(name, work):
    from Tessaril.cli import main

    with open(os.path.join(GUIDE, name), encoding="utf-8") as handle:
        text = handle.read()
    namespace = {"__name__": "__guide__"}
    for line, info, content in blocks(text):
        where = "%s, block at line %d" % (name, line)
        if not info or "skip" in info:
            continue
        target = [word[len("file="):] for word in info[1:] if word.startswith("file=")]
        if target:
            path = os.path.normpath(os.path.join(str(work), target[0]))
            assert os.path.dirname(path).startswith(str(work)), "%s: file= must name a file in the current folder" % where
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(content)
        elif info[0] == "python":
            exec(compile(content, "%s:%d" % (name, line), "exec"), namespace)
        elif info[0] == "console":
            for command, status, expected in commands(content):
                args = shlex.split(command)
                assert args and args[0] == "tessaril", "%s: %r is not a tessaril command" % (where, command)
                result = CliRunner().invoke(main, args[1:], catch_exceptions=False)
                shown = "%s: $ %s" % (where, command)
                assert result.exit_code == status, "%s exited %s, not %s:\n%s" % (shown, result.exit_code, status, result.output)
                check_output(result.output, expected, shown)


@pytest.mark.parametrize("name", PAGES)
def test_the_page_runs(name, fresh_workspace):
    run_page(name, fresh_workspace)


def test_every_page_is_linked_from_the_index_and_the_index_from_the_readme():
    with open(os.path.join(GUIDE, "index.md"), encoding="utf-8") as handle:
        index = handle.read()
    assert [p for p in PAGES if p != "index.md" and "(%s)" % p not in index] == []
    with open(os.path.join(os.path.dirname(GUIDE), os.pardir, "README.md"), encoding="utf-8") as handle:
        assert "docs/user-guide/index.md" in handle.read()


@pytest.mark.parametrize(
    "content, expected",
    [
        ("$ tessaril farm list\nfarm\n...\npv-denver\n", [("tessaril farm list", 0, ["farm", "...", "pv-denver"])]),
        ("$ tessaril farm add x \\\n  --capacity 1  # exit 1\nError: x\n", [("tessaril farm add x --capacity 1", 1, ["Error: x"])]),
    ],
)
def test_console_blocks_are_read_as_commands_and_expected_lines(content, expected):
    assert commands(content) == expected


def test_expected_lines_must_come_in_order():
    check_output("a\nb\nc\n", ["a", "...", "c"], "here")
    with pytest.raises(AssertionError, match="'a' not found"):
        check_output("a\nb\nc\n", ["b", "a"], "here")


ROOT = os.path.dirname(os.path.dirname(GUIDE))
_LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


def _command_names():
    import click

    from Tessaril.cli import main

    names = []
    for name, command in main.commands.items():
        if isinstance(command, click.Group):
            names += ["%s %s" % (name, sub) for sub in command.commands]
        else:
            names.append(name)
    return names


def test_the_readme_is_a_short_front_door_naming_every_command():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as handle:
        readme = handle.read()
    assert len(readme.splitlines()) <= 150
    table = [line for line in readme.splitlines() if line.startswith("| `tessaril ")]
    # A row names each command in full: "tessaril farm add ...", or "farm list" beside it.
    missing = [name for name in _command_names() if not any(("tessaril %s" % name if " " not in name else name) in row for row in table)]
    assert missing == []


@pytest.mark.parametrize("page", ["README.md", "docs/development.md", "benchmarks/README.md"] + ["docs/user-guide/" + p for p in PAGES])
def test_every_relative_link_leads_to_a_file(page):
    path = os.path.join(ROOT, page)
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    broken = [
        target
        for target in _LINK.findall(text)
        if "://" not in target and not os.path.exists(os.path.normpath(os.path.join(os.path.dirname(path), target)))
    ]
    assert broken == []
