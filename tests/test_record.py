"""pytarn_stream.record against the simulator: the files hold the stream's bytes (plain, aligned,
typed, rotated, raw), every gap of a forced overflow is annotated where it is, the limits and a
stop end a recording, a full disk stops it with an OSError and whole frames, an exception or
the interpreter's exit still finishes the files, and `sigmf` reads and validates every file
written, without a warning."""

import dataclasses
import errno
import fcntl
import json
import os
import platform
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy
import pytest
import sigmf

import pytarn_simulator
import pytarn_stream
from child_environment import python_child
from stream_support import pattern as stream_pattern

TIMEOUT = 60


@pytest.fixture
def simulator(simulator_path):
    manager = pytarn_stream.load_manager(str(simulator_path))
    return lambda options: manager.create_device(options)


def read_sigmf(data_path: Path) -> "sigmf.SigMFFile":
    """The recording as `sigmf` reads it, validated."""
    handle = sigmf.sigmffile.fromfile(str(data_path))
    handle.validate()
    return handle


def check_sigmf_files(files, frame, datatype, channels, first_index=0):
    """Each file validates, says its datatype and channels, and its first capture carries the
    stream index of its first sample (files follow each other without a gap here). Returns
    the data of all of them, joined."""
    joined = b""
    index = first_index
    for path in files:
        handle = read_sigmf(path)
        assert handle.get_global_field("core:datatype") == datatype
        assert handle.get_global_field("core:num_channels") == channels
        assert handle.get_global_field("core:recorder").startswith("pytarn_stream ")
        capture = handle.get_captures()[0]
        assert capture["core:sample_start"] == 0 and capture["core:global_index"] == index
        assert capture["core:datetime"].endswith("Z")
        data = path.read_bytes()
        assert len(data) % frame == 0 and handle.sample_count == len(data) // frame
        index += len(data) // frame
        joined += data
    return joined


# (device options, record() arguments, frame, SigMF datatype)
SHAPES = {
    "plain": ("pattern=ramp total=300000 chunk=4096", {}, 1, "ru8"),
    "aligned": ("pattern=counter total=300000 chunk=1000", {"alignment": 4096}, 1, "ru8"),
    # 75000 frames of 4 and 4 trailing bytes, left out.
    "typed": ("pattern=counter total=300004 chunk=3000", {"dtype": "<i2", "channels": 2}, 4, "ri16_le"),
    "complex": ("pattern=ramp total=65536 chunk=4096", {"dtype": "complex64"}, 8, "cf32_le"),
    # 10000 rounded down to 9996: 31 files of whole frames of 6.
    "rotated": ("pattern=counter total=300000 chunk=4096", {"dtype": ">u2", "channels": 3, "rotate_bytes": 10000},
                6, "ru16_be"),
}


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_recorded_bytes_are_the_streams(simulator, tmp_path, shape):
    options, arguments, frame, datatype = shape
    device = simulator(options + " name=rec0")
    total = int(options.split("total=")[1].split()[0])
    with pytarn_stream.record(device, 0, tmp_path / "capture.sigmf", sample_rate=48000.0, description="a test",
                              **arguments) as recording:
        assert recording.wait(TIMEOUT)
    whole = total - total % frame
    stats = recording.stats
    assert (stats.bytes, stats.dropped, stats.trailing_bytes, recording.reason) == (whole, 0, total - whole, "end")
    files = recording.files
    rotate = arguments.get("rotate_bytes")
    names = [path.name for path in files]
    if rotate:
        assert names == [f"capture-{i:06d}.sigmf-data" for i in range(len(files))] == sorted(names)
        assert {path.stat().st_size for path in files[:-1]} == {rotate - rotate % frame}
    else:
        assert names == ["capture.sigmf-data"]
    pattern = options.split("pattern=")[1].split()[0]
    data = check_sigmf_files(files, frame, datatype, arguments.get("channels", 1))
    assert data == pytarn_simulator.expected_bytes(0, whole, pattern)
    handle = read_sigmf(files[0])
    assert handle.get_global_field("core:sample_rate") == 48000.0
    assert handle.get_global_field("core:description") == "a test"
    assert json.loads(handle.get_global_field("core:hw"))["name"] == "rec0"
    assert handle.get_annotations() == []


@pytest.mark.parametrize("rotate_bytes, names", [
    (None, ["capture.bin"]),
    (100000, ["capture-000000.bin", "capture-000001.bin", "capture-000002.bin"]),
])
def test_raw_recordings_are_data_alone(simulator, tmp_path, rotate_bytes, names):
    with pytarn_stream.record(simulator("pattern=ramp total=250000"), 0, tmp_path / "capture.bin", format="raw",
                              rotate_bytes=rotate_bytes) as recording:
        recording.wait(TIMEOUT)
    assert sorted(path.name for path in tmp_path.iterdir()) == names == [path.name for path in recording.files]
    data = b"".join(path.read_bytes() for path in recording.files)
    assert data == pytarn_simulator.expected_bytes(0, 250000, "ramp")


def drain_fifo(fd: int) -> bytes:
    os.set_blocking(fd, True)
    parts = []
    while part := os.read(fd, 1 << 20):
        parts.append(part)
    os.close(fd)
    return b"".join(parts)


