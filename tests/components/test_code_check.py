"""Stored code is loaded for its check in a child process with a time limit:
code that loops, sleeps, exits or crashes as it loads is a one-line error, and
nothing is stored or changed."""
import os
import time

import pytest
from click.testing import CliRunner

from Tessaril import components
from Tessaril.config import settings
from Tessaril.db.models import ModulesTB
from Tessaril.logger import rlog

GOOD = "class Steady(object):\n    def fit(self, X, y):\n        return self\n\n    def predict(self, X):\n        return [0.0] * len(X)\n"

# The limit: 2 s where the code never finishes; ample where it ends at once, so that
# a child slow to start on a loaded machine (CI runs several suites side by side)
# is not taken for a hang.
BAD_TOPS = [
    ("import time\nwhile True:\n    time.sleep(0)\n", 2, "did not finish loading within 2 s"),
    ("import time\ntime.sleep(600)\n", 2, "did not finish loading within 2 s"),
    ("import sys\nsys.exit(0)\n", 60, "exits when it runs (SystemExit: 0)"),
    ("import os\nos._exit(0)\n", 60, "ended its process with exit status 0 while it was loaded to be checked"),
    ("import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n", 60, "crashed (SIGSEGV) while it was loaded to be checked"),
]


def invoke(home, *arguments):
    from Tessaril.cli import main

    level = rlog.level
    result = CliRunner().invoke(main, [str(a) for a in arguments] + ["--home", str(home)])
    rlog.setLevel(level)
    return result


@pytest.mark.parametrize("top, limit, message", BAD_TOPS, ids=["loop", "sleep", "sys-exit", "os-exit", "crash"])
def test_code_that_hangs_exits_or_crashes_as_it_loads_is_refused_and_nothing_is_stored(tmp_home, tmp_path, monkeypatch, top, limit, message):
    good = components.add_component("Estimator", code=GOOD)
    monkeypatch.setattr(settings, "CODE_CHECK_TIMEOUT", limit)
    before = ModulesTB.find()
    new, changed = tmp_path / "new.py", tmp_path / "changed.py"
    new.write_text(GOOD.replace("Steady", "Shaky") + top)
    changed.write_text(GOOD + top)

    started = time.monotonic()
    added = invoke(tmp_home, "component", "add", "--family", "Estimator", "--code-file", new)
    updated = invoke(tmp_home, "component", "update", good, "--code-file", changed)
    assert time.monotonic() - started < 20 + (limit if limit > 2 else 0)
    for result, path in ((added, new), (updated, changed)):
        assert result.exit_code == 1, result.output
        (line,) = result.output.strip().splitlines()
        assert line.startswith("Error: %s " % path) and message in line, line
    assert ModulesTB.find() == before


def test_code_that_loads_is_stored_without_running_in_this_process(tmp_home, tmp_path):
    marker = tmp_path / "ran"
    code = GOOD + "import os\nopen(%r, 'a').write('%%d\\n' %% os.getpid())\n" % str(marker)
    component_id = components.add_component("Estimator", code=code)
    # The check's child ran it; this process did not.
    runs = set(marker.read_text().split())
    assert len(runs) == 1 and str(os.getpid()) not in runs
    assert ModulesTB.find_one(id=component_id)["code"] == code
