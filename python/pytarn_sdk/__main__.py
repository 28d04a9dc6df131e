"""python -m pytarn_sdk: prints where the installed plug-in SDK is, for build scripts."""

import argparse
import sys

from pytarn_sdk import cmake_dir, cmake_prefix, include_dir


def main() -> int:
    parser = argparse.ArgumentParser(
        prog="python -m pytarn_sdk",
        description="Print where the pytarn_device plug-in SDK is installed.",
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
        print(f"python -m pytarn_sdk: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
