"""Readers seen from a separate process: a script may end with readers open or blocked."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from child_environment import python_child

PRELUDE = """
import sys, threading, time
import pytarn_device, pytarn_stream
from stream_support import Scripted
scripted = Scripted(pytarn_device, sys.argv[1])
"""

READERS = {
    "idle": """
        readers = [pytarn_stream.open_reader(scripted.device("wait"), 0)]
    """,
    "delivering, unread": """
        readers = [pytarn_stream.open_reader(scripted.device("owned 256 10000000"), 0),
                   pytarn_stream.open_reader(scripted.device("owned 100 10000000"), 0, 64)]
        readers[0].read(timeout=10)
        time.sleep(0.05)
    """,
    "blocked in another thread": """
        reader = pytarn_stream.open_reader(scripted.device("wait"), 0)
        threading.Thread(target=reader.read, daemon=True).start()
        time.sleep(0.05)
    """,
    "drained by daemon threads": """
        busy = pytarn_stream.open_reader(scripted.device("owned 64 100000000"), 0)
        slow = pytarn_stream.open_reader(scripted.device("wait"), 0)
        def drain():
            while busy.read() is not None:
                pass
        def poll():
            while True:
                try:
                    if slow.read(timeout=0.001) is None:
                        return
                except TimeoutError:
                    pass
        for target in (drain, poll):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.05)
    """,
    "kept chunks": """
        reader = pytarn_stream.open_reader(scripted.device("owned 64 100", "end"), 0)
        kept = reader.read_many(100, timeout=10)
    """,
}

EXITS = {"normally": ("", 0), "by sys.exit": ("sys.exit(3)", 3), "by an uncaught exception": ("raise SystemError('script failed')", 1)}


@pytest.mark.parametrize("readers", READERS)
@pytest.mark.parametrize("how", EXITS)
def test_exit_with_open_readers(plugin_paths, readers, how):
    tests_dir = str(Path(__file__).parent)
    ending, status = EXITS[how]
    code = PRELUDE + textwrap.dedent(READERS[readers]) + ending + "\n"
    result = subprocess.run(
        [sys.executable, "-c", code, str(plugin_paths["tarn_test_scripted_stream"])],
        capture_output=True, text=True, timeout=30, cwd=tests_dir, env=python_child(tests_dir),
    )
    assert result.returncode == status, result.stderr
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr, result.stderr
    assert "Exception ignored" not in result.stderr, result.stderr
