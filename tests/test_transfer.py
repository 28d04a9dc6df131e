"""Device.write and Device.read: buffer checks, zero-copy hand-over and Python write/read overrides."""

import array
import ctypes
import pickle

import numpy as np
import pytest

import pytarn_device as tarn

READONLY = "buffer is readonly"
NDIM = "ndim != 1"
FORMAT = "Unsupported buffer format!"
STRIDES = "strides[0] != 1"
RESULT_OFFSET = 1000


def address_of(buffer) -> int:
    """Start address of a one-dimensional byte buffer, read without keeping an export of it."""
    return np.frombuffer(buffer, dtype=np.uint8).__array_interface__["data"][0]


def fill_pattern(addr: int, length: int) -> bytes:
    return bytes((addr + i) % 256 for i in range(length))


class TransferRecorder(tarn.Device):
    """Records what each transfer receives; read fills the caller's buffer with fill_pattern."""

    def __init__(self) -> None:
        super().__init__()
        self.calls: list[dict] = []

    def _record(self, operation, addr, length, data) -> None:
        self.calls.append(
            {
                "operation": operation,
                "addr": addr,
                "length": length,
                "view": (data.format, data.ndim, data.nbytes, data.readonly),
                "bytes": bytes(data),
                "address": address_of(data) if length else None,
            }
        )

    def write(self, addr, length, data):
        self._record("write", addr, length, data)
        return length + RESULT_OFFSET

    def read(self, addr, length, data):
        self._record("read", addr, length, data)
        data[:] = fill_pattern(addr, length)
        return length + RESULT_OFFSET


@pytest.fixture
def recorder() -> TransferRecorder:
    return TransferRecorder()


def transfer(operation: str, device: tarn.Device, addr, buffer):
    # A Python device's own write/read shadow the bound methods, so call those through the class.
    return getattr(tarn.Device, operation)(device, addr, buffer)


def readonly_numpy(shape) -> np.ndarray:
    values = np.arange(1, 1 + int(np.prod(shape)), dtype=np.uint8).reshape(shape)
    values.flags.writeable = False
    return values


OK = None

# (case, factory, outcome of write, outcome of read); None means the device is called.
BUFFER_KINDS = [
    ("bytes", lambda: b"\x01\x02\x03\x04", OK, READONLY),
    ("bytearray", lambda: bytearray(b"\x01\x02\x03\x04"), OK, OK),
    ("memoryview of bytearray", lambda: memoryview(bytearray(b"\x01\x02\x03")), OK, OK),
    ("memoryview of bytes", lambda: memoryview(b"\x01\x02\x03"), OK, READONLY),
    ("array B", lambda: array.array("B", [1, 2, 3, 4, 5]), OK, OK),
    ("numpy uint8", lambda: np.arange(1, 9, dtype=np.uint8), OK, OK),
    ("numpy uint8 read-only", lambda: readonly_numpy((4,)), OK, READONLY),
    ("empty bytearray", bytearray, OK, OK),
    ("numpy 2-D", lambda: np.zeros((2, 2), dtype=np.uint8), NDIM, NDIM),
    ("numpy 2-D read-only", lambda: readonly_numpy((2, 2)), NDIM, READONLY),
    ("memoryview 2-D of bytes", lambda: memoryview(bytes(4)).cast("B", (2, 2)), NDIM, READONLY),
    ("numpy 0-D", lambda: np.array(7, dtype=np.uint8), NDIM, NDIM),
    ("array H", lambda: array.array("H", [1, 2]), FORMAT, FORMAT),
    ("array b", lambda: array.array("b", [1, 2]), FORMAT, FORMAT),
    ("numpy uint16", lambda: np.zeros(4, dtype=np.uint16), FORMAT, FORMAT),
    ("ctypes c_ubyte array (format <B)", lambda: (ctypes.c_ubyte * 4)(1, 2, 3, 4), FORMAT, FORMAT),
    ("memoryview step 2", lambda: memoryview(bytearray(8))[::2], STRIDES, STRIDES),
    ("memoryview reversed", lambda: memoryview(bytearray(8))[::-1], STRIDES, STRIDES),
    ("numpy step 2", lambda: np.zeros(8, dtype=np.uint8)[::2], STRIDES, STRIDES),
    ("read-only memoryview step 2", lambda: memoryview(bytes(8))[::2], STRIDES, READONLY),
]


@pytest.mark.parametrize("operation", ["write", "read"])
@pytest.mark.parametrize(
    "make_buffer, outcomes",
    [pytest.param(make, {"write": w, "read": r}, id=case) for case, make, w, r in BUFFER_KINDS],
)
def test_buffer_kinds(recorder, operation, make_buffer, outcomes):
    buffer = make_buffer()
    expected_error = outcomes[operation]
    if expected_error is not None:
        with pytest.raises(RuntimeError) as raised:
            transfer(operation, recorder, 7, buffer)
        assert str(raised.value) == expected_error
        assert recorder.calls == []
        return

    before = bytes(memoryview(buffer))
    length = len(before)
    assert transfer(operation, recorder, 7, buffer) == length + RESULT_OFFSET
    [call] = recorder.calls
    assert (call["operation"], call["addr"], call["length"]) == (operation, 7, length)
    # A view of exactly the caller's bytes, read-only when the device only reads them.
    assert call["view"] == ("B", 1, length, operation == "write")
    assert call["bytes"] == before
    if length:
        # The device works on the object's own memory, not on a copy of it.
        assert call["address"] == address_of(buffer)
    if operation == "read":
        assert bytes(memoryview(buffer)) == fill_pattern(7, length)


