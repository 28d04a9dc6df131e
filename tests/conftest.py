"""Shared fixtures: where the test build put the plug-ins it built, and how to watch them.

`make sanitize` runs this suite with PYTARN_TEST_SANITIZER set (address or thread), the
sanitized module first on PYTHONPATH, PYTARN_TEST_BUILD naming the sanitized build and
PYTARN_TEST_SIMULATOR its simulator plug-in. Tests marked no_sanitizer are skipped there.
"""

import _ctypes
import ctypes
import gc
import json
import os
import shutil
from pathlib import Path
from types import SimpleNamespace

import pytest

from stream_support import Scripted

ROOT = Path(__file__).resolve().parent.parent


SANITIZER = os.environ.get("PYTARN_TEST_SANITIZER")


def build_dir() -> Path:
    return Path(os.environ.get("PYTARN_TEST_BUILD", ROOT / "build" / "tests"))


def pytest_sessionstart(session):
    if SANITIZER:
        import pytarn_device

        module = Path(pytarn_device.__file__).resolve()
        if build_dir().resolve() not in module.parents:
            pytest.exit(f"under the {SANITIZER} sanitizer, but {module} is not from {build_dir()}", 1)


def pytest_collection_modifyitems(config, items):
    if not SANITIZER:
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason=f"not under the {SANITIZER} sanitizer: {marker.kwargs['reason']}"))


@pytest.fixture(scope="session")
def simulator_path() -> Path:
    """The simulator plug-in to stream from: the installed one, or the sanitized build's."""
    if "PYTARN_TEST_SIMULATOR" in os.environ:
        return Path(os.environ["PYTARN_TEST_SIMULATOR"])
    import pytarn_simulator

    return pytarn_simulator.library_path()


@pytest.fixture(scope="session")
def plugin_paths() -> dict[str, Path]:
    """Maps each test plug-in's CMake target name to the path of its built library."""
    index = build_dir() / "plugins.json"
    if not index.is_file():
        pytest.fail(f"{index} is missing: build the tests first with 'make test-cpp'")
    return {name: Path(path) for name, path in json.loads(index.read_text()).items()}


def _is_mapped(library: Path) -> bool:
    target = os.path.realpath(library)
    with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
        return any(line.split(maxsplit=5)[5:] == [target + "\n"] for line in maps)


@pytest.fixture
def is_mapped():
    """is_mapped(path): whether the process has that file mapped, i.e. the library is loaded."""
    return _is_mapped


@pytest.fixture
def plugin_copy(tmp_path, plugin_paths):
    """Copies a test plug-in to a path of this test's own, so that the copy is loaded, counted
    and unloaded apart from every other test, with fresh state."""
    copies = iter(range(1_000_000))

    def copy(name: str) -> Path:
        target = tmp_path / f"copy{next(copies)}_{plugin_paths[name].name}"
        shutil.copyfile(plugin_paths[name], target)
        return target

    return copy


@pytest.fixture
def plugin_functions():
    """Opens plug-ins with ctypes to call their C test functions. An opened library stays
    loaded until the test ends, whatever the module does with it."""
    opened = []

    def open_library(path: Path) -> ctypes.CDLL:
        library = ctypes.CDLL(os.fspath(path))
        opened.append(library)
        return library

    yield open_library
    for library in opened:
        _ctypes.dlclose(library._handle)


@pytest.fixture
def recording(plugin_copy, plugin_functions):
    """A fresh copy of the recording plug-in: its `path`, its C test `functions`, and
    `events()`, the lifecycle events it logged since the last call."""
    path = plugin_copy("tarn_test_recording")
    functions = plugin_functions(path)
    functions.tarn_test_take_events.restype = ctypes.c_char_p
    return SimpleNamespace(
        path=path, functions=functions, events=lambda: functions.tarn_test_take_events().decode().splitlines()
    )


@pytest.fixture(scope="module")
def scripted(plugin_paths):
    """The scripted stream plug-in, loaded once per test module."""
    import pytarn_device

    return Scripted(pytarn_device, plugin_paths["tarn_test_scripted_stream"])


@pytest.fixture
def fresh_counters(scripted):
    """Zeroes the scripted plug-in's counters; afterwards, no stream handle of the test is left.
    The stream test modules use it for every test (`pytestmark`)."""
    scripted.reset()
    yield
    gc.collect()
    assert scripted.counter("handles_alive") == 0
