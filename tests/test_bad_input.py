"""Bad input to every public function and method, in one table: wrong types, missing and extra
arguments, keywords where none are allowed, out-of-range integers, floats for integers and
non-callables for callbacks. Each is refused with a TypeError (or a ValueError) that says what
was wrong, before the device, the manager or the plug-in is reached, and nothing changes."""

import pytest

import pytarn_device as tarn
from stream_support import settled_thread_count, thread_count
from test_device import RegisterCallRecorder

pytestmark = pytest.mark.usefixtures("fresh_counters")

MISMATCH = "incompatible function arguments"


def callback(data, error):
    raise AssertionError("a refused start never calls its callback")


def case(target, method, *args, raises=TypeError, match=MISMATCH, **keywords):
    label = f"{target}.{method}({', '.join([*map(repr, args), *(f'{k}={v!r}' for k, v in keywords.items())])})"
    return pytest.param(target, method, args, keywords, raises, match, id=label)


# The register, status and transfer methods, for a plug-in device and a Python subclass alike.
DEVICE_CASES = [
    *(case("device", method, *args) for method in ("set_register_sync", "set_register") for args in [
        (), (0, 0), (0, 0, 0, 0), (-1, 0, 0), (2**32, 0, 0), (0, 2**32, 0), (0, 0, 2**32),
        (0, 0, -1), (0.0, 0, 0), (0, 1.5, 0), ("0", 0, 0), (None, 0, 0)]),
    case("device", "set_register_sync", addr=0, value=0, operand=0),
    *(case("device", method, *args) for method in ("get_register_sync", "get_register") for args in [
        (), (1, 2), (-1,), (2**32,), (1.0,), ("1",), (None,)]),
    case("device", "get_register", addr=1),
    *(case("device", method, 1) for method in ("send_registers", "read_registers", "get_status", "get_info")),
    case("device", "send_registers", force=True),
    *(case("device", "trigger", *args) for args in [
        (0,), (0, 0, 0), (0, 2**31), (0, -(2**31) - 1), (0, 1.0), (-1, 0), (2**32, 0)]),
    case("device", "trigger", 0, operand=1),
    *(case("device", method, *args) for method in ("write", "read") for args in [
        (0,), (0, bytearray(1), 1), (-1, bytearray(1)), (2**32, bytearray(1)), (0.0, bytearray(1)),
        (0, None), (0, 5), (0, "text"), (0, [1, 2])]),
    case("device", "write", 0, buffer=b"x"),
]

# Stream starts, on the scripted device, which counts every start it receives.
STREAM_CASES = [
    *(case("streaming", "start_read_stream", *args, **keywords) for args, keywords in [
        ((0,), {}), ((0, 42), {}), ((0, "not callable"), {}), ((0, callback, 0), {}),
        ((0, callback, 0, 4096), {}), ((-1, callback), {}), ((2**32, callback), {}),
        ((0.0, callback), {}), ((0, callback), {"chunk_size": -1}), ((0, callback), {"chunk_size": 1.0}),
        ((0, callback), {"chunk_size": 2**64}), ((0, callback), {"max_queue_elements": -1}),
        ((0, callback), {"max_queue_elements": 2**64}), ((0, callback), {"max_queue_elements": 64.0}),
        ((0, callback), {"alignment": 4}), ((0,), {"callback": 42})]),
    *(case("streaming", "start_aligned_read_stream", *args, **keywords) for args, keywords in [
        ((0, 4), {}), ((0, 4, 42), {}), ((0, 4, object()), {}), ((0, -1, callback), {}),
        ((0, 2**64, callback), {}), ((0, 4.0, callback), {}), ((0, 4, callback, 0), {}),
        ((0, 4, callback, 0, 4096), {}),
        ((0, 4, callback), {"chunk_size": -1}), ((0, 4, callback), {"max_queue_elements": 2**64}),
        ((0, 4, callback), {"bogus": 1})]),
    case("streaming", "start_aligned_read_stream", 0, 0, callback, raises=ValueError,
         match="^alignment must be at least 1, got 0$"),
]

# The manager's methods, get_device_manager and a running stream's handle.
OTHER_CASES = [
    *(case("manager", method, 1) for method in ("info", "location", "list_devices", "get_device_options")),
    *(case("manager", "create_device", *args) for args in [(), (1,), (None,), ("a", "b"), ("\udcff",)]),
    case("manager", "create_device", options="a"),
    case("manager", "create_device", arg0="a"),
    case("DeviceManager", "info", object()),  # a self of another type
    *(case("module", "get_device_manager", *args) for args in [(), (1,), (None,), (1.0,), ("a", "b")]),
    case("module", "get_device_manager", path="a"),
    case("module", "get_device_manager", arg0="a"),
    *(case("stream", method, 1) for method in ("stop", "__enter__")),
    *(case("stream", "__exit__", *args) for args in [(1, None, None), ("x", None, None), (None, None), (None, None, None, None)]),
    case("stream", "stop", now=True),
]


def refused(target, method, args, keywords, raises, match, binding=None):
    """Calls the method as bound by the module (`binding` is its class, for a target whose
    Python subclass overrides it) and checks the refusal."""
    call = getattr(binding, method).__get__(target) if binding else getattr(target, method)
    with pytest.raises(raises, match=match) as refusal:
        call(*args, **keywords)
    if raises is TypeError:
        # The text names the method and lists the signatures it accepts.
        assert f"{method}(): {MISMATCH}" in str(refusal.value)
        assert "The following argument types are supported" in str(refusal.value)


@pytest.mark.parametrize("kind", ["plug-in", "python"])
@pytest.mark.parametrize("target, method, args, keywords, raises, match", DEVICE_CASES)
def test_device_methods_refuse_bad_input(recording, kind, target, method, args, keywords, raises, match):
    if kind == "plug-in":
        device = tarn.get_device_manager(recording.path).create_device("target")
        calls = lambda: device.get_status()  # the operations the plug-in's device received
    else:
        device = RegisterCallRecorder()
        calls = lambda: device.calls
    before = calls()
    refused(device, method, args, keywords, raises, match, binding=tarn.Device)
    assert calls() == before == type(before)()


@pytest.mark.parametrize("target, method, args, keywords, raises, match", STREAM_CASES)
def test_stream_starts_refuse_bad_input(scripted, target, method, args, keywords, raises, match):
    device = scripted.device("wait")
    threads = thread_count()
    refused(device, method, args, keywords, raises, match)
    assert scripted.counter("starts") == 0
    assert settled_thread_count(threads) == threads


@pytest.mark.parametrize("target, method, args, keywords, raises, match", OTHER_CASES)
def test_manager_module_and_handle_refuse_bad_input(scripted, recording, target, method, args, keywords, raises, match):
    manager = tarn.get_device_manager(recording.path)
    stream = scripted.device("stop=record", "wait").start_read_stream(0, lambda data, error: None)
    recording.events()  # forget what setting up made
    targets = {"manager": manager, "DeviceManager": tarn.DeviceManager, "module": tarn, "stream": stream}
    refused(targets[target], method, args, keywords, raises, match)
    assert recording.events() == []
    assert (scripted.counter("starts"), scripted.counter("stops")) == (1, 0)
    stream.stop()
