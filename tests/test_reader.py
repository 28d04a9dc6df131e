"""pytarn_stream readers: what they deliver, how they wait, and how they end."""

import asyncio
import ctypes
import gc
import sys
import threading
import time
import weakref

import numpy
import pytest

import pytarn_device
import pytarn_simulator
import pytarn_stream
from stream_support import pattern, settled_thread_count, thread_count, until_waiting, within

pytestmark = pytest.mark.usefixtures("fresh_counters")


@pytest.fixture(scope="module")
def simulator(simulator_path):
    return pytarn_device.get_device_manager(simulator_path)


def address_of(chunk) -> int:
    return ctypes.addressof((ctypes.c_ubyte * len(chunk)).from_buffer(chunk))


@pytest.mark.parametrize("alignment", [None, 1, 4, 1000, 4096, 65536])
@pytest.mark.parametrize("chunk_size", [1000, 4096])
def test_bytes_arrive_in_order_and_exact(simulator, alignment, chunk_size):
    total = 1 << 20
    device = simulator.create_device(f"name=sim0 pattern=ramp total={total}")
    with pytarn_stream.open_reader(device, 0, alignment, chunk_size=chunk_size) as reader:
        chunks = list(reader)
        stats = reader.stats
    assert all(type(chunk) is pytarn_stream.Chunk for chunk in chunks)
    assert b"".join(bytes(chunk) for chunk in chunks) == pytarn_simulator.expected_bytes(0, total, "ramp")
    if alignment is not None:
        assert all(len(chunk) % alignment == 0 and len(chunk) > 0 for chunk in chunks[:-1])
    assert stats == (len(chunks), 0, 0, total)
    assert (stats.delivered, stats.dropped, stats.errors, stats.bytes) == (len(chunks), 0, 0, total)


@pytest.mark.parametrize("script, alignment, lengths", [
    (["owned 3", "owned 3", "owned 6"], 4, [4, 4, 4]),
    (["owned 10"], 4, [8, 2]),
    (["owned 4", "owned 0", "view 5"], None, [4, 0, 5]),
    (["view 7", "owned 2"], 3, [6, 3]),
    (["owned 5"], 1, [5]),
])
def test_chunk_lengths_follow_the_alignment(scripted, script, alignment, lengths):
    device = scripted.device(*script, "end")
    with pytarn_stream.open_reader(device, 0, alignment) as reader:
        chunks = list(reader)
    assert [len(chunk) for chunk in chunks] == lengths
    assert b"".join(map(bytes, chunks)) == pattern(0, sum(lengths))


