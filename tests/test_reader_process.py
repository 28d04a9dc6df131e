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


def run_child_on(code, plugin):
    tests_dir = str(Path(__file__).parent)
    return subprocess.run([sys.executable, "-c", code, str(plugin)], capture_output=True, text=True, timeout=60,
                          cwd=tests_dir, env=python_child(tests_dir))


def run_child(code, plugin_paths):
    return run_child_on(PRELUDE + textwrap.dedent(code), plugin_paths["tarn_test_scripted_stream"])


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


# A stream that trickles 4-byte chunks, one every 100 us: a long read mostly finds the next one
# within its poll, so it seldom sleeps. It must still run Python's signal handlers, at once (a
# read that held on ran them only when the stream stalled, a second later or more).
TRICKLING = "name=sim0 pattern=ramp rate=40000 chunk=4"
WANTED = 400_000  # 10 s of the stream: far longer than an interrupt may take
LONG_READS = {
    "read": "for chunk in reader:\n    got += bytes(chunk)\n    if len(got) >= WANTED: break",
    "read_many": "while len(got) < WANTED:\n    got += b''.join(bytes(chunk) for chunk in reader.read_many(1000))",
    "read_into": "buffer = bytearray(WANTED)\ngot += buffer[:reader.read_into(buffer)]",
}


@pytest.mark.parametrize("how", LONG_READS)
def test_ctrl_c_ends_a_long_read_of_a_trickling_stream_and_loses_nothing(simulator_path, how):
    code = f"""
        import os, signal, sys, threading, time
        import pytarn_device, pytarn_stream
        device = pytarn_device.get_device_manager(sys.argv[1]).create_device({TRICKLING!r})
        reader = pytarn_stream.open_reader(device, 0)
        WANTED, got, sent = {WANTED}, bytearray(), []
        def interrupt():
            # Once the read has taken something: then it is under way, however slow the start.
            for _ in range(10_000):
                if reader.position > 0:
                    break
                time.sleep(0.001)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
{textwrap.indent(LONG_READS[how], " " * 12)}
            print("not interrupted")
        except KeyboardInterrupt:
            took = time.monotonic() - sent[0]
            # The stream goes on where the script's bytes end; a read_into that had copied
            # bytes gives them back to come first. (A loop may lose the chunk it had taken
            # when the interrupt came between two of its own steps: the script's, not the reader's.)
            before = reader.position
            tail = bytes(reader.read(timeout=10))
            in_order = all(byte == n % 256 for n, byte in enumerate(got)) and tail[0] == before % 256
            print("interrupted", "in time" if took < 0.5 else f"after {{took:.1f}} s",
                  "in order" if in_order else "out of order",
                  "given back" if before == len(got) else f"{{before - len(got)}} bytes held by the script")
    """
    result = run_child_on(textwrap.dedent(code), simulator_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("interrupted in time in order"), result.stdout + result.stderr
    if how == "read_into":
        assert result.stdout == "interrupted in time in order given back\n", result.stdout


def test_ctrl_c_ends_a_long_acquire_of_a_trickling_stream(simulator_path):
    code = f"""
        import signal, sys, threading, time
        import pytarn_device, pytarn_stream
        device = pytarn_device.get_device_manager(sys.argv[1]).create_device({TRICKLING!r})
        sent = []
        def interrupt():
            time.sleep(0.3)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            pytarn_stream.acquire(device, 0, {WANTED})
            print("not interrupted")
        except KeyboardInterrupt:
            took = time.monotonic() - sent[0]
            print("interrupted", "in time" if took < 0.5 else f"after {{took:.1f}} s")
    """
    result = run_child_on(textwrap.dedent(code), simulator_path)
    assert (result.returncode, result.stdout) == (0, "interrupted in time\n"), result.stderr
