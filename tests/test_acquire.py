"""Samples, not chunks: devices that describe their streams, readers and acquisitions that take
their defaults from the description, and acquire's exact counts, gaps and failures."""

import json
import re
import threading

import numpy as np
import pytest

import pytarn_device
import pytarn_simulator
import pytarn_stream
from stream_support import pattern


@pytest.fixture(scope="module")
def manager(simulator_path):
    return pytarn_device.get_device_manager(simulator_path)


def signal_of(device):
    info = json.loads(device.get_info())
    return {key: info[key] for key in pytarn_simulator.SINE_OPTIONS}


# ---------------------------------------------------------------------------------------------
# acquire: exactly `frames` frames, as the simulator's reference says, shaped by the channels.

@pytest.mark.parametrize("options, dtype, shape", [
    ("", "<u4", (10000,)),
    ("pattern=ramp chunk=7", "|u1", (10000,)),
    ("pattern=sine", "<i2", (10000,)),
    ("pattern=sine channels=2 frequency=1000,2500 chunk=999", "<i2", (10000, 2)),
    ("pattern=sine channels=3 dtype=int32 chunk=1001", "<i4", (10000, 3)),
    ("pattern=sine channels=8 dtype=float32 chunk=333", "<f4", (10000, 8)),
    ("pattern=sine channels=8 dtype=float64 mode=borrowed", "<f8", (10000, 8)),
])
def test_acquire_takes_exactly_the_frames_asked_for_in_the_described_layout(manager, options, dtype, shape):
    device = manager.create_device(options)  # endless: acquire stops it
    data = pytarn_stream.acquire(device, 0, 10000)
    assert (data.dtype.str, data.shape, data.flags.c_contiguous) == (dtype, shape, True)
    kind = json.loads(device.get_info())["pattern"]
    signal = signal_of(device) if kind == "sine" else {}
    assert data.tobytes() == pytarn_simulator.expected_bytes(0, data.nbytes, kind, **signal)
    assert json.loads(device.get_status())["streams_started"] == 1


def test_acquire_of_a_stream_nothing_describes_takes_the_layout_given(manager):
    # The simulator describes address 0 only: from 8 on, bytes unless told.
    device = manager.create_device("pattern=ramp")
    assert pytarn_stream.acquire(device, 8, 5).tolist() == [8, 9, 10, 11, 12]
    data = pytarn_stream.acquire(device, 8, 5, dtype="<u2", channels=2)
    assert data.shape == (5, 2) and data.tobytes() == pytarn_simulator.expected_bytes(8, 20, "ramp")


def test_acquire_fills_an_array_given(manager):
    device = manager.create_device("pattern=sine channels=2 chunk=998")
    out = np.full((3000, 2), 7, dtype="<i2")
    assert pytarn_stream.acquire(device, 0, 3000, out=out) is out
    assert out.tobytes() == pytarn_simulator.expected_bytes(0, out.nbytes, "sine", **signal_of(device))
    for wrong in (np.empty((3000, 2), "<i4"), np.empty((2999, 2), "<i2"), np.empty((2, 3000), "<i2").T,
                  bytearray(12000)):
        with pytest.raises(ValueError, match=r"^out must be a writable C-contiguous array of shape \(3000, 2\) "
                                             r"and dtype <i2, not "):
            pytarn_stream.acquire(device, 0, 3000, out=wrong)
    frozen = np.empty((3000, 2), "<i2")
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match=r"^out must be a writable C-contiguous array of shape \(3000, 2\) and dtype "
                                         r"<i2, not a read-only one$"):
        pytarn_stream.acquire(device, 0, 3000, out=frozen)


def test_acquire_of_no_frames_starts_nothing(manager):
    device = manager.create_device("pattern=sine channels=2")
    data = pytarn_stream.acquire(device, 0, 0)
    assert data.shape == (0, 2) and json.loads(device.get_status())["streams_started"] == 0


