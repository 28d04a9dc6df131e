"""pytarn_stream.acquire against a read_into loop, and the memory acquire takes beyond its array.

    python bench/acquire_bench.py

Each case takes ACQUIRE_BYTES of a simulator stream of 8 float32 channels (64 KiB chunks, a
ring of 2, so that the device holds at most 2 chunks and never overruns the reader). The cases
run in RUNS rounds, one run of each per round, so that the ratios are taken over the same
stretches of the machine's time; the table gives medians. A first pass checks the array against
the simulator's pattern. Figures only, no limits.

  acquire out=    acquire(..., out=array) into one preallocated array
  read_into loop  reader.read_into(flat[filled:]) until full, into the same array
                  (target: acquire out= >= 0.95 of it)
  acquire         acquire(...) allocating its array, as a script calls it
  loop, new array the loop into a new np.empty each time

Peak memory: in a child process, the rise of the peak resident set (VmHWM, reset through
/proc/self/clear_refs) over an acquire of a new array, less the array itself (target: at most
2 device chunks), from a tone whose period table (the simulator's, per stream) is small.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import time
from typing import Any, Callable

import numpy as np

import pytarn_simulator
import pytarn_stream

RUNS = 31
MIB = 1 << 20
ACQUIRE_BYTES = 256 * MIB
CHANNELS = 8
CHUNK = 65536
FRAMES = ACQUIRE_BYTES // (4 * CHANNELS)
OPTIONS = f"pattern=sine channels={CHANNELS} dtype=float32 chunk={CHUNK} ring=2"


def device() -> Any:
    return pytarn_stream.load_manager("simulator").create_device(OPTIONS)


def acquire_into(out: np.ndarray) -> Callable[[], float]:
    def run() -> float:
        source = device()
        started = time.perf_counter()
        pytarn_stream.acquire(source, 0, FRAMES, out=out)
        return time.perf_counter() - started
    return run


def loop_into(out: np.ndarray | None) -> Callable[[], float]:
    def run() -> float:
        source = device()
        started = time.perf_counter()
        array = np.empty((FRAMES, CHANNELS), dtype="<f4") if out is None else out
        flat = array.reshape(-1).view(np.uint8)
        filled = 0
        with pytarn_stream.open_reader(source, 0, dtype="<f4", channels=CHANNELS) as reader:
            while filled < flat.size:
                filled += reader.read_into(flat[filled:])
        return time.perf_counter() - started
    return run


def acquire_new() -> float:
    source = device()
    started = time.perf_counter()
    pytarn_stream.acquire(source, 0, FRAMES)
    return time.perf_counter() - started


PEAK_CHILD = """
import json, sys
import pytarn_stream

def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

device = pytarn_stream.load_manager("simulator").create_device(sys.argv[1])
pytarn_stream.acquire(device, 0, 100000)  # the reader's and the stream's first allocations
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from the resident set as it is now
before = kib("VmRSS")
data = pytarn_stream.acquire(device, 0, int(sys.argv[2]))
print(json.dumps({"above_kib": kib("VmHWM") - before - data.nbytes // 1024, "array_kib": data.nbytes // 1024}))
"""


# The simulator computes one period of its tone per stream (sample_rate frames: 1.5 MB at
# 48000 frames/s of 8 float32), which is the device's memory, not the acquisition's: the child
# streams a tone of 1000 frames/s, whose table is 32 KB.
PEAK_OPTIONS = OPTIONS + " sample_rate=1000 frequency=100"


def peak_above_array() -> dict[str, int]:
    output = subprocess.run([sys.executable, "-c", PEAK_CHILD, PEAK_OPTIONS, str(FRAMES)], check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output)


def main() -> None:
    shared = np.empty((FRAMES, CHANNELS), dtype="<f4")
    pytarn_stream.acquire(device(), 0, FRAMES, out=shared)
    info = json.loads(device().get_info())
    signal = {key: info[key] for key in pytarn_simulator.SINE_OPTIONS}
    if shared.tobytes() != pytarn_simulator.expected_bytes(0, ACQUIRE_BYTES, "sine", **signal):
        raise SystemExit("acquire: the array is not the simulator's pattern")
    cases = {"acquire out=": acquire_into(shared), "read_into loop": loop_into(shared),
             "acquire": acquire_new, "loop, new array": loop_into(None)}
    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(RUNS):
        for name, run in cases.items():
            times[name].append(run())
    print(f"acquire of {ACQUIRE_BYTES // MIB} MiB as {CHANNELS} channels of float32, {CHUNK // 1024} KiB chunks, "
          f"median of {RUNS} interleaved rounds:")
    median = {name: statistics.median(values) for name, values in times.items()}
    for name, seconds in median.items():
        print(f"  {name:<16} {seconds * 1000:8.1f} ms  {ACQUIRE_BYTES / seconds / 1e9:6.2f} GB/s")
    ratio = median["read_into loop"] / median["acquire out="]
    print(f"  acquire out= / read_into loop, same array: {ratio:.3f} (target >= 0.95)")
    print(f"  acquire / loop, each a new array:          {median['loop, new array'] / median['acquire']:.3f}")
    peak = peak_above_array()
    chunks = peak["above_kib"] * 1024 / CHUNK
    print(f"  peak memory above the array ({peak['array_kib'] // 1024} MiB): {peak['above_kib']} KiB = "
          f"{chunks:.2f} device chunks (target <= 2)")


if __name__ == "__main__":
    main()
