"""Locates the installed plug-in SDK: the tarn headers and the CMake package `tarn`.

Both are installed inside this package, as pybind11 keeps its own, so they are wherever the
package is (a virtual environment, --user, a system site-packages) and never in
<prefix>/include. An outside plug-in is configured with the prefix this prints::

    cmake -S my_plugin -B build -DCMAKE_PREFIX_PATH="$(python -m pytarn_sdk --cmake-prefix)"

and its CMakeLists.txt says ``find_package(tarn CONFIG REQUIRED)`` and
``target_link_libraries(my_plugin PRIVATE tarn::sdk)``.

It also holds the one rule for a plug-in library's file name (``library_file_name``,
``plugin_name``), which the simulator, plug-in discovery and the template's locator follow.
"""

from pathlib import Path

__all__ = ["cmake_prefix", "cmake_dir", "include_dir", "library_file_name", "plugin_name"]
# `python -m pytarn_sdk new DIR` (_new.py) writes a plug-in project from template/.

_PACKAGE = Path(__file__).resolve().parent


def _installed(path: Path) -> Path:
    # In a source tree this package has no SDK beside it: only an installed one does.
    if not path.exists():
        raise LookupError(f"the plug-in SDK is not installed here: no {path}")
    return path


def cmake_prefix() -> Path:
    """The prefix to put on CMAKE_PREFIX_PATH so that find_package(tarn) succeeds."""
    return cmake_dir().parents[2]


def cmake_dir() -> Path:
    """The directory holding tarnConfig.cmake (for tarn_DIR)."""
    return _installed(_PACKAGE / "share" / "cmake" / "tarn")


def include_dir() -> Path:
    """The directory that holds tarn/device.hpp and tarn/device_manager.hpp."""
    return _installed(_PACKAGE / "include")


# Linux is the one platform the project builds and tests: a shared library there is
# lib<name>.so, the name CMake gives a MODULE or SHARED target.
_LIBRARY_PREFIX = "lib"
_LIBRARY_SUFFIX = ".so"


def _plain(text: str, what: str) -> str:
    # A str subclass may answer endswith() or slicing its own way (or be half-made by __new__):
    # the rule reads the characters themselves. A "/" or a NUL makes no file name.
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}: {text!r}")
    text = str.__str__(text)
    if "/" in text or "\0" in text:
        raise ValueError(f"{what} must hold no '/' and no NUL: {text!r}")
    return text


def library_file_name(name: str) -> str:
    """The file name of the library of the plug-in `name`: ``libname.so``."""
    name = _plain(name, "a plug-in's name")
    if not name:
        raise ValueError("a plug-in's name must not be empty")
    return f"{_LIBRARY_PREFIX}{name}{_LIBRARY_SUFFIX}"


def plugin_name(file_name: str) -> str | None:
    """The name of the plug-in whose library is `file_name`, without the ``lib`` prefix (when it
    has one) and the suffix; None for a file that is no shared library."""
    file_name = _plain(file_name, "a library's file name")
    if not file_name.endswith(_LIBRARY_SUFFIX):
        return None
    stem = file_name[: -len(_LIBRARY_SUFFIX)]
    # ".so" alone names no plug-in: an empty name could be neither asked for nor told apart.
    return (stem[len(_LIBRARY_PREFIX):] if stem.startswith(_LIBRARY_PREFIX) and len(stem) > len(_LIBRARY_PREFIX)
            else stem) or None
