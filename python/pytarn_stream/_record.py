"""Recording a device's stream to files: ``record(device, addr, path)`` and the ``Recording`` it
returns.

The writing is native (the extension ``_recorder``): a thread of the recorder's own takes the
stream's chunks and writes them with large vectored writes, so no Python runs per chunk, and
writes each file's SigMF metadata, the whole document. The extension also checks record()'s
arguments and names the files; this module gives the recording its Python face.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import Any, Optional, Union

import pytarn_device

from . import _recorder
from ._version import version

__all__ = ["record", "Recording", "RecordingStats", "SIGMF_EXTENSION"]

SIGMF_VERSION: str = _recorder.SIGMF_VERSION
SIGMF_EXTENSION: dict[str, Any] = _recorder.SIGMF_EXTENSION
"""The extension namespace of the gap annotations' fields (``pytarn:dropped_samples``,
``pytarn:dropped_bytes``, ``pytarn:dropped_events``, ``pytarn:global_index``), declared in every
file's ``core:extensions``."""

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@dataclass(frozen=True)
class RecordingStats:
    """What a recording has done so far. ``bytes`` and ``chunks`` are on disk; ``dropped`` and
    ``dropped_bytes`` are the events and bytes lost at the queue limit (each run of them is an
    annotated gap in the files); ``errors`` counts the device's error events; ``trailing_bytes``
    the bytes of a last frame the end of the stream cut short, which the files leave out.

    By name only (beyond the fields, which stay as scripts unpack them): ``frames_per_second``,
    what the stream really did."""

    bytes: int
    chunks: int
    dropped: int
    dropped_bytes: int
    errors: int
    files: int
    trailing_bytes: int

    @property
    def frames_per_second(self) -> Optional[float]:
        """The frames per second the device handed over (dropped ones included), measured from
        the hand-over times of the first chunk recorded and of the latest one; None until those
        are a second apart."""
        measured: Optional[float] = self.__dict__.get("_frames_per_second")
        return measured

    @classmethod
    def _of(cls, counts: dict[str, Any]) -> RecordingStats:
        measured = counts.pop("frames_per_second")
        stats = cls(**counts)
        object.__setattr__(stats, "_frames_per_second", measured)
        return stats


PACE_TOLERANCE = 0.05
"""A measured frames per second this far (as a fraction) from the sample rate recorded is warned
about: the files' ``core:sample_rate`` would claim another length of time than they hold."""


def pace_contradiction(sample_rate: Optional[float], stats: RecordingStats) -> Optional[str]:
    """The warning's text when the measured frames per second contradict `sample_rate`, else None."""
    measured = stats.frames_per_second
    if sample_rate is None or measured is None or abs(measured - sample_rate) <= PACE_TOLERANCE * sample_rate:
        return None
    return (f"the stream delivered {measured:.5g} frames/s, not the {sample_rate:g} recorded as its sample rate: "
            "the files claim another length of time than they hold")


