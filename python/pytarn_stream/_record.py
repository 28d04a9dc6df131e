"""Recording a device's stream to files: ``record(device, addr, path)`` and the ``Recording`` it
returns.

The writing is native (the extension ``_recorder``): a thread of the recorder's own takes the
stream's chunks and writes them with large vectored writes, so no Python runs per chunk, and
writes each file's SigMF metadata, the whole document. This module checks the arguments and
names the files.
"""

from __future__ import annotations

import errno
import fcntl
import math
import os
import re
import stat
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

_SIGMF_SUFFIXES = (".sigmf-data", ".sigmf-meta", ".sigmf")
_FORMATS = ("sigmf", "raw")
_MOST_BYTES = 2**64 - 1  # what the native recorder counts bytes in


@dataclass(frozen=True)
class RecordingStats:
    """What a recording has done so far. ``bytes`` and ``chunks`` are on disk; ``dropped`` and
    ``dropped_bytes`` are the events and bytes lost at the queue limit (each run of them is an
    annotated gap in the files); ``errors`` counts the device's error events; ``trailing_bytes``
    the bytes of a last frame the end of the stream cut short, which the files leave out."""

    bytes: int
    chunks: int
    dropped: int
    dropped_bytes: int
    errors: int
    files: int
    trailing_bytes: int


class Recording:
    """A running recording: ``wait``, ``stop``, ``with``, ``stats``, ``files``, ``reason``.

    Leaving a ``with`` block stops it (whatever ends the block: its end, an exception, a
    ``KeyboardInterrupt``), and so does the interpreter's exit: the data ends on a whole frame
    and every file's metadata is written. A write error or a full disk stops the recording by
    itself; ``wait()`` and ``stop()`` then raise it as an ``OSError``.
    """

    def __init__(self, native: Any) -> None:
        self._native = native

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the recording ends by itself (end of stream, ``max_bytes``, ``seconds``,
        a failure); True once its files are complete, False at the timeout. Ctrl-C interrupts
        the wait (the recording goes on until stopped)."""
        ended: bool = self._native.wait(timeout)
        if ended:
            self._raise_failure()
        return ended

    def stop(self) -> None:
        """Ends the recording and returns once its files are complete."""
        self._native.stop()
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
        return RecordingStats(**self._native.stats)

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

    def _raise_failure(self) -> None:
        failure = self._native.failure
        if failure is None:
            return
        code, text, path = failure
        if code:
            raise OSError(code, f"{os.strerror(code)} while {text}", path)
        raise RuntimeError(text)


def _whole(name: str, value: Optional[int], least: int) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer or None, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")
    if value > _MOST_BYTES:
        raise ValueError(f"{name} must be at most {_MOST_BYTES}, got {value}")
    return value


def _held(name: bytes) -> bool:
    """Whether a recording (of any process) is writing the file: it holds the file's lock."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False  # a filesystem without locks: the recorder writes such files all the same
    finally:
        os.close(fd)
    return False


def _earlier_files(path: Union[str, os.PathLike[str]], format: str) -> list[bytes]:
    """The regular files an earlier recording at `path` left, rotated or not, sorted; none
    while another recording is writing one of them: the recorder refuses that path itself."""
    found = set()
    for numbered in (False, True):
        prefix, data_suffix, meta_suffix = _file_names(path, format, numbered)
        directory, base = os.path.split(prefix)
        suffixes = b"|".join(re.escape(suffix) for suffix in (data_suffix, meta_suffix) if suffix or not numbered)
        number = rb"-[a-z]?[0-9]{6,}" if numbered else b""
        pattern = re.compile(re.escape(base) + number + (b"(?:" + suffixes + b")" if suffixes else b""))
        try:
            names = os.listdir(directory or b".")
        except OSError:
            continue  # no directory: no files, and record() says why it cannot create one
        for name in names:
            full = os.path.join(directory, name)
            if pattern.fullmatch(name) and stat.S_ISREG(os.lstat(full).st_mode):
                if _held(full):
                    return []
                found.add(full)
    return sorted(found)


def _file_names(path: Union[str, os.PathLike[str]], format: str, numbered: bool) -> tuple[bytes, bytes, bytes]:
    """(prefix, data suffix, metadata suffix) of the recorder's file names, as the system's
    bytes, so that a name os.listdir gave with surrogate escapes names that file."""
    text = os.fspath(path)
    if "\0" in text:
        raise ValueError("embedded null byte")  # as open() says: the system would cut the name there
    if format == "sigmf":
        for suffix in _SIGMF_SUFFIXES:
            if text.endswith(suffix):
                text = text[:-len(suffix)]
                break
    # A name that is a directory's ("dir/", "dir/.", "dir/.sigmf") would give hidden files in
    # it ("dir/.sigmf-data", "dir/-000000") that no one asked for.
    if os.path.basename(text) in ("", ".", ".."):
        raise IsADirectoryError(errno.EISDIR, "a recording's path must name a file, not a directory", os.fspath(path))
    if format == "sigmf":
        return os.fsencode(text), b".sigmf-data", b".sigmf-meta"
    # Raw: the path as given; rotated, its number goes before the extension.
    suffix = Path(text).suffix if numbered else ""
    return os.fsencode(text[:len(text) - len(suffix)]), os.fsencode(suffix), b""


def record(device: pytarn_device.Device, addr: int, path: Union[str, os.PathLike[str]], *,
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

    A recording is often the one copy of an experiment: files of an earlier recording at
    `path` (rotated or not) raise FileExistsError naming the first, unless `overwrite` is True,
    which removes them all first, so that two runs never mix. Pipes and devices are not files
    of a recording, and a file another recording is writing is refused (EBUSY) either way.

    Raises ValueError or TypeError for a bad argument, OSError when the first file cannot be
    created, and StreamNotStarted when the device starts no stream.
    """
    if format not in _FORMATS:
        raise ValueError(f"format must be \"sigmf\" or \"raw\", got {format!r}")
    limit = _whole("max_bytes", max_bytes, 0)
    sample_name, frame = _recorder.frame_of(dtype, channels, alignment)
    if frames is not None:
        if limit is not None:
            raise ValueError("give frames or max_bytes, not both")
        limit = _whole("frames", frames, 0) * frame  # type: ignore[operator]
        if limit > _MOST_BYTES:
            raise ValueError(f"frames must be at most {_MOST_BYTES // frame} for frames of {frame} bytes, got {frames}")
    rotate = _whole("rotate_bytes", rotate_bytes, frame)
    if seconds is not None and not (seconds > 0 and math.isfinite(seconds)):
        raise ValueError(f"seconds must be a positive number or None, got {seconds!r}")
    if sample_rate is not None and not (sample_rate > 0 and math.isfinite(sample_rate)):
        raise ValueError(f"sample_rate must be a positive number or None, got {sample_rate!r}")
    if description is not None and not isinstance(description, str):
        raise TypeError(f"description must be a str or None, not {type(description).__name__}")
    prefix, data_suffix, meta_suffix = _file_names(path, format, rotate is not None)
    earlier = _earlier_files(path, format)
    if earlier and not overwrite:
        raise FileExistsError(errno.EEXIST, "a recording's file exists (overwrite=True replaces that recording, "
                                            "its rotated files included)", os.fsdecode(earlier[0]))
    for name in earlier:
        os.remove(name)
    native = _recorder.start(device, addr, prefix, data_suffix, meta_suffix, rotate is not None, alignment,
                             chunk_size, max_queue_elements, frame, limit, seconds, rotate, sample_name, channels,
                             f"pytarn_stream {version}", None if sample_rate is None else float(sample_rate),
                             description)
    return Recording(native)