@pytest.mark.parametrize("dtype, channels, alignment", [("u1", 1, None), ("<i2", 2, None), ("<i2", 3, 6000)])
def test_every_gap_of_an_overflow_is_annotated_where_it_is(simulator, tmp_path, dtype, channels, alignment):
    """The data file is a FIFO that the test leaves unread until the device has overflowed the
    small queue: a disk that holds the recorder up. The bytes read from it then go to a file
    of their own beside a copy of the metadata, which `sigmf` reads. (Gaps across rotated files:
    the unit test of the recorder.)"""
    frame = numpy.dtype(dtype).itemsize * channels
    total = 8 << 20
    fifo = tmp_path / "slow.sigmf-data"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    device = simulator(f"pattern=counter total={total} chunk=4000 rate=100000000")
    recording = pytarn_stream.record(device, 0, fifo, max_queue_elements=64, dtype=dtype, channels=channels,
                                     alignment=alignment)
    deadline = time.monotonic() + TIMEOUT
    while recording.stats.dropped == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    data = drain_fifo(fd)
    assert recording.wait(TIMEOUT)
    stats = recording.stats
    assert stats.dropped > 0 and len(data) == stats.bytes
    assert stats.bytes + stats.dropped_bytes + stats.trailing_bytes == total
    copy = tmp_path / "copy.sigmf-data"
    copy.write_bytes(data)
    copy.with_suffix(".sigmf-meta").write_bytes(fifo.with_suffix(".sigmf-meta").read_bytes())
    handle = read_sigmf(copy)
    captures, gaps = handle.get_captures(), handle.get_annotations()
    assert gaps and [gap["core:sample_count"] for gap in gaps] == [0] * len(gaps)
    # Each capture's samples are the stream's at its global index; a gap sits where one run of
    # samples ends, at the next capture (or the end of the data), and covers exactly the
    # samples between the two runs.
    samples = len(data) // frame
    ends = [capture["core:sample_start"] for capture in captures[1:]] + [samples]
    assert [gap["core:sample_start"] for gap in gaps] in (ends, ends[:-1])
    written = dropped = 0
    for number, (capture, end) in enumerate(zip(captures, ends)):
        start = capture["core:sample_start"]
        run = data[start * frame:end * frame]
        assert run == pytarn_simulator.expected_bytes(capture["core:global_index"] * frame, len(run), "counter")
        written += end - start
        if number < len(gaps):
            gap = gaps[number]
            assert gap["pytarn:global_index"] == capture["core:global_index"] + end - start
            # Whole frames, but for a gap the end of the stream closed, which may hold the
            # first bytes of a frame that never came whole.
            remainder = gap["pytarn:dropped_bytes"] - gap["pytarn:dropped_samples"] * frame
            assert remainder == 0 or (number + 1 == len(captures) and 0 < remainder < frame)
            dropped += gap["pytarn:dropped_samples"]
            if number + 1 < len(captures):
                assert captures[number + 1]["core:global_index"] == gap["pytarn:global_index"] + gap["pytarn:dropped_samples"]
    assert written + dropped == (total - stats.trailing_bytes) // frame
    assert sum(gap["pytarn:dropped_events"] for gap in gaps) == stats.dropped


@pytest.mark.no_sanitizer(reason="AddressSanitizer ends the process at an allocation larger than it supports")
def test_a_view_that_cannot_be_copied_is_annotated_as_a_gap(scripted, tmp_path):
    # "huge_view" lends 16 real bytes under a length of 2**62, of which no copy can be had;
    # SigMF's indices stop at 2**63.
    lost = 1 << 62
    device = scripted.device("owned 4", f"huge_view {lost}", "owned 4", "end")
    with pytarn_stream.record(device, 0, tmp_path / "capture.sigmf") as recording:
        assert recording.wait(TIMEOUT)
    stats = recording.stats
    assert (stats.bytes, stats.dropped, stats.dropped_bytes) == (8, 1, lost)
    handle = read_sigmf(recording.files[0])
    assert recording.files[0].read_bytes() == stream_pattern(0, 8)
    gaps = handle.get_annotations()
    assert [(gap["core:sample_start"], gap["pytarn:global_index"], gap["pytarn:dropped_events"],
             gap["pytarn:dropped_bytes"]) for gap in gaps] == [(4, 4, 1, lost)]


