"""Shared fixtures: where the test build put the plug-ins it built."""

import json
import os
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
