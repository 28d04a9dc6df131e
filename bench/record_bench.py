"""Recording to a memory filesystem: pytarn_stream.record against `dd` and a Python loop.

    python bench/record_bench.py [DIRECTORY]

DIRECTORY (default /dev/shm) should be a memory filesystem, so that the figures are the
writing path's and not a disk's. Each case writes RECORD_BYTES there, then the file is
removed. The cases run in RUNS rounds, one run of each per round, so that the ratios are taken
over the same stretches of the machine's time; the table gives medians and the ratios of the
targets. A first verifying pass checks every recorded byte against the simulator's pattern.
Figures only, no limits.

  dd              dd if=/dev/zero bs=1M: the filesystem's own pace for the bytes
  record 64 KiB   record() of a simulator stream in 64 KiB chunks (target >= 0.95 of dd)
  record 4 KiB    the same in 4 KiB chunks (target >= 2 times the Python loop)
  loop 4 KiB      for chunk in reader: f.write(chunk), the same stream
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import numpy as np

import pytarn_stream

RUNS = 5
MIB = 1 << 20
RECORD_BYTES = 256 * MIB
QUEUE = 1 << 20  # room for the whole stream: these cases measure writing, not dropping


def simulator(chunk: int):
    manager = pytarn_stream.load_manager("simulator")
    return manager.create_device(f"pattern=ramp total={RECORD_BYTES} chunk={chunk}")


def dd(path: Path) -> float:
    started = time.perf_counter()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=1M", f"count={RECORD_BYTES // MIB}"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def recorded(chunk: int) -> Callable[[Path], float]:
    def run(path: Path) -> float:
        device = simulator(chunk)
        started = time.perf_counter()
        with pytarn_stream.record(device, 0, path, format="raw", max_queue_elements=QUEUE) as recording:
            recording.wait()
        elapsed = time.perf_counter() - started
        stats = recording.stats
        if stats.bytes != RECORD_BYTES or stats.dropped:
            raise SystemExit(f"record {chunk}: {stats}")
        return elapsed
    return run


def python_loop(chunk: int) -> Callable[[Path], float]:
    def run(path: Path) -> float:
        device = simulator(chunk)
        started = time.perf_counter()
        with pytarn_stream.open_reader(device, 0, max_queue_elements=QUEUE) as reader, open(path, "wb") as file:
            for piece in reader:
                file.write(piece)
        elapsed = time.perf_counter() - started
        if reader.stats.dropped:
            raise SystemExit(f"loop {chunk}: {reader.stats}")
        return elapsed
    return run


CASES: dict[str, Callable[[Path], float]] = {
    "dd": dd,
    "record 64 KiB": recorded(64 * 1024),
    "record 4 KiB": recorded(4096),
    "loop 4 KiB": python_loop(4096),
    "loop 64 KiB": python_loop(64 * 1024),
}


def verify(directory: Path) -> None:
    expected = np.tile(np.arange(256, dtype=np.uint8), RECORD_BYTES // 256)
    for name, run in CASES.items():
        if name == "dd":
            continue
        path = directory / "record_bench.verify"
        run(path)
        got = np.fromfile(path, dtype=np.uint8)
        path.unlink()
        if not np.array_equal(got, expected):
            raise SystemExit(f"{name}: the recorded bytes are not the stream's")


def main() -> None:
    directory = Path(sys.argv[1] if len(sys.argv) > 1 else "/dev/shm")
    verify(directory)
    times: dict[str, list[float]] = {name: [] for name in CASES}
    path = directory / f"record_bench.{os.getpid()}"
    for _ in range(RUNS):
        for name, run in CASES.items():
            times[name].append(run(path))
            path.unlink()
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"Recording {RECORD_BYTES // MIB} MiB to {directory}, medians of {RUNS} rounds:")
    for name, seconds in medians.items():
        print(f"  {name:<14} {seconds * 1000:8.1f} ms  {RECORD_BYTES / seconds / 1e9:6.2f} GB/s")
    print(f"  record 64 KiB vs dd:          {medians['dd'] / medians['record 64 KiB']:.2f}  (target >= 0.95)")
    print(f"  record 4 KiB vs loop 4 KiB:   {medians['loop 4 KiB'] / medians['record 4 KiB']:.2f}  (target >= 2)")
    print(f"  loop 4 KiB vs dd:             {medians['dd'] / medians['loop 4 KiB']:.2f}")
    print(f"  loop 64 KiB vs dd:            {medians['dd'] / medians['loop 64 KiB']:.2f}")


if __name__ == "__main__":
    main()
