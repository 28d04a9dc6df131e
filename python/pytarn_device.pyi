# pytarn_device.pyi: the types of the extension module pytarn_device, for type checkers.
#
# Written to match what the module registers, name for name. Methods bound without argument
# names take their arguments by position only; the stub gives those parameters readable names
# before a `/`, which keeps them positional-only as at run time. tests/test_typing.py checks
# this file against the built module.
"""Python binding for TARN Device"""

import os
import pathlib
from collections.abc import Callable
from typing import Any, ClassVar, Optional

class ReturnCode:
    """Status of a device's register operation: `Success` or `Failure`.

    Equal only to another ReturnCode, never to an int (`ReturnCode.Success == 0` is False).
    Any 32-bit value constructs one; a value that names no member has the name "???".
    """

    Success: ClassVar[ReturnCode]
    Failure: ClassVar[ReturnCode]
    __members__: ClassVar[dict[str, ReturnCode]]
    def __init__(self, value: int) -> None:
        """The status with this integer value (a signed 32-bit number)."""
    def __eq__(self, other: object) -> bool:
        """True only for another ReturnCode of the same value."""
    def __ne__(self, other: object) -> bool:
        """True for anything but a ReturnCode of the same value."""
    def __hash__(self) -> int:
        """The hash of the integer value."""
    def __int__(self) -> int:
        """The integer value."""
    def __index__(self) -> int:
        """The integer value, where Python wants an index."""
    def __getstate__(self) -> int:
        """The integer value, for pickling."""
    def __setstate__(self, state: int) -> None:
        """Restores the value, for unpickling."""
    @property
    def name(self) -> str:
        """The member's name: "Success", "Failure", or "???" for a value that names none."""
    @property
    def value(self) -> int:
        """The integer value: 0 for Success, 1 for Failure."""

class DataStream:
    """Handle of a running read stream; comes only from the Device stream methods.

    `stop()` and leaving a `with` block stop the stream; what then reaches the callback
    (with the simulator: the end of the stream, `(None, None)`) is the device's business.
    """

    def stop(self) -> None:
        """Asks the device to end the stream. May be called any number of times, also from
        inside the stream's own callback; the interpreter lock is released meanwhile."""
    def __enter__(self) -> DataStream:
        """Returns this same stream."""
    def __exit__(
        self,
        exception_type: Optional[type],
        exception: object,
        traceback: object,
        /,
    ) -> None:
        """Stops the stream; an exception leaving the `with` block goes on propagating."""

class ManagedBuffer:
    """Bytes of a plain stream, owned by this object for as long as Python keeps it.

    Not constructible from Python. Exports its bytes (format "B", one dimension, writable)
    through the buffer protocol: `memoryview(chunk)`, `bytes(chunk)`, or
    `np.frombuffer(memoryview(chunk), dtype=np.uint8)` without a copy. The bytes are released
    once, when the last reference (a memoryview or array of it included) goes.
    """

    # The C-level buffer slot is what the runtime has; `__buffer__` is how type checkers
    # recognise a buffer exporter, on every Python version.
    def __buffer__(self, flags: int, /) -> memoryview:
        """The bytes as a writable memoryview (what `memoryview(chunk)` returns)."""

class DataView:
    """Bytes of an aligned stream, valid only until the callback that received it returns.

    Not constructible from Python. Exports its bytes through the buffer protocol like
    ManagedBuffer; copy them (`bytes(view)`, `np.array(memoryview(view))`) to keep them.
    """

    def __buffer__(self, flags: int, /) -> memoryview:
        """The bytes as a writable memoryview, valid while the callback runs."""

