"""The consumer's wait policy, chosen by PYTARN_WAIT_POLICY when a stream starts: refused values,
delivery across sleeps, an idle passive consumer that sleeps, and a stop that wakes it."""

import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy
import pytest

import pytarn_device
from child_environment import python_child
from stream_support import CallRecorder, pattern, settled_thread_count, thread_count

pytestmark = pytest.mark.usefixtures("fresh_counters")

VARIABLE = "PYTARN_WAIT_POLICY"
# Long enough after an event for a passive consumer to have given up polling and gone to sleep.
PAST_THE_POLL_WINDOW = 0.05


def start_plain(device, callback):
    return device.start_read_stream(0, callback)


def start_aligned(device, callback):
    return device.start_aligned_read_stream(0, 1, callback)


@pytest.fixture
def policy(monkeypatch):
    """Sets the variable for the starts of one test; None leaves it unset."""
    def choose(value):
        if value is None:
            monkeypatch.delenv(VARIABLE, raising=False)
        else:
            monkeypatch.setenv(VARIABLE, value)
    return choose


@pytest.mark.parametrize("start", [start_plain, start_aligned])
@pytest.mark.parametrize("value", ["passive", "PASSIVE", "Passive", "active", "ACTIVE", "", None])
def test_accepted_values_deliver_every_event_in_order_across_an_idle_gap(scripted, policy, start,
                                                                          value):
    policy(value)
    device = scripted.device("owned 5", "error between", "wait", "owned 7", "end")
    recorder = CallRecorder()
    with start(device, recorder):
        scripted.wait_for("chunks_sent", 1)
        time.sleep(PAST_THE_POLL_WINDOW)
        scripted.open_gate()
        calls = recorder.wait()
    assert calls == [(pattern(0, 5), None), (None, "between"), (pattern(5, 7), None), (None, None)]


@pytest.mark.parametrize("start", [start_plain, start_aligned])
@pytest.mark.parametrize("value", ["bogus", "passive ", " active", "1", "on", "actively", "pasive"])
def test_other_values_are_refused_before_anything_starts(scripted, policy, start, value):
    policy(value)
    device = scripted.device("owned 4", "end")
    threads = thread_count()
    calls = []
    with pytest.raises(ValueError) as raised:
        start(device, calls.append)
    assert str(raised.value) == f"{VARIABLE} must be 'active' or 'passive', got {value!r}"
    assert scripted.counter("starts") == 0
    assert settled_thread_count(threads) == threads
    assert calls == []


def test_the_variable_is_read_at_every_start(scripted, policy):
    device = scripted.device("wait")
    policy("passive")
    first = device.start_read_stream(0, CallRecorder())
    policy("neither")
    with pytest.raises(ValueError, match="got 'neither'"):
        device.start_read_stream(0, CallRecorder())
    policy("active")
    second = device.start_read_stream(0, CallRecorder())
    first.stop()
    second.stop()
    assert scripted.counter("starts") == 2


def cpu_ticks(tid: int) -> int:
    fields = Path(f"/proc/self/task/{tid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime, fields 14 and 15 of stat


def test_an_idle_passive_consumer_sleeps_and_the_next_event_wakes_it(scripted, policy):
    policy("passive")
    device = scripted.device("owned 3", "wait", "owned 4", "end")
    before = set(os.listdir("/proc/self/task"))
    recorder = CallRecorder()
    stream = device.start_read_stream(0, recorder)
    started = [int(tid) for tid in set(os.listdir("/proc/self/task")) - before]
    assert started, "the stream started no thread"
    scripted.wait_for("chunks_sent", 1)
    time.sleep(PAST_THE_POLL_WINDOW)
    # The consumer and the device's thread, which waits for the gate, both sleep: an active
    # consumer would spend nearly all of this second on a CPU.
    ticks = {tid: cpu_ticks(tid) for tid in started}
    time.sleep(0.5)
    spent = {tid: cpu_ticks(tid) - ticks[tid] for tid in started}
    assert all(value <= 2 for value in spent.values()), spent
    scripted.open_gate()
    assert recorder.wait() == [(pattern(0, 3), None), (pattern(3, 4), None), (None, None)]
    stream.stop()


def test_a_stream_paced_slower_than_the_poll_window_delivers_every_byte(simulator_path, policy):
    policy("passive")
    manager = pytarn_device.get_device_manager(simulator_path)
    chunk, count = 4096, 200
    # A chunk every 0.5 ms: the consumer goes to sleep before most of them.
    device = manager.create_device(f"pattern=counter chunk={chunk} total={chunk * count} "
                                   f"rate={chunk * 2000}")
    received = bytearray()
    ended = threading.Event()

    def collect(data, error):
        assert error is None
        if data is None:
            ended.set()
        else:
            received.extend(memoryview(data))

    with device.start_read_stream(0, collect, chunk_size=chunk):
        assert ended.wait(30)
    expected = numpy.arange(chunk * count // 4, dtype="<u4").view(numpy.uint8)
    assert numpy.array_equal(numpy.frombuffer(received, dtype=numpy.uint8), expected)


STOP_WHILE_ASLEEP = """
import sys, time
import pytarn_device
from stream_support import Scripted, CallRecorder
scripted = Scripted(pytarn_device, sys.argv[1])
device = scripted.device({script!r}, "owned 4", "wait")
stream = device.{start}
scripted.wait_for("chunks_sent", 1)
time.sleep(0.05)
started = time.monotonic()
stream.stop()
del stream
print("stopped in", time.monotonic() - started)
"""


@pytest.mark.parametrize("start", ["start_read_stream(0, CallRecorder())",
                                   "start_aligned_read_stream(0, 2, CallRecorder())"])
# With stop=destroy the device tears the queue down at once, and only the stop request can
# wake the consumer; by default the scripted device sends the end first, an event to wake for.
@pytest.mark.parametrize("script", ["stop=destroy", ""], ids=["teardown", "end event"])
def test_stopping_a_sleeping_consumer_returns(plugin_paths, start, script):
    code = STOP_WHILE_ASLEEP.format(script=script, start=start)
    tests_dir = str(Path(__file__).parent)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), str(plugin_paths["tarn_test_scripted_stream"])],
        capture_output=True, text=True, timeout=30, cwd=tests_dir,
        env={**python_child(tests_dir), VARIABLE: "passive"},
    )
    assert result.returncode == 0, result.stderr
    assert "stopped in" in result.stdout
