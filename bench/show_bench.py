"""`pytarn show` of a large recording against reading the file once with `cat`.

    python bench/show_bench.py [DIRECTORY] [--gib N]

Records N GiB (default 1) of a simulated int16 tone to DIRECTORY (default /dev/shm, so that
the figures are the reading path's and not a disk's), then runs RUNS rounds, each of:

  cat         cat FILE > /dev/null: the pace of reading the file once
  show        the whole command, `pytarn show RECORDING -o PICTURE` in a new process
              (target >= 0.5 of cat, taken on 4 GiB: the interpreter, NumPy and matplotlib
              take 0.6 to 0.8 s to start and draw, whatever the file's size)
  pass        the pass over the file alone (pytarn_stream._show.summarise) in this process

and prints the medians and the ratios to cat (cat's time over the other's). The recording and
the picture are removed at the end. Figures only, no limits.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import pytarn_stream
from pytarn_stream import _show

RUNS = 5
GIB = 1 << 30


def timed(step: Callable[[], object]) -> float:
    started = time.perf_counter()
    step()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", nargs="?", default="/dev/shm", type=Path)
    parser.add_argument("--gib", type=int, default=1, help="the recording's size in GiB (default 1)")
    arguments = parser.parse_args()
    size = arguments.gib * GIB
    base = arguments.directory / "pytarn_show_bench"
    data, picture = base.with_suffix(".sigmf-data"), base.with_suffix(".png")
    pytarn = Path(sys.executable).with_name("pytarn")
    device = pytarn_stream.load_manager("simulator").create_device(
        f"pattern=sine total={size} chunk=1048576 frequency=1000 sample_rate=48000")
    try:
        with pytarn_stream.record(device, 0, base, dtype="<i2", sample_rate=48000, max_queue_elements=1 << 20) as recording:
            recording.wait()
        if recording.stats.bytes != size:
            raise SystemExit(f"the recording is short: {recording.stats}")
        cases: dict[str, Callable[[], object]] = {
            "cat": lambda: subprocess.run(["cat", str(data)], stdout=subprocess.DEVNULL, check=True),
            "show": lambda: subprocess.run([str(pytarn), "show", str(base), "-o", str(picture)],
                                           stdout=subprocess.DEVNULL, check=True),
            "pass": lambda: _show.summarise(base),
        }
        cases["pass"]()  # NumPy imported, the file in the page cache
        times: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(RUNS):
            for name, step in cases.items():
                times[name].append(timed(step))
    finally:
        for path in (data, base.with_suffix(".sigmf-meta"), picture):
            path.unlink(missing_ok=True)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"pytarn show of a {arguments.gib} GiB int16 recording in {arguments.directory} "
          f"(median of {RUNS} interleaved rounds)")
    print(f"{'case':<6} {'seconds':>8} {'GB/s':>7} {'cat/case':>9}")
    for name, seconds in medians.items():
        print(f"{name:<6} {seconds:8.3f} {size / seconds / 1e9:7.2f} {medians['cat'] / seconds:9.2f}")
    print(f"target: show >= 0.5 of cat (on 4 GiB): {medians['cat'] / medians['show']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
