"""python -m pytarn_sdk: prints where the installed plug-in SDK is, for build scripts, and
``python -m pytarn_sdk new DIR`` writes a plug-in project to start from."""

import argparse
import sys
from pathlib import Path

from pytarn_sdk import cmake_dir, cmake_prefix, include_dir
from pytarn_sdk._new import new_project

PROGRAM = "python -m pytarn_sdk"


def new(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog=f"{PROGRAM} new",
        description="Write a minimal plug-in project: a device that streams a counter, its CMakeLists.txt, "
                    "and a pyproject.toml that builds a wheel declaring the plug-in's entry point.",
    )
    parser.add_argument("directory", metavar="DIR", type=Path, help="where to write it (new, or empty)")
    parser.add_argument("--name", help="the plug-in's name (a Python identifier); by default made from DIR")
    arguments = parser.parse_args(argv)
    try:
        written = new_project(arguments.directory, arguments.name)
    except (OSError, ValueError) as error:
        print(f"{PROGRAM} new: {error}", file=sys.stderr)
        return 1
    for path in written:
        print(path)
    return 0


def main() -> int:
    if sys.argv[1:2] == ["new"]:
        return new(sys.argv[2:])
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Print where the pytarn_device plug-in SDK is installed, "
                    f"or start a plug-in project with '{PROGRAM} new DIR'.",
    )
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--cmake-prefix", action="store_const", const=cmake_prefix, dest="query",
                      help="the prefix for CMAKE_PREFIX_PATH (find_package(tarn CONFIG))")
    what.add_argument("--cmake-dir", action="store_const", const=cmake_dir, dest="query",
                      help="the directory of tarnConfig.cmake (for tarn_DIR)")
    what.add_argument("--include-dir", action="store_const", const=include_dir, dest="query",
                      help="the directory holding tarn/device.hpp")
    arguments = parser.parse_args()
    try:
        print(arguments.query())
    except LookupError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