def test_plain_chunks_are_the_devices_own_and_released_when_the_last_reference_goes(scripted):
    device = scripted.device("owned 100", "owned 50", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        first = reader.read(timeout=10)
        second = reader.read(timeout=10)
        # The device's pointer for the second chunk is the last one it sent: no copy.
        assert address_of(second) == scripted.counter("last_owned")
        assert reader.read(timeout=10) is None
    assert scripted.counter("chunks_released") == 0  # kept beyond the reader's close
    view = memoryview(first)
    assert (view.format, view.itemsize, view.ndim, view.readonly, view.nbytes) == ("B", 1, 1, False, 100)
    view[0] = 200
    assert bytes(first)[0] == 200
    del first
    assert scripted.counter("chunks_released") == 0  # the memoryview holds the chunk
    view.release()
    assert scripted.counter("chunks_released") == 1
    del second
    assert scripted.counter("chunks_released") == 2


def test_aligned_whole_blocks_share_the_devices_chunk_and_only_edges_are_copied(scripted):
    device = scripted.device("owned 10", "owned 11", "end")
    with pytarn_stream.open_reader(device, 0, 4) as reader:
        chunks = list(reader)
    # [0, 8) of the first chunk; its last 2 bytes and 2 of the second in a copied block;
    # [2, 10) of the second; its last byte as the remainder at the end.
    assert [len(chunk) for chunk in chunks] == [8, 4, 8, 1]
    assert address_of(chunks[2]) == scripted.counter("last_owned") + 2
    assert b"".join(map(bytes, chunks)) == pattern(0, 21)
    assert scripted.counter("chunks_released") == 0
    del chunks[2]
    assert scripted.counter("chunks_released") == 1
    chunks.clear()
    assert scripted.counter("chunks_released") == 2


@pytest.mark.parametrize("alignment", [None, 4])
def test_a_device_error_is_raised_at_its_place_and_reading_goes_on(scripted, alignment):
    device = scripted.device("owned 4", "error lost 3 bytes", "owned 4", "end")
    with pytarn_stream.open_reader(device, 0, alignment) as reader:
        seen = []
        with pytest.raises(pytarn_stream.DeviceError, match="^lost 3 bytes$"):
            for chunk in reader:
                seen.append(bytes(chunk))
        assert seen == [pattern(0, 4)]
        assert [bytes(chunk) for chunk in reader] == [pattern(4, 4)]
        assert reader.stats.errors == 1
    assert issubclass(pytarn_stream.DeviceError, RuntimeError)


def test_read_many_takes_what_is_ready_and_leaves_what_follows_at_its_place(scripted):
    device = scripted.device("owned 4 10", "error halfway", "owned 4 2", "end")
    with pytarn_stream.open_reader(device, 0) as reader:
        scripted.wait_for("scripts_done", 1)
        assert [len(chunk) for chunk in reader.read_many(64)] == [4] * 10
        with pytest.raises(pytarn_stream.DeviceError, match="halfway"):
            reader.read_many(64)
        assert len(reader.read_many(1)) == 1
        assert len(reader.read_many(64, timeout=10)) == 1
        assert reader.read_many(64) == []
        assert reader.read_many(64) == []
        with pytest.raises(ValueError, match="count must be at least 1, got 0"):
            reader.read_many(0)


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_a_timeout_with_nothing_ready_raises_timeout_error(scripted, timeout):
    with pytarn_stream.open_reader(scripted.device("wait", "owned 8", "end"), 0) as reader:
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            reader.read(timeout=timeout)
        with pytest.raises(TimeoutError):
            reader.read_many(8, timeout=timeout)
        assert time.monotonic() - started >= 2 * timeout
        scripted.open_gate()
        assert len(reader.read(timeout=10)) == 8
        assert reader.read(timeout=10) is None


@pytest.mark.parametrize("timeout", [-1, float("nan"), "1"])
def test_a_bad_timeout_is_refused(scripted, timeout):
    with pytarn_stream.open_reader(scripted.device("wait"), 0) as reader:
        with pytest.raises((ValueError, TypeError)):
            reader.read(timeout=timeout)


@pytest.mark.parametrize("waiting", ["read", "read_many", "iteration"])
def test_close_from_another_thread_wakes_a_blocked_read(scripted, waiting):
    reader = pytarn_stream.open_reader(scripted.device("wait"), 0)
    wait = {"read": lambda: reader.read(),
            "read_many": lambda: reader.read_many(4),
            "iteration": lambda: list(reader)}[waiting]
    closer = threading.Timer(0.1, reader.close)
    closer.start()
    result = within(10, wait)
    closer.join()
    assert result in (None, [])
    assert reader.closed
    assert scripted.counter("stops") == 1 and scripted.counter("handles_alive") == 0
    assert reader.read() is None
    reader.close()  # again: nothing more happens
    assert scripted.counter("stops") == 1


def test_one_waiter_at_a_time(scripted):
    with pytarn_stream.open_reader(scripted.device("wait", "owned 1", "end"), 0) as reader:
        blocked = threading.Thread(target=reader.read, kwargs={"timeout": 10})
        blocked.start()
        deadline = time.monotonic() + 10
        while True:
            try:
                reader.read(timeout=0.01)
            except TimeoutError:
                assert time.monotonic() < deadline, "the first read never started waiting"
                continue
            except RuntimeError as error:
                assert "already waiting" in str(error)
                break
        scripted.open_gate()
        blocked.join(10)
        assert not blocked.is_alive()


@pytest.mark.parametrize("alignment", [None, 4])
def test_overflow_is_counted_exactly_against_a_stalled_reader(scripted, alignment):
    device = scripted.device("owned 8 200", "end")
    with pytarn_stream.open_reader(device, 0, alignment, max_queue_elements=64) as reader:
        scripted.wait_for("scripts_done", 1)
        chunks = list(reader)
        assert reader.stats.dropped == 136
    assert b"".join(map(bytes, chunks)) == pattern(0, 8 * 64)
    # The 136 dropped chunks were released by the device as they were refused.
    del chunks
    assert scripted.counter("chunks_released") == 200


def test_overflow_can_be_raised_at_its_place(scripted):
    device = scripted.device("owned 8 200", "end")
    with pytarn_stream.open_reader(device, 0, max_queue_elements=64, on_overflow="raise") as reader:
        scripted.wait_for("scripts_done", 1)
        assert len(reader.read_many(100)) == 64
        with pytest.raises(pytarn_stream.Overflow) as raised:
            reader.read()
        assert raised.value.count == 136
        assert reader.read() is None
        assert reader.stats.dropped == 136


def test_each_run_of_drops_raises_its_own_overflow_at_its_place(scripted):
    # The reader stalls through 136 drops, takes 3 chunks, then stalls through 298 more: each
    # run comes at its own place, with its own count, and the counts add up to stats.dropped.
    device = scripted.device("owned 8 200", "wait", "owned 8 300", "end")
    with pytarn_stream.open_reader(device, 0, max_queue_elements=64, on_overflow="raise") as reader:
        scripted.wait_for("chunks_sent", 200)
        seen = [("chunk", bytes(chunk)) for chunk in reader.read_many(3)]
        scripted.open_gate()
        scripted.wait_for("scripts_done", 1)
        while True:
            try:
                chunk = reader.read(timeout=10)
            except pytarn_stream.Overflow as overflow:
                seen.append(("overflow", overflow.count))
                continue
            if chunk is None:
                break
            seen.append(("chunk", bytes(chunk)))
        expected = [("chunk", pattern(8 * i, 8)) for i in range(64)]
        expected += [("overflow", 136), ("chunk", pattern(8 * 200, 8)), ("chunk", pattern(8 * 201, 8)),
                     ("overflow", 298)]
        assert seen == expected
        assert reader.stats.dropped == 136 + 298


@pytest.mark.parametrize("start", ["none", "null"])
def test_a_device_that_starts_no_stream_gives_no_reader(scripted, start):
    before = thread_count()
    with pytest.raises(pytarn_stream.StreamNotStarted) as raised:
        pytarn_stream.open_reader(scripted.device(f"start={start}", "owned 4"), 0)
    assert isinstance(raised.value, RuntimeError)
    assert thread_count() == before


def test_a_python_device_starts_no_stream():
    class Quiet(pytarn_device.Device):
        pass

    with pytest.raises(pytarn_stream.StreamNotStarted):
        pytarn_stream.open_reader(Quiet(), 0)


def test_a_device_whose_start_throws_leaves_nothing_behind(scripted):
    with pytest.raises(RuntimeError):
        pytarn_stream.open_reader(scripted.device("start=throw"), 0)
    assert scripted.counter("handles_alive") == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda d: pytarn_stream.open_reader(d, -1), TypeError, None),
    (lambda d: pytarn_stream.open_reader(d, 2**32), TypeError, None),
    (lambda d: pytarn_stream.open_reader(d, 0, None, 0), TypeError, None),
    (lambda d: pytarn_stream.open_reader(d, 0, 1.5), TypeError, None),
    (lambda d: pytarn_stream.open_reader(d, 0, 0), ValueError, "alignment must be at least 1, got 0"),
    (lambda d: pytarn_stream.open_reader(d, 0, on_overflow="drop"), ValueError,
     'on_overflow must be "count" or "raise", got "drop"'),
    (lambda d: pytarn_stream.open_reader(d, 0, on_overflow=b"raise"), TypeError, None),
])
def test_arguments_are_checked_as_the_push_methods_check_them(scripted, call, error, message):
    with pytest.raises(error) as raised:
        call(scripted.device("owned 4", "end"))
    if message is not None:
        assert message in str(raised.value)
    assert scripted.counter("starts") == 0


