"""The plug-in SDK as an outside project meets it: examples/plugin built against the installed
package, then loaded and streamed from Python."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import pytarn_device as tarn
from child_environment import build_tool

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
TIMEOUT = 300

needs_loader = pytest.mark.skipif(not hasattr(tarn, "get_device_manager"), reason="no get_device_manager in this build")
needs_transfer = pytest.mark.skipif(not hasattr(tarn.Device, "write"), reason="no Device.write in this build")
# Streamed bytes reach Python through the buffer export, built together with Device.write.
needs_streams = pytest.mark.skipif(
    not (hasattr(tarn.Device, "start_aligned_read_stream") and hasattr(tarn.Device, "write")),
    reason="no stream methods or no buffer export in this build",
)


def run(command: list[str], timeout: float = TIMEOUT, env: dict[str, str] | None = None) -> str:
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def sdk_prefix() -> Path:
    return Path(run([sys.executable, "-m", "pytarn_sdk", "--cmake-prefix"]).strip())


@pytest.fixture(scope="module")
def plugin_build(tmp_path_factory: pytest.TempPathFactory, sdk_prefix: Path) -> Path:
    """The example configured and built from a copy, so nothing can reach into this tree."""
    work = tmp_path_factory.mktemp("counter_plugin")
    source, build = work / "source", work / "build"
    shutil.copytree(ROOT / "examples" / "plugin", source)
    # Under `make sanitize` the example is built with the sanitizer too, like every plug-in.
    flags = os.environ.get("PYTARN_TEST_SANITIZE_FLAGS", "")
    sanitized = [f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_MODULE_LINKER_FLAGS={flags}"] if flags else []
    run([str(BIN / "cmake"), "-S", str(source), "-B", str(build), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}", f"-DCMAKE_PREFIX_PATH={sdk_prefix}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *sanitized], env=build_tool())
    run([str(BIN / "cmake"), "--build", str(build)], env=build_tool())
    return build


@pytest.fixture(scope="module")
def plugin(plugin_build: Path) -> Path:
    return plugin_build / "libcounter_plugin.so"


def test_helper_prints_the_installed_sdk(sdk_prefix: Path) -> None:
    # CMAKE_PREFIX_PATH=<prefix> finds <prefix>/lib/cmake/tarn; the headers sit beside it.
    assert (sdk_prefix / "lib" / "cmake" / "tarn" / "tarnConfig.cmake").is_file()
    assert (sdk_prefix / "include" / "tarn" / "device.hpp").read_text() == (ROOT / "include" / "tarn" / "device.hpp").read_text()
    for option, expected in [("--cmake-dir", sdk_prefix / "lib" / "cmake" / "tarn"), ("--include-dir", sdk_prefix / "include")]:
        assert Path(run([sys.executable, "-m", "pytarn_sdk", option]).strip()) == expected


def test_plugin_builds_against_the_installed_package(plugin_build: Path, plugin: Path, sdk_prefix: Path) -> None:
    cache = (plugin_build / "CMakeCache.txt").read_text()
    assert f"tarn_DIR:PATH={sdk_prefix / 'lib' / 'cmake' / 'tarn'}\n" in cache
    [compile_command] = json.loads((plugin_build / "compile_commands.json").read_text())
    assert str(sdk_prefix / "include") in compile_command["command"]
    assert str(ROOT / "include") not in compile_command["command"]
    assert "-std=c++20" in compile_command["command"] or "-std=gnu++20" in compile_command["command"]
    # Only the entry point is exported with C linkage; the rest stays hidden.
    exported = run(["nm", "-D", "--defined-only", str(plugin)]).split()
    assert "create_manager" in exported
    assert not [symbol for symbol in exported if "Counter" in symbol]


@needs_loader
def test_manager_and_registers(plugin: Path) -> None:
    manager = tarn.get_device_manager(plugin)
    assert manager is not None
    assert manager.list_devices() == "counter"
    assert "chunks=<count>" in manager.get_device_options()
    assert manager.location() == plugin.resolve()
    device = manager.create_device("chunks=2")
    assert device is not None and device.get_info() == "counter: 2 chunks per stream"
    del manager  # the device keeps the manager, and the library, alive
    assert device.set_register_sync(3, 0xDEADBEEF, 0) == tarn.ReturnCode.Success
    assert device.get_register_sync(3) == 0xDEADBEEF
    assert device.set_register(16, 1, 0) == tarn.ReturnCode.Failure


@needs_loader
def test_bad_options_raise_the_plugins_error(plugin: Path) -> None:
    manager = tarn.get_device_manager(plugin)
    assert manager is not None
    with pytest.raises(ValueError, match="options must be chunks=<count>, not 'chunks=x'"):
        manager.create_device("chunks=x")


@needs_loader
@needs_transfer
def test_write_and_read_round_trip(plugin: Path) -> None:
    manager = tarn.get_device_manager(plugin)
    assert manager is not None
    device = manager.create_device("")
    assert device is not None
    assert device.write(4090, bytes(range(10))) == 6  # the memory ends at 4096
    back = bytearray(8)
    assert device.read(4088, back) == 8
    assert bytes(back) == bytes(2) + bytes(range(6))


@needs_loader
@needs_streams
@pytest.mark.parametrize("scenario", ["plain", "aligned", "stop_midway", "stop_from_callback"])
def test_streams(plugin: Path, scenario: str) -> None:
    # A child process with a deadline: a stream that never ends fails instead of hanging.
    output = run([sys.executable, str(ROOT / "tests" / "counter_streams.py"), scenario, str(plugin)], timeout=60)
    assert output.strip().endswith("ok")
