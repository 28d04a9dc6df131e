"""`pytarn show` of SigMF recordings that pytarn_stream.record made from the simulator: the
envelope per column against NumPy over the stream's time (columns across blocks and captures,
every sample type the recorder writes, complex samples as I and Q), the gap of a forced
overflow where the metadata puts it, the tone's peak in the spectrum, the picture itself (its
size, the trace drawn where samples are and the gap drawn as a break), and the errors."""

import json
import os
import sys
import time

import numpy
import pytest

import pytarn_stream
from pytarn_stream import _cli, _show

matplotlib_image = pytest.importorskip("matplotlib.image")

TIMEOUT = 60
RATE = 48000.0
LEAST_DROPPED_CHUNKS = 200


@pytest.fixture
def simulator(simulator_path):
    manager = pytarn_stream.load_manager(str(simulator_path))
    return lambda options: manager.create_device(options)


def record(simulator, path, options, **arguments):
    with pytarn_stream.record(simulator(options), 0, path, **arguments) as recording:
        assert recording.wait(TIMEOUT)
    return recording


@pytest.fixture
def tone_with_a_gap(simulator, tmp_path):
    """A 1 kHz tone at 48 kHz, int16, whose recording was held up (its data file a FIFO left
    unread) until the queue had dropped at least LEAST_DROPPED_CHUNKS chunks of 4000 bytes: one
    wide gap, annotated. The bytes then go to a file beside a copy of the metadata."""
    fifo = tmp_path / "held.sigmf-data"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    device = simulator("pattern=sine frequency=1000 sample_rate=48000 total=8000000 chunk=4000 rate=100000000")
    recording = pytarn_stream.record(device, 0, fifo, dtype="<i2", sample_rate=RATE, max_queue_elements=64)
    deadline = time.monotonic() + TIMEOUT
    while recording.stats.dropped < LEAST_DROPPED_CHUNKS and time.monotonic() < deadline:
        time.sleep(0.001)
    os.set_blocking(fd, True)
    parts = []
    while part := os.read(fd, 1 << 20):
        parts.append(part)
    os.close(fd)
    assert recording.wait(TIMEOUT)
    base = tmp_path / "tone"
    base.with_suffix(".sigmf-data").write_bytes(b"".join(parts))
    base.with_suffix(".sigmf-meta").write_bytes(fifo.with_suffix(".sigmf-meta").read_bytes())
    return base