# Unlike the push methods, which read the low 32 bits, a reader refuses a limit out of range
# rather than wrap it round to another one.
@pytest.mark.parametrize("limit, accepted", [
    (63, False), (64, True), (2**31 - 1, True), (2**31, False), (8, False), (2**32 + 64, False), (0, False),
])
def test_a_readers_limit_out_of_range_is_refused_by_name_and_value(scripted, limit, accepted):
    device = scripted.device("owned 4", "end")
    if accepted:
        with pytarn_stream.open_reader(device, 0, max_queue_elements=limit) as reader:
            assert [len(chunk) for chunk in reader] == [4]
        return
    with pytest.raises(ValueError) as raised:
        pytarn_stream.open_reader(device, 0, max_queue_elements=limit)
    assert str(raised.value) == f"max_queue_elements must be between 64 and 2147483647, got {limit}"
    assert scripted.counter("starts") == 0


def test_neither_class_can_be_made_from_python():
    for cls in (pytarn_stream.Reader, pytarn_stream.Chunk):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("how", ["close", "with", "drop", "cycle"])
def test_every_way_out_stops_the_stream_and_releases_everything(scripted, how):
    threads = thread_count()
    device = scripted.device("owned 64 1000000")
    reader = pytarn_stream.open_reader(device, 0)
    assert reader.read(timeout=10) is not None
    if how == "close":
        reader.close()
    elif how == "with":
        with reader:
            pass
    elif how == "drop":
        watch = weakref.ref(reader)
        del reader
        assert watch() is None
    else:
        class Acquirer:
            def __init__(self, reader):
                self.reader = reader
                self.me = self

        holder = Acquirer(reader)
        watch = weakref.ref(reader)
        del reader, holder
        gc.collect()
        assert watch() is None
    assert scripted.counter("stops") == 1
    assert scripted.counter("handles_alive") == 0
    assert settled_thread_count(threads) == threads
    assert scripted.counter("chunks_released") == scripted.counter("chunks_sent")


