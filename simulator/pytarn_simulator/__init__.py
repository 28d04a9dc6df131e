"""Where the simulator plug-in shipped with pytarn_device lives, and its stream patterns.

    import pytarn_device, pytarn_simulator
    manager = pytarn_device.get_device_manager(pytarn_simulator.library_path())
    device = manager.create_device("name=sim0 pattern=counter total=1048576")

``manager.get_device_options()`` describes every option as JSON. Byte n of a stream started
at ``addr`` is ``pattern_byte(addr + n, pattern)``; ``expected_bytes`` gives a whole run of
them, so a consumer can check any chunk it receives wherever the chunk starts. With the option
``timestamp=1`` the first 8 bytes of each chunk hold a steady-clock time in nanoseconds
(little-endian) instead of the pattern.

The ``sine`` pattern is a sampled signal: frames of ``channels`` interleaved little-endian
samples (16-bit signed by default), frame n at byte offset n times the frame's size. Channel
c of frame n is a tone of ``frequency`` Hz at ``sample_rate`` frames per second with peak
``amplitude``, plus a noise value in ``-noise .. noise`` drawn from ``seed + c`` and n; a
list of frequencies or amplitudes gives each channel its own. Tone and noise repeat every
``sample_rate`` frames (one nominal second). The int16 value s is computed in integers only,
and the other sample types (``dtype``) carry it as s * 65536 (int32) or s / 32768 (float32,
float64), so ``expected_bytes(..., "sine", frequency=...)`` with the device's options
(``json.loads(device.get_info())`` has them all) reproduces every byte exactly::

    info = json.loads(device.get_info())
    signal = {key: info[key] for key in pytarn_simulator.SINE_OPTIONS}
    assert bytes(chunk) == pytarn_simulator.expected_bytes(offset, len(chunk), "sine", **signal)
"""

from __future__ import annotations

import functools
import numbers
import sys
from array import array
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from pytarn_sdk import library_file_name

__all__ = ["library_path", "pattern_byte", "expected_bytes", "sine_samples", "PATTERNS",
           "SINE_OPTIONS", "SAMPLE_TYPES"]

PATTERNS = ("counter", "ramp", "sine")
SINE_OPTIONS = ("frequency", "sample_rate", "amplitude", "noise", "seed", "channels", "dtype")
"""The device options that shape the sine pattern, as keyword arguments of expected_bytes."""
SAMPLE_TYPES = {"int16": "<i2", "int32": "<i4", "float32": "<f4", "float64": "<f8"}
"""The sine pattern's sample types (its ``dtype`` option), with the NumPy name of each."""
_MOST_CHANNELS = 64

_LIBRARY_NAME = library_file_name("tarn_simulator")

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


# The sine pattern, in the simulator's integer arithmetic (simulator/pattern.hpp): Python's
# >> floors like the C++ shift of a signed value, and the 64-bit products are masked.
_MASK64 = (1 << 64) - 1
_QUARTER = 1 << 30
# Taylor coefficients of sin(x * pi / 2) scaled by 2^30, highest power first.
_SINE_SERIES = (172272, -5026995, 85569306, -693598668, 1686629713)


# A sine whose period takes at most this many bytes is computed once and then repeated, as the
# simulator does.
_LARGEST_PERIOD_BYTES = 1 << 23


def _check_signal(frequency: int, sample_rate: int, amplitude: int, noise: int, seed: int) -> None:
    # The ranges the simulator's options accept; a value that is no integer gets the message
    # create_device gives for it.
    for name, value, low, high in (("frequency", frequency, 0, 10**9),
                                   ("sample_rate", sample_rate, 1, 10**9),
                                   ("amplitude", amplitude, 0, 32767), ("noise", noise, 0, 32767),
                                   ("seed", seed, 0, _MASK64)):
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise ValueError(f'bad simulator option "{name}={value}": not a whole number')
        if not low <= value <= high:
            raise ValueError(f"{name} must be in {low}..{high}: {value}")


def _sine_sample(index: int, frequency: int, sample_rate: int, amplitude: int, noise: int,
                 seed: int) -> int:
    index %= sample_rate  # tone and noise repeat every sample_rate samples
    phase = ((index * (frequency % sample_rate) % sample_rate) << 32) // sample_rate
    quadrant, within = phase >> 30, phase & (_QUARTER - 1)
    if quadrant & 1:
        within = _QUARTER - within
    y = (within * within) >> 30
    total = _SINE_SERIES[0]
    for coefficient in _SINE_SERIES[1:]:
        total = coefficient + ((total * y) >> 30)
    tone = (amplitude * ((total * within) >> 30) + (1 << 29)) >> 30
    if quadrant >= 2:
        tone = -tone
    z = (seed * 0x9E3779B97F4A7C15 + index) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    draw = (z ^ (z >> 31)) >> 32
    return max(-32768, min(32767, tone + ((draw * (2 * noise + 1)) >> 32) - noise))


