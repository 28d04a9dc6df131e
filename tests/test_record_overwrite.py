"""A recording is never overwritten by accident: files of an earlier recording at a path are
refused, and overwrite=True replaces that recording whole, its rotated files included."""

import errno
import os

import pytest

import pytarn_simulator
import pytarn_stream


@pytest.fixture
def device(simulator_path):
    import pytarn_device

    return pytarn_device.get_device_manager(simulator_path).create_device("pattern=ramp total=4000")


def recorded(device, path, **arguments):
    with pytarn_stream.record(device, 0, path, **arguments) as recording:
        recording.wait()
    return recording


@pytest.mark.parametrize("first, again, existing", [
    ({}, {}, "x.sigmf-data"),
    ({"rotate_bytes": 1000}, {}, "x-000000.sigmf-data"),  # an earlier rotated run, a plain one now
    ({}, {"rotate_bytes": 1000}, "x.sigmf-data"),
    ({"format": "raw"}, {"format": "raw"}, "x"),
])
def test_an_earlier_recording_is_refused_naming_its_file_and_left_as_it_was(device, tmp_path, first, again, existing):
    recorded(device, tmp_path / "x", **first)
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    with pytest.raises(FileExistsError) as raised:
        pytarn_stream.record(device, 0, tmp_path / "x", **again)
    assert raised.value.errno == errno.EEXIST and raised.value.filename == str(tmp_path / existing)
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


def test_raw_bytes_never_go_over_a_metadata_file(device, tmp_path):
    recorded(device, tmp_path / "x")
    with pytest.raises(FileExistsError):
        pytarn_stream.record(device, 0, tmp_path / "x.sigmf-meta", format="raw")


def test_overwrite_replaces_the_earlier_run_with_its_rotated_files(device, tmp_path):
    recorded(device, tmp_path / "x", rotate_bytes=1000)  # four files and their metadata
    (tmp_path / "x-000009.sigmf-data").write_bytes(b"of an even earlier, longer run")
    (tmp_path / "x-notes.txt").write_text("not a recording's")
    recording = recorded(device, tmp_path / "x", rotate_bytes=3000, overwrite=True)
    assert sorted(path.name for path in tmp_path.iterdir()) == [
        "x-000000.sigmf-data", "x-000000.sigmf-meta", "x-000001.sigmf-data", "x-000001.sigmf-meta", "x-notes.txt"]
    data = b"".join(path.read_bytes() for path in recording.files)
    assert data == pytarn_simulator.expected_bytes(0, 4000, "ramp")


def test_a_pipe_is_no_recording_and_is_written_as_before(device, tmp_path):
    os.mkfifo(tmp_path / "x.sigmf-data")
    reader = os.open(tmp_path / "x.sigmf-data", os.O_RDONLY | os.O_NONBLOCK)
    try:
        recorded(device, tmp_path / "x")
        assert os.read(reader, 8192) == pytarn_simulator.expected_bytes(0, 4000, "ramp")
    finally:
        os.close(reader)
