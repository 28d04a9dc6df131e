"""Where the @name@ plug-in's library is, for the entry point that pytarn_device finds it by."""

from pathlib import Path

from pytarn_sdk import library_file_name


def library_path() -> Path:
    """The plug-in's shared library, installed beside this file."""
    return Path(__file__).resolve().parent / library_file_name("@name@")