@pytest.mark.parametrize("how", ["close", "drop", "cycle"])
def test_a_failing_stop_is_raised_by_close_and_reported_when_collected(scripted, monkeypatch, how):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda raised: reported.append(
        (type(raised.exc_value), str(raised.exc_value), type(raised.object).__name__)))
    reader = pytarn_stream.open_reader(scripted.device("stop=throw", "wait"), 0)
    if how == "close":
        with pytest.raises(RuntimeError, match="^scripted stream refuses to stop$"):
            reader.close()
        assert reader.closed and reader.read() is None
    else:
        class Holder:
            pass

        holder = Holder()
        holder.reader, holder.me = reader, holder
        del reader
        if how == "drop":
            del holder.me, holder
        else:
            del holder
            gc.collect()
        assert reported == [(RuntimeError, "scripted stream refuses to stop", "Reader")]
    assert scripted.counter("stops") == 1 and scripted.counter("handles_alive") == 0


def test_other_threads_run_while_the_device_starts(scripted):
    opened = []
    opener = threading.Thread(target=lambda: opened.append(
        pytarn_stream.open_reader(scripted.device("start=gated", "owned 4", "end"), 0)))
    opener.start()
    scripted.wait_for("starts", 1)  # this thread runs Python while the device starts
    scripted.open_gate()
    opener.join(30)
    assert scripted.counter("gated_starts_opened") == 1
    with opened[0] as reader:
        assert len(reader.read(timeout=10)) == 4


