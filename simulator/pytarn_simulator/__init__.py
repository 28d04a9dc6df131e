"""Where the simulator plug-in shipped with pytarn_device lives, and its stream patterns.

    import pytarn_device, pytarn_simulator
    manager = pytarn_device.get_device_manager(pytarn_simulator.library_path())
    device = manager.create_device("name=sim0 pattern=counter total=1048576")

``manager.get_device_options()`` describes every option as JSON. Byte n of a stream started
at ``addr`` is ``pattern_byte(addr + n, pattern)``; ``expected_bytes`` gives a whole run of
them, so a consumer can check any chunk it receives wherever the chunk starts. With the option
``timestamp=1`` the first 8 bytes of each chunk hold a steady-clock time in nanoseconds
(little-endian) instead of the pattern.
"""

from __future__ import annotations

import sys
from array import array
from pathlib import Path

__all__ = ["library_path", "pattern_byte", "expected_bytes", "PATTERNS"]

PATTERNS = ("counter", "ramp")

if sys.platform == "win32":
    _LIBRARY_NAME = "tarn_simulator.dll"
elif sys.platform == "darwin":
    _LIBRARY_NAME = "libtarn_simulator.dylib"
else:
    _LIBRARY_NAME = "libtarn_simulator.so"

_WORDS = 1 << 32
_WORD_TYPECODE = "I" if array("I").itemsize == 4 else "L"


def library_path() -> Path:
    """The installed simulator plug-in, ready for ``pytarn_device.get_device_manager``."""
    path = Path(__file__).resolve().parent / _LIBRARY_NAME
    if not path.is_file():
        raise FileNotFoundError(
            f"simulator plug-in not found: {path} (pytarn_simulator is installed with "
            "pytarn_device by 'make install' or 'pip install .')"
        )
    return path


def _check_pattern(pattern: str) -> None:
    if pattern not in PATTERNS:
        raise ValueError(f"unknown pattern {pattern!r}; the patterns are {', '.join(PATTERNS)}")


def pattern_byte(offset: int, pattern: str = "counter") -> int:
    """The byte at stream offset ``offset``.

    counter: the 32-bit little-endian words 0, 1, 2, ... (wrapping at 2**32) laid end to end;
    ramp: ``offset % 256``.
    """
    _check_pattern(pattern)
    if offset < 0:
        raise ValueError(f"offset must not be negative: {offset}")
    if pattern == "ramp":
        return offset & 0xFF
    word = (offset >> 2) & 0xFFFFFFFF
    return (word >> (8 * (offset & 3))) & 0xFF


def expected_bytes(offset: int, length: int, pattern: str = "counter") -> bytes:
    """The ``length`` pattern bytes from stream offset ``offset`` on (same rule as pattern_byte)."""
    _check_pattern(pattern)
    if offset < 0 or length < 0:
        raise ValueError(f"offset and length must not be negative: {offset}, {length}")
    if length == 0:
        return b""
    if pattern == "ramp":
        start = offset & 0xFF
        whole = bytes(range(256)) * ((start + length + 255) // 256)
        return whole[start : start + length]
    first_word = offset >> 2
    last_word = (offset + length + 3) >> 2
    words = array(_WORD_TYPECODE)
    # The counter wraps at 2**32; add the run in pieces that do not cross a wrap.
    word = first_word
    while word < last_word:
        piece_end = min(last_word, (word // _WORDS + 1) * _WORDS)
        words.extend(range(word % _WORDS, (piece_end - 1) % _WORDS + 1))
        word = piece_end
    if sys.byteorder == "big":
        words.byteswap()
    skip = offset & 3
    return words.tobytes()[skip : skip + length]
