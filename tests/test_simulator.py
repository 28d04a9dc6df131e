"""The simulator plug-in shipped with the module: how scripts find it, its pattern reference,
and its manager, registers, status and memory seen from Python."""

import ctypes
import json
import pathlib
import re
import threading
import time
import weakref

import pytest

import pytarn_device
import pytarn_simulator
from pytarn_simulator import expected_bytes, pattern_byte, sine_samples

# ---------------------------------------------------------------------------------------------
# Finding the plug-in and the pattern reference: plain Python, no loader needed.


def test_library_path_is_the_installed_plugin_beside_the_package():
    path = pytarn_simulator.library_path()
    assert isinstance(path, pathlib.Path)
    assert path.is_file()
    assert path.parent == pathlib.Path(pytarn_simulator.__file__).resolve().parent
    assert ctypes.CDLL(str(path)).create_manager  # the loader's entry point is exported


def test_the_module_gains_no_names_for_the_simulator():
    assert not [name for name in dir(pytarn_device) if "sim" in name.lower()]


def test_counter_pattern_is_little_endian_words():
    assert expected_bytes(0, 12) == bytes([0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0])
    assert expected_bytes(4 * 0x01020304, 4) == bytes([4, 3, 2, 1])
    # the word counter wraps at 2**32
    wrap = 4 * (2**32 - 1)
    assert expected_bytes(wrap + 2, 6) == bytes([0xFF, 0xFF, 0, 0, 0, 0])


@pytest.mark.parametrize("pattern", pytarn_simulator.PATTERNS)
@pytest.mark.parametrize(
    "offset, length", [(0, 0), (0, 1), (3, 5), (7, 1000), (250, 20), (4 * (2**32 - 2) + 1, 40)]
)
def test_expected_bytes_agrees_with_pattern_byte(pattern, offset, length):
    run = expected_bytes(offset, length, pattern)
    assert len(run) == length
    assert list(run) == [pattern_byte(offset + i, pattern) for i in range(length)]