@pytest.mark.parametrize("arguments, error, message", [
    ({"frames": -1}, ValueError, "frames must be a whole number of 0 or more, not -1"),
    ({"frames": 2.5}, ValueError, "frames must be a whole number of 0 or more, not 2.5"),
    ({"on_overflow": "count"}, ValueError, 'on_overflow must be "raise" or "list", got \'count\''),
    ({"timeout": -1}, ValueError, "timeout must be a number of seconds of 0 or more, or None, not -1"),
    ({"dtype": "<i4"}, ValueError, "acquire: dtype '<i4' contradicts the stream's description (addr 0: 2 channels "
                                   "of <i2 at 48000 frames/s, from the device's info)"),
    ({"channels": 1}, ValueError, "acquire: channels=1 contradicts the stream's description (addr 0: 2 channels"),
    ({"dtype": "int16", "channels": 2, "addr": 1}, None, None),  # not described there: as given
])
def test_acquire_refuses_bad_arguments_and_contradictions(manager, arguments, error, message):
    device = manager.create_device("pattern=sine channels=2 total=4000")
    call = {"addr": 0, "frames": 10, **arguments}
    if error is None:
        assert pytarn_stream.acquire(device, call.pop("addr"), call.pop("frames"), **call).shape == (10, 2)
        return
    with pytest.raises(error, match="^" + re.escape(message)):
        pytarn_stream.acquire(device, call.pop("addr"), call.pop("frames"), **call)
    assert json.loads(device.get_status())["streams_started"] == 0  # refused before it starts


def test_acquire_of_more_than_the_stream_has_raises_with_what_it_took(manager):
    device = manager.create_device("pattern=sine channels=2 total=4002")  # 1000 frames and half of one
    with pytest.raises(EOFError, match="^the stream ended after 1000 of 2000 frames$") as raised:
        pytarn_stream.acquire(device, 0, 2000)
    assert raised.value.frames == 1000
    assert raised.value.data.tobytes() == pytarn_simulator.expected_bytes(0, 4000, "sine", **signal_of(device))


def test_acquire_times_out_with_what_it_took(manager):
    # 400 bytes a second in chunks of 4: the first frames arrive, the rest not within the time.
    device = manager.create_device("pattern=sine rate=400")
    with pytest.raises(TimeoutError, match=r"^acquire took \d+ of 100000 frames in 0.3 s$") as raised:
        pytarn_stream.acquire(device, 0, 100000, timeout=0.3)
    assert raised.value.data.shape == (raised.value.frames,) and raised.value.frames < 100000


def test_a_device_error_ends_acquire_with_what_it_took(manager):
    device = manager.create_device("pattern=sine chunk=400 error_every=3")
    with pytest.raises(pytarn_stream.DeviceError, match="simulated error") as raised:
        pytarn_stream.acquire(device, 0, 10000)
    assert raised.value.frames == 600  # three chunks of 200 frames came before it


# ---------------------------------------------------------------------------------------------
# A forced gap: the scripted device sends 200 chunks of 8 bytes while acquire has taken none
# (its reader's queue holds 64), waits, and once the 64 are taken sends 60 more.

@pytest.fixture
def stalled_acquire(scripted, fresh_counters, monkeypatch, request):
    opened = pytarn_stream._reader.open_reader
    helpers = []

    def open_and_stall(*args, **kwargs):
        reader = opened(*args, **kwargs)
        scripted.wait_for("chunks_sent", 200)  # 64 queued, 136 dropped, none taken

        def then_more():  # the dropped ones are released when refused: 200 once the 64 are taken
            scripted.wait_for("chunks_released", 200)
            scripted.open_gate()

        helpers.append(threading.Thread(target=then_more, daemon=True))
        helpers[-1].start()
        return reader

    monkeypatch.setattr(pytarn_stream._reader, "open_reader", open_and_stall)
    yield scripted.device("owned 8 200", "wait", "owned 8 60", getattr(request, "param", "wait"))
    scripted.open_gate()
    for helper in helpers:
        helper.join(10)


