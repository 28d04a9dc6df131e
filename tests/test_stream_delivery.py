"""What read streams deliver: owned chunks as ManagedBuffer, aligned blocks as DataView."""

import ctypes
import gc
import threading
import time

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pytarn_device
from stream_support import CallRecorder, pattern

pytestmark = pytest.mark.usefixtures("fresh_counters")


def address_of(buffer) -> int:
    return ctypes.addressof((ctypes.c_ubyte * len(memoryview(buffer))).from_buffer(buffer))


def test_owned_chunk_arrives_without_copy_and_is_released_once_when_last_reference_goes(scripted):
    device = scripted.device("owned 100", "owned 50", "end")
    received = []
    sent_pointers = []

    def keep(data, error):
        if data is not None:
            sent_pointers.append(scripted.counter("last_owned"))
            received.append(data)
        elif error is None:
            ended.set()

    ended = threading.Event()
    with device.start_read_stream(0, keep):
        assert ended.wait(10)
    assert [type(data) for data in received] == [pytarn_device.ManagedBuffer] * 2
    assert [len(memoryview(data)) for data in received] == [100, 50]
    # The device's pointer for the second chunk is the last one it sent.
    assert address_of(received[1]) == scripted.counter("last_owned")
    assert scripted.counter("chunks_released") == 0
    view = memoryview(received[0])
    assert bytes(view) == pattern(0, 100) and bytes(received[1]) == pattern(100, 50)
    del received[0]
    assert scripted.counter("chunks_released") == 0, "the memoryview keeps the bytes"
    view.release()
    assert scripted.counter("chunks_released") == 1
    received.clear()
    assert scripted.counter("chunks_released") == 2


@pytest.mark.parametrize("kind", ["plain", "aligned"])
def test_buffer_description(scripted, kind):
    device = scripted.device("owned 16", "end")
    described = []
    ended = threading.Event()

    def describe(data, error):
        if data is None:
            ended.set()
            return
        view = memoryview(data)
        array = numpy.frombuffer(data, dtype=numpy.uint8)
        described.append((type(data).__name__, view.format, view.itemsize, view.ndim, view.shape,
                          view.strides, view.readonly, bytes(view) == bytes(data),
                          array.ctypes.data == address_of(data)))
        view[0] = 0xAB  # writable
        assert bytes(data)[0] == 0xAB

    if kind == "plain":
        stream = device.start_read_stream(0, describe)
        name = "ManagedBuffer"
    else:
        stream = device.start_aligned_read_stream(0, 8, describe)
        name = "DataView"
    assert ended.wait(10)  # dropping the stream before would drop what is still queued
    del stream
    assert described == [(name, "B", 1, 1, (16,), (1,), False, True, True)]


@pytest.mark.parametrize("name", ["ManagedBuffer", "DataView", "DataStream"])
def test_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        getattr(pytarn_device, name)()


@pytest.mark.parametrize("subclass", [False, True])
@pytest.mark.parametrize("name", ["ManagedBuffer", "DataView"])
def test_an_object_made_without_bytes_refuses_to_export(name, subclass):
    cls = getattr(pytarn_device, name)
    if subclass:
        cls = type("Sub", (cls,), {})
    empty = cls.__new__(cls)
    with pytest.raises(BufferError, match=f"this .*{cls.__name__} holds no bytes"):
        memoryview(empty)


def test_borrowed_view_reaches_the_plain_stream_as_a_copy(scripted):
    callback = CallRecorder()
    with scripted.device("view 40", "end").start_read_stream(0, callback):
        calls = callback.wait()
    assert calls == [(pattern(0, 40), None), (None, None)]


def test_errors_and_the_end_reach_the_plain_stream(scripted):
    callback = CallRecorder()
    with scripted.device("owned 4", "error disk {} full", "error_hex e282ac", "end").start_read_stream(
        0, callback
    ):
        calls = callback.wait()
    assert calls == [(pattern(0, 4), None), (None, "disk {} full"), (None, "\u20ac"), (None, None)]
    assert len(callback.threads) == 1 and threading.get_ident() not in callback.threads


ALIGNED_CASES = {
    "chunks 3, 3, 6 at alignment 4": (4, ["owned 3", "owned 3", "owned 6"], [4, 4, 4]),
    "one chunk of 10 at alignment 4": (4, ["owned 10"], [8, 2]),
    "alignment 1 hands over whole chunks": (1, ["owned 5", "owned 1", "owned 7"], [5, 1, 7]),
    "borrowed views like owned chunks": (4, ["view 3", "view 3", "view 6"], [4, 4, 4]),
}


@pytest.mark.parametrize("case", ALIGNED_CASES)
def test_aligned_stream(scripted, case):
    alignment, script, lengths = ALIGNED_CASES[case]
    callback = CallRecorder()
    with scripted.device(*script, "end").start_aligned_read_stream(0, alignment, callback):
        calls = callback.wait()
    offsets = [sum(lengths[:i]) for i in range(len(lengths))]
    assert calls == [(pattern(o, n), None) for o, n in zip(offsets, lengths)] + [(None, None)]


