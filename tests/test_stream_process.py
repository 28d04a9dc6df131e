"""Stream behaviour seen from a separate process: the error log on stdout and interpreter exit."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from child_environment import python_child

PRELUDE = """
import sys, threading, time
import pytarn_device
from stream_support import Scripted
scripted = Scripted(pytarn_device, sys.argv[1])
"""


def run(plugin_paths, body: str, timeout: float = 30, **environment: str):
    """Runs `body` in a fresh interpreter; a hang fails the test through the timeout."""
    code = PRELUDE + textwrap.dedent(body)
    tests_dir = str(Path(__file__).parent)
    return subprocess.run(
        [sys.executable, "-c", code, str(plugin_paths["tarn_test_scripted_stream"])],
        capture_output=True, text=True, timeout=timeout, cwd=tests_dir,
        env={**python_child(tests_dir), **environment},
    )


def error_lines(stdout: str):
    return [line for line in stdout.splitlines() if "Error in callback: " in line]


def test_callback_none_logs_every_delivery(plugin_paths):
    result = run(plugin_paths, """
        device = scripted.device("owned 4", "error lost {} bytes", "owned 2", "end")
        stream = device.start_read_stream(0, None)
        scripted.wait_for("chunks_released", 2)
        time.sleep(0.2)
        stream.stop()
        aligned = scripted.device("owned 4", "end").start_aligned_read_stream(0, 4, None)
        time.sleep(0.2)
        aligned.stop()
    """)
    assert result.returncode == 0, result.stderr
    lines = error_lines(result.stdout)
    assert len(lines) == 6, result.stdout
    assert all(line.endswith("Error in callback: bad_function_call") for line in lines)
    assert all("[error]" in line for line in lines)


def test_a_raising_callback_is_logged_per_call_and_delivery_goes_on(plugin_paths):
    result = run(plugin_paths, """
        calls = []
        ended = threading.Event()
        def failing(data, error):
            calls.append(error)
            if data is None and error is None:
                ended.set()
            raise ValueError("bad {} value {0}")
        device = scripted.device("owned 4", "error_hex ff41", "owned 4", "end")
        with device.start_read_stream(0, failing):
            assert ended.wait(10)
        print("calls", len(calls))
    """)
    assert result.returncode == 0, result.stderr
    lines = error_lines(result.stdout)
    # Three calls raise; the error text that is not UTF-8 fails before its call.
    assert "calls 3" in result.stdout
    assert len([line for line in lines if "ValueError: bad {} value {0}" in line]) == 3
    assert len([line for line in lines if "UnicodeDecodeError" in line or "utf-8" in line]) == 1


EXITS = {
    "normally": "",
    "by sys.exit": "sys.exit(3)",
    "by an uncaught exception": "raise SystemError('script failed')",
}
EXIT_STATUS = {"normally": 0, "by sys.exit": 3, "by an uncaught exception": 1}

CONSUMERS = {
    "idle": """
        streams = [scripted.device("wait").start_read_stream(0, lambda d, e: None)]
    """,
    "delivering": """
        seen = []
        streams = [scripted.device("owned 256 10000000").start_read_stream(0, lambda d, e: seen.append(1)),
                   scripted.device("owned 100 10000000").start_aligned_read_stream(0, 64, lambda d, e: None)]
        while len(seen) < 1000:
            time.sleep(0.001)
    """,
    "inside a slow callback": """
        inside = threading.Event()
        def slow(data, error):
            inside.set()
            time.sleep(0.3)
        streams = [scripted.device("owned 8 1000").start_read_stream(0, slow)]
        inside.wait(10)
    """,
    "eight streams in line for the lock": """
        seen = [0] * 8
        def counting(index):
            def on_chunk(data, error):
                seen[index] += 1
                sum(range(100))  # Python work, so that the other consumers wait for their turns
            return on_chunk
        streams = [scripted.device("owned 256 10000000").start_read_stream(0, counting(index))
                   for index in range(8)]
        while min(seen) < 200:
            time.sleep(0.001)
    """,
    "eight streams in line behind a callback that never returns": """
        inside = threading.Event()
        seen = [0] * 7
        def never_returns(data, error):
            inside.set()
            threading.Event().wait()
        def counting(index):
            def on_chunk(data, error):
                seen[index] += 1
            return on_chunk
        streams = [scripted.device("owned 256 10000000").start_read_stream(0, never_returns)]
        inside.wait(10)
        streams += [scripted.device("owned 256 10000000").start_read_stream(0, counting(index))
                    for index in range(7)]
        while min(seen) < 200:
            time.sleep(0.001)
    """,
    "blocking the device on a full queue": """
        def slow(data, error):
            time.sleep(0.01)
        streams = [scripted.device("owned 8 100000").start_read_stream(0, slow, max_queue_elements=64)]
        time.sleep(0.1)
    """,
}


@pytest.mark.parametrize("consumers", CONSUMERS)
@pytest.mark.parametrize("how", EXITS)
def test_exit_with_running_streams(plugin_paths, how, consumers):
    # The interpreter does not destroy the streams the script still holds when it exits, so
    # their consumer threads end without being joined, as they should there: ThreadSanitizer
    # would report each as a leaked thread.
    quiet = {"TSAN_OPTIONS": os.environ["TSAN_OPTIONS"] + " report_thread_leaks=0"} if "TSAN_OPTIONS" in os.environ else {}
    result = run(plugin_paths, textwrap.dedent(CONSUMERS[consumers]) + EXITS[how] + "\n", **quiet)
    assert result.returncode == EXIT_STATUS[how], result.stderr
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr, result.stderr
    if how == "by an uncaught exception":
        assert "SystemError: script failed" in result.stderr


OPEN_READER = "reader = pytarn_stream.open_reader(device, 0)\n"
START_PUSH = "stream = device.start_read_stream(0, lambda data, error: None)\n"
# What lets the stream go, the device's script, and the counter that shows it is under way.
STOPS = (("stop=gated", "wait"), "stops")
LET_GO = {
    "reader, closed": (OPEN_READER + "reader.close()", *STOPS),
    "reader, left by a with block": (OPEN_READER + "with reader: pass", *STOPS),
    "reader, dropped": (OPEN_READER + "del reader", *STOPS),
    "push, stopped": (START_PUSH + "stream.stop()", *STOPS),
    "push, left by a with block": (START_PUSH + "with stream: pass", *STOPS),
    "push, dropped": (START_PUSH + "del stream", ("destroy=gated", "wait"), "gated_destroys"),
}


@pytest.mark.parametrize("how", LET_GO)
def test_a_stream_let_go_on_a_daemon_thread_while_the_interpreter_exits(plugin_paths, how):
    # The stop waits until the interpreter finalizes; the thread then takes the lock back. A
    # reader's is ended by a forced unwind through the module's code; a push stream's waits
    # for the process to end. The process exits as the script says.
    code, script, under_way = LET_GO[how]
    quiet = {"TSAN_OPTIONS": os.environ["TSAN_OPTIONS"] + " report_thread_leaks=0"} if "TSAN_OPTIONS" in os.environ else {}
    result = run(plugin_paths, f"""
        import pytarn_stream

        class OpensTheGateWhileFinalizing:
            def __del__(self, open_gate=scripted.open_gate, sleep=time.sleep):
                open_gate()
                sleep(0.5)

        _opener = OpensTheGateWhileFinalizing()
        # The thread's code has globals of its own: a frame over this module's would keep them,
        # and the object above with them, alive through finalization.
        code = {code!r}
        space = {{"pytarn_stream": pytarn_stream, "device": scripted.device(*{script!r})}}
        threading.Thread(target=exec, args=(code, space), daemon=True).start()
        scripted.wait_for({under_way!r}, 1)
        sys.exit(3)
    """, **quiet)
    assert result.returncode == 3, result.stderr
    assert "FATAL" not in result.stderr and "terminate" not in result.stderr, result.stderr


@pytest.mark.parametrize("kind", ["plain", "aligned"])
def test_kept_bytes_keep_the_plug_in_loaded(plugin_paths, tmp_path, kind):
    # Bytes a callback kept carry a release function (plain) or a buffer (aligned, escaped)
    # that the plug-in's code owns; they must outlive the device, its manager and every
    # handle without the library being unloaded under them.
    plugin = tmp_path / "libunloadable_scripted.so"
    plugin.write_bytes(plugin_paths["tarn_test_scripted_stream"].read_bytes())
    code = textwrap.dedent(f"""
        import gc, sys, threading
        import pytarn_device

        def mapped():
            with open("/proc/self/maps") as maps:
                return sys.argv[1] in maps.read()

        kept, ended = [], threading.Event()
        def keep(data, error):
            if data is not None:
                kept.append(memoryview(data))
            elif error is None:
                ended.set()

        manager = pytarn_device.get_device_manager(sys.argv[1])
        device = manager.create_device("owned 16\\nend")
        if "{kind}" == "plain":
            stream = device.start_read_stream(0, keep)
        else:
            stream = device.start_aligned_read_stream(0, 16, keep)
        assert ended.wait(10)
        stream.stop()
        del stream, device, manager
        gc.collect()
        assert mapped(), "unloaded while kept bytes still need it"
        assert bytes(kept[0]) == bytes(range(16))
        kept.clear()
        gc.collect()
        print("released")
    """)
    result = subprocess.run([sys.executable, "-c", code, str(plugin)], capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "released"


def test_exit_steps_of_the_script_still_see_their_streams_end(plugin_paths):
    # Exit steps run last-registered first: one a script registers after importing the module
    # runs before the module's own, while streams still deliver.
    result = run(plugin_paths, """
        import atexit
        ended = threading.Event()
        def on_chunk(data, error):
            if data is None and error is None:
                ended.set()
        stream = scripted.device("owned 16", "wait").start_read_stream(0, on_chunk)
        def stop_at_exit():
            stream.stop()
            print("end delivered:", ended.wait(5))
        atexit.register(stop_at_exit)
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "end delivered: True" in result.stdout


