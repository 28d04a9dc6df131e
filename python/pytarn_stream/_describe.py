"""Streams that describe themselves: what a device says, in its ``info()`` JSON, about each of
its streams, and how readers and acquisitions take their defaults from it.

The convention (docs/plugins.md, "Streams that describe themselves"): the info is a JSON object
whose ``"streams"`` member lists one object per stream address::

    {"streams": [{"addr": 0, "dtype": "<i2", "channels": 2, "sample_rate": 48000,
                  "channel_info": [{"name": "left", "unit": "V", "scale": 3.0517578125e-05},
                                   {"name": "right", "unit": "V", "scale": 3.0517578125e-05}]}]}

``dtype`` is the sample type as NumPy names it, ``channels`` the samples of a frame,
``sample_rate`` frames per second (null when the stream has no rate of its own), and
``channel_info``, where known, each channel's name, unit and scale (a sample times its scale
is the value in the unit). Only ``addr`` is required; any member may be left out, and members
the convention does not name are the plug-in's own.

An explicit sample type or channel count that contradicts the description is refused, naming
both: frames read with the wrong layout are garbage, and a plug-in whose description is wrong
is mended there. A sample rate is only the label of the data, which a script may know better
(an external clock): those that contradict it are warned about, not refused.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Any, Optional

import pytarn_device

from ._reader import most_channels
from ._recorder import frame_of

__all__ = ["ChannelDescription", "StreamDescription", "describe", "described_layout", "same_dtype"]


@dataclass(frozen=True)
class ChannelDescription:
    """One channel of a described stream: its name, unit and scale, each None when not given."""

    name: Optional[str] = None
    unit: Optional[str] = None
    scale: Optional[float] = None


@dataclass(frozen=True)
class StreamDescription:
    """What a device says about the stream at ``addr``."""

    addr: int
    dtype: Optional[str] = None
    channels: int = 1
    sample_rate: Optional[float] = None
    channel_info: tuple[ChannelDescription, ...] = ()

    def __str__(self) -> str:
        layout = f"{self.channels} channel{'s' if self.channels > 1 else ''} of {self.dtype or 'bytes'}"
        rate = "" if self.sample_rate is None else f" at {self.sample_rate:g} frames/s"
        return f"addr {self.addr}: {layout}{rate}"


def _fault(entry: Any, why: str) -> ValueError:
    return ValueError(f"the device's info describes a stream it cannot be read by: {why}, in {json.dumps(entry)}")


def _whole(entry: Any, key: str, least: int) -> Optional[int]:
    value = entry.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise _fault(entry, f"{key} must be a whole number of at least {least}")
    return value


def _number(entry: Any, key: str) -> Optional[float]:
    value = entry.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (math.isfinite(value) and value > 0):
        raise _fault(entry, f"{key} must be a positive number")
    return float(value)


def _text(entry: Any, key: str) -> Optional[str]:
    value = entry.get(key)
    if value is not None and not isinstance(value, str):
        raise _fault(entry, f"{key} must be text")
    return value


def _stream(entry: Any) -> StreamDescription:
    if not isinstance(entry, dict):
        raise _fault(entry, "each stream is an object")
    addr = _whole(entry, "addr", 0)
    if addr is None or addr >= 2**32:
        raise _fault(entry, "addr must be a 32-bit address")
    channels = _whole(entry, "channels", 1) or 1
    if channels > most_channels:
        raise _fault(entry, f"channels must be at most {most_channels}")
    dtype = _text(entry, "dtype")
    if dtype is not None:
        try:
            frame_of(dtype, 1, None)  # the readers' own reading of a sample type
        except ValueError as error:
            raise _fault(entry, f"its dtype is no sample type a reader takes ({error})") from None
    info = entry.get("channel_info", [])
    if not isinstance(info, list) or not all(isinstance(channel, dict) for channel in info):
        raise _fault(entry, "channel_info must be a list of objects")
    if info and len(info) != channels:
        raise _fault(entry, f"channel_info has {len(info)} entries for {channels} channels")
    return StreamDescription(
        addr=addr, dtype=dtype, channels=channels, sample_rate=_number(entry, "sample_rate"),
        channel_info=tuple(ChannelDescription(_text(c, "name"), _text(c, "unit"), _number(c, "scale")) for c in info))


def describe(device: pytarn_device.Device) -> dict[int, StreamDescription]:
    """The streams the device describes in its info, by address: empty when its info is not a
    JSON object or has no ``"streams"``. A description that breaks the convention raises
    ValueError naming what is wrong."""
    try:
        info = json.loads(device.get_info() or "")
    except ValueError:
        return {}  # free text: the plug-in follows no convention
    except RecursionError:
        raise ValueError("the device's info nests its JSON too deep to be read") from None
    streams = info.get("streams") if isinstance(info, dict) else None
    if streams is None:
        return {}
    if not isinstance(streams, list):
        raise _fault(streams, '"streams" must be a list')
    described: dict[int, StreamDescription] = {}
    for entry in streams:
        stream = _stream(entry)
        if stream.addr in described:
            raise _fault(entry, f"addr {stream.addr} is described twice")
        described[stream.addr] = stream
    return described


def same_dtype(given: Any, described: str) -> bool:
    """Whether the sample type given is the one described (by NumPy's reading of both)."""
    try:
        import numpy
    except ImportError:
        # Without NumPy only equal names are known to be the same; a difference is not known
        # to be one, and is let through.
        return True
    try:
        return bool(numpy.dtype(given) == numpy.dtype(described))
    except TypeError:
        return False


def described_layout(device: pytarn_device.Device, addr: int, dtype: Any, channels: Optional[int], *,
                     who: str) -> tuple[Any, int, Optional[StreamDescription]]:
    """The sample type and channels to read the stream at ``addr`` with: those given, checked
    against the device's description of that stream, or the described ones where None (the
    sample type stays None when nothing describes it, and the channels 1). A given one that
    contradicts the description raises ValueError naming both."""
    try:
        streams = describe(device)
    except (RuntimeError, TypeError, AttributeError):
        # An info that cannot be had (a plug-in's get_info that throws, an object that is no
        # device, which the reader refuses in its own words) describes nothing.
        streams = {}
    stream = streams.get(addr)
    if stream is None:
        return dtype, 1 if channels is None else channels, None
    if dtype is None:
        dtype = stream.dtype
    elif stream.dtype is not None and not same_dtype(dtype, stream.dtype):
        raise ValueError(f"{who}: dtype {dtype!r} contradicts the stream's description ({stream}, from the "
                         "device's info); leave dtype out to take the described one")
    if channels is None:
        channels = stream.channels
    elif channels != stream.channels:
        raise ValueError(f"{who}: channels={channels} contradicts the stream's description ({stream}, from the "
                         "device's info); leave channels out to take the described ones")
    return dtype, channels, stream
