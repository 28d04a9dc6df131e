"""Readers seen from a separate process: a script may end with readers open or blocked."""

import os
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


def run_child(code, plugin_paths):
    tests_dir = str(Path(__file__).parent)
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(plugin_paths["tarn_test_scripted_stream"])],
        capture_output=True, text=True, timeout=60, cwd=tests_dir, env=python_child(tests_dir),
    )


@pytest.mark.parametrize("alignment", [None, 4])
@pytest.mark.parametrize("subclass", [False, True], ids=["class", "Python subclass"])
def test_a_device_made_by_new_alone_is_refused(plugin_paths, subclass, alignment):
    result = run_child(f"""
        cls = type("SubDevice", (pytarn_device.Device,), {{}}) if {subclass} else pytarn_device.Device
        try:
            pytarn_stream.open_reader(cls.__new__(cls), 0, {alignment})
        except TypeError as error:
            assert cls.__name__ in str(error) and "holds no native object" in str(error), error
            print("refused")
    """, plugin_paths)
    assert (result.returncode, result.stdout) == (0, "refused\n"), result.stderr


def test_a_signal_during_the_poll_before_a_read_parks_is_handled_at_once(plugin_paths):
    # The timer fires 50 us into each read, mostly inside the poll that comes before parking.
    # Held back, the handler's KeyboardInterrupt would come only after the read timed out. On a
    # slow run the timer can fire before the read begins, even inside setitimer: that is why it
    # is armed inside the try.
    result = run_child("""
        import signal
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        reader = pytarn_stream.open_reader(scripted.device("wait"), 0)
        for attempt in range(20):
            try:
                signal.setitimer(signal.ITIMER_REAL, 50e-6)
                reader.read(timeout=1)
            except KeyboardInterrupt:
                continue
            except TimeoutError:
                raise SystemExit(f"attempt {attempt}: the signal was held back until the timeout")
        print("interrupted")
    """, plugin_paths)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr


# UndefinedBehaviorSanitizer checks that memory can be read through a pipe: with no descriptor
# left it takes the caught exception's vtable for unreadable and fails the child.
@pytest.mark.skipif(os.environ.get("PYTARN_TEST_SANITIZER") == "address",
                    reason="not under the address sanitizer: UBSan's checks need descriptors, which this test uses up")
def test_out_of_descriptors_a_reader_fails_with_the_systems_error(plugin_paths):
    result = run_child("""
        import errno, os, resource
        readers = []
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 8, hard))
        try:
            for _ in range(100):
                readers.append(pytarn_stream.open_reader(scripted.device("wait"), 0))
        except OSError as error:
            print(type(error).__name__, errno.errorcode[error.errno], error.strerror)
        for reader in readers:
            reader.close()
        print("starts", scripted.counter("starts"), "of", len(readers) + 1)
    """, plugin_paths)
    lines = result.stdout.splitlines() + ["", ""]
    assert lines[0] == "OSError EMFILE eventfd: Too many open files", result.stdout + result.stderr
    # The reader that failed started nothing.
    starts, _, attempted = lines[1].split()[1:]
    assert int(starts) == int(attempted) - 1, result.stdout