@pytest.mark.parametrize("options, arguments, reason, check", [
    ("pattern=ramp", {"max_bytes": 100_001, "dtype": "<u2"}, "max_bytes", lambda stats: stats.bytes == 100_000),
    ("pattern=ramp rate=2000000 chunk=4096", {"seconds": 0.2}, "seconds", lambda stats: 0 < stats.bytes < 2_000_000),
    ("pattern=ramp rate=2000000 chunk=4096", {}, "stopped", lambda stats: stats.bytes > 0),
    # Longer than the clock can count from now: no deadline at all, not one long past.
    ("pattern=ramp rate=2000000 chunk=4096", {"seconds": 1e12}, "stopped", lambda stats: stats.bytes > 0),
    ("pattern=ramp total=40960 chunk=4096 error_every=2", {"chunk_size": 4096}, "end",
     lambda stats: (stats.bytes, stats.errors) == (40960, 5)),
], ids=["max_bytes", "seconds", "stop", "seconds-past-the-clock", "device-errors"])
def test_what_ends_a_recording(simulator, tmp_path, options, arguments, reason, check):
    recording = pytarn_stream.record(simulator(options), 0, tmp_path / "end", **arguments)
    if reason == "stopped":
        while recording.stats.bytes == 0:
            assert not recording.wait(0.01)
        recording.stop()
    else:
        assert recording.wait(TIMEOUT)
    assert recording.reason == reason and check(recording.stats), recording.stats
    data = recording.files[0].read_bytes()
    assert len(data) == recording.stats.bytes
    assert data == pytarn_simulator.expected_bytes(0, len(data), "ramp")
    read_sigmf(recording.files[0])


@pytest.mark.parametrize("arguments, error, message", [
    ({"dtype": "x1"}, ValueError, 'dtype "x1" is not supported: give one of int8'),
    ({"dtype": 3.5}, ValueError, "dtype 3.5 is not a sample type"),
    ({"dtype": "int64"}, ValueError, "SigMF has no 64-bit integer samples (<i8); record them with format=\"raw\""),
    ({"channels": 0}, ValueError, "channels must be between 1 and 65536, got 0"),
    ({"dtype": "<i2", "alignment": 3}, ValueError, "alignment must be a multiple of the frame size, 2 bytes (1 x <i2), got 3"),
    ({"dtype": "<i4", "rotate_bytes": 3}, ValueError, "rotate_bytes must be at least 4, got 3"),
    ({"max_bytes": -1}, ValueError, "max_bytes must be at least 0, got -1"),
    ({"max_bytes": 2**64}, ValueError, "max_bytes must be at most 18446744073709551615, got 18446744073709551616"),
    ({"rotate_bytes": 2**64}, ValueError, "rotate_bytes must be at most 18446744073709551615, got 18446744073709551616"),
    ({"max_queue_elements": 10}, ValueError, "max_queue_elements must be between 64 and 2147483647, got 10"),
    ({"seconds": 0}, ValueError, "seconds must be a positive number or None, got 0"),
    ({"sample_rate": float("nan")}, ValueError, "sample_rate must be a positive number or None, got nan"),
    ({"format": "wav"}, ValueError, "format must be \"sigmf\" or \"raw\", got 'wav'"),
], ids=lambda value: None if isinstance(value, dict) else "")
def test_bad_arguments_are_refused_before_anything_starts(simulator, tmp_path, arguments, error, message):
    with pytest.raises(error) as raised:
        pytarn_stream.record(simulator(""), 0, tmp_path / "refused", **arguments)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("arguments, error, message", [
    ({"addr": "x"}, TypeError, "addr must be an integer, not str"),
    ({"addr": -1}, ValueError, "addr must be between 0 and 4294967295, got -1"),
    ({"addr": 2**32}, ValueError, "addr must be between 0 and 4294967295, got 4294967296"),
    ({"chunk_size": -1}, ValueError, "chunk_size must be at least 0, got -1"),
    ({"chunk_size": 1.5}, TypeError, "chunk_size must be an integer, not float"),
    ({"max_queue_elements": "4096"}, TypeError, "max_queue_elements must be an integer, not str"),
    ({"max_queue_elements": -1}, ValueError, "max_queue_elements must be between 64 and 2147483647, got -1"),
    ({"channels": -1}, ValueError, "channels must be between 1 and 65536, got -1"),
    ({"channels": True}, TypeError, "channels must be an integer, not bool"),
    ({"alignment": -1}, ValueError, "alignment must be at least 1, got -1"),
    ({"alignment": 0}, ValueError, "alignment must be at least 1, got 0"),
    ({"max_bytes": "1"}, TypeError, "max_bytes must be an integer, not str"),
    ({"seconds": "1"}, TypeError, "seconds must be a positive number or None, not str"),
    ({"sample_rate": "48000"}, TypeError, "sample_rate must be a positive number or None, not str"),
    ({"description": 3}, TypeError, "description must be a str or None, not int"),
    ({"device": None}, TypeError, "device must be a pytarn_device.Device, not NoneType"),
    ({"device": "simulator"}, TypeError, "device must be a pytarn_device.Device, not str"),
    ({"path": 3}, TypeError, "expected str, bytes or os.PathLike object, not int"),
], ids=lambda value: None if isinstance(value, dict) else "")
def test_every_bad_argument_gets_one_error_naming_it_and_its_value(simulator, tmp_path, arguments, error, message):
    """As open_reader's: never a signature of the extension's own functions."""
    given = {"device": simulator(""), "addr": 0, "path": tmp_path / "refused", **arguments}
    with pytest.raises(error) as raised:
        pytarn_stream.record(given.pop("device"), given.pop("addr"), given.pop("path"), **given)
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


