"""Streams from the counter plug-in that `python -m pytarn_sdk new` writes, and checks what Python
receives; one scenario a run.

Run by tests/test_sdk.py in a child process with a deadline, so that a stream that never ends
fails the test instead of hanging it: python counter_streams.py SCENARIO PLUGIN_PATH
"""

import gc
import sys
import threading
import time
import weakref
from typing import Optional

import pytarn_device as tarn

DEADLINE = 20.0


def pattern(addr: int, length: int) -> bytes:
    return bytes((addr + k) % 256 for k in range(length))


class ChunkRecorder:
    """Collects a stream's deliveries; `ended` is set by the end-of-stream call."""

    def __init__(self, keep_buffers: bool = False) -> None:
        self.chunks: list[bytes] = []  # a copy of every delivery, taken inside the call
        self.kinds: list[type] = []
        self.kept: list[tarn.ManagedBuffer | tarn.DataView] = []
        self.errors: list[str] = []
        self.after_end = 0
        self.ended = threading.Event()
        self.keep_buffers = keep_buffers

    def __call__(self, data: tarn.ManagedBuffer | tarn.DataView | None, error: Optional[str]) -> None:
        if self.ended.is_set():
            self.after_end += 1
        elif error is not None:
            self.errors.append(error)
        elif data is None:
            self.ended.set()
        else:
            self.chunks.append(bytes(data))
            self.kinds.append(type(data))
            if self.keep_buffers:
                self.kept.append(data)

    def wait_for_end(self) -> None:
        assert self.ended.wait(DEADLINE), "the end of the stream never arrived"
        assert not self.errors, self.errors

    def joined(self) -> bytes:
        return b"".join(self.chunks)


def counter(options: str, path: str) -> tarn.Device:
    manager = tarn.get_device_manager(path)
    assert manager is not None
    device = manager.create_device(options)
    assert device is not None
    return device


def plain(path: str) -> None:
    """Four owned chunks arrive as ManagedBuffers that stay valid after everything else is gone."""
    device = counter("chunks=4", path)
    recorder = ChunkRecorder(keep_buffers=True)
    stream = device.start_read_stream(5, recorder, chunk_size=1000)
    assert stream is not None
    recorder.wait_for_end()
    stream.stop()
    assert recorder.kinds == [tarn.ManagedBuffer] * 4 and recorder.joined() == pattern(5, 4000)
    del stream, device
    gc.collect()
    # Manager, device and stream are gone; the kept chunks still hold their bytes, and the
    # plug-in's release function still runs when they go.
    assert b"".join(bytes(chunk) for chunk in recorder.kept) == pattern(5, 4000)
    recorder.kept.clear()
    gc.collect()


def aligned(path: str) -> None:
    """Whole blocks of `alignment` bytes, then the remainder, every byte once and in order."""
    device = counter("chunks=4", path)
    recorder = ChunkRecorder()  # a DataView is valid only inside the call: ChunkRecorder copies it there
    stream = device.start_aligned_read_stream(250, 7, recorder, chunk_size=100)
    assert stream is not None
    with stream as entered:
        assert entered is stream
        recorder.wait_for_end()
    assert set(recorder.kinds) == {tarn.DataView}
    lengths = [len(chunk) for chunk in recorder.chunks]
    assert all(length % 7 == 0 for length in lengths[:-1]) and lengths[-1] == 400 % 7, lengths
    assert recorder.joined() == pattern(250, 400)


class Watched:
    """What a callback the stream alone holds received, and whether the module has let it go.

    The module releases the callable only once no call can come any more, so `released` set
    at the moment stop() returns shows that none will.
    """

    def __init__(self) -> None:
        self.recorder = ChunkRecorder()
        self.released = threading.Event()

    def callback(self) -> "SlowCallback":
        callback = SlowCallback(self.recorder)
        weakref.finalize(callback, self.released.set)
        return callback

    def wait_for_chunks(self, count: int) -> None:
        deadline = time.monotonic() + DEADLINE
        while len(self.recorder.chunks) < count:
            assert not self.recorder.ended.is_set() and time.monotonic() < deadline, self.recorder.errors
            time.sleep(0.001)

    def check_stopped(self) -> None:
        """Nothing more comes, not even the end, and what came is the pattern from its start."""
        assert self.released.is_set(), "the module still holds the callback after stop() returned"
        assert not self.recorder.ended.is_set() and not self.recorder.errors, self.recorder.errors
        delivered = self.recorder.joined()
        assert len(delivered) % 64 == 0 and delivered == pattern(0, len(delivered))


