"""The guide's shell commands that need nothing built beside the package run as written: every
`pytarn` command on the simulator ends by itself with status 0, and a `pip wheel` line, or a
`pip install` of an extra, names the project by its path."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

from child_environment import python_child

ROOT = Path(__file__).resolve().parent.parent
GUIDE = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SH_BLOCK = re.compile(r"```sh\n(.*?)```", re.S)


def commands(start):
    for page in GUIDE:
        for block in SH_BLOCK.findall(page.read_text()):
            for line in block.splitlines():
                command = line.partition("  #")[0].strip()
                if command.startswith(start):
                    yield page.relative_to(ROOT), command


def test_every_pytarn_command_on_the_simulator_ends_by_itself(tmp_path):
    found = [(page, command) for page, command in commands("pytarn ")
             if command.split()[1] in ("plugins", "devices") or "simulator" in shlex.split(command)]
    assert len(found) >= 8, found
    # `pytarn` is `python -m pytarn_stream`; run so, without a shell, the command runs in the
    # interpreter under test (a sanitized one under `make sanitize`, whose run-time a shell does
    # not survive), with its words split as a shell splits them.
    environment = python_child()
    # All at once, each in a directory of its own: the longest (10 s of a paced recording) sets the time.
    running = []
    for number, (page, command) in enumerate(found):
        directory = tmp_path / str(number)
        directory.mkdir()
        words = shlex.split(command)
        assert words[0] == "pytarn" and not set(words) & {"|", "&&", ";", ">"}, command
        running.append((page, command, subprocess.Popen([sys.executable, "-m", "pytarn_stream", *words[1:]],
                                                        cwd=directory, env=environment,
                                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                        text=True)))
    failed = []
    for page, command, process in running:
        try:
            _, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            failed.append((page, command, "did not end within 120 s"))
            continue
        if process.returncode != 0 or stderr:
            failed.append((page, command, process.returncode, stderr))
    assert failed == []


def test_pip_wheel_lines_name_the_project_by_its_path():
    found = list(commands("pip wheel"))
    assert found
    for page, command in found:
        project = shlex.split(command)[-1]
        assert project.startswith(("./", "/")), f"{page}: {command!r}: pip takes a bare name for a package on an index"
    # The project's extras too: it is installed from a clone, not an index.
    with_extras = [(page, command) for page, command in commands("pip install") if "[" in command]
    assert with_extras
    for page, command in with_extras:
        for project in (word for word in shlex.split(command) if "[" in word):
            assert project.startswith((".", "/")), f"{page}: {command!r}: pip takes a bare name for a package on an index"
