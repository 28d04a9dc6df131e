"""Where and when: chunks' offsets and hand-over times, gaps located in bytes, typed samples in
whole frames, and read_into across chunk edges."""

import ctypes
import threading
import time

import numpy
import pytest

import pytarn_stream
from stream_support import pattern

pytestmark = pytest.mark.usefixtures("fresh_counters")


def drain_with_gaps(reader):
    """Everything a reader opened with on_overflow="raise" hands out, in order: ("chunk",
    chunk) and ("gap", Overflow)."""
    seen = []
    while True:
        try:
            chunk = reader.read(timeout=10)
        except pytarn_stream.Overflow as overflow:
            seen.append(("gap", overflow))
            continue
        if chunk is None:
            return seen
        seen.append(("chunk", chunk))


# Chunks of 6 and 10 bytes cut frames of 4 and 8 bytes, so gaps cut frames on both sides.
@pytest.mark.parametrize("alignment, dtype, channels, frame", [
    (None, None, 1, 1),
    (16, None, 1, 1),
    (None, "<i2", 2, 4),
    (None, "int64", 1, 8),
    (24, "<u2", 2, 4),
])
@pytest.mark.parametrize("length", [6, 8, 10])
def test_every_byte_is_at_its_offset_and_every_gap_is_located(scripted, alignment, dtype, channels, frame, length):
    # Two stalls of the reader, each dropping a run; then the end.
    device = scripted.device(f"owned {length} 100", "wait", f"owned {length} 150", "end")
    total = length * 250
    with pytarn_stream.open_reader(device, 0, alignment, max_queue_elements=64, on_overflow="raise",
                                   dtype=dtype, channels=channels) as reader:
        scripted.wait_for("chunks_sent", 100)
        first = reader.read_many(10)
        scripted.open_gate()
        scripted.wait_for("scripts_done", 1)
        seen = [("chunk", chunk) for chunk in first] + drain_with_gaps(reader)
        stats = reader.stats
        position = 0
        gaps = 0
        for kind, value in seen:
            if kind == "chunk":
                assert value.offset == position, "a chunk out of place"
                assert bytes(value) == pattern(value.offset, len(value))
                assert value.offset % frame == 0, "a frame out of its place"
                position += len(value)
            else:
                assert value.offset == position, "a gap out of place"
                assert value.count > 0 and value.bytes > 0
                position += value.bytes
                gaps += 1
        chunks = [value for kind, value in seen if kind == "chunk"]
        assert all(len(chunk) % frame == 0 for chunk in chunks[:-1])
        assert gaps == 2
        assert position == total == reader.position
        assert sum(map(len, chunks)) + stats.dropped_bytes == total
        assert sum(value.count for kind, value in seen if kind == "gap") == stats.dropped


def test_counted_gaps_move_the_position_on_and_are_counted_in_bytes(scripted):
    device = scripted.device("owned 8 200", "end")
    with pytarn_stream.open_reader(device, 0, max_queue_elements=64) as reader:
        scripted.wait_for("scripts_done", 1)
        chunks = reader.read_many(64)
        assert reader.position == 64 * 8
        assert reader.read() is None
        assert reader.position == 200 * 8
        assert reader.stats.dropped_bytes == 136 * 8
    assert [chunk.offset for chunk in chunks] == [8 * i for i in range(64)]
    assert reader.stats.dropped_bytes == 136 * 8  # kept after the close
    assert tuple(reader.stats) == (64, 136, 0, 64 * 8)  # the tuple scripts unpack is unchanged