def test_a_file_that_cannot_be_made_or_a_device_that_starts_nothing(simulator, tmp_path):
    import pytarn_device

    with pytest.raises(FileNotFoundError) as raised:
        pytarn_stream.record(simulator(""), 0, tmp_path / "missing" / "capture")
    assert raised.value.filename == str(tmp_path / "missing" / "capture.sigmf-data")
    with pytest.raises(pytarn_stream.StreamNotStarted):
        pytarn_stream.record(pytarn_device.Device(), 0, tmp_path / "quiet")
    assert list(tmp_path.iterdir()) == []


def test_the_native_recording_cannot_be_made_but_by_record():
    # In a child: a half-made native object would be a null pointer to every method.
    script = """
        from pytarn_stream import _recorder
        native = _recorder.NativeRecording
        for make in (native, lambda: native.__new__(native)):
            try:
                made = make()
            except TypeError as error:
                print("refused:", error)
            else:
                print("made", made.stats)
    """
    result = run_child(script)
    assert (result.returncode, result.stderr) == (0, "")
    called, new = result.stdout.splitlines()
    assert called == "refused: cannot create 'pytarn_stream._recorder.NativeRecording' instances"
    assert new.startswith("refused: ") and "__new__(pytarn_stream._recorder.NativeRecording) is not safe" in new


@pytest.mark.parametrize("name, written", [
    ("caf\u00e9 \u2603", "caf\u00e9 \u2603.sigmf-data"),
    (os.fsdecode(b"undecodable-\xff"), os.fsdecode(b"undecodable-\xff.sigmf-data")),  # as os.listdir gives it
], ids=["unicode", "undecodable"])
def test_a_path_names_exactly_the_files_written(simulator, tmp_path, name, written):
    with pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / name) as recording:
        assert recording.wait(TIMEOUT)
    assert recording.files == [tmp_path / written]
    assert sorted(os.listdir(tmp_path)) == sorted([written, written.replace("-data", "-meta")])
    assert read_sigmf(recording.files[0]).sample_count == 1000


@pytest.mark.parametrize("name, arguments", [
    ("/", {}), ("/.", {}), ("/..", {}), ("/.sigmf", {}), ("/", {"format": "raw", "rotate_bytes": 4}),
    ("", {}), ("", {"format": "raw"}), ("", {"overwrite": True}),
], ids=["slash", "dot", "dotdot", "suffix-only", "raw-rotated", "existing", "existing-raw", "existing-overwrite"])
def test_a_path_that_names_a_directory_is_refused(simulator, tmp_path, name, arguments):
    # Else the files would be hidden ones in it (".sigmf-data", "-000000") or beside it ("..sigmf-data").
    with pytest.raises(IsADirectoryError) as raised:
        pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, str(tmp_path) + name, **arguments)
    assert raised.value.filename == str(tmp_path) + name
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("arguments, frames_per_second, warned", [
    ({"frames": 150000, "sample_rate": 100000}, 100000, False),
    ({"frames": 150000, "sample_rate": 200000}, 100000, True),
    ({"frames": 37500, "dtype": "<i2", "channels": 2, "sample_rate": 12500}, 25000, True),  # frames of 4 bytes
    ({"frames": 20000, "sample_rate": 200000}, None, False),  # 0.2 s: too short to measure, nor to warn
], ids=["as-declared", "half-the-declared", "frames-of-channels", "too-short"])
def test_stats_measure_the_frames_per_second_and_a_contradicted_rate_is_warned_once(
        simulator, tmp_path, arguments, frames_per_second, warned):
    # 100 kB a second in chunks of 10 ms, paced by the simulator's clock.
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        recording = pytarn_stream.record(simulator("pattern=ramp rate=100000 chunk=1000"), 0, tmp_path / "x",
                                         **arguments)
        assert recording.wait(TIMEOUT)
        recording.stop()
    measured = recording.stats.frames_per_second
    assert measured == (None if frames_per_second is None else pytest.approx(frames_per_second, rel=0.1))
    assert [str(warning.message) for warning in told] == ([
        f"the stream delivered {measured:.5g} frames/s, not the {arguments['sample_rate']:g} recorded as its sample "
        "rate: the files claim another length of time than they hold"] if warned else [])
    # The fields stay as scripts unpack them; the measure is there by name.
    assert len(dataclasses.astuple(recording.stats)) == 7


def names_in(directory: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(directory.iterdir())}


@pytest.mark.parametrize("left, path, arguments", [
    ("x.sigmf-data", "x", {}),
    ("x.sigmf-meta", "x.sigmf-data", {}),
    ("x-000003.sigmf-data", "x", {}),                     # an earlier rotated run, this one not
    ("x-a1000000.sigmf-meta", "x", {"rotate_bytes": 100}),
    ("x.sigmf-data", "x", {"rotate_bytes": 100}),         # an earlier single file, this run rotated
    ("x.bin", "x.bin", {"format": "raw"}),
    ("x-000001.bin", "x.bin", {"format": "raw"}),
    ("x", "x", {"format": "raw", "rotate_bytes": 100}),
], ids=["data", "meta", "rotated", "rotated-past-a-million", "single", "raw", "raw-rotated", "raw-single"])
def test_a_path_with_an_earlier_recordings_file_is_refused_and_left_as_it_is(simulator, tmp_path, left, path,
                                                                             arguments):
    (tmp_path / left).write_bytes(b"the one copy")
    (tmp_path / "x-1.sigmf-data").write_bytes(b"not a file of a recording at x")  # no file number
    before = names_in(tmp_path)
    with pytest.raises(FileExistsError) as raised:
        pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / path, **arguments)
    assert raised.value.filename == str(tmp_path / left)
    assert "overwrite=True" in raised.value.strerror
    assert names_in(tmp_path) == before


