"""A picture of a SigMF recording, ``pytarn show RECORDING [-o PICTURE]``: the envelope of the
whole file per channel with its gaps marked, a spectrogram and mean spectrum, and the capture
facts.

The data file is memory-mapped and read once, front to back, in blocks: each block's samples
are reduced to the minimum and maximum of every pixel column it touches (NumPy's ``reduceat``,
so a column may span blocks and captures), and the few spectrogram slices that start in it
are transformed there. Pages already summarised are handed back, so a file larger than memory
is drawn in the memory of a few blocks. Time on the picture is the stream's: a gap's dropped
samples take their place in it, so a gap shows as a break where it happened.

NumPy and matplotlib come with the ``view`` extra (``pip install '.[view]'`` in a clone).
"""

from __future__ import annotations

import json
import mmap
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Union

__all__ = ["RecordingSummary", "summarise", "show"]

INSTALL_HINT = "pytarn show needs NumPy and matplotlib: pip install 'pytarn_device[view]' (or numpy and matplotlib)"

COLUMNS = 1100            # pixel columns of the traces
SLICES = 400              # spectrogram time slices
FFT_SIZE = 1024
BLOCK_BYTES = 4 << 20     # read and reduced at a time
WORKERS = 4               # threads that share the pass
MOST_CHANNELS_DRAWN = 8
MOST_CHANNELS = 1024      # each worker keeps columns x channels minima and maxima
# The endings a recording's path may have, which record() drops too.
_SIGMF_SUFFIXES = (".sigmf-data", ".sigmf-meta", ".sigmf")
PLOT_LEFT, PLOT_RIGHT = 0.08, 0.98  # of the picture's width: where every panel's plot area runs


def _numpy() -> Any:
    try:
        import numpy
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return numpy


@dataclass
class Gap:
    """Dropped samples: they would have begun at `start` of the stream's time (samples since the
    recording's first)."""

    start: int
    dropped: int


@dataclass
class RecordingSummary:
    """What the picture shows, with the stream's time in samples from the recording's first."""

    data_path: Path
    datatype: str
    channels: int
    sample_rate: Optional[float]
    samples: int                  # in the file
    span: int                     # of the stream's time: samples plus those dropped
    frames_per_column: int
    minima: Any                   # (columns, traces) float64, NaN where no sample fell
    maxima: Any
    traces: list[str]             # "ch0", or "ch0 I" and "ch0 Q" for complex samples
    gaps: list[Gap]
    spectrogram: Any              # (slices, bins) power of channel 0, NaN where no slice was taken
    spectrum: Any                 # (bins, channels) mean power
    frequencies: Any              # of the bins, in Hz with a sample rate, else cycles per sample
    slice_starts: Any             # stream time of each slice
    description: Optional[str] = None
    datetime: Optional[str] = None
    trailing_bytes: int = 0       # of a last frame cut short, left out


def _paths(recording: Union[str, os.PathLike[str]]) -> tuple[Path, Path]:
    text = os.fspath(recording)
    for suffix in _SIGMF_SUFFIXES:
        if text.endswith(suffix):
            text = text[:-len(suffix)]
            break
    return Path(text + ".sigmf-meta"), Path(text + ".sigmf-data")


def _dtype(datatype: str) -> tuple[Any, bool]:
    """The NumPy dtype of one channel's sample, and whether it is complex, from a SigMF
    ``core:datatype`` ("ri16_le", "ru8", "cf32_be", ...)."""
    numpy = _numpy()
    text, _, endian = datatype.partition("_")
    if len(text) < 3 or text[0] not in "rc" or text[1] not in "iuf" or not text[2:].isdigit() \
            or endian not in ("", "le", "be"):
        raise ValueError(f"not a SigMF datatype: {datatype!r}")
    complex_, kind, bits = text[0] == "c", text[1], int(text[2:])
    if bits not in (8, 16, 32, 64) or (kind == "f" and bits < 32) or (endian == "" and bits != 8):
        raise ValueError(f"not a SigMF datatype: {datatype!r}")
    order = ">" if endian == "be" else "<"
    # Complex samples are read as their two real parts, I then Q, each of the type named.
    return numpy.dtype(f"{order}{kind}{bits // 8}"), complex_


