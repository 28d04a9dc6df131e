"""Shared fixtures: where the test build put the plug-ins it built, and how to watch them."""

import _ctypes
import ctypes
import json
import os
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_build_dir() -> Path:
    return Path(os.environ.get("PYTARN_TEST_BUILD", ROOT / "build" / "tests"))


@pytest.fixture(scope="session")
def plugin_paths() -> dict[str, Path]:
    """Maps each test plug-in's CMake target name to the path of its built library."""
    index = test_build_dir() / "plugins.json"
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
