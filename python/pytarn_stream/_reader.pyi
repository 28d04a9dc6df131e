from collections.abc import Awaitable, Iterator
from types import TracebackType
from typing import Final, Literal, Protocol, final

from typing_extensions import Buffer

class _ArrayLike(Protocol):
    # NumPy's stubs give ndarray `__buffer__` from Python 3.12 only; its array interface marks
    # it as a buffer on 3.11 too.
    @property
    def __array_interface__(self) -> dict[str, object]: ...

import pytarn_device

@final
class Chunk:
    """Bytes a reader delivered, owned by this object for as long as it is referenced."""

    @property
    def offset(self) -> int: ...
    @property
    def time_ns(self) -> int: ...
    def __len__(self) -> int: ...
    # The C-level buffer slot is what the runtime has; `__buffer__` is how type checkers
    # recognise a buffer exporter, on every Python version.
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class ReaderStats(tuple[int, int, int, int]):
    """What a reader has counted: delivered, dropped, errors, bytes."""

    __match_args__: Final = ("delivered", "dropped", "errors", "bytes")
    n_fields: Final[int]
    n_sequence_fields: Final[int]
    n_unnamed_fields: Final[int]
    @property
    def delivered(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    @property
    def errors(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def dropped_bytes(self) -> int: ...

@final
class Reader:
    """A read stream that the script drains: made by open_reader."""

    def read(self, timeout: float | None = None) -> Chunk | None: ...
    def read_many(self, count: int, timeout: float | None = None) -> list[Chunk]: ...
    def read_into(self, buffer: Buffer | _ArrayLike, timeout: float | None = None) -> int: ...
    async def aread(self, timeout: float | None = None) -> Chunk | None: ...
    async def aread_many(self, count: int, timeout: float | None = None) -> list[Chunk]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Reader: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...
    def __iter__(self) -> Iterator[Chunk]: ...
    def __next__(self) -> Chunk: ...
    def __aiter__(self) -> Reader: ...
    def __anext__(self) -> Awaitable[Chunk]: ...
    @property
    def stats(self) -> ReaderStats: ...
    @property
    def closed(self) -> bool: ...
    @property
    def position(self) -> int: ...
    @property
    def dtype(self) -> str | None: ...
    @property
    def channels(self) -> int: ...

class StreamNotStarted(RuntimeError):
    """The device started no stream for open_reader."""

class DeviceError(RuntimeError):
    """An error event of the device, raised at its place in the stream."""

class Overflow(RuntimeError):
    """Events were dropped at the queue limit here; `count` is how many since the last Overflow."""

    count: int
    bytes: int
    offset: int

most_channels: Final[int]

def open_reader(
    device: pytarn_device.Device,
    addr: int,
    alignment: int | None = None,
    *,
    chunk_size: int = 0,
    max_queue_elements: int = 4096,
    on_overflow: Literal["count", "raise"] = "count",
    dtype: object = None,
    channels: int = 1,
) -> Reader: ...