def _sine_samples_numpy(first: int, count: int, frequency: int, sample_rate: int,
                        amplitude: int, noise: int, seed: int) -> Any:
    import numpy as np

    out = np.empty(count, dtype="<i2")
    block = 1 << 20
    for start in range(0, count, block):
        # Indices within the period, each product below 2^63 as in the simulator.
        first_in_period = (first + start) % sample_rate
        index = (np.arange(min(count - start, block), dtype=np.uint64) + np.uint64(first_in_period)) % np.uint64(sample_rate)
        turn_part = index * np.uint64(frequency % sample_rate) % np.uint64(sample_rate)
        phase = (turn_part << np.uint64(32)) // np.uint64(sample_rate)
        quadrant = (phase >> np.uint64(30)).astype(np.int64)
        within = (phase & np.uint64(_QUARTER - 1)).astype(np.int64)
        within = np.where(quadrant & 1, _QUARTER - within, within)
        y = (within * within) >> 30
        total = np.full_like(within, _SINE_SERIES[0])
        for coefficient in _SINE_SERIES[1:]:
            total = coefficient + ((total * y) >> 30)
        tone = (amplitude * ((total * within) >> 30) + (1 << 29)) >> 30
        tone = np.where(quadrant >= 2, -tone, tone)
        z = index + np.uint64((seed * 0x9E3779B97F4A7C15) & _MASK64)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        draw = (z ^ (z >> np.uint64(31))) >> np.uint64(32)
        spread = ((draw * np.uint64(2 * noise + 1)) >> np.uint64(32)).astype(np.int64) - noise
        out[start : start + len(index)] = np.clip(tone + spread, -32768, 32767)
    return out


def _per_channel(name: str, value: Any, channels: int) -> list[Any]:
    """Each channel's value of a signal option given once or as a list of one per channel."""
    if not isinstance(value, (list, tuple)):
        return [value] * channels
    if len(value) == 1:
        return list(value) * channels
    if len(value) != channels:
        raise ValueError(f"{name} has {len(value)} values for {channels} channels "
                         "(give one for all, or one per channel)")
    return list(value)


def _frames(first: int, count: int, frequency: Any, sample_rate: int, amplitude: Any,
            noise: int, seed: int, channels: Any, dtype: str, use_numpy: bool | None) -> bytes:
    """Frames ``first`` .. ``first + count - 1``, checked, as the stream's bytes."""
    if isinstance(channels, bool) or not isinstance(channels, numbers.Integral):
        raise ValueError(f'bad simulator option "channels={channels}": not a whole number')
    if not 1 <= channels <= _MOST_CHANNELS:
        raise ValueError(f"channels must be in 1..{_MOST_CHANNELS}: {channels}")
    if dtype not in SAMPLE_TYPES:
        raise ValueError(f"unknown sample type {dtype!r}; the types are {', '.join(SAMPLE_TYPES)}")
    tones = list(zip(_per_channel("frequency", frequency, channels),
                     _per_channel("amplitude", amplitude, channels)))
    for channel, (tone, peak) in enumerate(tones):
        _check_signal(tone, sample_rate, peak, noise, seed)
    if first < 0 or count < 0:
        raise ValueError(f"first and count must not be negative: {first}, {count}")
    if use_numpy is None:
        try:
            import numpy  # noqa: F401
        except ImportError:
            use_numpy = False
        else:
            use_numpy = count * channels > 64
    # Channel c's noise comes from seed + c, wrapping as the simulator's 64-bit seed does.
    seeds = [(seed + channel) & _MASK64 for channel in range(channels)]
    if use_numpy:
        import numpy as np

        frames = np.empty((count, channels), dtype=SAMPLE_TYPES[dtype])
        for channel, ((tone, peak), channel_seed) in enumerate(zip(tones, seeds)):
            values = _sine_samples_numpy(first, count, tone, sample_rate, peak, noise, channel_seed)
            if dtype == "int32":
                frames[:, channel] = values.astype("<i4") * 65536
            elif dtype != "int16":
                frames[:, channel] = values / 32768  # exact in either float type
            else:
                frames[:, channel] = values
        return frames.tobytes()
    columns = [[_sine_sample(i, tone, sample_rate, peak, noise, channel_seed) for i in range(first, first + count)]
               for (tone, peak), channel_seed in zip(tones, seeds)]
    interleaved = [value for frame in zip(*columns) for value in frame]
    if dtype == "int16":
        samples = array("h", interleaved)
    elif dtype == "int32":
        samples = array(_WORD_TYPECODE.lower(), (value * 65536 for value in interleaved))
    else:
        samples = array("f" if dtype == "float32" else "d", (value / 32768 for value in interleaved))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tobytes()


