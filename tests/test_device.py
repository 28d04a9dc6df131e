"""Device and Python subclasses of it: every call made through the device interface reaches Python."""

import re
import threading

import pytest

import pytarn_device as tarn
from pytarn_device import ReturnCode

def through(device, operation, *args):
    """Calls the binding's method, as a plug-in caller would: dispatch then reaches Python."""
    return getattr(tarn.Device, operation)(device, *args)


PURE = 'Tried to call pure virtual function "Device::{}"'
CAST_ERROR = "Unable to cast Python instance of type"


class RegisterCallRecorder(tarn.Device):
    """A device that records every call it receives and answers from a table."""

    def __init__(self, **answers):
        super().__init__()
        self.calls = []
        self.answers = {
            "set_register": ReturnCode.Success,
            "send_registers": ReturnCode.Success,
            "read_registers": ReturnCode.Success,
            "get_register": 0,
            "trigger": ReturnCode.Success,
            **answers,
        }

    def _answer(self, name, *args):
        self.calls.append((name, *args))
        return self.answers[name]

    def set_register(self, addr, value, operand):
        return self._answer("set_register", addr, value, operand)

    def send_registers(self):
        return self._answer("send_registers")

    def read_registers(self):
        return self._answer("read_registers")

    def get_register(self, addr):
        return self._answer("get_register", addr)

    def trigger(self, addr, operand):
        return self._answer("trigger", addr, operand)


@pytest.mark.parametrize(
    "call, operation",
    [
        (lambda d: d.set_register(0, 0, 0), "set_register"),
        (lambda d: d.send_registers(), "send_registers"),
        (lambda d: d.get_register(0), "get_register"),
        (lambda d: d.read_registers(), "read_registers"),
        (lambda d: d.trigger(0, 0), "trigger"),
        (lambda d: d.write(0, bytearray(1)), "write"),
        (lambda d: d.read(0, bytearray(1)), "read"),
        # The defaults dispatch to the pure operations first.
        (lambda d: d.set_register_sync(0, 0, 0), "set_register"),
        (lambda d: d.get_register_sync(0), "read_registers"),
    ],
)
def test_plain_device_reports_pure_virtual_operations(call, operation):
    with pytest.raises(RuntimeError) as error:
        call(tarn.Device())
    assert str(error.value) == PURE.format(operation)


def test_plain_device_optional_operations_are_empty():
    device = tarn.Device()
    assert device.get_status() is None
    assert device.get_info() is None


def test_repr_shows_the_native_device_address():
    class Sub(tarn.Device):
        pass

    for device in (tarn.Device(), Sub()):
        match = re.fullmatch(r"<pytarn_device\.Device at 0x([0-9a-f]+)>", repr(device))
        assert match and not match.group(1).startswith("0")
    assert repr(tarn.Device()) != object.__repr__(tarn.Device())


def test_set_register_sync_default_ignores_set_result_and_returns_send_result():
    device = RegisterCallRecorder(set_register=ReturnCode.Failure, send_registers=ReturnCode.Success)
    result = through(device, "set_register_sync", 1, 2, 3)
    assert result == ReturnCode.Success
    assert device.calls == [("set_register", 1, 2, 3), ("send_registers",)]


@pytest.mark.parametrize(
    "read_result, expected, calls",
    [
        (ReturnCode.Success, 42, [("read_registers",), ("get_register", 9)]),
        (ReturnCode.Failure, None, [("read_registers",)]),
    ],
)
def test_get_register_sync_default(read_result, expected, calls):
    device = RegisterCallRecorder(read_registers=read_result, get_register=42)
    assert through(device, "get_register_sync", 9) == expected
    assert device.calls == calls


def test_override_calling_base_through_super_reaches_the_default_not_itself():
    class Sync(RegisterCallRecorder):
        def get_register_sync(self, addr):
            self.calls.append(("get_register_sync", addr))
            return super().get_register_sync(addr)

        def set_register_sync(self, addr, value, operand):
            self.calls.append(("set_register_sync", addr, value, operand))
            return super().set_register_sync(addr, value, operand)

    device = Sync(get_register=5)
    assert through(device, "get_register_sync", 3) == 5
    assert through(device, "set_register_sync", 1, 2, 3) == ReturnCode.Success
    assert device.calls == [
        ("get_register_sync", 3),
        ("read_registers",),
        ("get_register", 3),
        ("set_register_sync", 1, 2, 3),
        ("set_register", 1, 2, 3),
        ("send_registers",),
    ]


