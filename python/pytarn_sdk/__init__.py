"""Locates the installed plug-in SDK: the tarn headers and the CMake package `tarn`.

An outside plug-in is configured with the prefix this prints::

    cmake -S my_plugin -B build -DCMAKE_PREFIX_PATH="$(python -m pytarn_sdk --cmake-prefix)"

and its CMakeLists.txt says ``find_package(tarn CONFIG REQUIRED)`` and
``target_link_libraries(my_plugin PRIVATE tarn::sdk)``.
"""

from importlib import metadata
from pathlib import Path

__all__ = ["cmake_prefix", "cmake_dir", "include_dir"]

# The package config sits in <prefix>/lib/cmake/tarn; the record holds paths relative to
# site-packages, which may begin with "..".
_CONFIG = ("cmake", "tarn", "tarnConfig.cmake")


def cmake_dir() -> Path:
    """The directory holding tarnConfig.cmake, wherever pip put the package's data files."""
    # The record of installed files knows where the data went for every install scheme
    # (virtual environment, --user, --prefix), which sys.prefix alone does not.
    files = metadata.distribution("pytarn_device").files or []
    for file in files:
        if file.parts[-len(_CONFIG) :] == _CONFIG:
            return Path(file.locate()).resolve().parent
    raise LookupError("the pytarn_device installation has no tarnConfig.cmake")


def cmake_prefix() -> Path:
    """The prefix to put on CMAKE_PREFIX_PATH so that find_package(tarn) succeeds."""
    return cmake_dir().parents[2]


def include_dir() -> Path:
    """The directory that holds tarn/device.hpp and tarn/device_manager.hpp."""
    return cmake_prefix() / "include"
