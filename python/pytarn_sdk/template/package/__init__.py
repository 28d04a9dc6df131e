"""Where the @name@ plug-in's library is, for the entry point that pytarn_device finds it by."""

from pathlib import Path


def library_path() -> Path:
    """The plug-in's shared library, installed beside this file."""
    return Path(__file__).resolve().parent / "lib@name@.so"