def test_aligned_error_between_chunks_comes_at_once_and_the_block_continues(scripted):
    callback = CallRecorder()
    device = scripted.device("owned 3", "error glitch", "owned 5", "end")
    with device.start_aligned_read_stream(0, 4, callback):
        calls = callback.wait()
    assert calls == [(None, "glitch"), (pattern(0, 4), None), (pattern(4, 4), None), (None, None)]


@settings(max_examples=40, deadline=None)
@given(
    alignment=st.integers(min_value=1, max_value=40),
    chunks=st.lists(st.tuples(st.sampled_from(["owned", "view"]), st.integers(0, 120)), max_size=12),
)
def test_aligned_stream_matches_the_model(scripted, alignment, chunks):
    callback = CallRecorder()
    script = [f"{kind} {length}" for kind, length in chunks]
    with scripted.device(*script, "end").start_aligned_read_stream(0, alignment, callback):
        calls = callback.wait()
    total = sum(length for _, length in chunks)
    views = [data for data, _ in calls[:-1]]
    assert calls[-1] == (None, None)
    assert all(data is not None for data in views)
    assert b"".join(views) == pattern(0, total)
    remainder = total % alignment
    whole = views[:-1] if remainder else views
    assert all(len(view) > 0 and len(view) % alignment == 0 for view in whole)
    if remainder:
        assert len(views[-1]) == remainder


# A DataView kept after its callback returned (itself, a memoryview or a NumPy array taken from
# it) must keep showing the bytes it showed, while the stream goes on reusing its block buffer
# and releasing chunks.
KEEPERS = {
    "the view": lambda view: view,
    "a memoryview": memoryview,
    "a numpy array": lambda view: numpy.frombuffer(view, dtype=numpy.uint8),
}
# (alignment, script, index of the delivery kept); the stream after it overwrites the block
# buffer many times and releases every chunk.
ESCAPES = {
    "block buffer": (4, ["owned 3", "owned 3"], 0),
    "chunk": (4, ["owned 8"], 0),
    "remainder at the end": (4, ["owned 2"], 0),
    "copied view": (4, ["view 3", "view 3"], 0),
    # The third delivery comes in the object the first two were shown in and nobody kept.
    "reused view object": (4, ["owned 8", "owned 8", "owned 8"], 2),
}


@pytest.mark.parametrize("keeper", KEEPERS)
@pytest.mark.parametrize("source", ESCAPES)
def test_a_kept_data_view_keeps_its_bytes(scripted, keeper, source):
    alignment, script, kept_index = ESCAPES[source]
    later = ["owned 3 200", "owned 8 50"] if source != "remainder at the end" else []
    kept = []
    seen = []
    ended = threading.Event()

    def callback(data, error):
        if data is not None:
            if len(seen) == kept_index:
                kept.append(KEEPERS[keeper](data))
            seen.append(bytes(data))
        elif error is None:
            ended.set()

    with scripted.device(*script, *later, "end").start_aligned_read_stream(0, alignment, callback):
        assert ended.wait(10)
    expected = seen[kept_index]
    assert bytes(kept[0]) == expected
    gc.collect()
    released = scripted.counter("chunks_released")
    assert released >= scripted.counter("chunks_sent") - 1
    kept.clear()
    assert scripted.counter("chunks_released") == scripted.counter("chunks_sent")


@pytest.mark.parametrize("kind", ["plain", "aligned"])
def test_an_object_seen_through_a_weak_reference_is_never_handed_out_again(scripted, kind):
    # Only a strongly kept object escapes; one that is merely weakly referenced must die with
    # its delivery instead of coming back, showing other bytes, in a later call.
    import weakref

    earlier = []
    handed_out_again = []
    ended = threading.Event()

    def callback(data, error):
        if data is None:
            ended.set()
            return
        handed_out_again.extend(i for i, ref in enumerate(earlier) if ref() is data)
        earlier.append(weakref.ref(data))

    device = scripted.device("owned 8 5", "end")
    start = device.start_read_stream if kind == "plain" else (
        lambda *args: device.start_aligned_read_stream(0, 4, *args[1:]))
    with start(0, callback):
        assert ended.wait(10)
    assert len(earlier) == 5
    assert handed_out_again == [] and all(ref() is None for ref in earlier)


def test_views_nobody_keeps_cost_no_chunk(scripted):
    callback = CallRecorder()
    with scripted.device("owned 8 20", "end").start_aligned_read_stream(0, 4, callback):
        callback.wait()
    assert scripted.counter("chunks_released") == scripted.counter("chunks_sent") == 20


