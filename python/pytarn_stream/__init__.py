"""Read streams without callbacks: a script drains a device's stream itself.

    import pytarn_device, pytarn_simulator, pytarn_stream

    manager = pytarn_device.get_device_manager(pytarn_simulator.library_path())
    device = manager.create_device("name=sim0 pattern=counter total=1048576")
    with pytarn_stream.open_reader(device, 0) as reader:
        for chunk in reader:          # ends at the end of the stream
            ...

No thread waits or polls on the script's behalf: a read blocks with the interpreter lock
released, and ``async for`` / ``aread`` let the event loop watch a descriptor instead.
"""

from ._reader import (
    Chunk,
    DeviceError,
    Overflow,
    Reader,
    ReaderStats,
    StreamNotStarted,
    open_reader,
)

__all__ = [
    "Chunk",
    "DeviceError",
    "Overflow",
    "Reader",
    "ReaderStats",
    "StreamNotStarted",
    "open_reader",
]
