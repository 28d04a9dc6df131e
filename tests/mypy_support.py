"""mypy over many small modules in one run, and each module's own report.

A mypy run costs seconds, most of them spent loading the standard library's stubs, so a table
of uses is checked in one run: every row is written as a module of its own and mypy's report
is split back into rows by file name.
"""

import subprocess
import sys
from collections.abc import Mapping
from pathlib import Path

TIMEOUT = 300


def mypy_each(directory: Path, sources: Mapping[str, str]) -> dict[str, list[str]]:
    """Writes each source into `directory` as a module of its own, checks them all with one
    `mypy --strict` and returns, under each source's key, the lines mypy reported for it."""
    modules = {key: f"use_{number}.py" for number, key in enumerate(sources)}
    for key, name in modules.items():
        (directory / name).write_text(sources[key])
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", *modules.values()],
        cwd=directory, capture_output=True, text=True, timeout=TIMEOUT)
    # 1 says that errors were reported; anything else but 0 (a crash, a syntax error that stops
    # the run) leaves every row without an answer.
    assert result.returncode in (0, 1), result.stdout + result.stderr
    lines = result.stdout.splitlines()
    reported = {key: [line for line in lines if line.startswith(f"{name}:")] for key, name in modules.items()}
    # A line for no row (an error in an installed stub, say) must fail the table, as it would
    # fail a row checked on its own.
    unclaimed = [line for line in lines if not any(line in rows for rows in reported.values())]
    assert not unclaimed, result.stdout + result.stderr
    assert bool(lines) == (result.returncode == 1), result.stdout + result.stderr
    return reported