def test_other_threads_run_during_a_long_read_into_that_never_waits(scripted):
    # All the stream is queued before the read begins, so it takes chunks without a pause
    # until the buffer is full; another thread must still run during it, and see the read
    # half done.
    total = 300_000 * 4
    reader = pytarn_stream.open_reader(scripted.device("chunks=pool", "owned 4 300000", "wait"), 0,
                                       max_queue_elements=1 << 20)
    scripted.wait_for("chunks_sent", 300_000, timeout=60)
    seen, done = [], threading.Event()
    def watch():
        while not done.is_set() and len(seen) < 1_000_000:
            seen.append(reader.position)
            time.sleep(0)
    watcher = threading.Thread(target=watch)
    buffer = bytearray(total)
    with reader:
        watcher.start()
        assert reader.read_into(buffer, timeout=10) == total
        done.set()
        watcher.join(30)
    assert any(0 < position < total for position in seen), sorted(set(seen))[:3]
    assert buffer == pattern(0, total)


def test_a_reader_keeps_its_device_alive(scripted):
    reader = pytarn_stream.open_reader(scripted.device("owned 4", "end"), 0)
    gc.collect()
    assert len(reader.read(timeout=10)) == 4
    reader.close()


def test_numpy_reads_a_chunk_in_place(simulator):
    device = simulator.create_device("name=sim0 pattern=ramp total=65536")
    with pytarn_stream.open_reader(device, 0, chunk_size=4096) as reader:
        sums = [int(numpy.frombuffer(chunk, dtype=numpy.uint8).sum()) for chunk in reader]
    assert sum(sums) == sum(pytarn_simulator.expected_bytes(0, 65536, "ramp"))


def test_asyncio_two_readers_under_gather(simulator):
    totals = {"sim0": 1 << 20, "sim1": 3 << 18}

    async def drain(name):
        device = simulator.create_device(f"name={name} pattern=ramp total={totals[name]} rate=200000000")
        with pytarn_stream.open_reader(device, 0, chunk_size=4096) as reader:
            return b"".join([bytes(chunk) async for chunk in reader])

    async def main():
        return await asyncio.gather(drain("sim0"), drain("sim1"))

    results = asyncio.run(main())
    assert [len(data) for data in results] == list(totals.values())
    assert results[0] == pytarn_simulator.expected_bytes(0, totals["sim0"], "ramp")


def test_asyncio_aread_times_out_errors_in_place_and_wakes_on_close(scripted):
    async def main():
        reader = pytarn_stream.open_reader(scripted.device("wait", "owned 4", "error late", "end"), 0)
        with pytest.raises(TimeoutError):
            await reader.aread(timeout=0.05)
        scripted.open_gate()
        assert len(await reader.aread(timeout=10)) == 4
        with pytest.raises(pytarn_stream.DeviceError, match="late"):
            await reader.aread()
        assert await reader.aread() is None
        blocked = pytarn_stream.open_reader(scripted.device("wait"), 0)
        asyncio.get_running_loop().call_later(0.05, threading.Thread(target=blocked.close).start)
        assert await asyncio.wait_for(blocked.aread(), 10) is None
        reader.close()

    asyncio.run(main())


def test_asyncio_close_on_the_loop_wakes_the_awaiting_task_and_leaves_no_watcher(scripted):
    async def main():
        reader = pytarn_stream.open_reader(scripted.device("wait"), 0)
        task = asyncio.ensure_future(reader.aread())
        await until_waiting(reader)
        reader.close()
        assert await asyncio.wait_for(task, 10) is None
        # The next reader's eventfd gets the same number: the loop must not watch the old one.
        with pytarn_stream.open_reader(scripted.device("wait", "owned 4"), 0) as later:
            task = asyncio.ensure_future(later.aread())
            await until_waiting(later)
            scripted.open_gate()
            assert len(await asyncio.wait_for(task, 10)) == 4

    asyncio.run(main())