class SlowCallback:
    """Slower than the endless counter, so that chunks wait in the queue when the stream stops."""

    def __init__(self, recorder: ChunkRecorder) -> None:
        self.recorder = recorder

    def __call__(self, data: Optional[tarn.ManagedBuffer], error: Optional[str]) -> None:
        self.recorder(data, error)
        time.sleep(0.005)


def endless(path: str, watched: Watched) -> tarn.DataStream:
    stream = counter("chunks=0", path).start_read_stream(0, watched.callback(), chunk_size=64)
    assert stream is not None
    return stream


def stop_midway(path: str) -> None:
    """Leaving the with block stops an endless stream: once it is left, no call comes, no end."""
    watched = Watched()
    stream = endless(path, watched)
    with stream:
        watched.wait_for_chunks(3)
    watched.check_stopped()
    stream.stop()  # stopping again is harmless
    watched.check_stopped()


def stop_from_two_threads(path: str) -> None:
    """Two threads stop the stream at once; both return, and nothing comes after them."""
    watched = Watched()
    stream = endless(path, watched)
    watched.wait_for_chunks(3)
    both = threading.Barrier(2)

    def stop() -> None:
        both.wait()
        stream.stop()

    stoppers = [threading.Thread(target=stop) for _ in range(2)]
    for stopper in stoppers:
        stopper.start()
    for stopper in stoppers:
        stopper.join(DEADLINE)
        assert not stopper.is_alive(), "stop() from two threads did not return"
    watched.check_stopped()


def stop_from_callback(path: str) -> None:
    """A callback may stop its own stream: the call that stops is the last one, no end follows."""
    watched = Watched()
    holder: dict[str, tarn.DataStream] = {}
    started = threading.Event()  # the handle is in `holder`
    stopped = threading.Event()
    late: list[object] = []

    class StopAfterTwo(SlowCallback):
        def __call__(self, data: Optional[tarn.ManagedBuffer], error: Optional[str]) -> None:
            if stopped.is_set():
                late.append((data, error))
            super().__call__(data, error)
            if len(self.recorder.chunks) == 2 and data is not None:
                assert started.wait(DEADLINE)
                holder["stream"].stop()  # on the consumer thread; the handle lives on
                stopped.set()

    callback = StopAfterTwo(watched.recorder)
    weakref.finalize(callback, watched.released.set)
    stream = counter("chunks=0", path).start_read_stream(0, callback, chunk_size=64)
    assert stream is not None
    holder["stream"] = stream
    started.set()
    del callback
    # The consumer thread lets the callable go as it ends, right after the call that stopped.
    assert watched.released.wait(DEADLINE), "the stream went on after its callback stopped it"
    assert late == [] and watched.recorder.chunks == [pattern(0, 64), pattern(64, 64)]
    watched.check_stopped()
    holder.clear()
    stream.stop()  # and once more from this thread: nothing left to stop


def stop_while_the_callback_stops(path: str) -> None:
    """stop() on this thread while the callback stops the stream too, from inside the delivery
    that this thread's teardown waits for: neither stop() waits for the other."""
    holder: dict[str, tarn.DataStream] = {}
    started, delivering = threading.Event(), threading.Event()
    calls: list[object] = []

    def stop_in_first_call(data: Optional[tarn.ManagedBuffer], error: Optional[str]) -> None:
        calls.append((data, error))
        if len(calls) == 1:
            delivering.set()
            # Not a measurement: it lets this thread's stop() reach the teardown first, which
            # is the order that a stop() holding its lock while destroying would deadlock on.
            time.sleep(0.2)
            assert started.wait(DEADLINE)
            holder["stream"].stop()

    stream = counter("chunks=0", path).start_read_stream(0, stop_in_first_call, chunk_size=64)
    assert stream is not None
    holder["stream"] = stream
    started.set()
    assert delivering.wait(DEADLINE)
    stream.stop()  # a deadlock here runs into the child's deadline
    assert len(calls) == 1, calls
    holder.clear()


SCENARIOS = {function.__name__: function for function in (plain, aligned, stop_midway, stop_from_two_threads,
                                                          stop_from_callback, stop_while_the_callback_stops)}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2])
    print("ok")
