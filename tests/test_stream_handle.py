"""DataStream: stop, the with block, and the ends of a stream that must neither hang nor crash."""

import gc
import threading
import time
import weakref

import pytest

import pytarn_device
from stream_support import CallRecorder, settled_thread_count, thread_count, within

pytestmark = pytest.mark.usefixtures("fresh_counters")


def running(scripted, *script):
    return scripted.device("stop=record", *script).start_read_stream(0, CallRecorder())


def test_with_gives_the_stream_itself_and_stops_once(scripted):
    stream = running(scripted, "wait")
    with stream as entered:
        assert entered is stream
        assert scripted.counter("stops") == 0
    assert scripted.counter("stops") == 1


def test_an_exception_in_the_with_block_propagates_after_one_stop(scripted):
    with pytest.raises(KeyError, match="inside"):
        with running(scripted, "wait"):
            raise KeyError("inside")
    assert scripted.counter("stops") == 1


def test_exit_checks_its_first_argument_before_stopping(scripted):
    stream = running(scripted, "wait")
    with pytest.raises(TypeError):
        stream.__exit__(1, None, None)
    assert scripted.counter("stops") == 0
    assert stream.__exit__(None, None, None) is None
    assert stream.__exit__(ValueError, ValueError("x"), object()) is None
    assert scripted.counter("stops") == 2
    with pytest.raises(TypeError):
        stream.__exit__(None, None)


def test_every_stop_reaches_the_handle(scripted):
    stream = running(scripted, "wait")
    stream.stop()
    stream.stop()
    with stream:
        pass
    assert scripted.counter("stops") == 3


def test_stop_releases_the_interpreter_lock(scripted):
    # A stop that ends the device's thread while that thread waits for a Python thread.
    stream = scripted.device("stop=end", "wait").start_read_stream(0, CallRecorder())
    opener = threading.Timer(0.05, scripted.open_gate)
    opener.start()
    within(10, stream.stop)
    opener.join()


def test_dropping_the_last_reference_destroys_the_handle_once(scripted):
    stream = running(scripted, "wait")
    assert scripted.counter("handles_alive") == 1
    del stream
    assert scripted.counter("handles_alive") == 0


def test_a_stream_keeps_its_device_alive(scripted):
    device = scripted.device("stop=record", "wait")
    device_alive = weakref.ref(device)
    stream = device.start_read_stream(0, CallRecorder())
    del device
    gc.collect()
    assert device_alive() is not None
    del stream
    assert device_alive() is None


def busy_callback(seen):
    def callback(data, error):
        seen.append(threading.get_ident())
        time.sleep(0.001)  # lets the Python thread run while deliveries go on
    return callback


@pytest.mark.parametrize("stop", ["end", "destroy"])
def test_dropping_a_delivering_stream_returns_promptly(scripted, stop):
    seen = []
    stream = scripted.device(f"stop={stop}", "owned 64 100000").start_read_stream(
        0, busy_callback(seen)
    )
    while not seen:
        time.sleep(0.001)
    threads = thread_count()
    holder = [stream]
    del stream
    within(10, holder.clear)  # the handle's destructor joins device and consumer threads
    assert scripted.counter("handles_alive") == 0
    assert settled_thread_count(threads - 2) <= threads - 2


def test_garbage_collector_destroying_a_running_stream_returns_promptly(scripted):
    seen = []

    class Cycle:
        pass

    cycle = Cycle()
    cycle.self = cycle
    cycle.stream = scripted.device("owned 64 100000").start_read_stream(0, busy_callback(seen))
    while not seen:
        time.sleep(0.001)
    del cycle
    within(10, gc.collect)
    assert scripted.counter("handles_alive") == 0


@pytest.mark.parametrize("stop", ["end", "destroy"])
@pytest.mark.parametrize("kind", ["plain", "aligned"])
def test_stop_from_inside_the_streams_own_callback(scripted, stop, kind):
    holder = {}
    calls = []
    stopped = threading.Event()

    def callback(data, error):
        calls.append((data is None, error))
        if len(calls) == 3:
            holder["stream"].stop()
            stopped.set()

    device = scripted.device(f"stop={stop}", "owned 8 1000")
    if kind == "plain":
        holder["stream"] = device.start_read_stream(0, callback)
    else:
        holder["stream"] = device.start_aligned_read_stream(0, 4, callback)
    assert stopped.wait(10)
    time.sleep(0.05)
    delivered = len(calls)
    time.sleep(0.05)
    assert len(calls) == delivered, "delivery goes on after stop"
    if stop == "end":
        assert calls[-1] == (True, None)
    within(10, holder.clear)
    assert scripted.counter("handles_alive") == 0


def test_stream_dropped_by_its_own_callback(scripted):
    holder = {}
    dropped = threading.Event()

    def callback(data, error):
        if "stream" in holder:
            del holder["stream"]  # the last reference: destroyed on the consumer thread
            dropped.set()

    holder["stream"] = scripted.device("stop=destroy", "wait", "owned 8 100").start_read_stream(
        0, callback
    )
    scripted.open_gate()
    assert dropped.wait(10)
    scripted.wait_for("handles_alive", 0)
