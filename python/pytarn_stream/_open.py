"""``open_reader``: the native reader (``_reader.open_reader``), with its sample type and channels
taken from the stream's description in the device's info where the script leaves them out.

``dtype=None`` reads bytes, as it always has, and asks the device nothing; ``dtype="described"``
takes the described sample type; with a sample type and no ``channels``, the described channels
are taken (1 when the stream is not described). A given sample type or channel count that
contradicts the description is refused (see ``_describe``).
"""

from __future__ import annotations

from typing import Any, Literal, Optional

import pytarn_device

from . import _reader
from ._describe import described_layout

__all__ = ["open_reader", "DESCRIBED"]

DESCRIBED = "described"
"""The ``dtype`` that asks for the sample type the device describes for the stream."""


def open_reader(device: pytarn_device.Device, addr: int, alignment: Optional[int] = None, *, chunk_size: int = 0,
                max_queue_elements: int = 4096, on_overflow: Literal["count", "raise"] = "count",
                dtype: Any = None, channels: Optional[int] = None) -> _reader.Reader:
    """Starts a read stream of `device` at `addr` into a new Reader.

    alignment=None gives the device's chunks; an integer gives chunks of whole multiples of it,
    the remainder last. With a dtype ("<i2", "float32", a NumPy dtype, or "described" for the
    one the device's info describes), chunks are whole frames of `channels` samples and export
    them typed, shaped (frames, channels) for several channels; `channels` left out is the
    described count (1 without a description). A dtype or channels that contradicts the
    description raises ValueError naming both. Raises StreamNotStarted when the device starts
    no stream.
    """
    if dtype is not None and isinstance(addr, int) and not isinstance(addr, bool):
        described = isinstance(dtype, str) and dtype == DESCRIBED
        dtype, channels, stream = described_layout(device, addr, None if described else dtype, channels,
                                                   who="open_reader")
        if described and dtype is None:
            raise ValueError(f"open_reader: dtype={DESCRIBED!r}, but the device describes no sample type for the "
                             f"stream at addr {addr}; give the dtype")
    return _reader.open_reader(device, addr, alignment, chunk_size=chunk_size, max_queue_elements=max_queue_elements,
                               on_overflow=on_overflow, dtype=dtype, channels=1 if channels is None else channels)
