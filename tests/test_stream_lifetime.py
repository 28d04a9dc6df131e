"""How running streams end when a script drops them the ways ordinary and hostile scripts do: a
handle whose destructor waits for the device's own thread, streams that drop each other from
their callbacks, objects that own their own stream, and callbacks destroyed after the
interpreter is gone. Each runs in a child process: a deadlock here holds the interpreter lock
for good, and a crash ends the process."""

import os
import textwrap

import pytest

from test_stream_process import run

# After every scenario: no handle of the plug-in, no device thread and no consumer thread left.
SETTLED = """
    from stream_support import settled_thread_count
    scripted.wait_for("handles_alive", 0)
    scripted.wait_for("threads_alive", 0)
    assert settled_thread_count(baseline) <= baseline, (baseline, settled_thread_count(baseline))
    print("settled")
"""


# The baseline follows one thread's start and end: ThreadSanitizer starts a thread of its own
# with the first thread a process creates. (A joined thread may still be listed for a moment,
# so the count afterwards may also come out below it.)
BASELINE = """
warm_up = threading.Thread(target=lambda: None)
warm_up.start()
warm_up.join()
baseline = len(os.listdir('/proc/self/task'))
"""


def scenario(setup: str, body: str) -> str:
    return textwrap.dedent(setup) + BASELINE + textwrap.dedent(body) + textwrap.dedent(SETTLED)


DROPS = {
    "leaving a with block": """
        with device.start_read_stream(0, on_chunk):
            time.sleep(0.2)
    """,
    "dropping the handle": """
        stream = device.start_read_stream(0, on_chunk)
        time.sleep(0.2)
        del stream
    """,
    "collecting a cycle holding it": """
        cycle = [device.start_read_stream(0, on_chunk)]
        cycle.append(cycle)
        time.sleep(0.2)
        del cycle
        gc.collect()
    """,
    "an error pending while it goes": """
        def fail_holding_it():
            stream = device.start_read_stream(0, on_chunk)
            time.sleep(0.2)
            raise KeyError("pending")
        try:
            fail_holding_it()
        except KeyError as error:
            assert error.args == ("pending",), error.args
    """,
}


