"""One measurement of many streams in one process, printed as a JSON line; run_bench.py runs it.

    python bench/many_streams.py idle STREAMS [ACTIVE_BYTES]
    python bench/many_streams.py scale STREAMS CHUNK BYTES_PER_STREAM [ZERO_FILL_PLUGIN]
    python bench/many_streams.py latency GAP_US SAMPLES
    python bench/many_streams.py hog STREAMS CHUNK BYTES_PER_STREAM
    python bench/many_streams.py solo BENCH_BUILD_DIR ROUNDS
    python bench/many_streams.py [--cpus=0,1] [--options="ring=64"] scale ...
    python bench/many_streams.py report BENCH_BUILD_DIR [ROUNDS] [--baseline=DIR]

Each measurement runs in a fresh process so that run_bench.py can pin it to CPUs with taskset and
choose the consumers' wait policy through PYTARN_WAIT_POLICY, which every stream reads when it
starts. Streams come from the simulator plug-in; an idle stream is one whose first chunk is due
after 65536 s.

idle: the process's CPU seconds per wall second while STREAMS idle streams run; with
ACTIVE_BYTES, also the deliveries per second of one active 4 KiB stream of that many bytes
beside them.
scale: STREAMS equal streams of CHUNK-byte chunks started together, from the simulator or, when
its path is given, from the zero-fill plug-in; the total deliveries per second until the last
one ends, each stream's own rate until its end, and each stream's share of the deliveries made
when the first one ended.
hog: STREAMS equal streams alone and beside one more whose callback runs Python code without
end: the seconds from their last start to their last end, each way, and the speed they keep.
latency: a 4 KiB chunk every GAP_US microseconds, stamped by the device thread; the delay from
the stamp to the callback, in ns.
solo: one plain 4 KiB simulator stream against the floor of BENCH_BUILD_DIR (bench_floor: a
native thread calling the callback with a builtin memoryview), ROUNDS alternating runs of each.
--cpus pins the measuring process to those CPUs (os.sched_setaffinity, before any thread
starts); --options adds simulator options to every stream's device.

report: the figures of many equal streams sharing the interpreter, each configuration a child
process of this script, all configurations once per round, ROUNDS (5) rounds, under both wait
policies: 8 x 4 KiB against one stream, unpinned, and on 2 CPUs with and without the
simulator's buffer ring (ring=64); 16 x 64 KiB against one on 2 CPUs, with and without the
ring; one stream against the floor; 71 short streams beside a spinning callback (hog). Prints the medians and the ratios; the targets are judged
from them. --baseline=DIR runs every measurement of a round also against the packages in DIR
(a copy of another build's site-packages entries), for a before and after on the same machine;
a build without the ring has only the rows without it.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import threading
import time
from typing import Any

import pytarn_device
import pytarn_simulator

IDLE_SECONDS = 1.0
SETTLE_SECONDS = 0.2  # after the starts: every consumer has found its queue empty by then
QUEUE_LIMIT = 1 << 20


class Counting:
    """Counts deliveries and touches two bytes of each, like run_bench.py's Delivery; records
    when the end arrived."""

    def __init__(self, ends: list[float], on_end: Any = None) -> None:
        self.count = 0
        self.ended_at = 0.0
        self.ended = threading.Event()
        self.ends = ends
        self.on_end = on_end

    def __call__(self, data: Any, error: str | None) -> None:
        if data is not None:
            view = memoryview(data)
            view[0]
            view[-1]
            self.count += 1
        elif error is None:
            self.ended_at = time.perf_counter()
            if self.on_end is not None and not self.ends:
                self.on_end()
            self.ends.append(self.ended_at)
            self.ended.set()
        else:
            raise SystemExit(f"stream error: {error}")


EXTRA_OPTIONS = ""  # --options: appended to every simulator device's options


def manager() -> pytarn_device.DeviceManager:
    return pytarn_device.get_device_manager(pytarn_simulator.library_path())


def start_idle(simulator: pytarn_device.DeviceManager, count: int) -> list[Any]:
    kept = []
    for _ in range(count):
        device = simulator.create_device("pattern=counter chunk=65536 rate=1")
        kept.append((device, device.start_read_stream(0, Counting([]))))
    return kept


def idle(streams: int, active_bytes: int = 0) -> dict[str, Any]:
    simulator = manager()
    kept = start_idle(simulator, streams)
    time.sleep(SETTLE_SECONDS)
    cpu, wall = time.process_time(), time.perf_counter()
    time.sleep(IDLE_SECONDS)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    figures: dict[str, Any] = {"cpu_s_per_wall_s": cpu / wall}
    if active_bytes:
        size = 4096
        device = simulator.create_device(f"pattern=counter chunk={size} total={active_bytes}")
        callback = Counting([])
        started = time.perf_counter()
        stream = device.start_read_stream(0, callback, chunk_size=size,
                                          max_queue_elements=QUEUE_LIMIT)
        callback.ended.wait()
        figures["active_deliveries_per_s"] = callback.count / (callback.ended_at - started)
        stream.stop()
    for _, stream in kept:
        stream.stop()
    return figures


def scale(streams: int, chunk: int, bytes_per_stream: int, zero_fill: str = "") -> dict[str, Any]:
    ends: list[float] = []
    snapshot: list[int] = []
    callbacks: list[Counting] = []

    def first_end() -> None:
        # Runs inside the first stream's last callback call, under the interpreter lock: the
        # counts of the others are read at one moment.
        snapshot.extend(callback.count for callback in callbacks)

    if zero_fill:
        source = pytarn_device.get_device_manager(zero_fill)
        options = f"chunk={chunk} total={bytes_per_stream}"
    else:
        source = manager()
        options = f"pattern=counter chunk={chunk} total={bytes_per_stream} {EXTRA_OPTIONS}"
    devices = [source.create_device(options) for _ in range(streams)]
    callbacks.extend(Counting(ends, first_end) for _ in range(streams))
    started = time.perf_counter()
    handles = [device.start_read_stream(0, callback, chunk_size=chunk,
                                        max_queue_elements=QUEUE_LIMIT)
               for device, callback in zip(devices, callbacks)]
    for callback in callbacks:
        callback.ended.wait()
    for handle in handles:
        handle.stop()
    deliveries = bytes_per_stream // chunk
    rates = [callback.count / (callback.ended_at - started) for callback in callbacks]
    shares = [count / sum(snapshot) for count in snapshot]
    return {
        "total_deliveries_per_s": streams * deliveries / (max(ends) - started),
        "stream_deliveries_per_s": rates,
        "slowest_vs_fastest": min(rates) / max(rates),
        "shares_at_first_end": shares,
        "finish_spread": (max(ends) - min(ends)) / (max(ends) - started),
    }


def hog(streams: int, chunk: int, bytes_per_stream: int) -> dict[str, Any]:
    """STREAMS equal streams started together, alone and then beside a callback of one more
    stream that runs Python code without end (as a script's busy callback does), twice each.
    Timed from the last start to the last end, since the starts themselves pay CPython's
    hand-over on the starting thread: the consumers' share of the lock beside the spinner."""
    source = manager()
    spinning, stopping, inside = threading.Event(), threading.Event(), threading.Event()

    def busy(data: Any, error: str | None) -> None:
        if data is None or inside.is_set():
            return
        inside.set()
        while not stopping.is_set():
            spinning.wait()  # the lock given back while it is not to spin
            count = 0
            while spinning.is_set() and not stopping.is_set():
                count += 1

    busy_stream = source.create_device(f"pattern=counter chunk={chunk}").start_read_stream(0, busy)
    inside.wait()
    seconds: dict[str, list[float]] = {"alone": [], "beside_spinning": []}
    for _ in range(2):
        for name in seconds:
            if name == "beside_spinning":
                spinning.set()
            ends: list[float] = []
            callbacks = [Counting(ends) for _ in range(streams)]
            devices = [source.create_device(f"pattern=counter chunk={chunk} total={bytes_per_stream} {EXTRA_OPTIONS}")
                       for _ in range(streams)]
            handles = [device.start_read_stream(0, callback, chunk_size=chunk, max_queue_elements=QUEUE_LIMIT)
                       for device, callback in zip(devices, callbacks)]
            started = time.perf_counter()
            for callback in callbacks:
                callback.ended.wait()
            seconds[name].append(max(max(ends) - started, 0.0))
            spinning.clear()
            for handle in handles:
                handle.stop()
    stopping.set()
    spinning.set()
    busy_stream.stop()
    alone, beside = statistics.median(seconds["alone"]), statistics.median(seconds["beside_spinning"])
    return {"alone_s": alone, "beside_spinning_s": beside, "speed_kept": alone / beside if beside > 0 else 1.0}


def latency(gap_us: int, samples: int) -> dict[str, Any]:
    size = 4096
    device = manager().create_device(
        f"pattern=counter chunk={size} total={size * samples} timestamp=1 "
        f"rate={size * 1_000_000 // gap_us}")
    delays = [0] * samples
    count = [0]
    ended = threading.Event()
    monotonic_ns = time.monotonic_ns

    def callback(data: Any, error: str | None) -> None:
        now = monotonic_ns()
        if data is not None:
            delays[count[0]] = now - int.from_bytes(memoryview(data)[:8], "little")
            count[0] += 1
        elif error is None:
            ended.set()

    stream = device.start_read_stream(0, callback, max_queue_elements=QUEUE_LIMIT)
    ended.wait()
    stream.stop()
    assert count[0] == samples, count[0]
    ordered = sorted(delays)
    return {f"p{label}_ns": ordered[int(quantile * (samples - 1))]
            for label, quantile in (("50", 0.5), ("99", 0.99), ("999", 0.999))}


class Touching:
    """run_bench.py's Delivery: touches the first and last byte of each delivery."""

    def __init__(self) -> None:
        self.count = 0
        self.ended = threading.Event()

    def __call__(self, data: Any, error: str | None) -> None:
        if data is not None:
            view = memoryview(data)
            view[0]
            view[-1]
            self.count += 1
        elif error is None:
            self.ended.set()
        else:
            raise SystemExit(f"stream error: {error}")


def solo(build: str, rounds: int) -> dict[str, Any]:
    sys.path.insert(0, os.path.join(build, "bench"))
    import bench_floor  # noqa: PLC0415  (built by make bench-native, not installed)

    size, count = 4096, 16384
    device = manager().create_device(f"pattern=counter chunk={size} total={size * count}")
    floor_rates, stream_rates = [], []
    for _ in range(rounds + 1):  # the first round warms up
        callback = Touching()
        seconds, failures = bench_floor.deliver(callback, size, count)
        assert failures == 0 and callback.count == count
        floor_rates.append(count / seconds)
        callback = Touching()
        started = time.perf_counter()
        stream = device.start_read_stream(0, callback, chunk_size=size,
                                          max_queue_elements=QUEUE_LIMIT)
        callback.ended.wait()
        stream_rates.append(count / (time.perf_counter() - started))
        stream.stop()
        assert callback.count == count
    floor, stream = statistics.median(floor_rates[1:]), statistics.median(stream_rates[1:])
    return {"floor_deliveries_per_s": floor, "stream_deliveries_per_s": stream,
            "stream_vs_floor": stream / floor}


# --- report ----------------------------------------------------------------------------------

PINNED_CPUS = "0,1"
HOG = (71, 65536, 2 << 20)  # streams, chunk, bytes per stream beside a spinning callback
K4, K64 = 4096, 65536
BYTES_PER_STREAM = {K4: 32 << 20, K64: 128 << 20}


def child(arguments: list[str], policy: str = "active", path: str = "") -> dict[str, Any]:
    """Runs one measurement in a fresh process; `path` goes first on its module path."""
    command = [sys.executable, os.path.abspath(__file__), *arguments]
    environment = {**os.environ, "PYTARN_WAIT_POLICY": policy}
    if path:
        environment["PYTHONPATH"] = os.pathsep.join(
            [path, *filter(None, [os.environ.get("PYTHONPATH", "")])])
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, env=environment)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def ring_supported(path: str) -> bool:
    code = ("import json, pytarn_device, pytarn_simulator; print('ring' in {o['name'] for o in "
            "json.loads(pytarn_device.get_device_manager(pytarn_simulator.library_path())"
            ".get_device_options())})")
    environment = {**os.environ, **({"PYTHONPATH": path} if path else {})}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=environment, check=True)
    return done.stdout.strip() == "True"