def test_a_link_is_refused_even_where_it_leads_nowhere(simulator, tmp_path):
    (tmp_path / "x.sigmf-meta").symlink_to(tmp_path / "gone")
    with pytest.raises(FileExistsError):
        pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / "x")
    with pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / "x", overwrite=True) as recording:
        assert recording.wait(TIMEOUT)
    assert not (tmp_path / "gone").exists() and not (tmp_path / "x.sigmf-meta").is_symlink()


@pytest.mark.parametrize("earlier, later, kept", [
    ({"rotate_bytes": 1000}, {"rotate_bytes": 1000},
     [f"x-00000{i}.sigmf-{part}" for i in range(3) for part in ("data", "meta")]),
    ({"rotate_bytes": 1000}, {}, ["x.sigmf-data", "x.sigmf-meta"]),
    ({}, {"rotate_bytes": 1000}, [f"x-00000{i}.sigmf-{part}" for i in range(3) for part in ("data", "meta")]),
    ({"rotate_bytes": 1000, "format": "raw"}, {"format": "raw"}, ["x"]),
], ids=["rotated-over-rotated", "one-file-over-rotated", "rotated-over-one-file", "raw"])
def test_overwrite_leaves_only_the_new_runs_files(simulator, tmp_path, earlier, later, kept):
    with pytarn_stream.record(simulator("pattern=ramp total=5500"), 0, tmp_path / "x", **earlier) as recording:
        assert recording.wait(TIMEOUT)
    (tmp_path / "x-1.sigmf-data").write_bytes(b"not a file of a recording at x")
    with pytarn_stream.record(simulator("pattern=counter total=2500"), 0, tmp_path / "x", overwrite=True,
                              **later) as recording:
        assert recording.wait(TIMEOUT)
    assert sorted(names_in(tmp_path)) == sorted(kept + ["x-1.sigmf-data"])
    data = b"".join(path.read_bytes() for path in recording.files)
    assert data == pytarn_simulator.expected_bytes(0, 2500, "counter")


@pytest.mark.parametrize("arguments, error", [
    ({"dtype": "nonsense"}, ValueError),
    ({"channels": 0}, ValueError),
    ({"max_queue_elements": 10}, ValueError),
    ({"dtype": "<i2", "alignment": 3}, ValueError),
    ({"frames": 10, "max_bytes": 10}, ValueError),
    ({"format": "wav"}, ValueError),
    ({"overwrite": 1}, TypeError),
], ids=["dtype", "channels", "queue", "alignment", "frames-and-bytes", "format", "overwrite-not-a-bool"])
def test_a_bad_argument_with_overwrite_removes_nothing(simulator, tmp_path, arguments, error):
    with pytarn_stream.record(simulator("pattern=ramp total=3000"), 0, tmp_path / "x", rotate_bytes=1000) as recording:
        assert recording.wait(TIMEOUT)
    before = names_in(tmp_path)
    with pytest.raises(error):
        pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / "x", **{"overwrite": True, **arguments})
    assert names_in(tmp_path) == before


def test_a_path_with_a_null_byte_is_refused_as_open_refuses_it(simulator, tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / "cut\0here")
    assert list(tmp_path.iterdir()) == []


def test_the_metadata_is_never_written_through_a_link_left_at_its_temporary_name(simulator, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    (tmp_path / "linked.sigmf-meta.part").symlink_to(victim)
    with pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / "linked") as recording:
        assert recording.wait(TIMEOUT)
    assert victim.read_text() == "precious"
    assert not (tmp_path / "linked.sigmf-meta").is_symlink()
    assert read_sigmf(recording.files[0]).sample_count == 1000


def test_metadata_that_cannot_be_written_stops_the_recording_at_that_file(simulator, tmp_path):
    (tmp_path / "blocked-000001.sigmf-meta").mkdir()  # the second file's metadata cannot take its name
    recording = pytarn_stream.record(simulator("pattern=counter total=1000000"), 0, tmp_path / "blocked",
                                     rotate_bytes=100000)
    with pytest.raises(IsADirectoryError) as raised:
        recording.wait(TIMEOUT)
    assert raised.value.filename == str(tmp_path / "blocked-000001.sigmf-meta")
    assert (recording.reason, recording.stats.files, recording.stats.bytes) == ("failed", 2, 200000)
    assert [read_sigmf(path).sample_count for path in recording.files[:1]] == [100000]