class Device:
    """A data-acquisition device, from `DeviceManager.create_device` or a Python subclass.

    A subclass overrides the device operations under the same names; the module calls them
    with positional arguments and checks their results (a status must be a ReturnCode
    member). Overrides of `write` and `read` receive `(addr, length, data)`, where `data` is
    a memoryview of the caller's buffer, read-only for `write` and writable for `read`, valid
    during the call only. A Python subclass cannot stream: the stream methods return None.
    """

    def __init__(self) -> None:
        """A device whose operations are the subclass's methods; a subclass that defines
        `__init__` must call `Device.__init__(self)` (or `super().__init__()`)."""
    def set_register_sync(self, addr: int, value: int, operand: int, /) -> ReturnCode:
        """Sets a register and applies it at once: by default `set_register`, then
        `send_registers`, whose status is returned. Arguments are unsigned 32-bit."""
    def set_register(self, addr: int, value: int, operand: int, /) -> ReturnCode:
        """Stages a register write, applied by `send_registers`; what `operand` means is the
        device's (the simulator: the mask of the bits to change, 0 for all)."""
    def send_registers(self) -> ReturnCode:
        """Applies the staged register writes."""
    def get_register_sync(self, addr: int, /) -> Optional[int]:
        """Reads a register from the device: by default `read_registers`, then
        `get_register`; None when `read_registers` fails."""
    def get_register(self, addr: int, /) -> int:
        """The value of a register as last fetched by `read_registers`."""
    def read_registers(self) -> ReturnCode:
        """Fetches the registers' values from the device."""
    def trigger(self, addr: int, operand: int, /) -> ReturnCode:
        """Triggers the device; `addr` is unsigned 32-bit, `operand` signed 32-bit."""
    # write and read are called as (addr, buffer) but overridden as (addr, length, data): no
    # signature is both, so the arguments after addr are left open, and a subclass's override
    # type-checks. Any buffer is then accepted too, NumPy arrays included, whose stubs declare
    # no __buffer__ before Python 3.12.
    def write(self, addr: int, /, *buffer: Any, **_: Any) -> int:
        """write(addr, buffer): writes the whole buffer to the device at `addr`, without a
        copy; returns the count the device reports. The buffer must be one-dimensional,
        contiguous bytes of format "B" (RuntimeError otherwise): bytes, bytearray,
        memoryview, array.array('B'), a NumPy uint8 array."""
    def read(self, addr: int, /, *buffer: Any, **_: Any) -> int:
        """read(addr, buffer): fills the buffer in place from the device at `addr`; returns
        the count the device reports. The buffer must be writable (RuntimeError "buffer is
        readonly" otherwise) and, as for `write`, one-dimensional contiguous bytes of format
        "B"."""
    def start_read_stream(
        self,
        addr: int,
        callback: Callable[[Optional[ManagedBuffer], Optional[str]], None],
        *,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
    ) -> Optional[DataStream]:
        """Starts a stream from `addr`: `callback(chunk, None)` per chunk, `(None, text)` for
        an error or the overflow notice "Queue Overflow, dropping event", and `(None, None)`
        at the end, all on the stream's own thread. `chunk_size` goes to the device as it is
        (0: the device's default); the queue holds at most `max_queue_elements` events (at
        least 64). An exception the callback raises is logged as "Error in callback: ..."
        and delivery goes on. None when the device started no stream."""

    def start_aligned_read_stream(
        self,
        addr: int,
        alignment: int,
        callback: Callable[[Optional[DataView], Optional[str]], None],
        *,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
    ) -> Optional[DataStream]:
        """Starts a stream like `start_read_stream`, whose bytes arrive as DataViews of whole
        multiples of `alignment` bytes (at least 1; 0 raises ValueError), except a last
        shorter one before the end. A DataView is valid only inside the call."""

    def get_status(self) -> Optional[str]:
        """The device's status text (the simulator: JSON), or None if it has none."""
    def get_info(self) -> Optional[str]:
        """The device's information text (the simulator: JSON of its options), or None."""

class DeviceManager:
    """The manager a plug-in library provides; comes only from `get_device_manager`.

    It keeps the library loaded; devices it created keep what they need themselves, so they
    may outlive it.
    """

    def info(self) -> str:
        """The plug-in's description of itself."""
    def location(self) -> pathlib.Path:
        """Where the plug-in's library is."""
    def list_devices(self) -> str:
        """The devices the plug-in can create, in the plug-in's format (the simulator: JSON)."""
    def get_device_options(self) -> str:
        """The options `create_device` accepts, in the plug-in's format (the simulator: JSON
        with each option's type, default and meaning)."""
    def create_device(self, options: str | bytes | bytearray, /) -> Device:
        """Creates a device from an options text; a plug-in's refusal arrives as its
        exception. None only from a plug-in that returns no device; the interpreter lock is
        released while the plug-in works."""

def get_device_manager(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> DeviceManager:
    """Loads the plug-in library at `path`, calls its `create_manager` and returns the
    manager. RuntimeError names the path when it is missing, not a regular file, not
    loadable, or has no `create_manager`. None only from a plug-in whose `create_manager`
    returns a null pointer."""