@pytest.mark.parametrize("dtype, channels", [("u1", 1), ("<u2", 2)])
def test_a_gap_raises_overflow_with_its_place_and_the_frames_taken(stalled_acquire, dtype, channels):
    frame = np.dtype(dtype).itemsize * channels
    with pytest.raises(pytarn_stream.Overflow) as raised:
        pytarn_stream.acquire(stalled_acquire, 0, 1000, dtype=dtype, channels=channels, max_queue_elements=64)
    gap = raised.value
    assert (gap.offset, gap.bytes, gap.count, gap.frames) == (512, 1088, 136, 512 // frame)
    assert f"acquire took {512 // frame} of 1000 frames" in str(gap)
    assert gap.data.tobytes() == pattern(0, 512)


@pytest.mark.parametrize("dtype, channels", [("u1", 1), ("<u2", 2)])
def test_a_gap_is_listed_and_the_frames_after_it_taken(stalled_acquire, dtype, channels):
    frame = np.dtype(dtype).itemsize * channels
    frames = (512 + 480) // frame
    data, gaps = pytarn_stream.acquire(stalled_acquire, 0, frames, dtype=dtype, channels=channels,
                                       max_queue_elements=64, on_overflow="list")
    assert gaps == [pytarn_stream.Gap(512 // frame, 1088 // frame)]
    assert data.shape == ((frames, channels) if channels > 1 else (frames,))
    assert data.tobytes() == pattern(0, 512) + pattern(512 + 1088, 480)


@pytest.mark.parametrize("stalled_acquire", ["end"], indirect=True)
def test_a_stream_that_ends_after_a_listed_gap_raises_with_the_gap(stalled_acquire):
    with pytest.raises(EOFError, match="^the stream ended after 992 of 2000 frames$") as raised:
        pytarn_stream.acquire(stalled_acquire, 0, 2000, max_queue_elements=64, on_overflow="list")
    assert raised.value.gaps == [pytarn_stream.Gap(512, 1088)]
    assert raised.value.data.tobytes() == pattern(0, 512) + pattern(512 + 1088, 480)


# ---------------------------------------------------------------------------------------------
# Descriptions and the readers' defaults.

@pytest.mark.parametrize("info, message", [
    ('{"streams": {"addr": 0}}', '"streams" must be a list'),
    ('{"streams": [{"dtype": "<i2"}]}', "addr must be a 32-bit address"),
    ('{"streams": [{"addr": 0, "channels": 0}]}', "channels must be a whole number of at least 1"),
    ('{"streams": [{"addr": 0, "sample_rate": -48000}]}', "sample_rate must be a positive number"),
    ('{"streams": [{"addr": 0, "channels": 2, "channel_info": [{"name": "x"}]}]}',
     "channel_info has 1 entries for 2 channels"),
    ('{"streams": [{"addr": 0, "channels": 65537}]}', "channels must be at most 65536, in "),
    ('{"streams": [{"addr": 0, "dtype": "S3"}]}', 'its dtype is no sample type a reader takes (dtype "S3" is not '
                                                   'supported: give one of int8'),
    ('{"streams": [{"addr": 0}, {"addr": 1}, {"addr": 0, "dtype": "<i2"}]}',
     'addr 0 is described twice, in {"addr": 0, "dtype": "<i2"}'),
    pytest.param('{"streams": ' + "[" * 100_000 + "]" * 100_000 + "}",
                 "the device's info nests its JSON too deep to be read", id="nested too deep"),
])
def test_a_description_that_breaks_the_convention_is_refused_naming_the_fault(info, message):
    class Described(pytarn_device.Device):
        def get_info(self):
            return info

    with pytest.raises(ValueError, match=re.escape(message)):
        pytarn_stream.describe(Described())


@pytest.mark.parametrize("info", [None, "free text", "[1, 2]", '{"model": "x"}'])
def test_an_info_outside_the_convention_describes_nothing(info):
    class Plain(pytarn_device.Device):
        def get_info(self):
            return info

    assert pytarn_stream.describe(Plain()) == {}


def test_open_reader_takes_the_described_channels_and_refuses_a_contradiction(manager):
    device = manager.create_device("pattern=sine channels=2 total=4000")
    with pytarn_stream.open_reader(device, 0) as reader:  # bytes, as before: nothing asked
        assert (reader.dtype, reader.channels) == (None, 1)
    with pytarn_stream.open_reader(device, 0, dtype="int16") as reader:
        assert (reader.dtype, reader.channels) == ("<i2", 2)
    with pytarn_stream.open_reader(device, 0, dtype="described") as reader:
        assert (reader.dtype, reader.channels) == ("<i2", 2)
        assert np.asarray(reader.read(timeout=10)).shape[1] == 2
    with pytest.raises(ValueError, match="open_reader: channels=1 contradicts the stream's description"):
        pytarn_stream.open_reader(device, 0, dtype="<i2", channels=1)
    with pytest.raises(ValueError, match="open_reader: dtype='described', but the device describes no sample type"):
        pytarn_stream.open_reader(device, 2, dtype="described")
    assert json.loads(device.get_status())["streams_started"] == 3
