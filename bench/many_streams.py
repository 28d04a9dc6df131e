"""One measurement of many streams in one process, printed as a JSON line; run_bench.py runs it.

    python bench/many_streams.py idle STREAMS [ACTIVE_BYTES]
    python bench/many_streams.py scale STREAMS CHUNK BYTES_PER_STREAM [ZERO_FILL_PLUGIN]
    python bench/many_streams.py latency GAP_US SAMPLES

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
latency: a 4 KiB chunk every GAP_US microseconds, stamped by the device thread; the delay from
the stamp to the callback, in ns.
"""

from __future__ import annotations

import json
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
        options = f"pattern=counter chunk={chunk} total={bytes_per_stream}"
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


def main() -> None:
    kind, *arguments = sys.argv[1:]
    measure = {"idle": idle, "scale": scale, "latency": latency}[kind]
    numbers = [int(argument) if argument.isdigit() else argument for argument in arguments]
    print(json.dumps(measure(*numbers)))


if __name__ == "__main__":
    main()
