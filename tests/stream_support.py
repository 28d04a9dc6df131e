"""Helpers for the read-stream tests: the scripted test plug-in, the callback that records its
calls, deadlines. The fixtures over them (`scripted`, `fresh_counters`) are in conftest.py."""

import asyncio
import ctypes
import os
import threading
import time

PATTERN_MODULUS = 251


def pattern(offset: int, length: int) -> bytes:
    """The scripted device's bytes at stream offsets [offset, offset + length)."""
    return bytes((offset + i) % PATTERN_MODULUS for i in range(length))


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def settled_thread_count(limit: int, timeout: float = 5.0) -> int:
    """The thread count once it is at most `limit`, or when `timeout` ran out. A joined thread
    can stay listed in /proc for a moment after the join returned, longer under a sanitizer."""
    deadline = time.monotonic() + timeout
    while (count := thread_count()) > limit and time.monotonic() < deadline:
        time.sleep(0.001)
    return count


class Scripted:
    """The scripted stream plug-in: its manager and the counters it exports to ctypes."""

    def __init__(self, module, path):
        self.manager = module.get_device_manager(path)
        self.library = ctypes.CDLL(str(path))
        self.library.tarn_stream_counter.restype = ctypes.c_int64
        self.library.tarn_stream_counter.argtypes = [ctypes.c_char_p]

    def device(self, *lines: str):
        return self.manager.create_device("\n".join(lines))

    def counter(self, name: str) -> int:
        value = self.library.tarn_stream_counter(name.encode())
        assert value != -1, f"unknown counter {name}"
        return value

    def reset(self):
        self.library.tarn_stream_reset()

    def open_gate(self):
        self.library.tarn_stream_open_gate()

    def wait_for(self, name: str, value: int, timeout: float = 10.0):
        deadline = time.monotonic() + timeout
        while self.counter(name) != value:
            assert time.monotonic() < deadline, f"{name} stayed {self.counter(name)}, expected {value}"
            time.sleep(0.001)


class CallRecorder:
    """A stream callback that records what it received; `ended` is set by (None, None)."""

    def __init__(self, keep=False):
        self.keep = keep
        self.calls = []  # (bytes or None, error or None)
        self.kept = []
        self.threads = set()
        self.ended = threading.Event()

    def __call__(self, data, error):
        self.threads.add(threading.get_ident())
        self.calls.append((None if data is None else bytes(data), error))
        if self.keep and data is not None:
            self.kept.append(data)
        if data is None and error is None:
            self.ended.set()

    def wait(self, timeout: float = 10.0):
        assert self.ended.wait(timeout), f"stream did not end; received {self.calls!r}"
        return self.calls


def within(timeout: float, function, *args):
    """Runs `function` on a helper thread and fails if it does not return in time (a hang)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args)
        except BaseException as error:  # handed to the test thread
            outcome["error"] = error

    runner = threading.Thread(target=run, daemon=True)
    runner.start()
    runner.join(timeout)
    assert not runner.is_alive(), f"{getattr(function, '__name__', function)} hung for {timeout} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


async def until_waiting(reader):
    """Lets the loop run until the task awaiting `reader` has parked it (a read then finds the
    reader's one waiter taken)."""
    for _ in range(10000):
        await asyncio.sleep(0)
        try:
            reader.read(timeout=0)
        except RuntimeError as error:
            assert "already waiting" in str(error)
            return
        except TimeoutError:
            continue
    raise AssertionError("the task never started waiting")