def test_overflow_notice_replaces_dropped_events(scripted):
    release = threading.Event()
    calls = []
    ended = threading.Event()

    def blocking(data, error):
        if not calls:
            release.wait(10)
        calls.append((None if data is None else bytes(data), error))
        if data is None and error is None:
            ended.set()

    count = 300
    stream = scripted.device(f"owned 10 {count}", "wait").start_read_stream(
        0, blocking, max_queue_elements=64
    )
    scripted.wait_for("scripts_done", 0)  # the script waits at the gate after its chunks
    scripted.wait_for("chunks_sent", count)
    release.set()
    stream.stop()  # ends the script and sends the end event, which is stored even when full
    assert ended.wait(10)
    data = [d for d, e in calls if d is not None]
    chunks_delivered = len(data)
    assert 64 <= chunks_delivered < count
    assert data == [pattern(10 * i, 10) for i in range(chunks_delivered)]
    # One notice stands in for each dropped chunk.
    notices = [(None, "Queue Overflow, dropping event")] * (count - chunks_delivered)
    assert calls[chunks_delivered:] == notices + [(None, None)]
    del stream
    assert scripted.counter("chunks_released") == count


def blocked_until(release):
    """A callback that holds its first call until `release` is set, recording every call."""
    calls = []
    ended = threading.Event()

    def callback(data, error):
        if not calls:
            release.wait(10)
        calls.append((None if data is None else len(memoryview(data)), error))
        if data is None and error is None:
            ended.set()

    return calls, ended, callback


NOTICE = (None, "Queue Overflow, dropping event")


@pytest.mark.parametrize("count, notice_bound", [(200, None), (64 + 16 * 64 + 300, 16 * 64)])
def test_each_dropped_event_leaves_one_notice_up_to_their_bound(scripted, count, notice_bound):
    # 200 chunks behind a blocked callback with room for 64: a notice per chunk dropped, so the
    # callback learns how many it lost. Past 16 notices per queued event, drops are only counted.
    release = threading.Event()
    calls, ended, callback = blocked_until(release)
    stream = scripted.device(f"owned 10 {count}", "wait").start_read_stream(0, callback, max_queue_elements=64)
    scripted.wait_for("chunks_sent", count)
    release.set()
    stream.stop()
    assert ended.wait(10)
    chunks = [call for call in calls if call[0] is not None]
    assert chunks == [(10, None)] * len(chunks) and 64 <= len(chunks) <= 65
    assert calls[len(chunks):-1] == [NOTICE] * (len(calls) - len(chunks) - 1) and calls[-1] == (None, None)
    notices = len(calls) - len(chunks) - 1
    if notice_bound is None:
        assert notices == count - len(chunks)
    else:
        # The bound is on what the queue stores: its chunks (all delivered but the one the
        # callback held when the queue filled, if the consumer had taken it out by then) and
        # the notices behind them.
        stored_chunks = len(chunks) - 1
        assert 64 + notice_bound - 1 <= stored_chunks + notices <= 64 + notice_bound
    del stream
    assert scripted.counter("chunks_released") == count


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_ends_after_the_first_do_not_grow_a_full_queue(scripted):
    # A faulty device sends two million ends into a full queue: only the first is stored.
    release = threading.Event()
    calls, ended, callback = blocked_until(release)
    before = resident_bytes()
    stream = scripted.device("owned 8 65", "end 2000000", "owned 8", "wait").start_read_stream(
        0, callback, max_queue_elements=64)
    scripted.wait_for("chunks_sent", 66, timeout=60)  # the last chunk follows every end
    grown = resident_bytes() - before
    release.set()
    assert ended.wait(10)
    stream.stop()
    assert grown < 16 << 20, f"the queue grew by {grown >> 20} MiB"
    assert calls.count((None, None)) == 1 and calls[-1] == (None, None)


def start_plain(device, callback):
    return device.start_read_stream(0, callback)


def start_aligned(alignment):
    return lambda device, callback: device.start_aligned_read_stream(0, alignment, callback)


# The lying chunk claims 2**63 + 16 bytes: 1 and 4 divide that, 5, 7 and 1000 leave a remainder
# that the aligner would copy from where the chunk claims to end.
STARTS = {"plain": start_plain, **{f"aligned {alignment}": start_aligned(alignment) for alignment in (1, 4, 5, 7, 1000)}}


@pytest.mark.parametrize("kind", STARTS)
def test_a_chunk_longer_than_any_buffer_is_refused_cleanly(scripted, kind):
    outcomes = []
    ended = threading.Event()

    def callback(data, error):
        if data is None:
            ended.set()
            return
        try:
            outcomes.append(len(memoryview(data)))
        except BufferError as error:
            outcomes.append(str(error))

    with STARTS[kind](scripted.device("huge", "owned 4", "end"), callback):
        assert ended.wait(10)
    assert len(outcomes) == 2 and "more than a buffer can describe" in outcomes[0], outcomes
    assert outcomes[1] == 4
    gc.collect()
    assert scripted.counter("chunks_released") == scripted.counter("chunks_sent") == 2