def configurations() -> dict[tuple, list[str]]:
    """(chunk, streams, pinned, policy, simulator options) -> the child's arguments."""
    table: dict[tuple, list[str]] = {}
    for policy in ("active", "passive"):
        for pinned, options in ((False, ""), (True, ""), (True, "ring=64")):
            for streams in (1, 8):
                table[("4k", streams, pinned, policy, options)] = [
                    *([f"--cpus={PINNED_CPUS}"] if pinned else []),
                    *([f"--options={options}"] if options else []),
                    "scale", str(streams), str(K4), str(BYTES_PER_STREAM[K4])]
        for options in ("", "ring=64"):
            for streams in (1, 16):
                table[("64k", streams, True, policy, options)] = [
                    f"--cpus={PINNED_CPUS}", *([f"--options={options}"] if options else []),
                    "scale", str(streams), str(K64), str(BYTES_PER_STREAM[K64])]
    return table


def report(build: str, rounds: int = 5, baseline: str = "") -> None:
    """With `baseline`, a directory holding another build of the packages (as installed in
    site-packages), every measurement is also run against it in the same round."""
    variants = {"this": ""} | ({"baseline": baseline} if baseline else {})
    rings = {name: ring_supported(path) for name, path in variants.items()}
    table = configurations()
    runs: dict[tuple, list[dict[str, Any]]] = {
        (name, key): [] for name in variants for key in table}
    solos: dict[str, list[dict[str, Any]]] = {name: [] for name in variants}
    hogs: dict[str, list[dict[str, Any]]] = {name: [] for name in variants}
    for number in range(rounds):
        for key, arguments in table.items():
            for name, path in variants.items():
                if key[4] and not rings[name]:
                    continue  # a build without the ring has only the rows without it
                runs[(name, key)].append(child(arguments, policy=key[3], path=path))
        for name, path in variants.items():
            solos[name].append(child(["solo", build, "3"], path=path))
            hogs[name].append(child(["hog", *map(str, HOG)], path=path))
        print(f"round {number + 1} of {rounds} done", file=sys.stderr, flush=True)

    def spread(values: list[float]) -> str:
        return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"

    def figures(name: str, key: tuple) -> str:
        size, streams, pinned, policy, options = key
        measured, alone = runs[(name, key)], runs[(name, (size, 1, pinned, policy, options))]
        if not measured:
            return "- | -"
        ratios = [run["total_deliveries_per_s"] / one["total_deliveries_per_s"]
                  for run, one in zip(measured, alone)]
        return f"{spread(ratios)} | {spread([run['slowest_vs_fastest'] for run in measured])}"

    print(f"switch interval {sys.getswitchinterval() * 1e3:g} ms, {rounds} rounds, medians "
          f"(min-max) of per-round figures; 'total vs one' is against one stream of the same "
          f"row in the same round; 2 CPUs = {PINNED_CPUS} through os.sched_setaffinity")
    header = " | ".join(f"{name}: total vs one | {name}: slowest/fastest" for name in variants)
    print(f"| chunk | streams | CPUs | policy | simulator | {header} |")
    print("|---|---|---|---|---|" + "---|---|" * len(variants))
    for key in table:
        size, streams, pinned, policy, options = key
        if streams == 1:
            continue
        cells = " | ".join(figures(name, key) for name in variants)
        print(f"| {size} | {streams} | {'2' if pinned else 'all'} | {policy} | "
              f"{options or 'ring=0'} | {cells} |")
    print()
    for name in variants:
        floor = [entry["stream_vs_floor"] for entry in solos[name]]
        print(f"{name}: one plain 4 KiB stream against the floor {spread(floor)}; floor "
              f"{statistics.median(entry['floor_deliveries_per_s'] for entry in solos[name]):,.0f}/s, "
              f"stream {statistics.median(entry['stream_deliveries_per_s'] for entry in solos[name]):,.0f}/s")
    streams, chunk, total = HOG
    for name in variants:
        print(f"{name}: {streams} streams of {total >> 20} MiB in {chunk >> 10} KiB chunks beside a callback "
              f"spinning in Python keep {spread([entry['speed_kept'] for entry in hogs[name]])} of their speed "
              f"alone ({statistics.median(entry['alone_s'] for entry in hogs[name]):.3f} s against "
              f"{statistics.median(entry['beside_spinning_s'] for entry in hogs[name]):.3f} s)")


def main() -> None:
    global EXTRA_OPTIONS
    arguments = sys.argv[1:]
    while arguments and arguments[0].startswith("--"):
        flag, _, value = arguments.pop(0).partition("=")
        if flag == "--cpus":
            # Before any thread starts, so that every thread of the process inherits it.
            os.sched_setaffinity(0, {int(cpu) for cpu in value.split(",")})
        elif flag == "--options":
            EXTRA_OPTIONS = value
        else:
            raise SystemExit(f"unknown flag {flag}")
    kind, *arguments = arguments
    if kind == "report":
        baseline = [argument for argument in arguments if argument.startswith("--baseline=")]
        numbers = [int(argument) for argument in arguments[1:] if argument not in baseline]
        report(arguments[0], *numbers, baseline=baseline[0].partition("=")[2] if baseline else "")
        return
    measure = {"idle": idle, "scale": scale, "hog": hog, "latency": latency, "solo": solo}[kind]
    numbers = [int(argument) if argument.isdigit() else float(argument) if argument.replace(".", "", 1).isdigit()
               else argument for argument in arguments]
    print(json.dumps(measure(*numbers)))


if __name__ == "__main__":
    main()
