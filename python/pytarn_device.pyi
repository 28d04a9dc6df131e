# pytarn_device.pyi: the types of the extension module pytarn_device, for type checkers.
#
# Written to match what the module registers, name for name. Methods bound without argument
# names take their arguments by position only; they are written with pybind11's generated
# names (arg0, arg1, ...) before a `/`. tests/test_typing.py checks this file against the
# built module.
"""Python binding for TARN Device"""

import os
import pathlib
from collections.abc import Callable
from typing import ClassVar, Optional

from typing_extensions import Buffer

class ReturnCode:
    """Status of a device's register operation: `Success` or `Failure`.

    Equal only to another ReturnCode, never to an int. Any 32-bit value constructs one;
    a value that names no member has the name "???".
    """

    Success: ClassVar[ReturnCode]
    Failure: ClassVar[ReturnCode]
    __members__: ClassVar[dict[str, ReturnCode]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class DataStream:
    """Handle of a running read stream; comes only from the Device stream methods.

    `stop()` and leaving a `with` block stop the stream; what then reaches the callback
    (the end of the stream) is the device's business.
    """

    def stop(self) -> None: ...
    def __enter__(self) -> DataStream: ...
    def __exit__(self, arg0: Optional[type], arg1: object, arg2: object, /) -> None: ...

class ManagedBuffer:
    """Bytes of a plain stream, owned by this object for as long as Python keeps it.

    Not constructible from Python. Exports its bytes (format "B", one dimension, writable)
    through the buffer protocol: use `memoryview(chunk)` or `bytes(chunk)`.
    """

    # The C-level buffer slot is what the runtime has; `__buffer__` is how type checkers
    # recognise a buffer exporter, on every Python version.
    def __buffer__(self, flags: int, /) -> memoryview: ...

class DataView:
    """Bytes of an aligned stream, valid only until the callback that received it returns.

    Not constructible from Python. Exports its bytes through the buffer protocol like
    ManagedBuffer; copy them (`bytes(view)`) to keep them.
    """

    def __buffer__(self, flags: int, /) -> memoryview: ...

class Device:
    """A data-acquisition device, from `DeviceManager.create_device` or a Python subclass.

    A subclass overrides the device operations under the same names; the module then calls
    them with positional arguments. Overrides of `write` and `read` receive
    `(addr, length, first_byte_or_None)`, not the buffer.
    """

    def __init__(self) -> None: ...
    def set_register_sync(self, arg0: int, arg1: int, arg2: int, /) -> ReturnCode: ...
    def set_register(self, arg0: int, arg1: int, arg2: int, /) -> ReturnCode: ...
    def send_registers(self) -> ReturnCode: ...
    def get_register_sync(self, arg0: int, /) -> Optional[int]: ...
    def get_register(self, arg0: int, /) -> int: ...
    def read_registers(self) -> ReturnCode: ...
    def trigger(self, arg0: int, arg1: int, /) -> ReturnCode: ...
    def write(self, arg0: int, arg1: Buffer, /) -> int: ...
    def read(self, arg0: int, arg1: Buffer, /) -> int: ...
    def start_read_stream(
        self,
        addr: int,
        callback: Callable[[Optional[ManagedBuffer], Optional[str]], None],
        *,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
    ) -> Optional[DataStream]:
        """Starts a stream; `callback(chunk, None)`, `(None, error)`, then `(None, None)` at
        the end, all on the stream's own thread."""

    def start_aligned_read_stream(
        self,
        addr: int,
        alignment: int,
        callback: Callable[[Optional[DataView], Optional[str]], None],
        *,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
    ) -> Optional[DataStream]:
        """Starts a stream whose views are whole multiples of `alignment` bytes, except the
        remainder delivered at the end."""

    def get_status(self) -> Optional[str]: ...
    def get_info(self) -> Optional[str]: ...

class DeviceManager:
    """The manager a plug-in library provides; comes only from `get_device_manager`."""

    def info(self) -> str: ...
    def location(self) -> pathlib.Path: ...
    def list_devices(self) -> str: ...
    def get_device_options(self) -> str: ...
    def create_device(self, arg0: str | bytes | bytearray, /) -> Optional[Device]: ...

def get_device_manager(arg0: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> Optional[DeviceManager]:
    """Loads the plug-in library at the path and returns the manager it creates."""
