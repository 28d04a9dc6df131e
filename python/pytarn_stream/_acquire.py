"""``acquire(device, addr, frames)``: exactly ``frames`` frames of a stream in a new NumPy array.

The array is allocated once and the reader's ``read_into`` fills it natively across chunk
edges, with the interpreter lock given back for the copies: one Python call per acquisition
(and per gap), none per chunk, and no copy but the one from each chunk into the array. NumPy
is imported only here.
"""

from __future__ import annotations

import math
import time
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Optional, Union, overload

import pytarn_device

from . import _reader
from ._describe import described_layout

if TYPE_CHECKING:
    import numpy

__all__ = ["acquire", "Gap"]


class Gap(NamedTuple):
    """Frames lost at the queue limit: ``frames`` of them just before frame ``at`` of the array."""

    at: int
    frames: int


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError("pytarn_stream.acquire needs NumPy: pip install numpy "
                          "(or pip install 'pytarn_device[analysis]')") from None
    return numpy


@overload
def acquire(device: pytarn_device.Device, addr: int, frames: int, *, dtype: Any = None,
            channels: Optional[int] = None, timeout: Optional[float] = None, chunk_size: int = 0,
            max_queue_elements: int = 4096, on_overflow: Literal["raise"] = "raise",
            out: Optional[numpy.ndarray] = None) -> numpy.ndarray: ...
@overload
def acquire(device: pytarn_device.Device, addr: int, frames: int, *, dtype: Any = None,
            channels: Optional[int] = None, timeout: Optional[float] = None, chunk_size: int = 0,
            max_queue_elements: int = 4096, on_overflow: Literal["list"],
            out: Optional[numpy.ndarray] = None) -> tuple[numpy.ndarray, list[Gap]]: ...


def acquire(device: pytarn_device.Device, addr: int, frames: int, *, dtype: Any = None,
            channels: Optional[int] = None, timeout: Optional[float] = None, chunk_size: int = 0,
            max_queue_elements: int = 4096, on_overflow: Literal["raise", "list"] = "raise",
            out: Optional[numpy.ndarray] = None) -> Union[numpy.ndarray, tuple[numpy.ndarray, list[Gap]]]:
    """Starts the stream of `device` at `addr`, takes exactly `frames` frames into a new array,
    and stops the stream.

    The array has shape (frames,) for one channel and (frames, channels) for several. `dtype`
    and `channels` left out are the ones the device's info describes for the stream (bytes and
    one channel when it describes none); given ones that contradict the description raise
    ValueError. `timeout` bounds the whole acquisition in seconds (TimeoutError); a stream that
    ends first raises EOFError. Both carry `frames`, the frames taken, and `data`, the array
    of them.

    A gap (events dropped at the reader's queue limit) is never joined over: with
    on_overflow="raise" (the default) it raises Overflow with the gap's `offset`, `count` and
    `bytes`, and `frames` and `data` as above. With on_overflow="list" the acquisition goes on
    after it and returns ``(array, gaps)``: every frame in the array is a whole frame of the
    stream, and `gaps` lists each Gap(at, frames) where frames are missing, in order (a
    frame a gap cuts into counts as missing). An error that ends such an acquisition
    (EOFError, TimeoutError, DeviceError) carries the gaps found until then as `gaps`.
    """
    numpy = _numpy()
    if isinstance(frames, bool) or not isinstance(frames, int) or frames < 0:
        raise ValueError(f"frames must be a whole number of 0 or more, not {frames!r}")
    if on_overflow not in ("raise", "list"):
        raise ValueError(f'on_overflow must be "raise" or "list", got {on_overflow!r}')
    if timeout is not None and not (isinstance(timeout, (int, float)) and timeout >= 0 and not math.isnan(timeout)):
        raise ValueError(f"timeout must be a number of seconds of 0 or more, or None, not {timeout!r}")
    dtype, channels, _ = described_layout(device, addr, dtype, channels, who="acquire")
    sample = numpy.dtype("u1" if dtype is None else dtype)
    if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
        raise ValueError(f"channels must be a whole number of 1 or more, not {channels!r}")
    shape = (frames, channels) if channels > 1 else (frames,)
    if out is None:
        data = numpy.empty(shape, dtype=sample)
    elif not (isinstance(out, numpy.ndarray) and out.shape == shape and out.dtype == sample
              and out.flags.c_contiguous and out.flags.writeable):
        if not isinstance(out, numpy.ndarray):
            what = repr(type(out).__name__)
        elif out.shape == shape and out.dtype == sample and out.flags.c_contiguous:
            what = "a read-only one"
        else:
            what = f"one of shape {out.shape} and dtype {out.dtype.str}"
        raise ValueError(f"out must be a writable C-contiguous array of shape {shape} and dtype {sample.str}, not "
                         + what)
    else:
        data = out
    gaps: list[Gap] = []
    if frames > 0:
        _fill(numpy, device, addr, data, sample.itemsize * channels, gaps, timeout, on_overflow == "list",
              reader_arguments=dict(chunk_size=chunk_size, max_queue_elements=max_queue_elements,
                                    dtype=sample.str, channels=channels))
    return (data, gaps) if on_overflow == "list" else data


def _taken(error: BaseException, data: Any, taken: int, gaps: Optional[list[Gap]] = None) -> BaseException:
    error.frames = taken  # type: ignore[attr-defined]
    error.data = data[:taken]  # type: ignore[attr-defined]
    if gaps is not None:
        error.gaps = list(gaps)  # type: ignore[attr-defined]
    return error


def _fill(numpy: Any, device: pytarn_device.Device, addr: int, data: Any, frame: int, gaps: list[Gap],
          timeout: Optional[float], keep_going: bool, reader_arguments: dict[str, Any]) -> None:
    # The reader is one of samples, so its gaps are whole frames (it counts the frame a gap
    # cuts into the gap), and a fill stops at one on a frame's edge.
    flat = data.reshape(-1).view(numpy.uint8)
    deadline = None if timeout is None else time.monotonic() + timeout
    filled = 0
    listed = gaps if keep_going else None
    with _reader.open_reader(device, addr, on_overflow="raise", **reader_arguments) as reader:
        while filled < flat.size:
            remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                count = reader.read_into(flat[filled:], timeout=remaining)
            except _reader.Overflow as gap:
                if not keep_going:
                    error = _reader.Overflow(f"{gap}; acquire took {filled // frame} of {data.shape[0]} frames")
                    for name in ("count", "bytes", "offset"):
                        setattr(error, name, getattr(gap, name))
                    raise _taken(error, data, filled // frame) from None
                if gap.bytes:  # a gap of events without bytes loses no frame
                    gaps.append(Gap(filled // frame, gap.bytes // frame))
                continue
            except _reader.DeviceError as error:
                raise _taken(error, data, filled // frame, listed)
            except TimeoutError:
                raise _taken(TimeoutError(f"acquire took {filled // frame} of {data.shape[0]} frames in {timeout} s"),
                             data, filled // frame, listed) from None
            if count == 0:
                raise _taken(EOFError(f"the stream ended after {filled // frame} of {data.shape[0]} frames"),
                             data, filled // frame, listed)
            filled += count