def test_time_ns_is_the_monotonic_hand_over_time(scripted):
    before = time.monotonic_ns()
    device = scripted.device("owned 8 20", "wait", "owned 8 20", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        scripted.wait_for("chunks_sent", 20)
        middle = time.monotonic_ns()
        scripted.open_gate()
        chunks = list(reader)
        after = time.monotonic_ns()
    times = [chunk.time_ns for chunk in chunks]
    assert times == sorted(times)
    assert before <= times[0] and times[-1] <= after
    assert all(t <= middle for t in times[:20]) and all(t >= middle for t in times[20:])


def test_an_aligned_block_takes_the_time_of_its_first_byte(scripted):
    device = scripted.device("owned 3 2", "wait", "owned 3 2", "end")
    with pytarn_stream.open_reader(device, 0, 4) as reader:
        scripted.wait_for("chunks_sent", 2)
        first = reader.read()      # bytes 0..3: the 4th byte came with the second chunk
        middle = time.monotonic_ns()
        scripted.open_gate()
        rest = list(reader)
    assert [(chunk.offset, len(chunk)) for chunk in [first, *rest]] == [(0, 4), (4, 4), (8, 4)]
    assert first.time_ns < middle
    assert rest[0].time_ns < middle   # bytes 4..7 start in the second chunk, before the gate
    assert rest[1].time_ns > middle


def numpy_typed(dtype, channels, data):
    values = numpy.frombuffer(data, dtype=dtype)
    return values.reshape(-1, channels) if channels > 1 else values


@pytest.mark.parametrize("dtype, channels, item_format, itemsize", [
    ("int8", 1, "b", 1),
    ("|u1", 3, "B", 1),
    ("<i2", 2, "h", 2),
    (">u2", 1, ">H", 2),
    ("int32", 1, "i", 4),
    ("<u8", 2, "Q", 8),
    ("float32", 4, "f", 4),
    (">f8", 1, ">d", 8),
    ("complex64", 2, "Zf", 8),
    ("<c16", 1, "Zd", 16),
    ("h", 1, "h", 2),
    (numpy.dtype(">i4"), 1, ">i", 4),
    (numpy.float64, 2, "d", 8),
])
def test_typed_chunks_export_their_samples_in_place(scripted, dtype, channels, item_format, itemsize):
    frame = itemsize * channels
    device = scripted.device(f"owned {frame * 40} 3", "end")
    with pytarn_stream.open_reader(device, 0, dtype=dtype, channels=channels) as reader:
        chunks = list(reader)
        assert reader.dtype == numpy.dtype(dtype).str and reader.channels == channels
    for chunk in chunks:
        view = memoryview(chunk)
        shape = (40, channels) if channels > 1 else (40,)
        assert (view.format, view.itemsize, view.shape, view.nbytes) == (item_format, itemsize, shape, frame * 40)
        array = numpy.asarray(chunk)
        assert array.shape == shape and array.dtype == numpy.dtype(dtype)
        assert numpy.shares_memory(array, numpy.asarray(chunk))   # no copy
        expected = numpy_typed(numpy.dtype(dtype), channels, pattern(chunk.offset, len(chunk)))
        numpy.testing.assert_array_equal(array, expected)
        assert bytes(chunk) == pattern(chunk.offset, len(chunk))  # a plain consumer gets the bytes


def test_a_typed_reader_copies_only_the_frames_that_device_chunks_cut(scripted):
    # 10-byte chunks of 4-byte frames: 8 bytes of each stay in the device's chunk, the frames
    # across the edges are completed in blocks, and the end cuts the last frame.
    device = scripted.device("owned 10 3", "end")
    with pytarn_stream.open_reader(device, 0, dtype="<u4") as reader:
        chunks = list(reader)
    assert [(chunk.offset, len(chunk)) for chunk in chunks] == [(0, 8), (8, 4), (12, 8), (20, 8), (28, 2)]
    assert [memoryview(chunk).format for chunk in chunks] == ["I", "I", "I", "I", "B"]
    assert b"".join(map(bytes, chunks)) == pattern(0, 30)


@pytest.mark.parametrize("kwargs, message", [
    ({"dtype": "float16"}, 'dtype "float16" is not supported: give one of int8, int16'),
    ({"dtype": "<i3"}, 'dtype "<i3" is not supported'),
    ({"dtype": "S4"}, 'dtype "S4" is not supported'),
    ({"dtype": numpy.dtype("S4")}, 'dtype "|S4" is not supported'),
    ({"dtype": 3}, "dtype 3 is not a sample type"),
    ({"dtype": "<i2", "channels": 0}, "channels must be between 1 and 65536, got 0"),
    ({"dtype": "<i2", "channels": 65537}, "channels must be between 1 and 65536, got 65537"),
    ({"channels": 2}, "channels=2 needs a dtype"),
    ({"dtype": "<i2", "channels": 3, "alignment": 4},
     "alignment must be a multiple of the frame size, 6 bytes (3 x <i2), got 4"),
])
def test_bad_sample_types_and_frames_are_refused_by_value(scripted, kwargs, message):
    device = scripted.device("owned 8 1", "end")
    with pytest.raises(ValueError) as raised:
        pytarn_stream.open_reader(device, 0, **kwargs)
    assert str(raised.value).startswith(message)
    assert scripted.counter("starts") == 0


@pytest.mark.parametrize("channels", [1, 65536])
def test_the_channel_bounds_are_accepted(scripted, channels):
    device = scripted.device(f"owned {2 * channels} 1", "end")
    with pytarn_stream.open_reader(device, 0, dtype="<i2", channels=channels) as reader:
        (chunk,) = list(reader)
    assert memoryview(chunk).shape == ((1, channels) if channels > 1 else (1,))


@pytest.mark.parametrize("size, fills", [
    (30, [30, 30, 20, 0, 0]),   # across chunk edges, short at the end, then nothing
    (80, [80, 0]),
    (5, [5] * 16 + [0]),
])
def test_read_into_fills_across_chunk_edges(scripted, size, fills):
    device = scripted.device("owned 8 10", "end")
    buffer = bytearray(size)
    received = bytearray()
    with pytarn_stream.open_reader(device, 0) as reader:
        got = []
        for _ in fills:
            count = reader.read_into(buffer, timeout=10)
            got.append(count)
            received += buffer[:count]
            assert reader.position == len(received)
    assert got == fills
    assert bytes(received) == pattern(0, 80)
    assert reader.stats.bytes == 80 and reader.stats.delivered == 10


def test_read_into_never_joins_bytes_across_a_gap(scripted):
    device = scripted.device("owned 8 100", "end")
    for on_overflow in ("count", "raise"):
        scripted.reset()
        with pytarn_stream.open_reader(device, 0, max_queue_elements=64, on_overflow=on_overflow) as reader:
            scripted.wait_for("scripts_done", 1)
            array = numpy.zeros(1000, dtype=numpy.uint8)
            assert reader.read_into(array) == 64 * 8         # short: the gap follows
            if on_overflow == "raise":
                with pytest.raises(pytarn_stream.Overflow) as raised:
                    reader.read_into(array)
                assert (raised.value.offset, raised.value.bytes) == (64 * 8, 36 * 8)
            assert reader.read_into(array) == 0              # the end: the dropped chunks were last
            assert reader.position == 100 * 8


def test_read_into_leaves_the_rest_of_a_chunk_to_the_next_read(scripted):
    device = scripted.device("owned 8 2", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        small = bytearray(3)
        assert reader.read_into(small) == 3
        rest = reader.read()
        assert (rest.offset, bytes(rest)) == (3, pattern(3, 5))
        assert [bytes(chunk) for chunk in reader] == [pattern(8, 8)]


def test_read_into_a_device_error_comes_after_the_bytes_before_it(scripted):
    device = scripted.device("owned 8 1", "error boom", "owned 8 1", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        buffer = bytearray(100)
        assert reader.read_into(buffer, timeout=10) == 8
        with pytest.raises(pytarn_stream.DeviceError, match="boom"):
            reader.read_into(buffer, timeout=10)
        assert reader.read_into(buffer, timeout=10) == 8
        assert reader.stats.errors == 1


def test_read_into_times_out_short_after_some_bytes_and_raises_after_none(scripted):
    device = scripted.device("owned 8 2", "wait", "owned 8 1", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        buffer = bytearray(100)
        scripted.wait_for("chunks_sent", 2)
        assert reader.read_into(buffer, timeout=0.05) == 16
        with pytest.raises(TimeoutError):
            reader.read_into(buffer, timeout=0.01)
        scripted.open_gate()
        assert reader.read_into(buffer, timeout=10) == 8


def test_a_close_from_another_thread_ends_a_blocked_read_into(scripted):
    device = scripted.device("owned 8 1", "wait", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        scripted.wait_for("chunks_sent", 1)
        results = []
        thread = threading.Thread(target=lambda: results.append(reader.read_into(bytearray(100))))
        thread.start()
        time.sleep(0.05)   # most often it blocks by now; the close must end it either way
        reader.close()
        thread.join(10)
        assert not thread.is_alive()
    assert results == [8]
    assert reader.read_into(bytearray(10)) == 0
    scripted.open_gate()


@pytest.mark.parametrize("buffer, error", [
    (b"read only", BufferError),
    (numpy.zeros((4, 4), dtype=numpy.uint8)[:, ::2], ValueError),  # NumPy: "not C-contiguous"
    (42, TypeError),
])
def test_read_into_refuses_what_it_cannot_fill(scripted, buffer, error):
    device = scripted.device("owned 8 1", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        with pytest.raises(error):
            reader.read_into(buffer)
        assert bytes(reader.read()) == pattern(0, 8)   # nothing was taken


def test_read_into_a_large_array_copies_every_byte(simulator_path):
    import pytarn_device
    import pytarn_simulator

    manager = pytarn_device.get_device_manager(simulator_path)
    device = manager.create_device("name=fill pattern=counter total=4194304")
    array = numpy.empty((1 << 20) // 4, dtype="<u4")
    seen = []
    with pytarn_stream.open_reader(device, 0, chunk_size=65536) as reader:
        while (count := reader.read_into(array, timeout=10)) > 0:
            seen.append(array[: count // 4].copy())
    words = numpy.concatenate(seen)
    numpy.testing.assert_array_equal(words, numpy.arange(1 << 20, dtype="<u4"))
    assert bytes(memoryview(words)) == pytarn_simulator.expected_bytes(0, 4194304, "counter")


@pytest.mark.parametrize("alignment", [None, 4])
def test_a_view_that_cannot_be_copied_is_a_gap_at_its_offset(scripted, alignment):
    # "huge_view" lends 16 real bytes under a length of 2**63 + 16, of which no copy can be
    # had: its bytes are lost, and the script is told where and how many, as for a drop.
    lost = (1 << 63) + 16
    device = scripted.device("owned 4", "huge_view", "owned 4", "end")
    with pytarn_stream.open_reader(device, 0, alignment, on_overflow="raise") as reader:
        seen = drain_with_gaps(reader)
        stats = reader.stats
    assert [(kind, item.offset) for kind, item in seen] == [("chunk", 0), ("gap", 4), ("chunk", 4 + lost)]
    assert (seen[1][1].count, seen[1][1].bytes) == (1, lost)
    assert bytes(seen[0][1]) + bytes(seen[2][1]) == pattern(0, 8)
    assert stats.dropped == 1


@pytest.mark.parametrize("alignment", [None, 4])
def test_read_into_refuses_a_chunk_longer_than_any_buffer_and_goes_on(scripted, alignment):
    # "huge" claims 2**63 + 16 bytes over 16 real ones: a read raises BufferError for it, and
    # read_into must not copy past its real bytes either.
    device = scripted.device("owned 3", "huge", "owned 4", "end")
    received = bytearray()
    refused = 0
    with pytarn_stream.open_reader(device, 0, alignment) as reader:
        buffer = bytearray(100)
        while True:
            try:
                count = reader.read_into(buffer, timeout=10)
            except BufferError:
                refused += 1
                continue
            if count == 0:
                break
            received += buffer[:count]
    assert (refused, bytes(received)) == (1, pattern(0, 7))


@pytest.mark.parametrize("dtype, channels, cut, rest_format, rest_shape", [
    ("<u4", 1, 3, "B", (13,)),        # cut inside a frame: the rest is bytes
    ("<u4", 1, 4, "I", (3,)),         # cut on a frame: the rest stays typed
    ("<i2", 2, 6, "B", (10,)),
    ("<i2", 2, 8, "h", (2, 2)),
])
def test_a_chunk_read_into_cut_inside_a_frame_comes_next_in_bytes(scripted, dtype, channels, cut, rest_format,
                                                                  rest_shape):
    device = scripted.device("owned 16 2", "end")
    with pytarn_stream.open_reader(device, 0, dtype=dtype, channels=channels) as reader:
        assert reader.read_into(bytearray(cut)) == cut
        rest, after = list(reader)
    view = memoryview(rest)
    assert (rest.offset, view.format, view.shape) == (cut, rest_format, rest_shape)
    assert view.nbytes == len(rest) and bytes(rest) == pattern(cut, 16 - cut)
    assert after.offset == 16 and memoryview(after).format == numpy.dtype(dtype).char


# A chunk this long is copied with the interpreter lock released, for long enough that the
# other thread acts while the copy runs; a reader's position moves on before that copy.
LONG_COPY = 128 << 20


def start_read_into(reader, buffer):
    results = []
    thread = threading.Thread(target=lambda: results.append(reader.read_into(buffer, timeout=10)))
    thread.start()
    while reader.position == 0 and thread.is_alive():
        pass
    return thread, results


def test_a_close_while_read_into_copies_ends_it_with_what_it_copied(scripted):
    device = scripted.device(f"owned {LONG_COPY}", "wait", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        scripted.wait_for("chunks_sent", 1)
        buffer = bytearray(2 * LONG_COPY)    # not filled: the fill would wait for more
        thread, results = start_read_into(reader, buffer)
        reader.close()
        thread.join(10)
    assert results == [LONG_COPY]
    assert buffer[LONG_COPY - 300:LONG_COPY] == pattern(LONG_COPY - 300, 300)
    scripted.open_gate()


def test_a_read_while_read_into_copies_keeps_the_stream_in_order(scripted):
    device = scripted.device(f"owned {LONG_COPY}", "owned 8", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        scripted.wait_for("chunks_sent", 2)
        thread, results = start_read_into(reader, bytearray(LONG_COPY - 1))  # leaves one byte
        try:
            chunks = [reader.read(timeout=10)]
        except RuntimeError:                 # refused while the copy runs
            chunks = []
        thread.join(10)
        chunks += list(reader)
    assert results == [LONG_COPY - 1]
    assert [(chunk.offset, len(chunk)) for chunk in chunks] == [(LONG_COPY - 1, 1), (LONG_COPY, 8)]


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


PyBUF_F_CONTIGUOUS = 0x58   # PyBUF_STRIDES | 0x40
PyBUF_ANY_CONTIGUOUS = 0x98


@pytest.mark.parametrize("channels, frames, flags, refused", [
    (2, 4, PyBUF_F_CONTIGUOUS, True),     # (frames, channels) in C order is not Fortran order
    (2, 4, PyBUF_ANY_CONTIGUOUS, False),
    (2, 1, PyBUF_F_CONTIGUOUS, False),    # one frame is both orders
    (1, 4, PyBUF_F_CONTIGUOUS, False),    # one dimension is both orders
])
def test_typed_chunks_refuse_only_a_contiguity_they_do_not_have(scripted, channels, frames, flags, refused):
    device = scripted.device(f"owned {2 * channels * frames}", "end")
    with pytarn_stream.open_reader(device, 0, dtype="<i2", channels=channels) as reader:
        chunk = reader.read(timeout=10)
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.POINTER(PyBuffer)]
    view = PyBuffer()
    if refused:
        with pytest.raises(BufferError):
            get_buffer(chunk, ctypes.byref(view), flags)
        return
    assert get_buffer(chunk, ctypes.byref(view), flags) == 0
    strides = [view.strides[i] for i in range(view.ndim)]
    release(ctypes.byref(view))
    assert strides == ([2 * channels, 2] if channels > 1 else [2])


@pytest.mark.parametrize("alignment, dtype", [(None, "<u4"), (16, None), (16, "<u4")])
def test_a_run_that_dropped_no_bytes_cuts_no_frame_or_block(scripted, alignment, dtype):
    # The queue is full when the error comes, so only the error is lost: the bytes run on, and
    # the partial frame or block before it is completed by the chunk after it.
    device = scripted.device("owned 4 63", "owned 6", "error lost", "wait", "owned 10", "end")
    with pytarn_stream.open_reader(device, 0, alignment, max_queue_elements=64, on_overflow="raise",
                                   dtype=dtype) as reader:
        deadline = time.monotonic() + 10
        while reader.stats.dropped == 0:
            assert time.monotonic() < deadline, "the error was not dropped"
            time.sleep(0.001)
        # The chunk after the gate must find room: it comes only once a read has made some,
        # however soon the device runs on.
        seen = [("chunk", reader.read(timeout=10))]
        scripted.open_gate()
        seen += drain_with_gaps(reader)
        assert reader.stats.dropped_bytes == 0
    chunks = [value for kind, value in seen if kind == "chunk"]
    (gap,) = [value for kind, value in seen if kind == "gap"]
    assert (gap.count, gap.bytes) == (1, 0)
    assert b"".join(map(bytes, chunks)) == pattern(0, 268)
    assert all(len(chunk) % (alignment or 4) == 0 for chunk in chunks[:-1])


def test_a_signal_handler_that_raises_during_read_into_loses_no_bytes(scripted):
    import signal

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    device = scripted.device("owned 8 2", "wait", "owned 8 1", "end")
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        with pytarn_stream.open_reader(device, 0) as reader:
            scripted.wait_for("chunks_sent", 2)
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            with pytest.raises(Interrupted):
                reader.read_into(bytearray(100))   # blocks after 16 bytes until the signal
            assert (reader.position, reader.stats.bytes, reader.stats.delivered) == (0, 0, 0)
            scripted.open_gate()
            chunks = list(reader)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert [(chunk.offset, bytes(chunk)) for chunk in chunks] == [(0, pattern(0, 16)), (16, pattern(16, 8))]
    assert reader.stats.bytes == 24