@pytest.mark.parametrize("overwrite", [False, True], ids=["kept", "overwrite"])
@pytest.mark.parametrize("rotate_bytes", [None, 100_000], ids=["one-file", "rotated-past-the-first"])
def test_a_second_recording_to_a_path_being_recorded_is_refused(simulator, tmp_path, rotate_bytes, overwrite):
    """The first keeps its files whole, even once it has moved past the first of them, where the
    second would begin, and even when the second was told to overwrite."""
    device = "pattern=ramp rate=4000000 chunk=4096"
    first = pytarn_stream.record(simulator(device), 0, tmp_path / "twice", rotate_bytes=rotate_bytes)
    deadline = time.monotonic() + TIMEOUT
    while first.stats.files < (2 if rotate_bytes else 1) or first.stats.bytes == 0:
        assert time.monotonic() < deadline and not first.wait(0.01)
    with pytest.raises(OSError) as raised:
        pytarn_stream.record(simulator(device), 0, tmp_path / "twice", rotate_bytes=rotate_bytes,
                             overwrite=overwrite)
    assert raised.value.errno == errno.EBUSY and raised.value.filename == str(first.files[0])
    assert raised.value.strerror == "another recording is writing to this file"
    first.stop()
    data = b"".join(path.read_bytes() for path in first.files)
    assert data == pytarn_simulator.expected_bytes(0, first.stats.bytes, "ramp")
    assert sum(read_sigmf(path).sample_count for path in first.files) == first.stats.bytes
    # Once the first has ended, the path is free to be overwritten.
    with pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, tmp_path / "twice", overwrite=True) as again:
        assert again.wait(TIMEOUT)
    assert read_sigmf(again.files[0]).sample_count == 1000


def test_a_fifo_that_no_one_reads_is_refused_at_once(simulator, tmp_path):
    """Never waited on (the wait held the interpreter and ignored Ctrl-C): its reader comes
    first, as in the FIFO tests above. Should the open wait, a reader comes after a while, the
    open goes through, and the test fails instead of hanging."""
    fifo = tmp_path / "unread.bin"
    os.mkfifo(fifo)
    late = "import sys, time; time.sleep(20); open(sys.argv[1], 'rb').read()"
    late_reader = subprocess.Popen([sys.executable, "-c", late, str(fifo)])
    try:
        with pytest.raises(OSError) as raised:
            pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, fifo, format="raw")
    finally:
        late_reader.kill()
        late_reader.wait()
    assert (raised.value.errno, raised.value.filename) == (errno.ENXIO, str(fifo))
    assert raised.value.strerror == "no process has this FIFO open for reading; start its reader first"
    cli = subprocess.run([sys.executable, "-m", "pytarn_stream", "record", "simulator", "pattern=ramp total=1000",
                          "-o", str(fifo), "--format", "raw"], capture_output=True, text=True, timeout=TIMEOUT,
                         env=python_child())
    assert cli.returncode == 1 and "no process has this FIFO open for reading" in cli.stderr, cli


def test_recordings_to_a_device_file_share_it(simulator):
    """/dev/null is shared on purpose: it is not locked (nor cut)."""
    recordings = [pytarn_stream.record(simulator("pattern=ramp total=100000"), 0, "/dev/null", format="raw")
                  for _ in range(2)]
    for recording in recordings:
        assert recording.wait(TIMEOUT) and recording.stats.bytes == 100000


@pytest.mark.parametrize("format", ["sigmf", "raw"])
def test_a_chunk_with_a_false_length_ends_the_recording_after_the_good_ones(scripted, tmp_path, format):
    """The scripted device's "huge" chunk claims 2**63 + 16 bytes: the device's fault, named as
    such; the chunks before it are in the file, which its metadata describes."""
    path = tmp_path / ("lying.bin" if format == "raw" else "lying")
    recording = pytarn_stream.record(scripted.device("owned 3", "huge", "owned 4", "end"), 0, path, format=format)
    with pytest.raises(RuntimeError) as raised:
        recording.wait(TIMEOUT)
    assert str(raised.value) == ("the device's stream handed over a chunk of 9223372036854775824 bytes at stream "
                                 "offset 3, longer than any memory: the recording ends before it")
    assert (recording.reason, recording.stats.bytes, recording.stats.chunks) == ("failed", 3, 1)
    assert recording.files[0].read_bytes() == stream_pattern(0, 3)
    if format == "sigmf":
        assert read_sigmf(recording.files[0]).sample_count == 3


def run_child(script: str, *arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *arguments], capture_output=True,
                          text=True, timeout=TIMEOUT, env=python_child())


@pytest.mark.skipif(bool(os.environ.get("PYTARN_TEST_SANITIZER")),
                    reason="not under a sanitizer: the thread sanitizer refuses a thread started in a child "
                           "of fork(), and the address sanitizer's allocator stays locked in the child when a "
                           "thread of the parent held its lock at the fork (the child's new threads then hang "
                           "in malloc)")
def test_a_child_of_fork_ends_its_own_recording_at_exit_and_leaves_the_parents_alone(simulator_path, tmp_path):
    script = """
        import os, sys
        import pytarn_stream
        manager = pytarn_stream.load_manager(sys.argv[1])
        parents = pytarn_stream.record(manager.create_device("pattern=ramp rate=1000000"), 0, sys.argv[2] + "/parent")
        child = os.fork()
        if child == 0:
            own = pytarn_stream.record(manager.create_device("pattern=ramp rate=1000000"), 0, sys.argv[2] + "/child")
            while own.stats.bytes == 0:
                own.wait(0.01)
            sys.exit(7)  # the exit step finishes the child's own recording
        _, status = os.waitpid(child, 0)
        parents.stop()
        print(os.waitstatus_to_exitcode(status), parents.reason)
    """
    result = run_child(script, str(simulator_path), str(tmp_path))
    assert (result.returncode, result.stdout, result.stderr) == (0, "7 stopped\n", "")
    for name in ("parent", "child"):
        data = tmp_path / f"{name}.sigmf-data"
        assert read_sigmf(data).sample_count == data.stat().st_size > 0


