"""The asyncio side of Reader: ``aread`` and ``async for`` wait on the reader's eventfd.

The loop watches the descriptor with ``add_reader``; the device's thread writes to it only
while a coroutine here has parked the reader, so nothing polls and no thread waits per reader.
One task at a time may await a given reader: the loop keeps one watcher per descriptor.
"""

from __future__ import annotations

import asyncio
from typing import cast

from . import _reader

_PENDING = _reader._PENDING


async def read(reader: _reader.Reader, timeout: float | None = None) -> _reader.Chunk | None:
    item = reader._poll()
    if item is not _PENDING:
        return cast("_reader.Chunk | None", item)
    if timeout is None:
        return await _wait(reader)
    async with asyncio.timeout(timeout):
        return await _wait(reader)


async def next_chunk(reader: _reader.Reader) -> _reader.Chunk:
    item = await read(reader)
    if item is None:
        raise StopAsyncIteration
    return item


async def _wait(reader: _reader.Reader) -> _reader.Chunk | None:
    loop = asyncio.get_running_loop()
    while True:
        if not reader._park():
            descriptor = reader._wake_fd
            woken = loop.create_future()
            loop.add_reader(descriptor, _wake, woken)
            try:
                await woken
            finally:
                loop.remove_reader(descriptor)
                reader._unpark()
        item = reader._poll()
        if item is not _PENDING:
            return cast("_reader.Chunk | None", item)


def _wake(woken: asyncio.Future[None]) -> None:
    if not woken.done():
        woken.set_result(None)