def test_arguments_reach_python_unchanged_at_their_bounds():
    device = RegisterCallRecorder()
    through(device, "set_register", 0, 2**32 - 1, 2**32 - 1)
    through(device, "trigger", 2**32 - 1, -(2**31))
    through(device, "trigger", 0, 2**31 - 1)
    assert device.calls == [
        ("set_register", 0, 2**32 - 1, 2**32 - 1),
        ("trigger", 2**32 - 1, -(2**31)),
        ("trigger", 0, 2**31 - 1),
    ]


def test_status_results_are_fresh_return_codes():
    device = RegisterCallRecorder()
    first, second = through(device, "send_registers"), through(device, "send_registers")
    assert first == second == ReturnCode.Success
    assert first is not second
    assert isinstance(first, ReturnCode)


@pytest.mark.parametrize(
    "operation, bad_result",
    [
        ("send_registers", 0),
        ("read_registers", 1.0),
        ("trigger", "Success"),
        ("get_register", -1),
        ("get_register", 2**32),
        ("get_register", 1.5),
    ],
)
def test_unconvertible_override_results_raise_the_cast_error(operation, bad_result):
    device = RegisterCallRecorder(**{operation: bad_result})
    args = {"trigger": (0, 0), "get_register": (0,)}.get(operation, ())
    with pytest.raises(RuntimeError, match=f"^{CAST_ERROR}"):
        through(device, operation, *args)


def test_none_where_a_return_code_is_required_fails():
    # pybind11's reference cast error surfaces as its argument-mismatch TypeError.
    with pytest.raises(TypeError):
        through(RegisterCallRecorder(send_registers=None), "send_registers")


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), ("ready", "ready"), (b"raw", "raw"), (bytearray(b"ba"), "ba"), ("µs", "µs")],
)
def test_text_operations_accept_none_str_and_bytes(value, expected):
    class Texts(tarn.Device):
        def get_status(self):
            return value

        def get_info(self):
            return value

    device = Texts()
    assert through(device, "get_status") == expected
    assert through(device, "get_info") == expected


def test_text_override_with_invalid_utf8_raises_unicode_error():
    class Broken(tarn.Device):
        def get_info(self):
            return b"\xff\xfe"

    with pytest.raises(UnicodeDecodeError):
        through(Broken(), "get_info")


def test_optional_register_override_result():
    class Sync(tarn.Device):
        def __init__(self, value):
            super().__init__()
            self.value = value

        def get_register_sync(self, addr):
            return self.value

    assert through(Sync(None), "get_register_sync", 0) is None
    assert through(Sync(2**32 - 1), "get_register_sync", 0) == 2**32 - 1
    with pytest.raises(RuntimeError, match=f"^{CAST_ERROR}"):
        through(Sync(-1), "get_register_sync", 0)


def test_exception_raised_by_an_override_propagates_unchanged():
    class Failing(RegisterCallRecorder):
        def read_registers(self):
            raise KeyError("hardware gone")

    with pytest.raises(KeyError, match="hardware gone"):
        through(Failing(), "get_register_sync", 0)


def test_non_callable_attribute_fails_the_override_lookup():
    class Odd(RegisterCallRecorder):
        send_registers = 5

    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        through(Odd(), "set_register_sync", 0, 0, 0)


def test_subclass_init_must_call_base_init():
    class Forgetful(tarn.Device):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"Device.__init__\(\) must be called when overriding __init__"):
        Forgetful()


def test_subclass_instances_have_a_dict():
    class Sub(tarn.Device):
        pass

    device = Sub()
    device.note = "kept"
    assert device.note == "kept"
    with pytest.raises(AttributeError):
        tarn.Device().note = 1


def test_overrides_run_when_called_from_another_thread():
    device = RegisterCallRecorder(get_register=7)
    results = []
    worker = threading.Thread(target=lambda: results.append(through(device, "get_register_sync", 4)))
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive()
    assert results == [7]