def test_a_full_disk_stops_the_recording_with_oserror_and_whole_frames(simulator_path, tmp_path):
    """A file-size limit in a child: the write that crosses it fails with EFBIG, the data keeps
    the whole frames before it (6-byte frames; the limit is not a multiple of 6)."""
    script = """
        import json, resource, sys
        import pytarn_stream
        resource.setrlimit(resource.RLIMIT_FSIZE, (1_000_000, resource.RLIM_INFINITY))
        device = pytarn_stream.load_manager(sys.argv[1]).create_device("pattern=counter total=4000000")
        recording = pytarn_stream.record(device, 0, sys.argv[2], dtype="<u2", channels=3)
        try:
            recording.wait(60)
        except OSError as error:
            print(json.dumps({"errno": error.errno, "text": str(error), "reason": recording.reason,
                              "bytes": recording.stats.bytes}))
    """
    result = run_child(script, str(simulator_path), str(tmp_path / "full"))
    assert result.returncode == 0 and not result.stderr, result
    report = json.loads(result.stdout)
    data = tmp_path / "full.sigmf-data"
    assert report == {"errno": errno.EFBIG, "reason": "failed", "bytes": 999_996,
                      "text": f"[Errno 27] File too large while writing: '{data}'"}
    assert data.read_bytes() == pytarn_simulator.expected_bytes(0, 999_996, "counter")
    assert read_sigmf(data).sample_count == 999_996 // 6


def small_filesystem_child(directory: Path, script: str, *arguments: str) -> subprocess.CompletedProcess[str]:
    """`script` in a child that sees a filesystem of 256 KiB at `directory`, mounted in a mount
    namespace of its own (gone with the child, so the script checks what it left there)."""
    directory.mkdir()
    # A sanitizer's run-time is for Python alone: the shell does not survive it.
    environment = python_child()
    environment["CHILD_PRELOAD"] = environment.pop("LD_PRELOAD", "")
    mount = 'mount -t tmpfs -o size=256k tmpfs "$0" && LD_PRELOAD="$CHILD_PRELOAD" exec "$@"'
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", mount, str(directory), "true"], capture_output=True,
                           env=environment)
    if probe.returncode != 0:
        pytest.skip(f"no tmpfs of our own here: {probe.stderr.decode().strip()}")
    return subprocess.run(["unshare", "-rm", "sh", "-c", mount, str(directory), sys.executable, "-c",
                           textwrap.dedent(script), *arguments],
                          capture_output=True, text=True, timeout=TIMEOUT, env=environment)


@pytest.mark.parametrize("rotate_bytes", [None, 60_000], ids=["one-file", "rotated"])
def test_a_full_disk_leaves_every_file_with_the_metadata_of_its_whole_frames(simulator_path, tmp_path, rotate_bytes):
    """The disk fills up for the data and for the metadata alike: each data file still gets its
    metadata, which counts exactly the whole frames (6 bytes) the file keeps."""
    script = """
        import json, sys
        import pytarn_simulator, pytarn_stream, sigmf
        device = pytarn_stream.load_manager(sys.argv[1]).create_device("pattern=counter total=4000000")
        rotate = int(sys.argv[3]) if sys.argv[3] != "None" else None
        recording = pytarn_stream.record(device, 0, sys.argv[2], dtype="<u2", channels=3, rotate_bytes=rotate)
        try:
            recording.wait(60)
            failure = None
        except OSError as error:
            failure = error.errno
        files = []
        for data in recording.files:
            size = data.stat().st_size
            described = None
            if data.with_suffix(".sigmf-meta").exists():
                handle = sigmf.sigmffile.fromfile(str(data))
                handle.validate()
                index = handle.get_captures()[0]["core:global_index"]
                described = [handle.sample_count * 6 == size, index,
                             data.read_bytes() == pytarn_simulator.expected_bytes(index * 6, size, "counter")]
            files.append([size, described])
        print(json.dumps({"errno": failure, "reason": recording.reason, "bytes": recording.stats.bytes,
                          "files": files}))
    """
    result = small_filesystem_child(tmp_path / "small", script, str(simulator_path), str(tmp_path / "small" / "full"),
                                    str(rotate_bytes))
    assert result.returncode == 0 and not result.stderr, result
    report = json.loads(result.stdout)
    assert (report["errno"], report["reason"]) == (errno.ENOSPC, "failed")
    files = report["files"]
    assert report["bytes"] == sum(size for size, _ in files) > 0
    index = 0
    for size, described in files:
        assert described == [True, index, True], files
        index += size // 6


