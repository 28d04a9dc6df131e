"""pytarn_stream: find plug-ins, read streams without callbacks, and help push-stream callbacks.

The package has three jobs, each in a module of its own, and a command line (``python -m
pytarn_stream`` or ``pytarn``, in ``_cli``):

* Plug-in discovery (``_plugins``): ``plugins()`` lists the device-manager plug-ins that
  installed packages declare and that ``PYTARN_PLUGIN_PATH`` holds, and ``load_manager(name)``
  loads one by name or path::

      manager = pytarn_stream.load_manager("simulator")

* Readers (the extension ``_reader``): ``open_reader(device, addr)`` starts a read stream that
  the script drains itself, with no consumer thread and no callback: a loop, ``read``,
  ``read_many`` or ``async for``. A read blocks with the interpreter lock released, and the
  asyncio side lets the event loop watch a descriptor, so no thread waits or polls on the
  script's behalf::

      with pytarn_stream.open_reader(device, 0) as reader:
          for chunk in reader:          # ends at the end of the stream
              ...

* Samples (``_acquire``, ``_describe``): ``acquire(device, addr, frames)`` returns exactly
  ``frames`` frames of a stream in a NumPy array, and ``describe(device)`` what a device says
  about its streams in its info (sample type, channels, sample rate, channels' names and
  units), from which ``acquire`` and ``open_reader(..., dtype="described")`` take
  their defaults::

      data = pytarn_stream.acquire(device, 0, 48000)   # shape (48000, channels)

* Recording (``_record``, natively by the extension ``_recorder``): ``record(device, addr,
  path)`` writes a stream to SigMF (or raw) files from a native thread, with every gap
  annotated, rotation, limits, and files finished however the recording ends::

      with pytarn_stream.record(device, 0, "capture", dtype="<i2", seconds=10) as recording:
          recording.wait()

* Push-callback helpers (``_logged``): ``logged(callback)`` wraps the callback of a
  ``pytarn_device`` stream so that its exceptions reach ``logging`` and, optionally, stop the
  stream and are raised again on the script's thread.
"""

from ._acquire import Gap, acquire
from ._describe import ChannelDescription, StreamDescription, describe
from ._logged import LoggedCallback, WatchedStream, logged
from ._open import open_reader
from ._plugins import Plugin, PluginNotFound, load_manager, plugin_places, plugins
from ._record import Recording, RecordingStats, record
from ._reader import (
    Chunk,
    DeviceError,
    Overflow,
    Reader,
    ReaderStats,
    StreamNotStarted,
)
from ._version import version as __version__

__all__ = [
    "Chunk",
    "DeviceError",
    "Overflow",
    "Reader",
    "ReaderStats",
    "StreamNotStarted",
    "open_reader",
    "acquire",
    "Gap",
    "describe",
    "StreamDescription",
    "ChannelDescription",
    "record",
    "Recording",
    "RecordingStats",
    "logged",
    "LoggedCallback",
    "WatchedStream",
    "plugins",
    "plugin_places",
    "load_manager",
    "Plugin",
    "PluginNotFound",
]