class Recording:
    """A running recording: ``wait``, ``stop``, ``with``, ``stats``, ``files``, ``reason``.

    Leaving a ``with`` block stops it (whatever ends the block: its end, an exception, a
    ``KeyboardInterrupt``), and so does the interpreter's exit: the data ends on a whole frame
    and every file's metadata is written. A write error or a full disk stops the recording by
    itself; ``wait()`` and ``stop()`` then raise it as an ``OSError``.
    """

    def __init__(self, native: Any, sample_rate: Optional[float] = None) -> None:
        self._native = native
        self._sample_rate = sample_rate
        self._pace_told = False

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the recording ends by itself (end of stream, ``max_bytes``, ``seconds``,
        a failure); True once its files are complete, False at the timeout. Ctrl-C interrupts
        the wait (the recording goes on until stopped)."""
        ended: bool = self._native.wait(timeout)
        if ended:
            self._tell_pace()
            self._raise_failure()
        return ended

    def stop(self) -> None:
        """Ends the recording and returns once its files are complete. A `sample_rate` that the
        frames per second measured (``stats.frames_per_second``) contradict by more than 5 %
        gives a RuntimeWarning, once, here or when ``wait`` sees the end."""
        self._native.stop()
        self._tell_pace()
        self._raise_failure()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if kind is None:
            self.stop()
        else:
            self._native.stop()  # the exception that ends the block goes on

    @property
    def stats(self) -> RecordingStats:
        return RecordingStats._of(self._native.stats)

    @property
    def files(self) -> list[Path]:
        """The data files so far, in order; each SigMF one has its ``.sigmf-meta`` beside it
        once it is complete."""
        return [Path(name) for name in self._native.files]

    @property
    def reason(self) -> Optional[str]:
        """None while running; then what ended it: "end" (of the stream), "max_bytes",
        "seconds", "stopped" or "failed"."""
        reason: Optional[str] = self._native.end
        return reason

    def __repr__(self) -> str:
        stats = self.stats
        return (f"<Recording {self.reason or 'running'}: {stats.bytes} bytes in {stats.files} files, "
                f"{stats.dropped} dropped>")

    def _tell_pace(self) -> None:
        if not self._pace_told:
            self._pace_told = True
            text = pace_contradiction(self._sample_rate, self.stats)
            if text is not None:
                warnings.warn(text, RuntimeWarning, stacklevel=3)

    def _raise_failure(self) -> None:
        failure = self._native.failure
        if failure is None:
            return
        code, text, path = failure
        if code:
            raise OSError(code, f"{os.strerror(code)} while {text}", path)
        raise RuntimeError(text)


def record(device: pytarn_device.Device, addr: int, path: _Path, *,
           alignment: Optional[int] = None, chunk_size: int = 0, max_queue_elements: int = 4096,
           dtype: Any = "u1", channels: int = 1, sample_rate: Optional[float] = None,
           description: Optional[str] = None, max_bytes: Optional[int] = None, seconds: Optional[float] = None,
           rotate_bytes: Optional[int] = None, format: str = "sigmf", frames: Optional[int] = None,
           overwrite: bool = False) -> Recording:
    """Starts `device`'s stream at `addr` and records it to files at `path` until it ends,
    `max_bytes` are written, `seconds` have passed or the recording is stopped.

    ``format="sigmf"`` writes ``PATH.sigmf-data`` and ``PATH.sigmf-meta`` (a ``.sigmf-data``,
    ``.sigmf-meta`` or ``.sigmf`` ending of `path` is dropped first); ``format="raw"`` writes
    the data alone, at `path`. With `rotate_bytes`, a new file (pair) starts every that many
    bytes, rounded down to whole frames, numbered ``PATH-000000``, ``PATH-000001``, ... so that
    they sort in order. A frame is one sample of `dtype` for each of `channels`; the data always
    ends on a whole frame, and `max_bytes` is rounded down to whole frames. `frames` stops it
    after exactly that many frames (instead of `max_bytes`; ``seconds * sample_rate`` frames
    are that many seconds of samples, where `seconds` is time on the clock).

    A recording is often the one copy of an experiment: a path where any file of it stands
    already (the data, the metadata, or a rotated file ``PATH-NNNNNN...`` of an earlier run,
    rotated or not) is refused with FileExistsError naming that file, and a path that is a
    directory with IsADirectoryError. ``overwrite=True`` removes every file of that earlier run
    first, so that two runs never mix; a file another recording is writing is never removed
    (OSError, EBUSY). FIFOs and devices (``/dev/null``) are written as they are, never refused.

    Raises ValueError or TypeError for a bad argument (before any file is touched), OSError
    when the first file cannot be created, and StreamNotStarted when the device starts no
    stream.
    """
    native = _recorder.start(device, addr, path, alignment=alignment, chunk_size=chunk_size,
                             max_queue_elements=max_queue_elements, dtype=dtype, channels=channels,
                             sample_rate=sample_rate, description=description, max_bytes=max_bytes, seconds=seconds,
                             rotate_bytes=rotate_bytes, frames=frames, format=format, overwrite=overwrite,
                             recorder=f"pytarn_stream {version}")
    return Recording(native, None if sample_rate is None else float(sample_rate))