@pytest.mark.parametrize(
    "call",
    [
        lambda: pattern_byte(0, "square"),
        lambda: expected_bytes(0, 4, "square"),
        lambda: pattern_byte(-1),
        lambda: expected_bytes(0, -1),
        lambda: expected_bytes(0, 4, "sine", sample_rate=0),
        lambda: expected_bytes(0, 4, "sine", amplitude=32768),
        lambda: expected_bytes(0, 4, "sine", amplitude=1.5),
        lambda: sine_samples(0, 4, noise="3"),
        lambda: sine_samples(-1, 4),
    ],
)
def test_pattern_helpers_refuse_bad_arguments(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("name, value", [("amplitude", 1.5), ("frequency", "1000"), ("seed", None)])
@pytest.mark.parametrize("use_numpy", [True, False])
def test_a_signal_option_that_is_no_whole_number_gets_the_simulators_message(name, value, use_numpy):
    # The text create_device gives for the same option.
    with pytest.raises(ValueError, match=f'^bad simulator option "{name}={value}": not a whole number$'):
        sine_samples(0, 4, use_numpy=use_numpy, **{name: value})
    with pytest.raises(ValueError, match=f'^bad simulator option "{name}={value}": not a whole number$'):
        expected_bytes(0, 4, "sine", **{name: value})


def test_signal_options_belong_to_the_sine_pattern_only():
    with pytest.raises(TypeError, match="the ramp pattern takes no signal options: noise"):
        expected_bytes(0, 4, "ramp", noise=3)
    with pytest.raises(TypeError):
        expected_bytes(0, 4, "sine", colour=3)


SIGNALS = [
    {},
    {"frequency": 12345, "sample_rate": 1000000, "amplitude": 32767, "noise": 32767,
     "seed": 2**64 - 1},
    {"frequency": 0, "amplitude": 0, "noise": 0},
    {"frequency": 10**9, "sample_rate": 7, "noise": 1, "seed": 0},
    {"frequency": 123456789, "sample_rate": 10**9},  # too long a period to repeat from a table
]

# Several channels and the other sample types.
CHANNEL_SIGNALS = [
    {"channels": 2, "frequency": [1000, 1500], "amplitude": [12000, 3000]},
    {"channels": 3, "dtype": "int32", "frequency": 440, "sample_rate": 1000, "seed": 2**64 - 2},
    {"channels": 8, "dtype": "float32", "frequency": list(range(100, 900, 100)), "noise": 0},
    {"channels": 1, "dtype": "float64", "sample_rate": 7},
    {"channels": 2, "dtype": "float32", "sample_rate": 10**6, "frequency": [3, 5]},  # no period table
]


@pytest.mark.parametrize("signal", SIGNALS)
@pytest.mark.parametrize("first, count", [(0, 0), (0, 100), (4095, 3), (2**62 + 17, 100)])
def test_sine_samples_are_the_same_in_numpy_and_plain_python(signal, first, count):
    with_numpy = sine_samples(first, count, use_numpy=True, **signal)
    assert len(with_numpy) == 2 * count
    assert with_numpy == sine_samples(first, count, use_numpy=False, **signal)


@pytest.mark.parametrize("offset, length", [(0, 1), (1, 1), (1, 4), (3, 7), (10, 0)])
def test_sine_bytes_are_the_little_endian_samples_at_any_offset(offset, length):
    samples = sine_samples(0, 16)
    assert expected_bytes(offset, length, "sine") == samples[offset : offset + length]
    assert [pattern_byte(offset + i, "sine") for i in range(length)] == list(samples[offset : offset + length])


@pytest.mark.parametrize("signal", SIGNALS)
def test_sine_bytes_repeat_every_sample_rate_samples(signal):
    period = 2 * signal.get("sample_rate", 48000)
    for offset in (0, 5, period - 3):
        assert expected_bytes(offset, 40, "sine", **signal) == expected_bytes(offset + period, 40, "sine", **signal)
    across_the_end = sine_samples(period // 2 - 2, 2, **signal)[1:] + sine_samples(0, 3, **signal)
    assert expected_bytes(period - 3, 9, "sine", **signal) == across_the_end


def test_sine_is_a_tone_in_noise():
    import numpy as np

    rate, tone, count = 48000, 1000, 48000
    samples = np.frombuffer(sine_samples(0, count, frequency=tone, sample_rate=rate,
                                         amplitude=12000, noise=2000), dtype="<i2")
    spectrum = np.abs(np.fft.rfft(samples))
    frequencies = np.fft.rfftfreq(count, 1 / rate)
    assert frequencies[np.argmax(spectrum)] == pytest.approx(tone, abs=1)
    quiet = np.frombuffer(sine_samples(0, count, amplitude=12000, noise=0), dtype="<i2")
    assert quiet.max() == 12000 and quiet.min() == -12000
    noise = samples.astype(int) - quiet
    assert noise.min() == -2000 and noise.max() == 2000 and abs(noise.mean()) < 20


# ---------------------------------------------------------------------------------------------
# The plug-in through get_device_manager.

@pytest.fixture
def manager(simulator_path):
    return pytarn_device.get_device_manager(simulator_path)


def test_manager_describes_itself(manager, simulator_path):
    assert manager.info().startswith("TARN device simulator ")
    assert manager.location() == simulator_path
    (device_kind,) = json.loads(manager.list_devices())
    assert device_kind["model"] == "tarn-simulator"
    assert set(device_kind["patterns"]) == set(pytarn_simulator.PATTERNS)


def test_option_defaults_are_what_a_device_gets_without_options(manager):
    options = json.loads(manager.get_device_options())
    assert all({"name", "type", "default", "meaning"} <= set(option) for option in options)
    info = json.loads(manager.create_device("").get_info())
    assert {option["name"]: option["default"] for option in options} == {
        option["name"]: info[option["name"]] for option in options
    }


def test_options_given_as_str_and_as_bytes_are_the_same(manager):
    text = "name=sim9 pattern=ramp memory=64 error_text=\"two words\""
    from_str = json.loads(manager.create_device(text).get_info())
    from_bytes = json.loads(manager.create_device(text.encode()).get_info())
    assert from_str == from_bytes
    assert (from_str["name"], from_str["pattern"], from_str["memory"]) == ("sim9", "ramp", 64)
    assert from_str["error_text"] == "two words"


@pytest.mark.parametrize(
    "options, message",
    [
        ("colour=red", 'bad simulator option "colour=red": unknown option; known options are '),
        ("rate=fast", 'bad simulator option "rate=fast": not a whole number'),
        ("chunk=0", 'bad simulator option "chunk=0": out of range 1..1073741824'),
        ("mode=shared", 'bad simulator option "mode=shared": must be one of owned, borrowed'),
        ("pattern=square", 'bad simulator option "pattern=square": must be one of counter, ramp, sine'),
        ("amplitude=32768", 'bad simulator option "amplitude=32768": out of range 0..32767'),
        ("sample_rate=0", 'bad simulator option "sample_rate=0": out of range 1..1000000000'),
        ("name=a name=b", 'bad simulator option "name=b": given more than once'),
        ("ring=-1", 'bad simulator option "ring=-1": not a whole number'),
        ("ring=1048577", 'bad simulator option "ring=1048577": out of range 0..1048576'),
        ("ring_full=block", 'bad simulator option "ring_full=block": must be one of wait, drop'),
        ("mode=borrowed ring=16",
         'bad simulator option "ring=16": a ring needs mode=owned (borrowed chunks do not come back)'),
        ("ring_full=drop", 'bad simulator option "ring_full=drop": needs a ring: ring=N with N > 0'),
        ("name=x,pattern=ramp,total=4096",
         'bad simulator option "name=x,pattern=ramp,total=4096": a value may not hold \'=\' '
         "(options are separated by spaces; quote a value that holds one)"),
    ],
)
def test_bad_options_are_refused_naming_the_option(manager, options, message):
    with pytest.raises(ValueError) as raised:
        manager.create_device(options)
    assert str(raised.value).startswith(message)


def test_registers_are_staged_sent_and_read(manager):
    device = manager.create_device("registers=8")
    success, failure = pytarn_device.ReturnCode.Success, pytarn_device.ReturnCode.Failure
    assert device.set_register(5, 0xABCD, 0) == success
    assert device.get_register_sync(5) == 0  # staged only
    assert device.send_registers() == success
    assert device.get_register(5) == 0  # sent, not yet read back
    assert device.read_registers() == success
    assert device.get_register(5) == 0xABCD
    assert device.set_register_sync(5, 0x0000, 0x00FF) == success  # operand masks the bits
    assert device.get_register_sync(5) == 0xAB00
    assert device.set_register(8, 1, 0) == failure
    assert json.loads(device.get_status())["staged_registers"] == 0


def test_triggers_are_counted_in_the_status(manager):
    device = manager.create_device("name=trig")
    assert device.trigger(4, -3) == pytarn_device.ReturnCode.Success
    assert device.trigger(6, 2) == pytarn_device.ReturnCode.Success
    status = json.loads(device.get_status())
    assert status["name"] == "trig"
    assert status["triggers"] == 2
    assert status["last_trigger"] == {"addr": 6, "operand": 2}


@pytest.mark.parametrize(
    "addr, length, count",
    [(0, 16, 16), (0, 17, 16), (15, 1, 1), (15, 2, 1), (16, 1, 0), (2**32 - 1, 4, 0)],
)
def test_memory_transfers_what_fits(manager, addr, length, count):
    device = manager.create_device("memory=16")
    source = bytes(range(1, length + 1))
    assert device.write(addr, source) == count
    target = bytearray(b"\xee" * length)
    assert device.read(addr, target) == count
    assert target == source[:count] + b"\xee" * (length - count)


def test_a_device_outlives_its_manager(simulator_path):
    manager = pytarn_device.get_device_manager(simulator_path)
    device = manager.create_device("memory=4")
    del manager
    assert device.write(0, b"\x01\x02\x03\x04") == 4
    target = bytearray(4)
    assert device.read(0, target) == 4
    assert target == b"\x01\x02\x03\x04"


@pytest.mark.parametrize("signal", SIGNALS + CHANNEL_SIGNALS)
@pytest.mark.parametrize("mode", ["owned", "borrowed"])
def test_a_sine_stream_is_what_expected_bytes_says(manager, signal, mode):
    # Odd start and odd chunks: samples (and frames) split across chunks, as the fill's edges see them.
    addr, chunk, total = 7, 999, 40000
    options = " ".join(f"{key}={','.join(map(str, value)) if isinstance(value, list) else value}"
                       for key, value in signal.items())
    device = manager.create_device(f"pattern=sine mode={mode} chunk={chunk} total={total} {options}")
    info = json.loads(device.get_info())
    assert info["pattern"] == "sine" and {key: info[key] for key in signal} == signal
    chunks, ended = [], threading.Event()

    def keep(buffer, error):
        if buffer is not None:
            chunks.append(bytes(buffer))
        elif error is None:
            ended.set()

    with device.start_read_stream(addr, keep):
        assert ended.wait(timeout=30)
    received = b"".join(chunks)
    assert len(received) == total
    assert received == expected_bytes(addr, total, "sine", **{k: info[k] for k in pytarn_simulator.SINE_OPTIONS})


# ---------------------------------------------------------------------------------------------
# A ring of buffers: at most ring=N chunks out, the producer waiting for one to come back or
# dropping its data.

def status(device):
    return json.loads(device.get_status())


def wait_for_status(device, key, at_least):
    deadline = time.monotonic() + 30
    while status(device)[key] < at_least:
        assert time.monotonic() < deadline, status(device)
        time.sleep(0.001)


@pytest.mark.parametrize("kind", ["plain", "aligned"])
def test_a_ring_holds_the_producer_back_instead_of_overflowing_the_queue(manager, kind):
    # The first callback blocks with its chunk out: the producer, with the other seven chunks
    # of its ring queued, waits, so the queue (limit 64) never overflows and nothing is lost.
    chunk, count = 4096, 256
    device = manager.create_device(f"chunk={chunk} total={chunk * count} ring=8")
    release = threading.Event()
    received, errors, ended = [], [], threading.Event()

    def slow_at_first(data, error):
        if data is not None:
            release.wait()
            received.append(bytes(data))
        elif error is None:
            ended.set()
        else:
            errors.append(error)

    if kind == "plain":
        stream = device.start_read_stream(0, slow_at_first, max_queue_elements=64)
    else:
        stream = device.start_aligned_read_stream(0, 1024, slow_at_first, max_queue_elements=64)
    with stream:
        wait_for_status(device, "ring_waits", 1)
        release.set()
        assert ended.wait(30)
    assert errors == []
    assert b"".join(received) == expected_bytes(0, chunk * count)
    assert status(device)["dropped_chunks"] == 0


@pytest.mark.parametrize("ring_full", ["wait", "drop"])
def test_chunks_kept_by_the_script_stay_out_of_the_ring(manager, ring_full):
    # Every chunk is kept, so none comes back: after four, the producer drops the rest and ends
    # (drop), or waits until the stream is stopped (wait), which must not hang.
    chunk, count = 1024, 100
    device = manager.create_device(f"chunk={chunk} total={chunk * count} ring=4 ring_full={ring_full}")
    kept, ended = [], threading.Event()

    def keep(data, error):
        if data is not None:
            kept.append(data)
        elif error is None:
            ended.set()

    stream = device.start_read_stream(0, keep)
    if ring_full == "drop":
        assert ended.wait(30)
        assert status(device)["dropped_chunks"] == count - 4
    else:
        wait_for_status(device, "ring_waits", 1)
        deadline = time.monotonic() + 30
        while len(kept) < 4:  # the four may still be on their way through the queue
            assert time.monotonic() < deadline, len(kept)
            time.sleep(0.001)
        stream.stop()
        assert not ended.is_set() and status(device)["dropped_chunks"] == 0
    stream.stop()
    assert [bytes(data) for data in kept] == [expected_bytes(i * chunk, chunk) for i in range(4)]
    kept.clear()  # the chunks come back after the stream is gone


# ---------------------------------------------------------------------------------------------
# Stopping a stream: once stop() returns, no callback starts. The module holds the callable
# only while a callback may still come, so its release is what shows that none will.

START = {
    "plain": lambda device, callback: device.start_read_stream(0, callback),
    "aligned": lambda device, callback: device.start_aligned_read_stream(0, 1000, callback),
}
STOP_DEADLINE = 30


class SlowCallback:
    """Slower than the device, so that a backlog waits in the queue when the stream stops."""

    def __init__(self, record):
        self.record = record

    def __call__(self, data, error):
        self.record.append((data is None, error))
        time.sleep(0.002)


def wait_for_calls(record, count):
    deadline = time.monotonic() + STOP_DEADLINE
    while len(record) < count:
        assert time.monotonic() < deadline, record
        time.sleep(0.001)


@pytest.mark.parametrize("kind", START)
@pytest.mark.parametrize("how", ["stop", "with", "drop"])
def test_once_stop_returns_no_callback_starts_and_no_end_follows(manager, kind, how):
    device = manager.create_device("chunk=4096")  # endless: a stop is its only end
    record = []
    callback = SlowCallback(record)
    released = threading.Event()
    weakref.finalize(callback, released.set)
    stream = START[kind](device, callback)
    del callback
    wait_for_calls(record, 5)
    if how == "stop":
        stream.stop()
    elif how == "with":
        with stream:
            pass
    else:
        del stream
    calls_at_stop = len(record)
    assert released.is_set(), "the module still holds the callback after the stream stopped"
    assert len(record) == calls_at_stop
    assert (True, None) not in record, "an end event was delivered after the stop"


@pytest.mark.parametrize("kind", START)
def test_a_callback_that_stops_its_stream_makes_its_call_the_last(manager, kind):
    device = manager.create_device("chunk=4096")
    record, after_stop = [], []
    holder = {}

    def stop_at_five(data, error):
        if "stopped" in holder:
            after_stop.append((data is None, error))
        record.append((data is None, error))
        if len(record) == 5:
            holder["stream"].stop()  # on the consumer thread; the handle lives on
            holder["stopped"] = True
        time.sleep(0.002)

    released = threading.Event()

    class Callback:
        def __call__(self, data, error):
            stop_at_five(data, error)

    callback = Callback()
    weakref.finalize(callback, released.set)
    holder["stream"] = START[kind](device, callback)
    del callback
    # The consumer thread lets the callable go as it ends, after the call that stopped.
    assert released.wait(STOP_DEADLINE)
    assert len(record) == 5 and after_stop == []
    holder.pop("stream").stop()  # and once more from this thread: nothing left to stop


# ---------------------------------------------------------------------------------------------
# Channels and sample types of the sine pattern: each channel its own tone, every type the
# same int16 value, the stream what expected_bytes says.



@pytest.mark.parametrize("signal", CHANNEL_SIGNALS)
@pytest.mark.parametrize("first, count", [(0, 0), (0, 100), (2**62 + 17, 9)])
def test_frames_are_each_channels_own_int16_tone_in_the_sample_type(signal, first, count):
    import numpy as np

    frames = sine_samples(first, count, use_numpy=True, **signal)
    assert frames == sine_samples(first, count, use_numpy=False, **signal)
    dtype = pytarn_simulator.SAMPLE_TYPES[signal.get("dtype", "int16")]
    values = np.frombuffer(frames, dtype=dtype).reshape(count, signal["channels"])
    unit = {"<i2": 1, "<i4": 65536, "<f4": 1 / 32768, "<f8": 1 / 32768}[dtype]
    for channel in range(signal["channels"]):
        one = {key: value[channel] if isinstance(value, list) else value
               for key, value in signal.items() if key not in ("channels", "dtype")}
        one["seed"] = (one.get("seed", 1) + channel) % 2**64
        mono = np.frombuffer(sine_samples(first, count, **one), dtype="<i2")
        assert np.array_equal(values[:, channel], mono.astype(np.int64) * unit)


def test_each_channel_has_its_own_tone_at_the_sample_rate():
    import numpy as np

    rate = 48000
    frames = np.frombuffer(expected_bytes(0, 4 * rate, "sine", channels=2, frequency=[1000, 2500]),
                           dtype="<i2").reshape(rate, 2)
    frequencies = np.fft.rfftfreq(rate, 1 / rate)
    assert [frequencies[np.argmax(np.abs(np.fft.rfft(frames[:, c])))] for c in (0, 1)] == [1000, 2500]


@pytest.mark.parametrize("signal, message", [
    ({"channels": 2, "frequency": [1, 2, 3]}, "frequency has 3 values for 2 channels"),
    ({"amplitude": [1, 2]}, "amplitude has 2 values for 1 channels"),
    ({"channels": 65}, "channels must be in 1..64"),
    ({"channels": 2.0}, 'bad simulator option "channels=2.0": not a whole number'),
    ({"dtype": "<i2"}, "unknown sample type '<i2'; the types are int16, int32, float32, float64"),
    ({"channels": 2, "amplitude": [1, 40000]}, "amplitude must be in 0..32767: 40000"),
])
def test_bad_channel_options_are_refused(signal, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        expected_bytes(0, 8, "sine", **signal)
