"""Streams from the example counter plug-in and checks what Python receives; one scenario a run.

Run by tests/test_sdk.py in a child process with a deadline, so that a stream that never ends
fails the test instead of hanging it: python counter_streams.py SCENARIO PLUGIN_PATH
"""

import gc
import sys
import threading
import time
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


def stop_midway(path: str) -> None:
    """An endless stream: leaving the with block stops it, the end event comes exactly once."""
    device = counter("chunks=0", path)
    recorder = ChunkRecorder()
    stream = device.start_read_stream(0, recorder, chunk_size=64)
    assert stream is not None
    with stream:
        deadline = time.monotonic() + DEADLINE
        while len(recorder.chunks) < 3:
            assert not recorder.ended.wait(0.01) and time.monotonic() < deadline, recorder.errors
    recorder.wait_for_end()
    stream.stop()  # stopping again is harmless
    delivered = recorder.joined()
    assert len(delivered) % 64 == 0 and delivered == pattern(0, len(delivered))
    assert recorder.after_end == 0


def stop_from_callback(path: str) -> None:
    """A callback may stop its own stream; the end event follows the chunk it was handling."""
    device = counter("chunks=0", path)
    recorder = ChunkRecorder()
    streams: list[tarn.DataStream] = []

    def stop_after_two(data: Optional[tarn.ManagedBuffer], error: Optional[str]) -> None:
        recorder(data, error)
        if len(recorder.chunks) == 2 and data is not None:
            streams[0].stop()

    stream = device.start_read_stream(0, stop_after_two, chunk_size=64)
    assert stream is not None
    streams.append(stream)
    recorder.wait_for_end()
    assert len(recorder.chunks) >= 2 and recorder.joined() == pattern(0, 64 * len(recorder.chunks))
    streams.clear()
    stream.stop()


SCENARIOS = {function.__name__: function for function in (plain, aligned, stop_midway, stop_from_callback)}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2])
    print("ok")
