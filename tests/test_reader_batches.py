"""Reader.aread_many: batches of ready chunks for asyncio, the first awaited and the rest taken in
the same step, with what stops a batch (an error, an overflow, the end) left at its place."""

import asyncio
import threading

import pytest

import pytarn_stream
from stream_support import pattern, until_waiting

pytestmark = pytest.mark.usefixtures("fresh_counters")


def test_a_batch_takes_what_is_ready_and_leaves_an_error_and_the_end_at_their_place(scripted):
    device = scripted.device("owned 4 10", "error halfway", "owned 4 2", "end")

    async def main():
        with pytarn_stream.open_reader(device, 0) as reader:
            scripted.wait_for("scripts_done", 1)
            first = await reader.aread_many(64)
            assert [bytes(chunk) for chunk in first] == [pattern(4 * i, 4) for i in range(10)]
            with pytest.raises(pytarn_stream.DeviceError, match="^halfway$"):
                await reader.aread_many(64)
            assert [chunk.offset for chunk in await reader.aread_many(1)] == [40]
            assert [chunk.offset for chunk in await reader.aread_many(64, timeout=10)] == [44]
            assert await reader.aread_many(64) == []
            assert await reader.aread_many(64) == []
            assert reader.stats[:3] == (12, 0, 1)
            assert reader.position == 48

    asyncio.run(main())


def test_an_overflow_to_raise_ends_the_batch_before_it_and_comes_next(scripted):
    device = scripted.device("owned 8 200", "end")

    async def main():
        with pytarn_stream.open_reader(device, 0, max_queue_elements=64, on_overflow="raise") as reader:
            scripted.wait_for("scripts_done", 1)
            assert len(await reader.aread_many(100)) == 64
            with pytest.raises(pytarn_stream.Overflow) as raised:
                await reader.aread_many(100)
            assert (raised.value.count, raised.value.bytes, raised.value.offset) == (136, 8 * 136, 8 * 64)
            assert await reader.aread_many(100) == []

    asyncio.run(main())


def test_counted_overflows_inside_a_batch_move_the_position_past_the_gap(scripted):
    device = scripted.device("owned 8 200", "wait", "owned 8 3", "end")

    async def main():
        with pytarn_stream.open_reader(device, 0, max_queue_elements=64) as reader:
            scripted.wait_for("chunks_sent", 200)
            chunks = await reader.aread_many(1000)  # the 64 the limit let in: room for the rest
            scripted.open_gate()
            scripted.wait_for("scripts_done", 1)
            while batch := await reader.aread_many(1000):
                chunks += batch
            assert [chunk.offset for chunk in chunks[63:]] == [8 * 63, 8 * 200, 8 * 201, 8 * 202]
            assert reader.position == 8 * 203
            assert (reader.stats.dropped, reader.stats.dropped_bytes) == (136, 8 * 136)

    asyncio.run(main())


def test_a_ready_batch_completes_without_waking_the_loop(scripted):
    # No loop runs here: a batch whose first chunk is ready never needs one.
    with pytarn_stream.open_reader(scripted.device("owned 4 5", "end"), 0) as reader:
        scripted.wait_for("scripts_done", 1)
        with pytest.raises(StopIteration) as done:
            reader.aread_many(3).send(None)
        assert [chunk.offset for chunk in done.value.value] == [0, 4, 8]
        with pytest.raises(StopIteration) as done:
            reader.aread_many(8).send(None)
        assert [chunk.offset for chunk in done.value.value] == [12, 16]


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_a_timeout_with_nothing_ready_raises_and_a_later_batch_gets_the_chunks(scripted, timeout):
    async def main():
        with pytarn_stream.open_reader(scripted.device("wait", "owned 4 3", "end"), 0) as reader:
            with pytest.raises(TimeoutError):
                await reader.aread_many(8, timeout=timeout)
            scripted.open_gate()
            scripted.wait_for("scripts_done", 1)
            assert len(await reader.aread_many(8, timeout=10)) == 3

    asyncio.run(main())


@pytest.mark.parametrize("where", ["on the loop", "from another thread"])
def test_a_close_wakes_an_awaiting_batch_with_an_empty_list(scripted, where):
    async def main():
        reader = pytarn_stream.open_reader(scripted.device("wait"), 0)
        task = asyncio.ensure_future(reader.aread_many(16))
        await until_waiting(reader)
        if where == "on the loop":
            reader.close()
        else:
            closer = threading.Thread(target=reader.close)
            closer.start()
            closer.join()
        assert await asyncio.wait_for(task, 10) == []
        assert scripted.counter("stops") == 1

    asyncio.run(main())


@pytest.mark.parametrize("count, error, message", [
    (0, ValueError, "count must be at least 1, got 0"),
    (-3, ValueError, "count must be at least 1, got -3"),
    ("8", TypeError, "integer"),
    (None, TypeError, "missing required argument 'count'"),
])
def test_a_bad_count_is_refused_when_called(scripted, count, error, message):
    with pytarn_stream.open_reader(scripted.device("wait"), 0) as reader:
        with pytest.raises(error, match=message):
            reader.aread_many() if count is None else reader.aread_many(count)
        with pytest.raises(ValueError):
            reader.aread_many(1, timeout=-1)


@pytest.mark.parametrize("alignment", [None, 4])
@pytest.mark.parametrize("how", ["read_many", "aread_many"])
def test_a_chunk_that_cannot_be_handed_out_ends_the_batch_and_raises_on_the_next_call(scripted, how, alignment):
    # "huge" claims 2**63 + 16 bytes over 16 real ones: no buffer can describe it. The five
    # chunks before it are the batch's, counted and returned; its BufferError comes next.
    device = scripted.device("owned 4 5", "huge", "owned 4 2", "end")

    async def batches(reader):
        first = await reader.aread_many(64, timeout=10)
        with pytest.raises(BufferError, match="longer than a buffer can describe"):
            await reader.aread_many(64, timeout=10)
        return first, await reader.aread_many(64, timeout=10), await reader.aread_many(64, timeout=10)

    with pytarn_stream.open_reader(device, 0, alignment) as reader:
        scripted.wait_for("scripts_done", 1)
        if how == "aread_many":
            first, rest, last = asyncio.run(batches(reader))
        else:
            first = reader.read_many(64, timeout=10)
            with pytest.raises(BufferError, match="longer than a buffer can describe"):
                reader.read_many(64, timeout=10)
            rest, last = reader.read_many(64, timeout=10), reader.read_many(64, timeout=10)
        stats = reader.stats
    assert [chunk.offset for chunk in first] == [0, 4, 8, 12, 16]
    assert [chunk.offset for chunk in rest] == [20 + (1 << 63) + 16, 24 + (1 << 63) + 16]
    assert (b"".join(map(bytes, first + rest)), last) == (pattern(0, 28), [])
    assert stats.delivered == 7