def _read_metadata(meta_path: Path) -> dict[str, Any]:
    try:
        with open(meta_path, encoding="utf-8") as file:
            metadata = json.load(file)
    except json.JSONDecodeError as error:
        raise ValueError(f"{meta_path}: not JSON: {error}") from None
    if not isinstance(metadata, dict) or not isinstance(metadata.get("global"), dict):
        raise ValueError(f"{meta_path}: no SigMF \"global\" object")
    _check_fields(meta_path, metadata)
    return metadata


def _must(meta_path: Path, field: str, wanted: str, value: Any) -> ValueError:
    return ValueError(f"{meta_path}: {field} must be {wanted}, got {value!r}")


def _check_fields(meta_path: Path, metadata: dict[str, Any]) -> None:
    """Refuses a field of the wrong type or range, naming it, so that what reads the metadata
    after this may take every field it uses as SigMF defines it."""
    facts = metadata["global"]

    def count(where: dict[str, Any], field: str, shown: str) -> None:
        value = where.get(field, 0)
        # JSON's true is Python's 1: not a count.
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise _must(meta_path, shown, "a whole number of at least 0", value)

    def text(where: dict[str, Any], field: str, shown: str) -> None:
        if field in where and not isinstance(where[field], str):
            raise _must(meta_path, shown, "a string", where[field])

    text(facts, "core:datatype", "core:datatype")
    text(facts, "core:description", "core:description")
    channels = facts.get("core:num_channels", 1)
    if isinstance(channels, bool) or not isinstance(channels, int):
        raise _must(meta_path, "core:num_channels", "a whole number", channels)
    rate = facts.get("core:sample_rate")
    if rate is not None and (isinstance(rate, bool) or not isinstance(rate, (int, float)) or not rate >= 0
                             or rate == float("inf")):
        raise _must(meta_path, "core:sample_rate", "a number of at least 0", rate)
    for name, fields in (("captures", ("core:sample_start", "core:global_index")),
                         ("annotations", ("core:sample_start", "pytarn:dropped_samples", "pytarn:global_index"))):
        entries = metadata.get(name)
        if entries is None:
            continue
        if not isinstance(entries, list):
            raise _must(meta_path, name, "a list", entries)
        for number, entry in enumerate(entries):
            if not isinstance(entry, dict):
                raise _must(meta_path, f"{name}[{number}]", "an object", entry)
            for field in fields:
                count(entry, field, f"{name}[{number}] {field}")
            if name == "captures":
                text(entry, "core:datetime", f"captures[{number}] core:datetime")


@dataclass
class _Run:
    """Samples [first, end) of the file, at stream time `time` onwards."""

    first: int
    end: int
    time: int


def _runs_and_gaps(metadata: dict[str, Any], samples: int) -> tuple[list[_Run], list[Gap], int]:
    captures = sorted(metadata.get("captures") or [{"core:sample_start": 0}],
                      key=lambda capture: capture.get("core:sample_start", 0))
    origin = captures[0].get("core:global_index", 0)
    runs = []
    for number, capture in enumerate(captures):
        first = min(int(capture.get("core:sample_start", 0)), samples)
        end = min(int(captures[number + 1].get("core:sample_start", 0)), samples) \
            if number + 1 < len(captures) else samples
        time = int(capture.get("core:global_index", origin + first)) - origin
        if time < 0:
            raise ValueError(f"capture {number}'s core:global_index is {time} samples before the first capture's")
        runs.append(_Run(first, end, time))
    gaps = []
    for annotation in metadata.get("annotations") or []:
        if "pytarn:dropped_samples" not in annotation:
            continue
        dropped = int(annotation["pytarn:dropped_samples"])
        if "pytarn:global_index" in annotation:
            start = int(annotation["pytarn:global_index"]) - origin
        else:  # where the data goes on, less what was dropped
            at = int(annotation.get("core:sample_start", 0))
            run = next((run for run in runs if run.first <= at <= run.end), runs[-1])
            start = run.time + at - run.first - dropped
        gaps.append(Gap(start, dropped))
    span = max([run.time + run.end - run.first for run in runs] + [gap.start + gap.dropped for gap in gaps] + [0])
    return runs, gaps, span


