"""The simulator plug-in shipped with the module: how scripts find it, its pattern reference,
and its manager, registers, status and memory seen from Python."""

import ctypes
import json
import pathlib

import pytest

import pytarn_device
import pytarn_simulator
from pytarn_simulator import expected_bytes, pattern_byte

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
        lambda: pattern_byte(0, "sine"),
        lambda: expected_bytes(0, 4, "sine"),
        lambda: pattern_byte(-1),
        lambda: expected_bytes(0, -1),
    ],
)
def test_pattern_helpers_refuse_bad_arguments(call):
    with pytest.raises(ValueError):
        call()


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
        ("name=a name=b", 'bad simulator option "name=b": given more than once'),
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
