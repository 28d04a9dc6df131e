"""DeviceManager: its methods, their conversions, the interpreter lock, and what keeps what alive."""

import gc
import threading
from pathlib import Path

import pytest

import pytarn_device as tarn


@pytest.fixture
def manager(recording):
    return tarn.get_device_manager(recording.path)


def test_methods_and_their_signatures():
    assert [name for name in vars(tarn.DeviceManager) if not name.startswith("_")] == [
        "info",
        "location",
        "list_devices",
        "get_device_options",
        "create_device",
    ]
    signatures = [
        (tarn.DeviceManager.info, "info(self: pytarn_device.DeviceManager) -> str"),
        (tarn.DeviceManager.location, "location(self: pytarn_device.DeviceManager) -> os.PathLike"),
        (tarn.DeviceManager.list_devices, "list_devices(self: pytarn_device.DeviceManager) -> str"),
        (
            tarn.DeviceManager.get_device_options,
            "get_device_options(self: pytarn_device.DeviceManager) -> str",
        ),
        (
            tarn.DeviceManager.create_device,
            "create_device(self: pytarn_device.DeviceManager, arg0: str) -> pytarn_device.Device",
        ),
        (tarn.get_device_manager, "get_device_manager(arg0: os.PathLike) -> pytarn_device.DeviceManager"),
    ]
    for function, signature in signatures:
        assert function.__doc__ == signature + "\n"
    with pytest.raises(TypeError, match="No constructor defined"):
        tarn.DeviceManager()


def test_texts_and_location(recording, manager):
    assert manager.info() == "recording manager 1.0 \u00e9"
    assert manager.list_devices() == "recorder"
    assert manager.get_device_options().startswith("any text")
    location = manager.location()
    assert type(location) is type(Path())
    assert location == recording.path


def test_invalid_utf8_raises_and_the_manager_stays_usable(plugin_paths):
    manager = tarn.get_device_manager(plugin_paths["tarn_test_bad_utf8"])
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            manager.info()
    assert manager.list_devices() == "recorder"
    assert manager.create_device("after").get_info() == "after"


@pytest.mark.parametrize(
    "options",
    ["n\u00e9v=\u0151 rate=0", "n\u00e9v=\u0151 rate=0".encode(), bytearray("n\u00e9v=\u0151 rate=0".encode())],
    ids=["str", "bytes", "bytearray"],
)
def test_options_reach_the_plugin_as_utf8_bytes(options, recording, manager):
    device = manager.create_device(options)
    assert isinstance(device, tarn.Device)
    assert device.get_info() == "n\u00e9v=\u0151 rate=0"
    assert "create_device n\u00e9v=\u0151 rate=0" in recording.events()


def test_empty_device_is_none_and_plugin_errors_translate(manager):
    assert manager.create_device("empty") is None
    with pytest.raises(ValueError, match="^recording manager refuses option 'throw'$"):
        manager.create_device("throw")
    assert manager.create_device("after the error") is not None


def test_device_calls_reach_the_plugin_device(manager):
    device = manager.create_device("calls")
    assert device.set_register(1, 2, 3) == tarn.ReturnCode.Success
    assert device.send_registers() == tarn.ReturnCode.Success
    assert device.get_register_sync(1) == 2
    assert device.trigger(4, -5) == tarn.ReturnCode.Failure
    assert device.get_status().splitlines() == [
        "set_register 1 2 3",
        "send_registers",
        "read_registers",
        "get_register 1",
        "trigger 4 -5",
    ]


def test_device_outlives_its_manager_and_goes_before_its_keep_alive(recording):
    manager = tarn.get_device_manager(recording.path)
    device = manager.create_device("kept")
    assert recording.events() == ["manager created", "create_device kept", "device created kept"]
    del manager
    gc.collect()
    assert recording.events() == []  # the device's keep_alive still holds the manager
    assert device.get_info() == "kept"
    del device
    gc.collect()
    assert recording.events() == ["device deleted kept", "keep_alive released kept", "manager deleted"]


@pytest.mark.parametrize("options", ["kept", "no keep_alive"])
def test_library_stays_loaded_until_the_last_device_is_gone(options, plugin_copy, is_mapped):
    # "no keep_alive": the plug-in forgot to keep anything alive, and its device is still safe.
    path = plugin_copy("tarn_test_recording")
    manager = tarn.get_device_manager(path)
    devices = [manager.create_device(options), manager.create_device(options)]
    del manager
    gc.collect()
    assert is_mapped(path)
    devices.pop().set_register(0, 1, 0)
    gc.collect()
    assert is_mapped(path)
    assert devices[0].get_status() == ""
    devices.clear()
    gc.collect()
    assert not is_mapped(path)


def test_create_device_lets_other_threads_run(recording, manager):
    # The plug-in's create_device("block") waits (at most 10 s) until the gate is opened. If the
    # binding kept the interpreter lock, this thread could not run Python meanwhile: the gate
    # would time out, create_device return None and tarn_test_open_gate find no one waiting.
    functions = recording.functions
    created = {}
    worker = threading.Thread(target=lambda: created.update(device=manager.create_device("block")))
    worker.start()
    try:
        assert functions.tarn_test_wait_for_gate(10_000) == 1
        assert manager.list_devices() == "recorder"
        assert functions.tarn_test_open_gate() == 1
    finally:
        worker.join(timeout=30)
    assert not worker.is_alive()
    assert created["device"].get_info() == "block"