@pytest.mark.parametrize("operation", ["write", "read"])
@pytest.mark.parametrize("addr", [0, 2**32 - 1])
def test_address_bounds_reach_the_device(recorder, operation, addr):
    transfer(operation, recorder, addr, bytearray(2))
    assert [call["addr"] for call in recorder.calls] == [addr]


@pytest.mark.parametrize("operation", ["write", "read"])
def test_exporter_refusal_propagates_unchanged(recorder, operation):
    released = memoryview(bytearray(4))
    released.release()
    with pytest.raises(ValueError, match="released memoryview"):
        transfer(operation, recorder, 0, released)
    assert recorder.calls == []


class Answering(tarn.Device):
    """Returns whatever `answer(data)` gives, from both write and read."""

    def __init__(self, answer) -> None:
        super().__init__()
        self.answer = answer

    def write(self, addr, length, data):
        return self.answer(data)

    def read(self, addr, length, data):
        return self.answer(data)


@pytest.mark.parametrize("operation", ["write", "read"])
@pytest.mark.parametrize("result", [0, 2**64 - 1])
def test_result_returned_unchanged(operation, result):
    assert transfer(operation, Answering(lambda data: result), 0, bytearray(4)) == result


@pytest.mark.parametrize("operation", ["write", "read"])
@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(lambda data: -1, id="negative"),
        pytest.param(lambda data: 2**64, id="2**64"),
        pytest.param(lambda data: 1.0, id="float"),
        pytest.param(lambda data: "4", id="str"),
        pytest.param(lambda data: None, id="None"),
        pytest.param(lambda data: data, id="the view itself"),
        pytest.param(lambda data: data[1:], id="a slice of the view"),
    ],
)
def test_bad_result_is_the_cast_error(operation, answer):
    # A view handed back as the result is dropped before the loan ends: only the cast fails.
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        transfer(operation, Answering(answer), 0, bytearray(4))


class OverrideError(Exception):
    pass


@pytest.mark.parametrize("operation", ["write", "read"])
@pytest.mark.parametrize("keep_slice", [False, True], ids=["plain", "slice alive in the frame"])
def test_exception_from_override_propagates_unchanged(operation, keep_slice):
    error = OverrideError("device fault")

    def fail(data):
        # The traceback keeps this frame, and with it the slice, alive past the call.
        kept = data[1:] if keep_slice else None  # noqa: F841
        raise error

    buffer = bytearray(4)
    with pytest.raises(OverrideError) as raised:
        transfer(operation, Answering(fail), 0, buffer)
    assert raised.value is error
    del raised
    if keep_slice:
        # While the traceback keeps the slice alive, the caller's buffer stays pinned under it.
        with pytest.raises(BufferError):
            buffer.extend(b"x")
        error.__traceback__ = None
    buffer.extend(b"x")


class Keeper(tarn.Device):
    """Stores `keep(data)` on itself, as an override must not do with the lent bytes."""

    def __init__(self, keep) -> None:
        super().__init__()
        self.keep = keep
        self.kept = None

    def write(self, addr, length, data):
        self.kept = self.keep(data)
        return length

    def read(self, addr, length, data):
        data[:] = fill_pattern(addr, length)
        self.kept = self.keep(data)
        return length


ESCAPES = [
    pytest.param(lambda data: data[1:], 1, "a view of the data memoryview", id="slice"),
    pytest.param(memoryview, 0, "a view of the data memoryview", id="memoryview(data)"),
    pytest.param(lambda data: data.cast("B"), 0, "a view of the data memoryview", id="cast"),
    pytest.param(
        lambda data: np.frombuffer(data, dtype=np.uint8), 0, "a view of the data memoryview", id="numpy"
    ),
    pytest.param(pickle.PickleBuffer, 0, "an object holding the data memoryview's buffer", id="PickleBuffer"),
]


@pytest.mark.parametrize("operation", ["write", "read"])
@pytest.mark.parametrize("keep, offset, what", ESCAPES)
def test_escaped_view_is_reported_and_pins_the_buffer(operation, keep, offset, what):
    device = Keeper(keep)
    buffer = bytearray(b"\x10\x11\x12\x13")
    with pytest.raises(RuntimeError) as raised:
        transfer(operation, device, 3, buffer)
    message = str(raised.value)
    assert message.startswith(f"Device.{operation}: the Python override kept {what}")
    assert "alive after returning" in message

    # The escaped view still shows the caller's bytes, and the caller's buffer stays exported
    # (so neither freed nor resized) for as long as that view lives.
    assert bytes(memoryview(device.kept)) == bytes(buffer)[offset:]
    with pytest.raises(BufferError):
        buffer.extend(b"x")
    device.kept = None
    buffer.extend(b"x")


@pytest.mark.parametrize("operation", ["write", "read"])
def test_kept_view_itself_is_released_not_reported(operation):
    device = Keeper(lambda data: data)
    buffer = bytearray(4)
    assert transfer(operation, device, 0, buffer) == 4
    with pytest.raises(ValueError, match="released memoryview"):
        device.kept[0]
    buffer.extend(b"x")


@pytest.mark.parametrize("operation", ["write", "read"])
def test_exporter_refuses_new_views_after_the_call(operation):
    device = Keeper(lambda data: data.obj)
    assert transfer(operation, device, 0, bytearray(4)) == 4
    with pytest.raises(BufferError, match=f"lent to a Device.{operation} override are valid only during that call"):
        memoryview(device.kept)
    with pytest.raises(TypeError):
        type(device.kept)()
    assert not hasattr(tarn, type(device.kept).__name__)