def test_asyncio_close_from_another_thread_always_wakes_the_awaiting_task(scripted):
    # Switching threads often puts the close at every step of the task's wait.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    async def main():
        for attempt in range(60):
            reader = pytarn_stream.open_reader(scripted.device("wait"), 0)
            # The close lands before the task parks, while it does, and once it waits.
            closer = threading.Timer((attempt % 20) * 10e-6, reader.close)
            closer.start()
            assert await asyncio.wait_for(reader.aread(), 10) is None, f"attempt {attempt}"
            closer.join()

    try:
        asyncio.run(main())
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("batch", [False, True], ids=["aread", "aread_many"])
@pytest.mark.parametrize("ending", ["cancel", "close the coroutine", "close the loop"])
def test_an_awaiting_task_that_ends_gives_the_reader_back(scripted, ending, batch):
    script = ("wait", "owned 4 2", "end") if batch else ("wait", "owned 4", "end")
    reader = pytarn_stream.open_reader(scripted.device(*script), 0)

    def awaited(**timeout):
        return reader.aread_many(8, **timeout) if batch else reader.aread(**timeout)

    async def await_one(loop):
        task = loop.create_task(awaited())
        await until_waiting(reader)
        return task

    loop = asyncio.new_event_loop()
    task = loop.run_until_complete(await_one(loop))
    if ending == "cancel":
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            loop.run_until_complete(task)
    elif ending == "close the coroutine":
        task.get_coro().close()
    loop.close()
    # Nothing waits on the reader any more: a read on its own, then one on another loop.
    with pytest.raises(TimeoutError):
        reader.read(timeout=0)

    async def read_on_another_loop():
        scripted.open_gate()
        if batch:
            scripted.wait_for("scripts_done", 1)
        return await awaited(timeout=10)

    if batch:
        # Nothing was taken by the task that ended: both chunks come in the next batch.
        assert [chunk.offset for chunk in asyncio.run(read_on_another_loop())] == [0, 4]
    else:
        assert len(asyncio.run(read_on_another_loop())) == 4
        assert asyncio.run(reader.aread()) is None
    reader.close()
    if ending != "cancel":
        task._log_destroy_pending = False  # the loop was closed under it on purpose


def test_a_reader_closed_while_its_claim_is_taken_from_a_closed_loop_reads_none(scripted):
    reader = pytarn_stream.open_reader(scripted.device("wait"), 0)

    class ClosingLoop(asyncio.SelectorEventLoop):
        """Closes the reader when asked whether it is closed, as another thread could then."""

        def is_closed(self):
            closed = super().is_closed()
            if closed:
                reader.close()
            return closed

    loop = ClosingLoop()
    task = loop.create_task(reader.aread())
    loop.run_until_complete(until_waiting(reader))
    loop.close()
    task._log_destroy_pending = False  # the loop was closed under it on purpose
    assert asyncio.run(reader.aread()) is None


def test_an_aread_that_cannot_wait_leaves_the_reader_free(scripted):
    with pytarn_stream.open_reader(scripted.device("wait"), 0) as reader:
        awaitable = reader.aread()
        with pytest.raises(RuntimeError, match="no running event loop"):
            awaitable.send(None)
        with pytest.raises(RuntimeError, match="already awaited"):
            awaitable.send(None)
        with pytest.raises(TimeoutError):
            reader.read(timeout=0)


# ---------------------------------------------------------------------------------------------
# A lying plug-in: its chunk claims 2**63 + 16 bytes and has 16. Only 1 and 4 of these divide
# that length; the others leave a remainder the aligner must not fetch from where the chunk
# claims to end.


@pytest.mark.parametrize("alignment", [None, 1, 4, 5, 7, 1000])
def test_a_chunk_longer_than_any_buffer_raises_buffer_error_and_reading_goes_on(scripted, alignment):
    with pytarn_stream.open_reader(scripted.device("owned 3", "huge", "owned 4", "end"), 0, alignment) as reader:
        before = [] if alignment not in (None, 1) else [bytes(reader.read())]
        with pytest.raises(BufferError, match=r"a chunk of 9223372036854775824 bytes is longer than a buffer"):
            reader.read()
        after = [bytes(chunk) for chunk in reader]
    assert b"".join(before + after) == pattern(0, 7)
    gc.collect()
    assert scripted.counter("chunks_released") == scripted.counter("chunks_sent") == 3