@pytest.mark.parametrize("drop", DROPS)
@pytest.mark.parametrize("start", ["start_read_stream(0, ", "start_aligned_read_stream(0, 4, "])
def test_a_handle_that_joins_the_thread_owning_the_callback_goes_promptly(plugin_paths, drop, start):
    # The device's own thread destroys the callback as it ends and the handle's destructor
    # joins that thread: the teardown there waits for the consumer, which needs the interpreter
    # lock to let the callable go, so whoever destroys the handle must not keep the lock.
    result = run(plugin_paths, scenario("""
        import gc, os
        device = scripted.device("stop=record", "owner=thread", "owned 16 5", "wait")
        received = []
        def on_chunk(data, error):
            received.append(error)
    """, DROPS[drop].replace("start_read_stream(0, ", start)), timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "settled" in result.stdout


def test_two_streams_that_drop_each_other_from_their_callbacks_both_end(plugin_paths):
    # Each callback drops the other stream's last reference while the other is inside its own
    # callback doing the same: each device tears its queue down on the other stream's consumer
    # thread, and neither consumer may wait there for the other.
    result = run(plugin_paths, scenario("""
        import os
        both_inside = threading.Barrier(2, timeout=10)
        streams, dropped = {}, []
        def dropping(other):
            def on_chunk(data, error):
                if data is not None:
                    both_inside.wait()
                    streams.pop(other)
                    dropped.append(other)
            return on_chunk
    """, """
        streams["a"] = scripted.device("wait", "owned 8", "wait").start_read_stream(0, dropping("b"))
        streams["b"] = scripted.device("wait", "owned 8", "wait").start_read_stream(0, dropping("a"))
        scripted.open_gate()
        deadline = time.monotonic() + 10
        while len(dropped) < 2:
            assert time.monotonic() < deadline, dropped
            time.sleep(0.01)
        assert sorted(dropped) == ["a", "b"] and streams == {}
    """), timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "settled" in result.stdout


@pytest.mark.parametrize("let_go", ["stream.stop()", "del stream"])
def test_a_stream_let_go_from_another_streams_callback_calls_nothing_once_that_returns(plugin_paths, let_go):
    # B's callback gives the interpreter lock back inside its call while A's callback lets B go.
    # B's teardown runs on A's consumer thread, which cannot join B's consumer: it waits for the
    # call under way instead, so B's call has returned when the stop does, and none comes after.
    result = run(plugin_paths, scenario("""
        import os
        inside_b = threading.Event()
        b_calls, seen_when_let_go = [], []
        def on_b(data, error):
            b_calls.append("called")
            inside_b.set()
            time.sleep(0.2)  # the lock goes to A's consumer meanwhile
            b_calls.append("returned")
        streams = {}
        def on_a(data, error):
            if data is not None and "b" in streams:
                assert inside_b.wait(10)
                stream = streams.pop("b")
                LET_GO
                seen_when_let_go.append(list(b_calls))
    """.replace("LET_GO", let_go), """
        streams["b"] = scripted.device("stop=destroy", "owned 8", "wait").start_read_stream(0, on_b)
        assert inside_b.wait(10)
        a = scripted.device("owned 8", "wait").start_read_stream(0, on_a)
        deadline = time.monotonic() + 10
        while not seen_when_let_go:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        a.stop()
        del a
        scripted.wait_for("handles_alive", 0)
        assert seen_when_let_go == [["called", "returned"]] and b_calls == ["called", "returned"], (
            seen_when_let_go, b_calls)
    """), timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "settled" in result.stdout


@pytest.mark.parametrize("start", ["start_read_stream(0, self.on_data)",
                                   "start_aligned_read_stream(0, 8, self.on_data)"])
def test_an_object_owning_its_own_stream_is_collected(plugin_paths, start):
    # The object holds its stream, whose chain holds the object's bound method: the collector
    # must see that cycle and free it, ending every stream and its threads.
    result = run(plugin_paths, scenario("""
        import gc, os
        class Acquirer:
            def __init__(self, device):
                self.chunks = 0
                self.stream = device.START
            def on_data(self, data, error):
                if data is not None:
                    self.chunks += 1
    """.replace("START", start), """
        gc.disable()   # only the explicit collection below may free the cycles
        acquirers = [Acquirer(scripted.device("owned 8 3", "wait")) for _ in range(20)]
        deadline = time.monotonic() + 10
        while sum(acquirer.chunks for acquirer in acquirers) < 60:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert scripted.counter("handles_alive") == 20
        del acquirers
        gc.collect()
    """), timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "settled" in result.stdout


EXITS = {"normally": ("", 0), "by sys.exit": ("sys.exit(3)", 3)}


@pytest.mark.parametrize("how", EXITS)
def test_a_callback_destroyed_after_the_interpreter_is_gone_touches_nothing_of_it(plugin_paths, how):
    # The handle's destructor hands the callback to a thread of the plug-in's, which destroys
    # it once the interpreter has finalized (the process waits for that thread as it exits).
    quiet = {"TSAN_OPTIONS": os.environ["TSAN_OPTIONS"] + " report_thread_leaks=0"} if "TSAN_OPTIONS" in os.environ else {}
    exit_step, status = EXITS[how]
    result = run(plugin_paths, f"""
        stream = scripted.device("drop=late 300", "owned 8 2", "wait").start_read_stream(0, lambda data, error: None)
        scripted.wait_for("chunks_sent", 2)
        del stream
        {exit_step}
    """, timeout=30, **quiet)
    assert result.returncode == status, result.stdout + result.stderr
    assert "Fatal" not in result.stderr, result.stderr