def reference_envelope(base, dtype, values, columns):
    """Each sample's column from its capture's global index, then numpy.minimum.at and
    maximum.at over the columns: no blocks, no reduceat."""
    meta = json.loads(base.with_suffix(".sigmf-meta").read_text())
    data = numpy.fromfile(base.with_suffix(".sigmf-data"), dtype=dtype)
    with numpy.errstate(invalid="ignore"):
        data = data[:len(data) // values * values].reshape(-1, values).astype(numpy.float64)
    captures = meta["captures"]
    origin = captures[0]["core:global_index"]
    times = numpy.empty(len(data), dtype=numpy.int64)
    for number, capture in enumerate(captures):
        start = capture["core:sample_start"]
        end = captures[number + 1]["core:sample_start"] if number + 1 < len(captures) else len(data)
        times[start:end] = capture["core:global_index"] - origin + numpy.arange(end - start)
    gaps = [(gap["pytarn:global_index"] - origin, gap["pytarn:dropped_samples"]) for gap in meta.get("annotations", [])]
    span = max([int(times[-1]) + 1 if len(times) else 0] + [start + dropped for start, dropped in gaps])
    per_column = -(-span // columns)
    minima = numpy.full((columns, values), numpy.inf)
    maxima = numpy.full((columns, values), -numpy.inf)
    with numpy.errstate(invalid="ignore"):  # the NaNs of a float recording's words, passed over
        numpy.fmin.at(minima, times // per_column, data)
        numpy.fmax.at(maxima, times // per_column, data)
    empty = (minima == numpy.inf) & (maxima == -numpy.inf)
    minima[empty] = maxima[empty] = numpy.nan
    return minima, maxima, per_column, span, gaps


@pytest.mark.parametrize("options, dtype, channels, values, traces", [
    ("pattern=sine total=600000 chunk=4096", "<i2", 1, 1, ["ch0"]),
    ("pattern=ramp total=600000 chunk=4096", "|i1", 1, 1, ["ch0"]),
    ("pattern=ramp total=600000 chunk=4000", "|u1", 4, 4, ["ch0", "ch1", "ch2", "ch3"]),
    ("pattern=counter total=600000 chunk=4096", ">u2", 3, 3, ["ch0", "ch1", "ch2"]),
    ("pattern=counter total=600000 chunk=4096", "<i4", 2, 2, ["ch0", "ch1"]),
    ("pattern=counter total=600000 chunk=4096", "<f4", 1, 1, ["ch0"]),
    # Read in the other byte order, the counter's words hold NaNs and infinities.
    ("pattern=counter total=600000 chunk=4096", ">f4", 2, 2, ["ch0", "ch1"]),
    ("pattern=counter total=600000 chunk=4096", "<f8", 2, 2, ["ch0", "ch1"]),
    ("pattern=counter total=600000 chunk=4096", "complex64", 1, 2, ["ch0 I", "ch0 Q"]),
])
def test_the_envelope_is_numpys_over_columns_that_span_blocks(simulator, tmp_path, options, dtype, channels,
                                                              values, traces):
    base = tmp_path / "recording"
    record(simulator, base, options, dtype=dtype, channels=channels)
    part = numpy.dtype(dtype)
    part = numpy.dtype(f"{part.byteorder}f{part.itemsize // 2}") if part.kind == "c" else part
    # 333 columns and blocks of 7 KiB: columns cut by blocks, blocks of many columns.
    summary = _show.summarise(base, columns=333, block_bytes=7 << 10, fft_size=256)
    minima, maxima, per_column, span, _ = reference_envelope(base, part, values, 333)
    assert summary.traces == traces and summary.channels == channels
    assert (summary.span, summary.frames_per_column) == (span, per_column)
    numpy.testing.assert_array_equal(summary.minima, minima)
    numpy.testing.assert_array_equal(summary.maxima, maxima)


def test_a_gap_is_where_the_annotation_says_and_its_columns_are_empty(tone_with_a_gap):
    summary = _show.summarise(tone_with_a_gap, columns=500, block_bytes=64 << 10)
    minima, maxima, per_column, span, gaps = reference_envelope(tone_with_a_gap, numpy.dtype("<i2"), 1, 500)
    numpy.testing.assert_array_equal(summary.minima, minima)
    numpy.testing.assert_array_equal(summary.maxima, maxima)
    assert [(gap.start, gap.dropped) for gap in summary.gaps] == gaps
    widest = max(summary.gaps, key=lambda gap: gap.dropped)
    assert widest.dropped >= LEAST_DROPPED_CHUNKS * 2000
    inside = range(-(-widest.start // per_column), (widest.start + widest.dropped) // per_column)
    assert len(inside) >= 10 and numpy.isnan(summary.minima[inside.start:inside.stop]).all()
    assert numpy.isfinite(summary.minima[:inside.start]).all()
    # The 1 kHz tone peaks within a bin of 1 kHz, and the samples plus the dropped are the span.
    peak = summary.frequencies[numpy.argmax(summary.spectrum[:, 0])]
    assert abs(peak - 1000) <= RATE / _show.FFT_SIZE
    assert summary.samples + sum(gap.dropped for gap in summary.gaps) == span


def test_the_picture_draws_the_trace_where_samples_are_and_a_break_at_the_gap(tone_with_a_gap, tmp_path, capsys):
    picture = tmp_path / "tone.png"
    assert _cli.main(["show", str(tone_with_a_gap), "-o", str(picture), "--json"]) == 0
    result = json.loads(capsys.readouterr().out)
    summary = _show.summarise(tone_with_a_gap)
    assert result["picture"] == str(picture) and result["samples"] == summary.samples
    assert result["gaps"] == [{"start": gap.start, "dropped": gap.dropped} for gap in summary.gaps]
    pixels = matplotlib_image.imread(picture)[..., :3]
    height, width = pixels.shape[:2]
    assert (width, height) == (1200, round(100 * (1.6 + 2.6 + 2.0 + 1.0)))
    # The first panel's plot area, found by its left spine (the topmost long run of dark rows
    # at the plot's left edge): the blue trace runs through its middle row where samples are,
    # and the gap's light red fills it where none are.
    left, right = round(_show.PLOT_LEFT * width), round(_show.PLOT_RIGHT * width)
    dark = numpy.concatenate(([False], (pixels[:, left - 1:left + 2].sum(axis=2) < 1).any(axis=1), [False]))
    edges = numpy.nonzero(numpy.diff(dark.astype(numpy.int8)))[0]
    spines = [(top, bottom) for top, bottom in zip(edges[0::2], edges[1::2]) if bottom - top > 50]
    assert spines, "no trace panel found"
    middle = pixels[sum(spines[0]) // 2]
    widest = max(summary.gaps, key=lambda gap: gap.dropped)
    x = lambda stream_time: left + (right - left) * stream_time / summary.span  # noqa: E731
    gap_columns = range(round(x(widest.start)) + 2, round(x(widest.start + widest.dropped)) - 2)
    assert len(gap_columns) >= 5
    reddish = middle[gap_columns.start:gap_columns.stop]
    assert ((reddish[:, 0] > reddish[:, 2] + 0.1) & (reddish[:, 0] > 0.8)).all()
    first = min(summary.gaps, key=lambda gap: gap.start)
    trace = middle[left + 3:round(x(first.start)) - 3]
    not_blue = numpy.nonzero(trace[:, 2] <= trace[:, 0] + 0.3)[0] + left + 3
    assert len(trace) >= 5 and not len(not_blue), f"columns {not_blue} of {left + 3}..{round(x(first.start)) - 3}"
    # Without -o, the picture goes beside the recording.
    assert _cli.main(["show", str(tone_with_a_gap.with_suffix(".sigmf-meta"))]) == 0
    assert tone_with_a_gap.with_suffix(".png").is_file()


def test_the_heading_gives_the_capture_facts(simulator, tmp_path):
    base = tmp_path / "facts"
    record(simulator, base, "pattern=sine total=96000", dtype="<i2", channels=2, sample_rate=RATE,
           description="two channels")
    text = _show.facts_text(_show.summarise(base))
    assert text.startswith("facts.sigmf-data: ri16_le, 2 channels, 48000 Hz, 24000 samples (0.5 s), no gaps\n")
    assert text.endswith("Z  two channels")


@pytest.mark.parametrize("meta, data, message", [
    (None, b"", "No such file or directory"),
    ("not json", b"", "not JSON"),
    (json.dumps({"global": {"core:num_channels": 1}}), b"", "no core:datatype"),
    (json.dumps({"global": {"core:datatype": "ri12_le"}}), b"", "not a SigMF datatype: 'ri12_le'"),
    (json.dumps({"global": {"core:datatype": "ri16_le", "core:num_channels": 0}}), b"", "1 to 1024, not 0"),
    (json.dumps({"global": {"core:datatype": "ri16_le", "core:num_channels": 1025}}), b"", "1 to 1024, not 1025"),
    (json.dumps({"global": {"core:datatype": "ri16_le"}, "captures": [
        {"core:sample_start": 0, "core:global_index": 100}, {"core:sample_start": 1, "core:global_index": 50}]}),
     b"\0" * 8, "capture 1's core:global_index is -50 samples before the first capture's"),
    # Fields of the wrong type or range, each named with what it must be.
    *[(json.dumps({"global": {"core:datatype": "ri16_le", **facts}, **rest}), b"\0" * 8,
       f"bad.sigmf-meta: {field} must be {wanted}, got {got}")
      for facts, rest, field, wanted, got in [
          ({"core:datatype": 5}, {}, "core:datatype", "a string", "5"),
          ({"core:num_channels": "two"}, {}, "core:num_channels", "a whole number", "'two'"),
          ({"core:num_channels": 1.5}, {}, "core:num_channels", "a whole number", "1.5"),
          ({"core:sample_rate": "fast"}, {}, "core:sample_rate", "a number of at least 0", "'fast'"),
          ({"core:sample_rate": -48000}, {}, "core:sample_rate", "a number of at least 0", "-48000"),
          ({"core:description": ["a"]}, {}, "core:description", "a string", "['a']"),
          ({}, {"captures": {"core:sample_start": 0}}, "captures", "a list", "{'core:sample_start': 0}"),
          ({}, {"captures": ["x"]}, "captures[0]", "an object", "'x'"),
          ({}, {"captures": [{"core:sample_start": -1}]}, "captures[0] core:sample_start",
           "a whole number of at least 0", "-1"),
          ({}, {"captures": [{"core:sample_start": 0}, {"core:sample_start": "2"}]},
           "captures[1] core:sample_start", "a whole number of at least 0", "'2'"),
          ({}, {"captures": [{"core:global_index": True}]}, "captures[0] core:global_index",
           "a whole number of at least 0", "True"),
          ({}, {"captures": [{"core:datetime": 0}]}, "captures[0] core:datetime", "a string", "0"),
          ({}, {"annotations": [3]}, "annotations[0]", "an object", "3"),
          ({}, {"annotations": [{"core:sample_start": 1, "pytarn:dropped_samples": -5}]},
           "annotations[0] pytarn:dropped_samples", "a whole number of at least 0", "-5"),
          ({}, {"annotations": [{"pytarn:dropped_samples": 5, "pytarn:global_index": -3}]},
           "annotations[0] pytarn:global_index", "a whole number of at least 0", "-3"),
      ]],
])
def test_a_bad_recording_fails_in_one_line_naming_it(tmp_path, capsys, meta, data, message):
    base = tmp_path / "bad"
    if meta is not None:
        base.with_suffix(".sigmf-meta").write_text(meta)
    base.with_suffix(".sigmf-data").write_bytes(data)
    assert _cli.main(["show", str(base)]) == 1
    error = capsys.readouterr().err
    assert error.startswith("pytarn: error: ") and message in error and error.count("\n") == 1


@pytest.mark.parametrize("value", [numpy.finfo(numpy.float64).max, numpy.inf])
def test_values_at_the_ends_of_float64_are_drawn_inside_its_range(tmp_path, value):
    base = tmp_path / "huge"
    base.with_suffix(".sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "cf64_le"}}))
    samples = numpy.zeros(4096, numpy.complex128)
    samples[::7], samples[3::7] = value * 0.99 if numpy.isfinite(value) else value, -value
    base.with_suffix(".sigmf-data").write_bytes(samples.tobytes())
    picture, summary = _show.show(base)
    assert numpy.nanmax(summary.maxima) == (value * 0.99 if numpy.isfinite(value) else value)
    assert matplotlib_image.imread(picture).shape[1] == 1200


@pytest.mark.parametrize("channels", [1, _show.MOST_CHANNELS])
def test_an_empty_recording_is_drawn_empty(simulator, tmp_path, channels):
    base = tmp_path / "empty"
    record(simulator, base, "pattern=ramp total=4096", max_bytes=0, channels=channels)
    picture, summary = _show.show(base, tmp_path / "empty.png")
    assert summary.samples == 0 and picture.is_file() and numpy.isnan(summary.minima).all()
    assert summary.minima.shape == (_show.COLUMNS, channels)


def test_without_matplotlib_the_error_says_what_to_install(simulator, tmp_path, monkeypatch, capsys):
    base = tmp_path / "tone"
    record(simulator, base, "pattern=sine total=9600", dtype="<i2")
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    assert _cli.main(["show", str(base)]) == 1
    assert "pip install 'pytarn_device[view]'" in capsys.readouterr().err