def sine_samples(first: int, count: int, *, frequency: int | Sequence[int] = 1000, sample_rate: int = 48000,
                 amplitude: int | Sequence[int] = 12000, noise: int = 2000, seed: int = 1,
                 channels: int = 1, dtype: str = "int16", use_numpy: bool | None = None) -> bytes:
    """Frames ``first`` .. ``first + count - 1`` of the sine pattern, as the stream's bytes
    (``channels`` interleaved little-endian samples of ``dtype`` each; one 16-bit signed sample
    by default). NumPy computes them when it is installed (``use_numpy`` None) or asked for;
    otherwise plain Python does, much more slowly."""
    return _frames(first, count, frequency, sample_rate, amplitude, noise, seed, channels, dtype, use_numpy)


_SINE_DEFAULTS = (1000, 48000, 12000, 2000, 1, 1, "int16")


def _hashable(value: Any) -> Any:
    return tuple(value) if isinstance(value, list) else value


@functools.lru_cache(maxsize=8)
def _sine_period(frequency: Any, sample_rate: int, amplitude: Any, noise: int, seed: int, channels: int,
                 dtype: str) -> bytes:
    return sine_samples(0, sample_rate, frequency=frequency, sample_rate=sample_rate, amplitude=amplitude,
                        noise=noise, seed=seed, channels=channels, dtype=dtype)


def _frame_size(signal: dict[str, Any]) -> int:
    return int(SAMPLE_TYPES[signal["dtype"]][2:]) * signal["channels"]


def pattern_byte(offset: int, pattern: str = "counter", **sine: int) -> int:
    """The byte at stream offset ``offset``.

    counter: the 32-bit little-endian words 0, 1, 2, ... (wrapping at 2**32) laid end to end;
    ramp: ``offset % 256``; sine: the byte at ``offset`` of its frames (see ``sine_samples``,
    whose keyword arguments ``sine`` takes).
    """
    _check_pattern(pattern)
    if offset < 0:
        raise ValueError(f"offset must not be negative: {offset}")
    if pattern == "sine" or sine:
        return expected_bytes(offset, 1, pattern, **sine)[0]
    if pattern == "ramp":
        return offset & 0xFF
    word = (offset >> 2) & 0xFFFFFFFF
    return (word >> (8 * (offset & 3))) & 0xFF


def expected_bytes(offset: int, length: int, pattern: str = "counter", **sine: int) -> bytes:
    """The ``length`` pattern bytes from stream offset ``offset`` on (same rule as
    pattern_byte); for ``sine``, the signal's options as keyword arguments (SINE_OPTIONS)."""
    _check_pattern(pattern)
    if offset < 0 or length < 0:
        raise ValueError(f"offset and length must not be negative: {offset}, {length}")
    if pattern != "sine" and sine:
        raise TypeError(f"the {pattern} pattern takes no signal options: {', '.join(sine)}")
    if length == 0:
        return b""
    if pattern == "sine":
        signal: dict[str, Any] = {**dict(zip(SINE_OPTIONS, _SINE_DEFAULTS)), **sine}
        if signal.keys() != set(SINE_OPTIONS):
            raise TypeError(f"unknown signal options: {', '.join(signal.keys() - set(SINE_OPTIONS))}")
        # Checked whole first: a bad value is refused before it is used to size anything.
        _frames(0, 0, **signal, use_numpy=False)
        frame = _frame_size(signal)
        if signal["sample_rate"] * frame <= _LARGEST_PERIOD_BYTES:
            period = _sine_period(*(_hashable(value) for value in signal.values()))
            start = offset % len(period)
            repeats = (start + length + len(period) - 1) // len(period)
            return (period * repeats)[start : start + length]
        first = offset // frame
        frames = sine_samples(first, (offset + length + frame - 1) // frame - first, **signal)
        return frames[offset % frame : offset % frame + length]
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