@pytest.mark.parametrize("ending", [
    "with pytarn_stream.record(device, 0, path) as recording:\n    started(recording)\n    raise SystemExit(3)",
    # Left to the interpreter's exit.
    "recording = pytarn_stream.record(device, 0, path)\nstarted(recording)\nraise SystemExit(3)",
], ids=["exception-in-with", "interpreter-exit"])
def test_files_are_finished_however_the_script_ends(simulator_path, tmp_path, ending):
    script = ("import sys, pytarn_stream\n"
              "device = pytarn_stream.load_manager(sys.argv[1]).create_device('pattern=ramp rate=5000000')\n"
              "path = sys.argv[2]\n"
              "def started(recording):\n"
              "    while recording.stats.bytes == 0:\n"
              "        recording.wait(0.01)\n" + ending)
    result = run_child(script, str(simulator_path), str(tmp_path / "ended"))
    assert result.returncode == 3 and not result.stderr, result
    data = tmp_path / "ended.sigmf-data"
    assert data.read_bytes() == pytarn_simulator.expected_bytes(0, data.stat().st_size, "ramp")
    assert read_sigmf(data).get_captures()[0]["core:global_index"] == 0


def test_a_bytes_path_names_its_files_as_open_takes_it(simulator, tmp_path):
    with pytarn_stream.record(simulator("pattern=ramp total=1000"), 0, os.fsencode(tmp_path / "bytes")) as recording:
        assert recording.wait(TIMEOUT)
    assert recording.files == [tmp_path / "bytes.sigmf-data"]
    assert read_sigmf(recording.files[0]).sample_count == 1000


# The number of ppoll(), in which every wait that signals end sleeps.
PPOLL = {"x86_64": 271, "aarch64": 73}.get(platform.machine())


def interrupt_once_asleep(thread: threading.Thread) -> None:
    """Sends SIGINT to `thread` once it sleeps in ppoll (which it only does inside the call
    under test): a signal sent on a timer may come before the call begins."""
    syscall = Path(f"/proc/self/task/{thread.native_id}/syscall")
    deadline = time.monotonic() + TIMEOUT
    while syscall.read_text().split()[0] != str(PPOLL):
        if time.monotonic() > deadline:
            return  # never asleep: the test fails where it waits for the interrupt
        time.sleep(0.001)
    assert thread.ident is not None
    signal.pthread_kill(thread.ident, signal.SIGINT)


@pytest.mark.skipif(PPOLL is None, reason="ppoll's number is known here for x86_64 and aarch64 only")
def test_ctrl_c_interrupts_a_stop_that_waits_for_a_stalled_disk(simulator, tmp_path):
    """The FIFO's reader reads nothing until drained: a disk that hangs. Once the pipe is full
    the recorder's write waits, so stop() can only end by the signal; the recording then
    finishes its file in the background once the disk moves, and a later stop() waits for it."""
    fifo = tmp_path / "stalled.bin"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    recording = pytarn_stream.record(simulator("pattern=ramp total=4000000"), 0, fifo, format="raw")
    capacity = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
    deadline = time.monotonic() + TIMEOUT
    while struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0] < capacity:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    # Should the stop not look at signals, the disk moves after a while, and the test fails below.
    fallback = threading.Timer(20, drain_fifo, (os.dup(reader),))
    interrupt = threading.Thread(target=interrupt_once_asleep, args=(threading.main_thread(),))
    fallback.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            interrupt.start()
            recording.stop()
        assert recording.reason is None  # still finishing
    finally:
        interrupt.join()
        fallback.cancel()
    data = []
    drainer = threading.Thread(target=lambda: data.append(drain_fifo(reader)))
    drainer.start()
    recording.stop()
    drainer.join(TIMEOUT)
    assert recording.reason == "stopped"
    assert data == [pytarn_simulator.expected_bytes(0, recording.stats.bytes, "ramp")]


@pytest.mark.skipif(os.environ.get("PYTARN_TEST_SANITIZER") == "thread",
                    reason="the recording left unfinished keeps its threads, and so its device's, unjoined on "
                           "purpose, which the thread sanitizer reports as a leak at exit")
def test_the_exit_waits_a_bounded_time_and_names_the_files_left_unfinished(simulator_path, tmp_path):
    script = """
        import os, sys
        import pytarn_stream
        from pytarn_stream import _recorder
        _recorder.exit_wait_seconds = 0.5
        fifo = sys.argv[2]
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # never read: the writes stall
        device = pytarn_stream.load_manager(sys.argv[1]).create_device("pattern=ramp total=4000000")
        recording = pytarn_stream.record(device, 0, fifo, format="raw")
        finished = pytarn_stream.record(device, 0, sys.argv[3])  # free to end: it ends whole
        while finished.stats.bytes == 0:
            finished.wait(0.01)
        sys.exit(5)
    """
    result = run_child(script, str(simulator_path), str(tmp_path / "stalled.bin"), str(tmp_path / "whole"))
    assert result.returncode == 5, result
    assert result.stderr == ("pytarn_stream: recordings had not finished their files 0.5 s after the interpreter "
                             f"began to exit; left unfinished: {str(tmp_path / 'stalled.bin')!r}\n")
    assert read_sigmf(tmp_path / "whole.sigmf-data").sample_count == (tmp_path / "whole.sigmf-data").stat().st_size