class _Pass:
    """One worker's share of the pass: the minima and maxima of each column, sample counts and
    spectrum sums of the blocks it reads, and the spectrogram rows that start in them."""

    def __init__(self, numpy: Any, array: Any, mapped: Optional[mmap.mmap], frame_bytes: int, columns: int,
                 per_column: int, complex_: bool, fft_size: int, slice_starts: Any, spectrogram: Any) -> None:
        values = array.shape[1]
        self.numpy, self.array, self.mapped, self.frame_bytes = numpy, array, mapped, frame_bytes
        self.per_column, self.complex_, self.fft_size = per_column, complex_, fft_size
        self.slice_starts, self.spectrogram = slice_starts, spectrogram
        self.minima = numpy.full((columns, values), numpy.inf)
        self.maxima = numpy.full((columns, values), -numpy.inf)
        self.counts = numpy.zeros(columns, dtype=numpy.int64)
        self.window = numpy.hanning(fft_size)
        self.scale = 1.0 / (fft_size * float(numpy.sum(self.window * self.window)))
        self.spectrum_sum = numpy.zeros((spectrogram.shape[1], values // (2 if complex_ else 1)))
        self.spectrum_blocks = 0
        self.floats = array.dtype.kind == "f"

    def read(self, blocks: list[tuple[_Run, int, int]], stop: threading.Event) -> None:
        if not blocks or self.mapped is None:
            return
        self._advise(mmap.MADV_SEQUENTIAL, blocks[0][1], blocks[-1][2])
        for run, first, end in blocks:
            if stop.is_set():
                return
            self._block(self.array[first:end], run.time + first - run.first)
            # What is summarised goes back to the page cache, out of this process.
            self._advise(mmap.MADV_DONTNEED, first, end)

    def _advise(self, advice: int, first: int, end: int) -> None:
        """madvise over the whole pages of frames [first, end), if there are any: it takes
        page-aligned ranges inside the mapping."""
        assert self.mapped is not None
        start = -(-first * self.frame_bytes // mmap.PAGESIZE) * mmap.PAGESIZE
        stop = end * self.frame_bytes // mmap.PAGESIZE * mmap.PAGESIZE
        if start < stop:
            self.mapped.madvise(advice, start, stop - start)

    def _pass_over_nans(self, samples: Any, starts: Any, lows: Any, highs: Any) -> None:
        """A NaN sample is passed over, as a gap is, rather than blanking its column: the few
        columns whose reduction met one are reduced again without them. (numpy.fmin would do it
        in one go, but its float32 reduction was seen to miss minima in data with NaNs.)"""
        numpy = self.numpy
        ends = numpy.append(starts[1:], len(samples))
        for column in numpy.nonzero(numpy.isnan(lows) | numpy.isnan(highs))[0]:
            with numpy.errstate(invalid="ignore"):  # signalling NaNs
                values = samples[starts[column]:ends[column]].astype(numpy.float64)
            values = values[~numpy.isnan(values)]
            lows[column] = values.min() if values.size else numpy.inf
            highs[column] = values.max() if values.size else -numpy.inf

    def _block(self, block: Any, time: int) -> None:
        numpy, per_column, frames = self.numpy, self.per_column, len(block)
        column = time // per_column
        # The block's first index in each column it touches.
        starts = numpy.concatenate(([0], numpy.arange((column + 1) * per_column - time, frames, per_column)))
        touched = slice(column, column + len(starts))
        # One value of the frame at a time: NumPy lets go of the interpreter's lock in a
        # reduction along one axis, not along the first of two.
        for value in range(block.shape[1]):
            samples = block[:, value]
            lows, highs = self.minima[touched, value], self.maxima[touched, value]
            block_lows, block_highs = numpy.minimum.reduceat(samples, starts), numpy.maximum.reduceat(samples, starts)
            if self.floats:
                self._pass_over_nans(samples, starts, block_lows, block_highs)
            numpy.minimum(lows, block_lows, out=lows)
            numpy.maximum(highs, block_highs, out=highs)
        self.counts[touched] += numpy.diff(numpy.append(starts, frames))
        # The spectrogram slices that start in this block, moved back to fit in it.
        size = self.fft_size
        wanted = numpy.nonzero((self.slice_starts >= time) & (self.slice_starts < time + frames))[0]
        if not len(wanted) or frames < size:
            return
        offsets = numpy.minimum(self.slice_starts[wanted] - time, frames - size)
        # NaNs and infinities in a file of floats give NaN bins, drawn blank: not an error.
        with numpy.errstate(invalid="ignore", over="ignore"):
            taken = block[offsets[:, None] + numpy.arange(size)].astype(numpy.float64)
            if self.complex_:
                taken = taken[..., 0::2] + 1j * taken[..., 1::2]
            taken = taken * self.window[None, :, None]
            transformed = numpy.fft.fft(taken, axis=1) if self.complex_ else numpy.fft.rfft(taken, axis=1)
            power = numpy.abs(transformed) ** 2 * self.scale
        if not self.complex_:
            power[:, 1:(size + 1) // 2] *= 2  # one-sided: the bins between 0 and Nyquist
        self.spectrogram[wanted] = power[:, :, 0]
        self.spectrum_sum += power.sum(axis=0)
        self.spectrum_blocks += len(wanted)


def summarise(recording: Union[str, os.PathLike[str]], *, columns: int = COLUMNS, slices: int = SLICES,
              fft_size: int = FFT_SIZE, block_bytes: int = BLOCK_BYTES) -> RecordingSummary:
    """Reads the recording once and returns what its picture shows."""
    numpy = _numpy()
    meta_path, data_path = _paths(recording)
    metadata = _read_metadata(meta_path)
    facts = metadata["global"]
    if "core:datatype" not in facts:
        raise ValueError(f"{meta_path}: no core:datatype")
    try:
        dtype, complex_ = _dtype(facts["core:datatype"])
    except ValueError as error:
        raise ValueError(f"{meta_path}: {error}") from None
    channels = facts.get("core:num_channels", 1)
    if not 1 <= channels <= MOST_CHANNELS:
        raise ValueError(f"{meta_path}: core:num_channels must be 1 to {MOST_CHANNELS}, not {channels}")
    values = channels * (2 if complex_ else 1)  # values a frame holds
    frame_bytes = values * dtype.itemsize
    size = data_path.stat().st_size
    samples = size // frame_bytes
    try:
        runs, gaps, span = _runs_and_gaps(metadata, samples)
    except (ValueError, TypeError) as error:  # a field of the wrong type or value
        raise ValueError(f"{meta_path}: {error}") from None
    per_column = max(1, -(-span // columns))
    traces = [f"ch{channel}" + (f" {part}" if complex_ else "") for channel in range(channels)
              for part in (("I", "Q") if complex_ else ("",))]
    fft_size = max(16, min(fft_size, samples))  # a shorter file has no spectrum
    bins = fft_size if complex_ else fft_size // 2 + 1
    slice_starts = numpy.linspace(0, max(span - fft_size, 0), slices).astype(numpy.int64)
    spectrogram = numpy.full((slices, bins), numpy.nan)
    frames_per_block = max(fft_size, block_bytes // frame_bytes)
    blocks = [(run, first, min(first + frames_per_block, run.end))
              for run in runs for first in range(run.first, run.end, frames_per_block)]

    passes: list[_Pass] = []
    with open(data_path, "rb") as file:
        mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if size else None
        stop = threading.Event()
        try:
            array = numpy.frombuffer(mapped, dtype=dtype, count=samples * values).reshape(samples, values) \
                if mapped is not None else numpy.empty((0, values), dtype)
            # Each worker reads a stretch of the file front to back; NumPy lets go of the
            # interpreter's lock while it reduces, so the page faults of the mapping, which
            # bound one thread, are taken on several at once.
            workers = max(1, min(WORKERS, len(blocks)))
            passes = [_Pass(numpy, array, mapped, frame_bytes, columns, per_column, complex_, fft_size, slice_starts,
                            spectrogram) for _ in range(workers)]
            del array
            shares = [blocks[len(blocks) * k // workers:len(blocks) * (k + 1) // workers] for k in range(workers)]
            if workers == 1:
                passes[0].read(shares[0], stop)
            else:
                with ThreadPoolExecutor(workers, thread_name_prefix="pytarn-show") as pool:
                    try:
                        for done in [pool.submit(one.read, share, stop) for one, share in zip(passes, shares)]:
                            done.result()
                    finally:
                        stop.set()  # on Ctrl-C or a failure, the others end at their next block
        finally:
            for one in passes:
                one.array = None
            if mapped is not None:
                try:
                    mapped.close()
                except BufferError:  # a view still held by an exception's traceback: freed with it
                    pass
    minima = numpy.minimum.reduce([one.minima for one in passes])
    maxima = numpy.maximum.reduce([one.maxima for one in passes])
    counts = sum(one.counts for one in passes)
    spectrum_sum = sum(one.spectrum_sum for one in passes)
    spectrum_blocks = sum(one.spectrum_blocks for one in passes)

    # No frame, or nothing but NaN samples: a break.
    empty = (counts == 0)[:, None] | ((minima == numpy.inf) & (maxima == -numpy.inf))
    minima[empty] = numpy.nan
    maxima[empty] = numpy.nan
    rate = facts.get("core:sample_rate")
    sample_rate = float(rate) if rate else None  # 0, as none, gives the time in samples
    frequencies = numpy.fft.fftfreq(fft_size) if complex_ else numpy.fft.rfftfreq(fft_size)
    if complex_:
        order = numpy.argsort(frequencies)
        frequencies, spectrogram, spectrum_sum = frequencies[order], spectrogram[:, order], spectrum_sum[order]
    if sample_rate:
        frequencies = frequencies * sample_rate
    spectrum = spectrum_sum / spectrum_blocks if spectrum_blocks else numpy.full((bins, channels), numpy.nan)
    captures = metadata.get("captures") or [{}]
    return RecordingSummary(
        data_path=data_path, datatype=facts["core:datatype"], channels=channels, sample_rate=sample_rate,
        samples=samples, span=span, frames_per_column=per_column, minima=minima, maxima=maxima, traces=traces,
        gaps=gaps, spectrogram=spectrogram, spectrum=spectrum, frequencies=frequencies,
        slice_starts=slice_starts, description=facts.get("core:description"),
        datetime=captures[0].get("core:datetime"),
        trailing_bytes=size - samples * frame_bytes)


def _duration(sample_rate: float, samples: int) -> str:
    seconds = samples / sample_rate
    return f"{seconds:.6g} s" if seconds < 60 else f"{seconds / 60:.4g} min"


def facts_text(summary: RecordingSummary) -> str:
    """The capture facts, as the picture's heading shows them."""
    rate = f"{summary.sample_rate:g} Hz" if summary.sample_rate else "no sample rate"
    dropped = sum(gap.dropped for gap in summary.gaps)
    gaps = f"{len(summary.gaps)} gaps ({dropped} samples dropped)" if summary.gaps else "no gaps"
    duration = f" ({_duration(summary.sample_rate, summary.samples)})" if summary.sample_rate else ""
    lines = [f"{summary.data_path.name}: {summary.datatype}, {summary.channels} channel"
             f"{'s' if summary.channels != 1 else ''}, {rate}, {summary.samples} samples{duration}, {gaps}"]
    if summary.datetime or summary.description:
        lines.append("  ".join(text for text in (summary.datetime, summary.description) if text))
    return "\n".join(lines)


def _gap_columns(numpy: Any, gaps: list[Gap], per_column: int, columns: int) -> list[tuple[int, int]]:
    """The runs [first, end) of pixel columns that a gap touches, each gap at least one column
    wide: an hour's overflowing recording may have a gap in every column, and is drawn with
    one band per run, not one per gap."""
    touched = numpy.zeros(columns + 1, dtype=numpy.int64)
    for gap in gaps:
        first = min(max(gap.start, 0) // per_column, columns - 1)
        end = min(max(first + 1, -(-(gap.start + gap.dropped) // per_column)), columns)
        touched[first] += 1
        touched[end] -= 1
    inside = numpy.concatenate(([0], (numpy.cumsum(touched[:columns]) > 0).astype(numpy.int8), [0]))
    edges = numpy.nonzero(numpy.diff(inside))[0]
    return [(int(first), int(end)) for first, end in zip(edges[0::2], edges[1::2])]


def _envelope_drawn(numpy: Any, minima: Any, maxima: Any) -> tuple[Any, Any, Optional[tuple[float, float]]]:
    """A trace's minima and maxima as drawn, and its limits: its finite values with a margin of
    5 % each side. Both are held to a millionth of the float64 range, so that matplotlib's own
    arithmetic on them (a span, a margin, tick steps) stays finite: near the range's ends it
    overflows."""
    bound = float(numpy.finfo(numpy.float64).max) / 1e6
    values = numpy.concatenate((minima, maxima))
    values = values[numpy.isfinite(values)]
    lows, highs = numpy.clip(minima, -bound, bound), numpy.clip(maxima, -bound, bound)  # NaN stays a break
    if not values.size:
        return lows, highs, None
    low, high = float(values.min()), float(values.max())
    margin = (high - low) * 0.05 or abs(high) * 0.05 or 1.0  # Python's floats go to inf, not raise
    return lows, highs, (max(low - margin, -bound), min(high + margin, bound))


def _matplotlib() -> tuple[Any, Any]:
    """matplotlib's Figure and Agg canvas: drawing through them leaves pyplot's backend alone."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return Figure, FigureCanvasAgg


def draw(summary: RecordingSummary, picture: Union[str, os.PathLike[str]], *, width: int = 1200) -> Path:
    """Draws the summary to `picture` (its suffix names the format: .png, .svg, .pdf)."""
    numpy = _numpy()
    Figure, Canvas = _matplotlib()

    drawn = summary.traces[:MOST_CHANNELS_DRAWN * (2 if len(summary.traces) > summary.channels else 1)]
    unit = "s" if summary.sample_rate else "samples"
    per_unit = 1 / summary.sample_rate if summary.sample_rate else 1.0
    dpi = 100
    heights = [1.6] * len(drawn) + [2.6, 2.0]
    figure = Figure(figsize=(width / dpi, sum(heights) + 1.0), dpi=dpi)
    Canvas(figure)  # Agg's, whatever backend pyplot has chosen for the script
    grid = figure.add_gridspec(len(heights), 1, height_ratios=heights, hspace=0.55, left=PLOT_LEFT, right=PLOT_RIGHT,
                               top=1 - 0.8 / (sum(heights) + 1.0), bottom=0.45 / (sum(heights) + 1.0))
    figure.suptitle(facts_text(summary), fontsize=10, x=PLOT_LEFT, ha="left")
    columns = len(summary.minima)
    edges = numpy.arange(columns) * summary.frames_per_column * per_unit
    span = summary.span * per_unit
    per_column_unit = summary.frames_per_column * per_unit
    gap_runs = _gap_columns(numpy, summary.gaps, summary.frames_per_column, columns)
    trace_axes: list[Any] = []
    for number, trace in enumerate(drawn):
        axes = figure.add_subplot(grid[number], sharex=trace_axes[0] if trace_axes else None)
        lows, highs, limits = _envelope_drawn(numpy, summary.minima[:, number], summary.maxima[:, number])
        axes.fill_between(edges, lows, highs, step="post", color="tab:blue", linewidth=0.6, edgecolor="tab:blue")
        if limits is not None:
            axes.set_ylim(*limits)
        for start, end in gap_runs:
            axes.axvspan(start * per_column_unit, end * per_column_unit, color="tab:red", alpha=0.3, linewidth=0)
        axes.set_ylabel(trace)
        axes.set_xlim(0, span if span > 0 else 1)
        trace_axes.append(axes)
    if trace_axes:
        trace_axes[0].set_title("envelope (min/max per column); gaps in red", fontsize=9, loc="left")
        trace_axes[-1].set_xlabel(f"time ({unit})")
    frequency_unit = "Hz" if summary.sample_rate else "cycles/sample"
    spectrogram = figure.add_subplot(grid[len(drawn)])
    with numpy.errstate(divide="ignore", invalid="ignore"):
        decibels = 10 * numpy.log10(summary.spectrogram)
        mean_decibels = 10 * numpy.log10(summary.spectrum)
    finite = decibels[numpy.isfinite(decibels)]
    low = float(numpy.percentile(finite, 5)) if finite.size else 0.0
    high = float(finite.max()) if finite.size else 1.0
    spectrogram.imshow(decibels.T, origin="lower", aspect="auto", cmap="viridis", vmin=low, vmax=max(high, low + 1),
                       extent=(0, span if span > 0 else 1, summary.frequencies[0], summary.frequencies[-1]),
                       interpolation="nearest")
    spectrogram.set_title(f"spectrogram of {summary.traces[0].split()[0]} (dB)", fontsize=9, loc="left")
    spectrogram.set_ylabel(frequency_unit)
    spectrogram.set_xlabel(f"time ({unit})")
    spectrum = figure.add_subplot(grid[len(drawn) + 1])
    for channel in range(min(summary.channels, MOST_CHANNELS_DRAWN)):
        spectrum.plot(summary.frequencies, mean_decibels[:, channel], linewidth=0.8, label=f"ch{channel}")
    spectrum.set_title("mean power spectrum (dB)", fontsize=9, loc="left")
    spectrum.set_xlabel(frequency_unit)
    spectrum.set_xlim(summary.frequencies[0], summary.frequencies[-1])
    if summary.channels > 1:
        spectrum.legend(fontsize=8, loc="upper right")
    path = Path(picture)
    figure.savefig(path, dpi=dpi)
    return path


def default_picture(recording: Union[str, os.PathLike[str]]) -> Path:
    """RECORDING.png beside the recording."""
    meta_path, _ = _paths(recording)
    return meta_path.with_suffix(".png")


def show(recording: Union[str, os.PathLike[str]], picture: Optional[Union[str, os.PathLike[str]]] = None,
         ) -> tuple[Path, RecordingSummary]:
    """Summarises the recording and draws it to `picture` (default: RECORDING.png)."""
    # matplotlib is imported before the pass, so that a missing one fails at once, and not
    # beside it: its import holds the interpreter's lock for long stretches, which slowed the
    # pass's workers by more than it saved.
    _matplotlib()
    summary = summarise(recording)
    return draw(summary, default_picture(recording) if picture is None else picture), summary