@pytest.mark.parametrize("start", ["start_read_stream(0, record)",
                                   "start_aligned_read_stream(0, 4, record)"])
def test_a_stream_torn_down_under_the_interpreter_lock_does_not_deadlock(plugin_paths, start):
    # The device plays its stream and destroys the queue's callback inside start_read_stream,
    # on the starting thread, which holds the interpreter lock: the consumer still needs that
    # lock to finish, so the teardown must give it back while it waits. A deadlock here holds
    # the lock for good, so only a separate process can see it.
    result = run(plugin_paths, f"""
        calls = []
        def record(data, error):
            calls.append((None if data is None else bytes(memoryview(data)), error))
        device = scripted.device("start=sync", "owned 8", "error sync", "end")
        stream = device.{start}
        assert stream is not None
        # The consumer may deliver some events while the teardown waits; those still queued
        # when the callback goes are dropped undelivered. Either way the chunk is released.
        assert scripted.counter("chunks_released") == 1
        played = [(bytes(range(8)), None), (None, "sync"), (None, None)]
        assert calls == played[: len(calls)], calls
        print("returned")
    """, timeout=20)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "returned" in result.stdout


def test_chunks_left_at_a_teardown_on_the_consumer_thread_go_before_the_plug_in(plugin_paths,
                                                                               tmp_path):
    # A callback stops its stream with a device that destroys the queue's callback in stop(),
    # on the consumer thread, while chunks are still queued, and drops every reference to the
    # plug-in: the thread frees those chunks as it ends, and their release function must still
    # be mapped then. No ctypes handle here: it would keep the plug-in loaded.
    plugin = tmp_path / "libscripted_unloadable.so"
    plugin.write_bytes(plugin_paths["tarn_test_scripted_stream"].read_bytes())
    code = textwrap.dedent("""
        import gc, sys, threading, time
        import pytarn_device
        holder, done = {}, threading.Event()
        def on_chunk(data, error):
            if data is not None and "stream" in holder:
                time.sleep(0.05)                 # lets the device queue more chunks
                holder.pop("stream").stop()      # stop=destroy: teardown on this thread
                holder.clear()
                done.set()
        manager = pytarn_device.get_device_manager(sys.argv[1])
        device = manager.create_device("stop=destroy\\nowned 4096 2000")
        holder.update(manager=manager, device=device)
        holder["stream"] = device.start_read_stream(0, on_chunk, max_queue_elements=100000)
        del manager, device
        assert done.wait(10)
        deadline = time.monotonic() + 10
        while sys.argv[1] in open("/proc/self/maps").read():
            assert time.monotonic() < deadline, "the plug-in stayed loaded"
            time.sleep(0.01)
            gc.collect()
        print("unloaded cleanly")
    """)
    result = subprocess.run([sys.executable, "-c", code, str(plugin)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "unloaded cleanly" in result.stdout


PUSH = "stream = device.start_read_stream(0, lambda data, error: delivered.append(data))"
READER = "stream = pytarn_stream.open_reader(device, 0)"
AFTER_A_FORK = {
    "push stream, stopped": (PUSH, "stream.stop()"),
    "push stream, left by a with block": (PUSH, "with stream: pass"),
    "push stream, dropped": (PUSH, "del stream"),
    "push stream, left to the exit": (PUSH, "pass"),
    "reader, read": (READER, "stream.read(timeout=1)"),
    "reader, iterated asynchronously": (READER, "asyncio.run(stream.aread())"),
    "reader, closed": (READER, "stream.close()"),
    "reader, left to the exit": (READER, "pass"),
}


@pytest.mark.parametrize("what", AFTER_A_FORK)
def test_a_child_of_a_fork_drops_the_streams_it_inherited(plugin_paths, what):
    # The device's thread holds its stream's lock while it waits, and the stop takes it: in the
    # child, where that thread is gone, stopping would wait for ever. The child must exit, a
    # read there must say why it cannot be, and the parent must not notice.
    start, in_child = AFTER_A_FORK[what]
    result = run(plugin_paths, f"""
        import asyncio, os, signal
        import pytarn_stream
        delivered = []
        device = scripted.device("owned 8 10", "wait")
        {start}
        scripted.wait_for("chunks_sent", 10)
        pid = os.fork()
        if pid == 0:
            try:
                {in_child}
            except RuntimeError as error:
                print("refused:", error, flush=True)
            sys.exit(0)
        deadline = time.monotonic() + 20
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                print("the child hung")
                break
            time.sleep(0.01)
        else:
            print("the child exited")
        if isinstance(stream, pytarn_stream.Reader):
            delivered = stream.read_many(10, timeout=10)
        stream.stop() if hasattr(stream, "stop") else stream.close()
        print("the parent got", sum(len(memoryview(chunk)) for chunk in delivered if chunk is not None), "bytes")
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "the child exited" in result.stdout.splitlines(), result.stdout + result.stderr
    assert "the parent got 80 bytes" in result.stdout.splitlines(), result.stdout + result.stderr
    refused = "refused: this reader was opened before os.fork()" in result.stdout
    assert refused == what.startswith(("reader, read", "reader, iterated")), result.stdout
