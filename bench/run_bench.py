"""Runs every stream benchmark case, prints a table of medians and writes the results and a chart.

    python bench/run_bench.py BENCH_BUILD_DIR [--without-clock NO_CLOCK_BUILD_DIR] [--output DIR]
    python bench/run_bench.py BENCH_BUILD_DIR --cases NAME[,NAME...] [--runs N]

results.json and results.png go into BENCH_BUILD_DIR unless --output names another directory:
`make bench-publish` copies them into docs/, where a person updates them on purpose.

BENCH_BUILD_DIR is the build tree of `make bench` (it holds bench_floor, the ctypes peer
library, the invoke-timing and the zero-fill plug-ins, and the modules built beside them).
`--cases` times only the throughput cases named and prints their figures as one JSON line (the
modules are whatever PYTHONPATH finds: an A/B of two builds runs it in turn against each);
`--without-clock` adds the cost of the readers' hand-over clock read, from such runs against
BENCH_BUILD_DIR's modules and NO_CLOCK_BUILD_DIR's, built with PYTARN_NO_HANDOVER_CLOCK. Every case runs RUNS times after one
verifying pass: the verifying pass checks every delivered byte against the device's pattern
(outside the timing), the timed runs only touch the first and last byte of each delivery, except
the `_read` cases, whose callback reads every byte. So "payload GB/s" (deliveries per second
times the chunk size) is a bandwidth only for the `_read` cases. The throughput cases are timed
in rounds of one run each, so that the ratios between them are taken over the same stretches of
the machine's time. The many-stream tables (idle cost, scaling, wake-up latency) run each
measurement in a child process (bench/many_streams.py), some pinned to two CPUs with taskset,
in rounds as well. Figures only, no limits: the targets are judged from the printed ratios.
"""

from __future__ import annotations

import argparse
import array
import asyncio
import ctypes
import json
import os
import platform
import queue
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable

# numpy (only used to verify) must not start a thread pool that spins beside the cases.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import pytarn_device
import pytarn_simulator
import pytarn_stream

RUNS = 5
KIB = 1024
MIB = 1024 * KIB
STREAM_BYTES = 64 * MIB          # bytes per throughput case
BUSY_BYTES = 256 * MIB           # busy-main cases: long enough for many lock hand-overs
HANDOFF_BYTES = 16 * MIB         # the per-delivery handoff baseline is many times slower
QUEUE_LIMIT = 1 << 20            # room for a whole case: the producer may outrun the consumer
# Deliveries of a floor or zero-fill case at least, whatever the chunk size: their chunks are
# reused, so bytes cost nothing, and fewer deliveries would time the start more than the stream.
MIN_DELIVERIES = 16384
LATENCY_SAMPLES = 10_000
LATENCY_RATE = 80 * MIB          # 4 KiB chunks at ~20k/s: the queue stays empty between chunks
PAUSE_PROBE_SECONDS = 0.25       # before each idle-main latency run: how often the machine stalls
PAUSE_NS = 20_000                # a stall the latency tail can see: as long as the p99 target
ADMISSION_INVOKES = 100_000
ADMISSION_CHUNK = 256            # admission does not touch the bytes; small chunks bound memory
PERCENTILE_KEYS = ("p50_ns", "p99_ns", "p999_ns")  # the figures of every timed case
IDLE_SECONDS = 1.0
POLICY_VARIABLE = "PYTARN_WAIT_POLICY"
POLICIES = ("active", "passive")
TABLE_RUNS = 3                   # rounds of the many-stream tables
PINNED = ["taskset", "-c", "0,1"]  # two CPUs, for the pinned rows
IDLE_COUNTS = (1, 4, 16, 64)
SCALE_COUNTS = (1, 2, 4, 8, 16)
SCALE_BYTES = {4 * 1024: 32 * 1024 * 1024, 64 * 1024: 128 * 1024 * 1024}  # per stream
# Where the scaling table's streams come from, with the simulator options they add: the
# simulator as it is, the simulator with a ring of 64 buffers per stream (its producers wait
# for the consumers, as a device does), and the zero-fill plug-in.
SCALE_SOURCES = {"simulator": "", "simulator_ring64": "ring=64", "zero_fill": ""}
BESIDE_IDLE = 16                 # idle streams beside one active one
BESIDE_BYTES = 64 * 1024 * 1024  # the active stream's bytes
WAKE_GAP_US = 2000               # between chunks: ten poll windows, so a passive consumer sleeps
WAKE_SAMPLES = 1000
CLOCK_CASE = "reader_read_many_4k"
CLOCK_ROUNDS = 6                 # child processes of each build, alternating

HERE = Path(__file__).resolve().parent
EXPECTED = np.arange(max(STREAM_BYTES, BUSY_BYTES) // 4, dtype="<u4").view(np.uint8)


class Delivery:
    """The same minimal callback for every case: touch the first and last byte of the data.
    The end of the stream (None, None) sets `ended`; error texts are kept for the report."""

    def __init__(self) -> None:
        self.ended = threading.Event()
        self.done: list[int] = []
        self.errors: list[str] = []
        self.count = 0

    def __call__(self, data: Any, error: str | None) -> None:
        if data is not None:
            view = memoryview(data)
            view[0]
            view[-1]
            self.count += 1
        elif error is None:
            self.done.append(1)
            self.ended.set()
        else:
            self.errors.append(error)


class ReadingDelivery(Delivery):
    """Reads every byte of the data (a NumPy sum over it as 64-bit words), so that rate times
    size is a bandwidth."""

    def __call__(self, data: Any, error: str | None) -> None:
        if data is not None:
            np.frombuffer(data, dtype=np.uint64).sum()
            self.count += 1
        else:
            super().__call__(data, error)


class VerifyingDelivery(Delivery):
    """Checks every byte against the stream pattern at the running offset (or, for peers that
    hand over one reused chunk, against the pattern from offset 0; for the zero-fill plug-in,
    against zeros)."""

    def __init__(self, reused_chunk: bool = False, zeros: bool = False) -> None:
        super().__init__()
        self.offset = 0
        self.deliveries = 0
        self.reused_chunk = reused_chunk
        self.zeros = zeros
        self.mismatches = 0

    def __call__(self, data: Any, error: str | None) -> None:
        if data is None:
            super().__call__(data, error)
            return
        got = np.frombuffer(memoryview(data).cast("B"), dtype=np.uint8)
        start = 0 if self.reused_chunk else self.offset
        if self.zeros:
            if got.any():
                self.mismatches += 1
        elif not np.array_equal(got, EXPECTED[start:start + got.size]):
            self.mismatches += 1
        self.offset += got.size
        self.deliveries += 1

    def check(self, name: str, total: int) -> None:
        if self.mismatches or self.errors or self.offset != total:
            raise SystemExit(f"{name}: verification failed: {self.mismatches} bad deliveries, "
                             f"{self.offset} of {total} bytes, errors {self.errors[:3]}")


class BusyMain:
    """The main thread's busy Python loop; runs until `done` becomes true."""

    @staticmethod
    def spin(done: list[int]) -> int:
        iterations = 0
        while not done:
            iterations += 1
        return iterations


# --- the cases ---------------------------------------------------------------------------

class Bench:
    def __init__(self, build: Path) -> None:
        sys.path.insert(0, str(build / "bench"))
        import bench_floor  # noqa: PLC0415  (built by make bench, not installed)

        self.floor = bench_floor
        self.peer = ctypes.CDLL(str(build / "bench" / "libbench_ctypes_peer.so"))
        self.chunk_function = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t)
        for name in ("deliver_from_own_thread", "deliver_from_caller"):
            function = getattr(self.peer, name)
            function.argtypes = [self.chunk_function, ctypes.c_size_t, ctypes.c_size_t]
            function.restype = ctypes.c_int
        self.simulator = pytarn_device.get_device_manager(pytarn_simulator.library_path())
        self.timing = pytarn_device.get_device_manager(build / "bench" / "libbench_timing_plugin.so")
        self.zero_fill = pytarn_device.get_device_manager(
            build / "bench" / "libbench_zero_fill_plugin.so")

    # Each runner takes the callback and returns the wall seconds of the case.

    def floor_run(self, size: int, count: int) -> Callable[[Delivery], float]:
        def run(callback: Delivery) -> float:
            # The floor's own time of its calls: its start (a thread, the chunk's pattern) is
            # not what it stands for.
            elapsed, failures = self.floor.deliver(callback, size, count)
            assert failures == 0
            return elapsed
        return run

    def ctypes_run(self, size: int, count: int, own_thread: bool) -> Callable[[Delivery], float]:
        deliver = self.peer.deliver_from_own_thread if own_thread else self.peer.deliver_from_caller

        def run(callback: Delivery) -> float:
            def on_chunk(pointer: int, length: int) -> None:
                # memoryview indexes only native formats; ctypes arrays export '<B'.
                callback(memoryview((ctypes.c_ubyte * length).from_address(pointer)).cast("B"), None)
            function = self.chunk_function(on_chunk)
            started = time.perf_counter()
            result = deliver(function, size, count)
            elapsed = time.perf_counter() - started
            assert result == 0
            return elapsed
        return run

    @staticmethod
    def python_run(size: int, count: int, busy: list | None = None) -> Callable[[Delivery], float]:
        source = memoryview(EXPECTED)

        def run(callback: Delivery) -> float:
            chunks: queue.Queue[memoryview | None] = queue.Queue()

            def produce() -> None:
                # Views of the source, as a device hands over chunks it has already filled:
                # the producer copies nothing.
                for index in range(count):
                    chunks.put(source[index * size:(index + 1) * size])
                chunks.put(None)

            def consume() -> None:
                while (chunk := chunks.get()) is not None:
                    callback(chunk, None)
                callback(None, None)

            threads = [threading.Thread(target=produce), threading.Thread(target=consume)]
            started = time.perf_counter()
            for thread in threads:
                thread.start()
            progress = BusyMain.spin(callback.done) if busy is not None else None
            callback.ended.wait()
            elapsed = time.perf_counter() - started
            for thread in threads:
                thread.join()
            if busy is not None:
                busy.append(progress / elapsed)
            return elapsed
        return run

    def stream_run(self, size: int, total: int, mode: str = "owned", alignment: int | None = None,
                   busy: list | None = None, hold_one_delivery: bool = False,
                   zero_fill: bool = False, policy: str | None = None,
                   switch_interval: float | None = None) -> Callable[[Delivery], float]:
        def run(callback: Delivery) -> float:
            if zero_fill:
                device = self.zero_fill.create_device(f"chunk={size} total={total}")
            else:
                device = self.simulator.create_device(
                    f"pattern=counter chunk={size} total={total} mode={mode}")
            interval = sys.getswitchinterval()
            if hold_one_delivery:
                # The consumer reads its hold bound at the start: a tiny one makes every lock
                # hold one delivery long, the handoff per delivery the hold policy replaces.
                sys.setswitchinterval(1e-6)
            elif switch_interval is not None:
                sys.setswitchinterval(switch_interval)
            if policy is not None:
                os.environ[POLICY_VARIABLE] = policy  # read by the start below
            started = time.perf_counter()
            if alignment is None:
                stream = device.start_read_stream(0, callback, chunk_size=size,
                                                  max_queue_elements=QUEUE_LIMIT)
            else:
                stream = device.start_aligned_read_stream(0, alignment, callback, chunk_size=size,
                                                          max_queue_elements=QUEUE_LIMIT)
            os.environ.pop(POLICY_VARIABLE, None)
            if switch_interval is None:
                sys.setswitchinterval(interval)
            progress = BusyMain.spin(callback.done) if busy is not None else None
            callback.ended.wait()
            elapsed = time.perf_counter() - started
            sys.setswitchinterval(interval)
            stream.stop()
            if busy is not None:
                busy.append(progress / elapsed)
            return elapsed
        return run

    def reader_run(self, size: int, total: int, how: str = "loop", alignment: int | None = None
                   ) -> Callable[[Delivery], float]:
        """A pytarn_stream reader drained by this thread: `for chunk in reader`, read_many(64),
        `async for` or aread_many(64). Timed, the loop body is the callback's (touch the first
        and last byte) written in line; verifying, each chunk goes to the verifying callback."""
        def drain(reader: Any, callback: Delivery) -> None:
            timed = type(callback) is Delivery
            count = 0
            if how == "loop":
                for chunk in reader:
                    if timed:
                        view = memoryview(chunk)
                        view[0]
                        view[-1]
                        count += 1
                    else:
                        callback(chunk, None)
            elif how == "read_many":
                while chunks := reader.read_many(64):
                    for chunk in chunks:
                        if timed:
                            view = memoryview(chunk)
                            view[0]
                            view[-1]
                            count += 1
                        else:
                            callback(chunk, None)
            elif how == "aread_many":
                async def batches() -> int:
                    counted = 0
                    while chunks := await reader.aread_many(64):
                        for chunk in chunks:
                            if timed:
                                view = memoryview(chunk)
                                view[0]
                                view[-1]
                                counted += 1
                            else:
                                callback(chunk, None)
                    return counted
                count = asyncio.run(batches())
            else:
                async def main() -> int:
                    counted = 0
                    async for chunk in reader:
                        if timed:
                            view = memoryview(chunk)
                            view[0]
                            view[-1]
                            counted += 1
                        else:
                            callback(chunk, None)
                    return counted
                count = asyncio.run(main())
            callback.count += count
            callback(None, None)

        def run(callback: Delivery) -> float:
            device = self.simulator.create_device(f"pattern=counter chunk={size} total={total}")
            started = time.perf_counter()
            with pytarn_stream.open_reader(device, 0, alignment, chunk_size=size,
                                           max_queue_elements=QUEUE_LIMIT) as reader:
                drain(reader, callback)
            return time.perf_counter() - started
        return run

    def fill_run(self, size: int, block: int, total: int, how: str, zero_fill: bool = False
                 ) -> Callable[[Delivery], float]:
        """Fixed-size blocks from a reader: read_into a preallocated NumPy array of `block`
        bytes, or (`how` "copy") iterating the reader and copying each chunk into that array
        with NumPy, as a script without read_into would. One delivery per full block; the last,
        short one too."""
        def fill(reader: Any, array: np.ndarray, callback: Delivery) -> None:
            if how == "read_into":
                while filled := reader.read_into(array):
                    callback(array[:filled], None)
            else:
                filled = 0
                for chunk in reader:
                    data = np.frombuffer(chunk, dtype=np.uint8)
                    while data.size:
                        taken = min(data.size, block - filled)
                        array[filled:filled + taken] = data[:taken]
                        data = data[taken:]
                        filled += taken
                        if filled == block:
                            callback(array, None)
                            filled = 0
                if filled:
                    callback(array[:filled], None)
            callback(None, None)

        def run(callback: Delivery) -> float:
            if zero_fill:
                device = self.zero_fill.create_device(f"chunk={size} total={total}")
            else:
                device = self.simulator.create_device(f"pattern=counter chunk={size} total={total}")
            array = np.empty(block, dtype=np.uint8)
            array.fill(0)  # its pages are there before the timing starts
            started = time.perf_counter()
            with pytarn_stream.open_reader(device, 0, chunk_size=size,
                                           max_queue_elements=QUEUE_LIMIT) as reader:
                fill(reader, array, callback)
            return time.perf_counter() - started
        return run

    # Measurements of other kinds: each returns a dict of figures for one run.

    def admission(self, busy: bool, period_ns: int = 0) -> dict[str, float]:
        device = self.timing.create_device(
            f"chunk={ADMISSION_CHUNK} count={ADMISSION_INVOKES} period_ns={period_ns}")
        callback = Delivery()
        holder = threading.Thread(target=BusyMain.spin, args=(callback.done,)) if busy else None
        if holder:
            holder.start()
        stream = device.start_read_stream(0, callback, max_queue_elements=QUEUE_LIMIT)
        callback.ended.wait()
        stream.stop()
        if holder:
            holder.join()
        status = json.loads(device.get_status())
        growth, steady = status["growth"], status["steady"]
        assert (growth["invokes"] == steady["invokes"] == ADMISSION_INVOKES and status["drained"]
                and not callback.errors), status
        # The steady pass is the admission figure; the growth pass, into a queue that starts
        # empty, carries the first touch of every block the queue allocates as it grows.
        return {**{key: steady[key] for key in PERCENTILE_KEYS},
                **{"growth_" + key: growth[key] for key in PERCENTILE_KEYS},
                "clock_ns": status["clock_ns"]}

    def latency(self, busy: bool) -> dict[str, float]:
        size = 4 * KIB
        device = self.simulator.create_device(
            f"pattern=counter chunk={size} total={size * LATENCY_SAMPLES} timestamp=1 "
            f"rate={LATENCY_RATE}")
        # Written in place, into memory touched before the run: a growing list makes the
        # consumer thread fault in fresh pages between deliveries, which a virtual machine's
        # host serves slowly, and the delivery after such a fault would carry its cost.
        samples = array.array("q", bytes(8 * LATENCY_SAMPLES))
        count = [0]
        ended = threading.Event()
        done: list[int] = []
        monotonic_ns = time.monotonic_ns

        def callback(data: Any, error: str | None) -> None:
            now = monotonic_ns()
            if data is not None:
                samples[count[0]] = now - int.from_bytes(memoryview(data)[:8], "little")
                count[0] += 1
            elif error is None:
                done.append(1)
                ended.set()

        # Taken just before the run, while nothing else of ours runs: the stalls that the
        # consumer thread would meet too, and that no code of ours can shorten.
        pauses = None if busy else self.machine_pauses()
        stream = device.start_read_stream(0, callback, max_queue_elements=QUEUE_LIMIT)
        if busy:
            BusyMain.spin(done)
        ended.wait()
        stream.stop()
        assert count[0] == LATENCY_SAMPLES, count[0]
        ordered = sorted(samples)
        figures = {f"p{label}_ns": ordered[int(q * (len(ordered) - 1))]
                   for label, q in (("50", 0.5), ("99", 0.99), ("999", 0.999))}
        return figures if pauses is None else {**figures, **pauses}

    @staticmethod
    def machine_pauses() -> dict[str, float]:
        """Gaps of at least PAUSE_NS between two clock reads of a thread that only reads the
        clock, alone in the process. On a virtual machine whose host preempts its CPUs, these
        are the stalls behind the idle-main latency tail: they stop the consumer thread while
        the device thread, resumed first, stamps and hands over chunks that then wait."""
        clock = time.perf_counter_ns
        started = previous = clock()
        until = started + int(PAUSE_PROBE_SECONDS * 1e9)
        count = lost = 0
        while previous < until:
            now = clock()
            if now - previous >= PAUSE_NS:
                count += 1
                lost += now - previous
            previous = now
        wall = previous - started
        return {"machine_pauses_per_s": count * 1e9 / wall, "machine_paused_share": lost / wall}

    def reader_latency(self) -> dict[str, float]:
        """From the device thread's stamp in a chunk to read() returning it, the reader blocked."""
        size = 4 * KIB
        device = self.simulator.create_device(
            f"pattern=counter chunk={size} total={size * LATENCY_SAMPLES} timestamp=1 "
            f"rate={LATENCY_RATE}")
        samples = array.array("q", bytes(8 * LATENCY_SAMPLES))
        monotonic_ns = time.monotonic_ns
        count = 0
        with pytarn_stream.open_reader(device, 0, max_queue_elements=QUEUE_LIMIT) as reader:
            read = reader.read
            while (chunk := read()) is not None:
                samples[count] = monotonic_ns() - int.from_bytes(memoryview(chunk)[:8], "little")
                count += 1
        assert count == LATENCY_SAMPLES, count
        ordered = sorted(samples)
        return {f"p{label}_ns": ordered[int(q * (len(ordered) - 1))]
                for label, q in (("50", 0.5), ("99", 0.99), ("999", 0.999))}

    @staticmethod
    def idle_readers(count: int = 16) -> dict[str, float]:
        """`count` readers, each blocked in read() on its own thread, of streams that send
        nothing: the process's CPU seconds per wall second while they wait."""
        manager = pytarn_device.get_device_manager(pytarn_simulator.library_path())
        readers = [pytarn_stream.open_reader(manager.create_device("pattern=counter chunk=65536 rate=1"), 0)
                   for _ in range(count)]
        threads = [threading.Thread(target=reader.read) for reader in readers]
        for thread in threads:
            thread.start()
        time.sleep(0.1)
        cpu, wall = time.process_time(), time.perf_counter()
        time.sleep(IDLE_SECONDS)
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        for reader in readers:
            reader.close()
        for thread in threads:
            thread.join()
        return {"cpu_s_per_wall_s": cpu / wall}

    def idle_cost(self) -> dict[str, float]:
        # The first chunk is due after 65536 s: the stream runs and receives nothing.
        device = self.simulator.create_device("pattern=counter chunk=65536 rate=1")
        stream = device.start_read_stream(0, Delivery())
        time.sleep(0.1)
        cpu, wall = time.process_time(), time.perf_counter()
        time.sleep(IDLE_SECONDS)
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        stream.stop()
        return {"cpu_s_per_wall_s": cpu / wall}

    @staticmethod
    def solo_progress() -> float:
        done: list[int] = []
        timer = threading.Timer(0.5, done.append, (1,))
        started = time.perf_counter()
        timer.start()
        iterations = BusyMain.spin(done)
        return iterations / (time.perf_counter() - started)


# --- running, tabulating, writing ----------------------------------------------------------

def summarise(values: list[float]) -> dict[str, float]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


class Results:
    """Figures per case. Throughput cases are registered (and verified) first and timed
    together in rounds, one run of every case per round: a slow stretch of the machine then
    costs every case a run alike, instead of all the runs of the cases it happens to meet, and
    the ratios between cases stay fair. With `only`, every other case is skipped."""

    def __init__(self, only: set[str] | None = None) -> None:
        self.cases: dict[str, dict[str, Any]] = {}
        self.pending: list[dict[str, Any]] = []
        self.only = only

    def wanted(self, name: str) -> bool:
        return self.only is None or name in self.only

    def throughput(self, name: str, run: Callable[[Delivery], float], chunk_size: int, total: int,
                   alignment: int | None = None, deliveries: int | None = None,
                   reused_chunk: bool = False, busy: list | None = None, zeros: bool = False,
                   reads_every_byte: bool = False) -> None:
        if not self.wanted(name):
            return
        verifier = VerifyingDelivery(reused_chunk, zeros)
        run(verifier)
        verifier.check(name, chunk_size * (total // chunk_size) if reused_chunk else total)
        if busy is not None:
            busy.clear()
        self.pending.append({
            "case": {"name": name, "chunk_size": chunk_size, "alignment": alignment,
                     "deliveries": verifier.deliveries if deliveries is None else deliveries,
                     "bytes": total, "reads_every_byte": reads_every_byte},
            "run": run, "busy": busy, "runs": [],
            "callback": ReadingDelivery if reads_every_byte else Delivery})

    def run_rounds(self) -> None:
        """Times the registered throughput cases, RUNS rounds of one run each."""
        for _ in range(RUNS):
            for entry in self.pending:
                case = entry["case"]
                callback = entry["callback"]()
                seconds = entry["run"](callback)
                if callback.errors or callback.count != case["deliveries"]:
                    raise SystemExit(f"{case['name']}: {callback.count} of {case['deliveries']} "
                                     f"deliveries, errors {callback.errors[:3]}")
                entry["runs"].append({"seconds": seconds,
                                      "deliveries_per_s": case["deliveries"] / seconds,
                                      "gb_per_s": case["bytes"] / seconds / 1e9})
        for entry in self.pending:
            case, runs = entry["case"], entry["runs"]
            for key in ("deliveries_per_s", "gb_per_s"):
                case[key] = statistics.median(run[key] for run in runs)
                case[key + "_range"] = [min(run[key] for run in runs), max(run[key] for run in runs)]
            if entry["busy"] is not None:
                for run_figures, progress in zip(runs, entry["busy"]):
                    run_figures["main_iterations_per_s"] = progress
            case["runs"] = runs
            self.cases[case["name"]] = case
            print(f"  {case['name']}: {case['deliveries_per_s']:,.0f}/s", flush=True)
        self.pending = []

    def figures(self, name: str, measure: Callable[[], dict[str, float]],
                **fields: Any) -> None:
        if not self.wanted(name):
            return
        measure()  # warm-up
        runs = [measure() for _ in range(RUNS)]
        case: dict[str, Any] = {"name": name, **fields}
        for key in runs[0]:
            values = [run[key] for run in runs]
            case[key] = statistics.median(values)
            case[key + "_range"] = [min(values), max(values)]
        case["runs"] = runs
        self.cases[name] = case
        print(f"  {name}: " + ", ".join(f"{key} {case[key]:,.3g}" for key in runs[0]), flush=True)

    def memcpy(self, floor: Any, size: int) -> None:
        if not self.wanted(f"memcpy_{label(size)}"):
            return
        floor.copy(size, STREAM_BYTES)  # warm-up; also checks the copied bytes
        runs = []
        for _ in range(RUNS):
            seconds = floor.copy(size, STREAM_BYTES)
            runs.append({"seconds": seconds, "gb_per_s": STREAM_BYTES / seconds / 1e9,
                         "deliveries_per_s": STREAM_BYTES / size / seconds})
        name = f"memcpy_{label(size)}"
        case = {"name": name, "chunk_size": size, "alignment": None, "bytes": STREAM_BYTES}
        for key in ("deliveries_per_s", "gb_per_s"):
            case[key] = statistics.median(run[key] for run in runs)
            case[key + "_range"] = [min(run[key] for run in runs), max(run[key] for run in runs)]
        case["runs"] = runs
        self.cases[name] = case
        print(f"  {name}: {case['gb_per_s']:.1f} GB/s", flush=True)


class ManyStreams:
    """The tables of many streams: each measurement is a child process of many_streams.py,
    pinned to two CPUs or not, under one wait policy; all configurations of a table are run
    once per round, TABLE_RUNS rounds, and the medians reported."""

    def __init__(self, build: Path) -> None:
        self.zero_fill = str(build / "bench" / "libbench_zero_fill_plugin.so")

    @staticmethod
    def child(kind: str, *arguments: Any, pinned: bool, policy: str,
              options: str = "") -> dict[str, Any]:
        command = [*(PINNED if pinned else []), sys.executable, str(HERE / "many_streams.py"),
                   *([f"--options={options}"] if options else []),
                   kind, *(str(argument) for argument in arguments)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=900,
                              env={**os.environ, POLICY_VARIABLE: policy})
        if done.returncode != 0:
            raise SystemExit(f"{' '.join(command)} failed:\n{done.stderr}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    @staticmethod
    def rounds(configurations: dict[tuple, Callable[[], dict[str, Any]]]
               ) -> list[dict[str, Any]]:
        runs: dict[tuple, list[dict[str, Any]]] = {key: [] for key in configurations}
        for _ in range(TABLE_RUNS):
            for key, measure in configurations.items():
                runs[key].append(measure())
        rows = []
        for key, measured in runs.items():
            row: dict[str, Any] = dict(key)
            for name, value in measured[0].items():
                if isinstance(value, (int, float)):
                    values = [run[name] for run in measured]
                    row[name] = statistics.median(values)
                    row[name + "_range"] = [min(values), max(values)]
            row["runs"] = measured
            rows.append(row)
        return rows

    def idle_cost(self) -> list[dict[str, Any]]:
        return self.rounds({
            (("streams", count), ("policy", policy), ("pinned", pinned)):
                (lambda count=count, policy=policy, pinned=pinned:
                 self.child("idle", count, pinned=pinned, policy=policy))
            for count in IDLE_COUNTS for policy in POLICIES for pinned in (False, True)})

    def beside_idle(self) -> list[dict[str, Any]]:
        return self.rounds({
            (("idle_streams", idle), ("policy", policy), ("pinned", pinned)):
                (lambda idle=idle, policy=policy, pinned=pinned:
                 self.child("idle", idle, BESIDE_BYTES, pinned=pinned, policy=policy))
            for idle in (0, BESIDE_IDLE) for policy in POLICIES for pinned in (False, True)})

    def scaling(self) -> list[dict[str, Any]]:
        return self.rounds({
            (("streams", count), ("chunk_size", size), ("source", source), ("pinned", pinned)):
                (lambda count=count, size=size, source=source, pinned=pinned:
                 self.child("scale", count, size, SCALE_BYTES[size],
                            *([self.zero_fill] if source == "zero_fill" else []),
                            pinned=pinned, policy="active", options=SCALE_SOURCES[source]))
            for source in SCALE_SOURCES for size in SCALE_BYTES
            for pinned in (False, True) for count in SCALE_COUNTS})

    def wake_latency(self) -> list[dict[str, Any]]:
        return self.rounds({
            (("gap_us", WAKE_GAP_US), ("policy", policy)):
                (lambda policy=policy:
                 self.child("latency", WAKE_GAP_US, WAKE_SAMPLES, pinned=False, policy=policy))
            for policy in POLICIES})

    def run(self) -> dict[str, list[dict[str, Any]]]:
        tables = {}
        for name in ("idle_cost", "beside_idle", "wake_latency", "scaling"):
            started = time.perf_counter()
            tables[name] = getattr(self, name)()
            print(f"  {name}: {len(tables[name])} rows in {time.perf_counter() - started:.0f} s",
                  flush=True)
        return tables


def label(size: int) -> str:
    return f"{size // MIB}m" if size >= MIB else f"{size // KIB}k"


def busy_main(bench: Bench, results: Results) -> None:
    """The busy-main cases: how far the main thread's own loop gets while 4 KiB deliveries run."""
    k4 = 4 * KIB
    solo = [bench.solo_progress() for _ in range(RUNS)]
    results.cases["main_loop_solo"] = {"name": "main_loop_solo",
                                       "main_iterations_per_s": statistics.median(solo),
                                       "main_iterations_per_s_range": [min(solo), max(solo)],
                                       "runs": [{"main_iterations_per_s": value} for value in solo]}
    print(f"  main_loop_solo: {statistics.median(solo):,.0f} iterations/s", flush=True)
    progress: dict[str, list[float]] = {}
    for name, total, make in (
        ("plain_4k_busy_main", BUSY_BYTES,
         lambda busy: bench.stream_run(k4, BUSY_BYTES, busy=busy)),
        ("plain_4k_busy_main_handoff_per_delivery", HANDOFF_BYTES,
         lambda busy: bench.stream_run(k4, HANDOFF_BYTES, busy=busy, hold_one_delivery=True)),
        ("python_queue_4k_busy_main", BUSY_BYTES,
         lambda busy: bench.python_run(k4, BUSY_BYTES // k4, busy=busy)),
    ):
        progress[name] = []
        results.throughput(name, make(progress[name]), k4, total, busy=progress[name])
    results.run_rounds()
    for name in progress:
        case = results.cases[name]
        share = [run["main_iterations_per_s"] / statistics.median(solo) for run in case["runs"]]
        case["main_progress_vs_solo"] = statistics.median(share)
        case["main_progress_vs_solo_range"] = [min(share), max(share)]


def run_all(bench: Bench, only: set[str] | None = None) -> Results:
    results = Results(only)
    k4, k64, m1 = 4 * KIB, 64 * KIB, MIB
    chunks_4k = STREAM_BYTES // k4
    print(f"{STREAM_BYTES // MIB} MiB per simulator case, at least {MIN_DELIVERIES} deliveries per "
          f"floor and zero-fill case, {RUNS} runs each (median, min-max)", flush=True)
    def reused(size: int) -> int:
        return max(STREAM_BYTES, size * MIN_DELIVERIES)

    for size in (k4, k64, m1):
        results.throughput(f"floor_{label(size)}", bench.floor_run(size, reused(size) // size),
                           size, reused(size), reused_chunk=True)
    results.throughput("ctypes_own_thread_4k", bench.ctypes_run(k4, chunks_4k, True), k4,
                       STREAM_BYTES, reused_chunk=True)
    results.throughput("ctypes_from_python_thread_4k", bench.ctypes_run(k4, chunks_4k, False), k4,
                       STREAM_BYTES, reused_chunk=True)
    results.throughput("python_queue_4k", bench.python_run(k4, chunks_4k), k4, STREAM_BYTES)
    for size in (k4, k64, m1):
        results.throughput(f"plain_{label(size)}", bench.stream_run(size, STREAM_BYTES), size,
                           STREAM_BYTES)
    # The module's own cost at every size, without the simulator's pattern fill.
    for size in (k4, k64, m1):
        results.throughput(f"zero_fill_{label(size)}",
                           bench.stream_run(size, reused(size), zero_fill=True), size,
                           reused(size), zeros=True)
    # Bandwidth: the callback reads every byte, for the floor and the streams alike.
    for size in (k4, k64, m1):
        results.throughput(f"floor_{label(size)}_read",
                           bench.floor_run(size, reused(size) // size), size, reused(size),
                           reused_chunk=True, reads_every_byte=True)
        results.throughput(f"plain_{label(size)}_read", bench.stream_run(size, STREAM_BYTES),
                           size, STREAM_BYTES, reads_every_byte=True)
        results.throughput(f"zero_fill_{label(size)}_read",
                           bench.stream_run(size, reused(size), zero_fill=True), size,
                           reused(size), zeros=True, reads_every_byte=True)
    # The wait policy on a busy stream, and a short switch interval.
    results.throughput("plain_4k_passive", bench.stream_run(k4, STREAM_BYTES, policy="passive"),
                       k4, STREAM_BYTES)
    results.throughput("zero_fill_4k_passive",
                       bench.stream_run(k4, STREAM_BYTES, zero_fill=True, policy="passive"),
                       k4, STREAM_BYTES, zeros=True)
    results.throughput("zero_fill_4k_switch_1ms",
                       bench.stream_run(k4, STREAM_BYTES, zero_fill=True, switch_interval=0.001),
                       k4, STREAM_BYTES, zeros=True)
    results.throughput("borrowed_64k", bench.stream_run(k64, STREAM_BYTES, mode="borrowed"), k64,
                       STREAM_BYTES)
    for alignment in (4096, 1000, 1):
        results.throughput(f"aligned_64k_a{alignment}",
                           bench.stream_run(k64, STREAM_BYTES, alignment=alignment), k64,
                           STREAM_BYTES, alignment=alignment)
    for how in ("loop", "read_many", "async", "aread_many"):
        results.throughput(f"reader_{how}_4k", bench.reader_run(k4, STREAM_BYTES, how), k4, STREAM_BYTES)
    # Fixed 1 MiB blocks from 64 KiB chunks: the deliveries are the blocks.
    for source, zero_fill in (("", False), ("zero_fill_", True)):
        for how in ("read_into", "copy"):
            results.throughput(f"reader_{source}{how}_1m_from_64k",
                               bench.fill_run(k64, m1, STREAM_BYTES, how, zero_fill), m1,
                               STREAM_BYTES, zeros=zero_fill)
    results.throughput("reader_64k", bench.reader_run(k64, STREAM_BYTES), k64, STREAM_BYTES)
    results.throughput("reader_aligned_64k_a4096", bench.reader_run(k64, STREAM_BYTES, alignment=4096), k64,
                       STREAM_BYTES, alignment=4096)
    results.run_rounds()
    for size in (k4, k64, m1):
        results.memcpy(bench.floor, size)

    # The main thread busy in a Python loop while the deliveries run.
    busy_cases = ("plain_4k_busy_main", "plain_4k_busy_main_handoff_per_delivery",
                  "python_queue_4k_busy_main")
    if any(results.wanted(name) for name in busy_cases):
        busy_main(bench, results)

    # Chunks as fast as the device thread can hand them over, then one every 4 us (the
    # consumer then polls between invokes and shares the queue's cache lines with them).
    results.figures("admission", lambda: bench.admission(busy=False), chunk_size=ADMISSION_CHUNK)
    results.figures("admission_python_holds_lock", lambda: bench.admission(busy=True),
                    chunk_size=ADMISSION_CHUNK)
    results.figures("admission_paced_4us", lambda: bench.admission(busy=False, period_ns=4000),
                    chunk_size=ADMISSION_CHUNK)
    results.figures("latency_4k_main_idle", lambda: bench.latency(busy=False), chunk_size=k4)
    results.figures("latency_4k_main_busy", lambda: bench.latency(busy=True), chunk_size=k4)
    results.figures("idle_stream", bench.idle_cost)
    results.figures("reader_latency_4k", bench.reader_latency, chunk_size=k4)
    results.figures("idle_readers_16", bench.idle_readers)
    return results


# --- the readers against the pull floor -----------------------------------------------------

PULL_ROUNDS = 11                 # interleaved rounds, the order rotated each round
PULL_LIVE_BYTES = 256 * MIB      # a live case: stream start to end
PULL_PREFILLED_BYTES = 16 * MIB  # a prefilled case: drained after the device has sent it all
PULL_FILL_WAIT = 0.5             # seconds the device gets to send a prefilled case first
# What each reader row is measured against within its round: reader row -> (baseline, figure).
PULL_RATIOS = {
    "reader_loop_live_sim": ("floor_live_sim", "reader `for` loop, live, simulator, 4 KiB, vs pull floor"),
    "reader_read_many_live_sim": ("floor_live_sim", "`read_many(64)`, live, vs pull floor"),
    "reader_async_live_sim": ("floor_live_sim", "`async for`, live, vs pull floor"),
    "reader_loop_live_zero_fill": ("floor_live_zero_fill",
                                   "reader `for` loop, live, zero-fill plug-in, vs pull floor"),
    "reader_loop_prefilled_sim": ("floor_prefilled_sim",
                                  "reader `for` loop, queue filled first, vs pull floor"),
    "reader_loop_vs_simple_queue": ("simple_queue_live",
                                    "reader `for` loop vs `queue.SimpleQueue` fed by a Python thread"),
}


class PullRows:
    """Each reader row and its pull floor, at 4 KiB, timed in PULL_ROUNDS interleaved rounds of
    one run of every case, the order rotated each round; every ratio is taken within a round
    and reported as the median of the rounds with their spread. Nothing is pinned. Each run
    returns seconds per chunk and checks that every chunk came."""

    def __init__(self, bench: Bench, build: Path) -> None:
        # glibc gives the top of a thread's arena back to the kernel (madvise) when a free
        # leaves enough of it unused: a device thread that allocates nothing but the chunks
        # (the floor's) then pays a system call for many of the frees on the reading thread,
        # one that allocates its storage there too (a reader's) does not. That is the
        # allocator's cost, not the hand-over's: these rows run without trimming, all alike.
        ctypes.CDLL(None).mallopt(-1, 1 << 30)  # M_TRIM_THRESHOLD
        sys.path.insert(0, str(build / "bench"))
        import bench_pull_floor  # noqa: PLC0415  (built by make bench, not installed)

        self.floor = bench_pull_floor
        self.bench = bench
        self.size = 4 * KIB

    def device(self, source: str, total: int) -> Any:
        if source == "zero_fill":
            return self.bench.zero_fill.create_device(f"chunk={self.size} total={total}")
        return self.bench.simulator.create_device(f"pattern=counter chunk={self.size} total={total}")

    @staticmethod
    def touch_all(chunks: Any) -> int:
        count = 0
        for chunk in chunks:
            view = memoryview(chunk)
            view[0]
            view[-1]
            count += 1
        return count

    def floor_case(self, source: str, prefilled: bool) -> Callable[[], float]:
        total = PULL_PREFILLED_BYTES if prefilled else PULL_LIVE_BYTES

        def run() -> float:
            device = self.device(source, total)
            started = time.perf_counter()
            stream = self.floor.open(device, 0, self.size)
            if prefilled:
                time.sleep(PULL_FILL_WAIT)
                started = time.perf_counter()
            count = self.touch_all(stream)
            elapsed = time.perf_counter() - started
            del stream
            assert count == total // self.size, count
            return elapsed / count
        return run

    def reader_case(self, source: str, how: str, prefilled: bool = False) -> Callable[[], float]:
        total = PULL_PREFILLED_BYTES if prefilled else PULL_LIVE_BYTES

        def run() -> float:
            device = self.device(source, total)
            started = time.perf_counter()
            with pytarn_stream.open_reader(device, 0, chunk_size=self.size,
                                           max_queue_elements=QUEUE_LIMIT) as reader:
                if prefilled:
                    time.sleep(PULL_FILL_WAIT)
                    started = time.perf_counter()
                if how == "loop":
                    count = self.touch_all(reader)
                elif how == "read_many":
                    count = 0
                    while chunks := reader.read_many(64):
                        count += self.touch_all(chunks)
                else:
                    async def main() -> int:
                        counted = 0
                        async for chunk in reader:
                            view = memoryview(chunk)
                            view[0]
                            view[-1]
                            counted += 1
                        return counted
                    count = asyncio.run(main())
                elapsed = time.perf_counter() - started
                assert reader.stats.dropped == 0, reader.stats
            assert count == total // self.size, count
            return elapsed / count
        return run

    def simple_queue_case(self) -> Callable[[], float]:
        """What a user would write instead: a Python thread puts views of filled memory into a
        queue.SimpleQueue, and this thread drains it as it would drain a reader."""
        count = PULL_LIVE_BYTES // self.size
        source = memoryview(EXPECTED)

        def run() -> float:
            chunks: queue.SimpleQueue[memoryview | None] = queue.SimpleQueue()

            def produce() -> None:
                for index in range(count):
                    chunks.put(source[index * self.size:(index + 1) * self.size])
                chunks.put(None)

            producer = threading.Thread(target=produce)
            started = time.perf_counter()
            producer.start()
            got = self.touch_all(iter(chunks.get, None))
            elapsed = time.perf_counter() - started
            producer.join()
            assert got == count, got
            return elapsed / count
        return run

    def run(self) -> dict[str, Any]:
        cases = {
            "floor_live_sim": self.floor_case("simulator", False),
            "reader_loop_live_sim": self.reader_case("simulator", "loop"),
            "reader_read_many_live_sim": self.reader_case("simulator", "read_many"),
            "reader_async_live_sim": self.reader_case("simulator", "async"),
            "floor_live_zero_fill": self.floor_case("zero_fill", False),
            "reader_loop_live_zero_fill": self.reader_case("zero_fill", "loop"),
            "floor_prefilled_sim": self.floor_case("simulator", True),
            "reader_loop_prefilled_sim": self.reader_case("simulator", "loop", prefilled=True),
            "simple_queue_live": self.simple_queue_case(),
        }
        names = list(cases)
        rounds: list[dict[str, float]] = []
        for round_index in range(PULL_ROUNDS):
            shift = round_index % len(names)
            figures = {}
            for name in names[shift:] + names[:shift]:
                figures[name] = cases[name]()
            rounds.append(figures)
        per_chunk = {name: summarise([figures[name] * 1e9 for figures in rounds]) for name in names}
        ratios = {}
        for name, (baseline, _) in PULL_RATIOS.items():
            reader = "reader_loop_live_sim" if name == "reader_loop_vs_simple_queue" else name
            ratios[name] = summarise([figures[baseline] / figures[reader] for figures in rounds])
        return {"rounds": PULL_ROUNDS, "ns_per_chunk": per_chunk, "ratios": ratios}


def pull_table(pull: dict[str, Any]) -> str:
    lines = [f"Readers against the pull floor, 4 KiB, medians of {pull['rounds']} interleaved rounds "
             "(min-max), nothing pinned",
             f"  {'case':<30} {'ns/chunk':>10} {'spread':>16}"]
    for name, figures in pull["ns_per_chunk"].items():
        lines.append(f"  {name:<30} {figures['median']:>10.0f} "
                     f"{figures['min']:>7.0f}-{figures['max']:<8.0f}")
    lines.append(f"  {'figure':<72} {'ratio':>6} {'spread':>12}")
    for name, (_, words) in PULL_RATIOS.items():
        figures = pull["ratios"][name]
        lines.append(f"  {words:<72} {figures['median']:>6.2f} "
                     f"{figures['min']:>5.2f}-{figures['max']:<5.2f}")
    return "\n".join(lines)


def row(rows: list[dict[str, Any]], **key: Any) -> dict[str, Any]:
    return next(entry for entry in rows if all(entry[name] == value for name, value in key.items()))


# The readers against the push plain stream with the same loop body, and read_into against
# iterating and copying with NumPy; printed by `--cases` runs too, when both cases ran.
READER_RATIOS = {
    "reader_loop_vs_plain_4k": ("reader_loop_4k", "plain_4k"),
    "reader_read_many_vs_plain_4k": ("reader_read_many_4k", "plain_4k"),
    "reader_async_vs_plain_4k": ("reader_async_4k", "plain_4k"),
    "reader_aread_many_vs_plain_4k": ("reader_aread_many_4k", "plain_4k"),
    "reader_aligned_4096_vs_reader_64k": ("reader_aligned_64k_a4096", "reader_64k"),
    "read_into_vs_copy_1m_from_64k": ("reader_read_into_1m_from_64k", "reader_copy_1m_from_64k"),
    "read_into_vs_copy_zero_fill_1m_from_64k":
        ("reader_zero_fill_read_into_1m_from_64k", "reader_zero_fill_copy_1m_from_64k"),
}


def pair_ratios(cases: dict[str, dict[str, Any]], pairs: dict[str, tuple[str, str]]
                ) -> dict[str, float]:
    return {name: cases[top]["deliveries_per_s"] / cases[bottom]["deliveries_per_s"]
            for name, (top, bottom) in pairs.items() if top in cases and bottom in cases}


def ratios(cases: dict[str, dict[str, Any]], tables: dict[str, list[dict[str, Any]]]
           ) -> dict[str, float]:
    def rate(name: str, key: str = "deliveries_per_s") -> float:
        return cases[name][key]

    values = {
        "plain_vs_floor_4k": rate("plain_4k") / rate("floor_4k"),
        "plain_vs_floor_64k": rate("plain_64k") / rate("floor_64k"),
        "plain_vs_floor_1m": rate("plain_1m") / rate("floor_1m"),
        "zero_fill_vs_floor_4k": rate("zero_fill_4k") / rate("floor_4k"),
        "zero_fill_vs_floor_64k": rate("zero_fill_64k") / rate("floor_64k"),
        "zero_fill_vs_floor_1m": rate("zero_fill_1m") / rate("floor_1m"),
        "plain_read_vs_floor_read_4k": rate("plain_4k_read") / rate("floor_4k_read"),
        "plain_read_vs_floor_read_64k": rate("plain_64k_read") / rate("floor_64k_read"),
        "plain_read_vs_floor_read_1m": rate("plain_1m_read") / rate("floor_1m_read"),
        "zero_fill_read_vs_floor_read_64k": rate("zero_fill_64k_read") / rate("floor_64k_read"),
        "zero_fill_read_vs_floor_read_1m": rate("zero_fill_1m_read") / rate("floor_1m_read"),
        "plain_vs_ctypes_4k": rate("plain_4k") / rate("ctypes_own_thread_4k"),
        "plain_vs_ctypes_python_thread_4k": rate("plain_4k") / rate("ctypes_from_python_thread_4k"),
        "plain_vs_python_4k": rate("plain_4k") / rate("python_queue_4k"),
        "passive_vs_active_busy_4k": rate("plain_4k_passive") / rate("plain_4k"),
        "passive_vs_active_busy_zero_fill_4k": rate("zero_fill_4k_passive") / rate("zero_fill_4k"),
        "switch_1ms_vs_5ms_zero_fill_4k": rate("zero_fill_4k_switch_1ms") / rate("zero_fill_4k"),
        "aligned_4096_vs_plain_64k": rate("aligned_64k_a4096", "gb_per_s") / rate("plain_64k", "gb_per_s"),
        "aligned_1000_vs_plain_64k": rate("aligned_64k_a1000", "gb_per_s") / rate("plain_64k", "gb_per_s"),
        "aligned_1_vs_plain_64k": rate("aligned_64k_a1", "gb_per_s") / rate("plain_64k", "gb_per_s"),
        "borrowed_vs_plain_64k": rate("borrowed_64k", "gb_per_s") / rate("plain_64k", "gb_per_s"),
        "busy_main_vs_handoff_per_delivery_4k":
            rate("plain_4k_busy_main") / rate("plain_4k_busy_main_handoff_per_delivery"),
        "busy_main_plain_vs_python_4k":
            rate("plain_4k_busy_main") / rate("python_queue_4k_busy_main"),
        "busy_main_progress_vs_solo": cases["plain_4k_busy_main"]["main_progress_vs_solo"],
        **pair_ratios(cases, READER_RATIOS),
    }
    idle, beside = tables["idle_cost"], tables["beside_idle"]
    for policy in POLICIES:
        values[f"idle_16_{policy}_cpu_s_per_wall_s"] = row(
            idle, streams=16, policy=policy, pinned=False)["cpu_s_per_wall_s"]
        for pinned in (False, True):
            where = "pinned" if pinned else "unpinned"
            values[f"active_beside_16_idle_{policy}_vs_alone_{where}"] = (
                row(beside, idle_streams=BESIDE_IDLE, policy=policy, pinned=pinned)
                ["active_deliveries_per_s"]
                / row(beside, idle_streams=0, policy=policy, pinned=pinned)["active_deliveries_per_s"])
    values["active_beside_16_idle_passive_pinned_vs_active_alone_pinned"] = (
        row(beside, idle_streams=BESIDE_IDLE, policy="passive", pinned=True)["active_deliveries_per_s"]
        / row(beside, idle_streams=0, policy="active", pinned=True)["active_deliveries_per_s"])
    for policy in POLICIES:
        latency = row(tables["wake_latency"], policy=policy)
        values[f"wake_after_gap_{policy}_p50_us"] = latency["p50_ns"] / 1000
        values[f"wake_after_gap_{policy}_p99_us"] = latency["p99_ns"] / 1000
    scaling = tables["scaling"]
    for source in SCALE_SOURCES:
        for size, count in ((4 * KIB, 8), (4 * KIB, 16), (64 * KIB, 8), (64 * KIB, 16)):
            for pinned in (False, True):
                key = dict(chunk_size=size, source=source, pinned=pinned)
                where = "pinned" if pinned else "unpinned"
                name = f"{source}_{count}x{label(size)}_{where}"
                values[f"scale_{name}_total_vs_one"] = (
                    row(scaling, streams=count, **key)["total_deliveries_per_s"]
                    / row(scaling, streams=1, **key)["total_deliveries_per_s"])
                values[f"scale_{name}_slowest_vs_fastest"] = row(
                    scaling, streams=count, **key)["slowest_vs_fastest"]
    return values


def table(results: Results, tables: dict[str, list[dict[str, Any]]],
          ratio_values: dict[str, float]) -> str:
    def span(case: dict[str, Any], key: str, scale: float = 1.0, form: str = ",.0f") -> str:
        if key not in case:
            return ""
        low, high = (value * scale for value in case[key + "_range"])
        return f"{case[key] * scale:{form}} ({low:{form}}-{high:{form}})"

    lines = [f"| case | deliveries/s | payload GB/s | p50 / p99 / p99.9 ns | other |",
             "|---|---|---|---|---|"]
    for case in results.cases.values():
        latency = ""
        if "p50_ns" in case:
            latency = " / ".join(span(case, key) for key in PERCENTILE_KEYS)
        other = []
        if case.get("reads_every_byte"):
            other.append("callback reads every byte: payload GB/s is bandwidth")
        if "main_progress_vs_solo" in case:
            other.append("main loop " + span(case, "main_progress_vs_solo", 100, ".0f") + " % of solo")
        if "main_iterations_per_s" in case and "deliveries_per_s" not in case:
            other.append(span(case, "main_iterations_per_s") + " iterations/s")
        if "cpu_s_per_wall_s" in case:
            other.append(span(case, "cpu_s_per_wall_s", 1, ".3f") + " CPU s per wall s")
        if "machine_pauses_per_s" in case:
            other.append(f"machine stalls of {PAUSE_NS // 1000} us or more: "
                         + span(case, "machine_pauses_per_s") + " per s, "
                         + span(case, "machine_paused_share", 100, ".1f") + " % of the time")
        if "growth_p50_ns" in case:
            other.append("growing from empty: " + " / ".join(
                span(case, "growth_" + key) for key in PERCENTILE_KEYS) + " ns")
        if "clock_ns" in case:
            other.append(f"clock pair {case['clock_ns']:.0f} ns subtracted")
        lines.append(f"| {case['name']} | {span(case, 'deliveries_per_s')} | "
                     f"{span(case, 'gb_per_s', 1, '.2f')} | {latency} | {'; '.join(other)} |")
    lines.append("")
    lines.extend(many_stream_tables(tables))
    lines.append("")
    lines.append("| ratio | value |")
    lines.append("|---|---|")
    lines.extend(f"| {name} | {value:.2f} |" for name, value in ratio_values.items())
    return "\n".join(lines)


def many_stream_tables(tables: dict[str, list[dict[str, Any]]]) -> list[str]:
    def where(entry: dict[str, Any]) -> str:
        return "2 CPUs" if entry["pinned"] else "all CPUs"

    def median_range(entry: dict[str, Any], key: str, scale: float = 1.0, form: str = ",.0f") -> str:
        low, high = (value * scale for value in entry[key + "_range"])
        return f"{entry[key] * scale:{form}} ({low:{form}}-{high:{form}})"

    lines = ["Idle streams: CPU seconds per wall second of the whole process.", "",
             "| idle streams | policy | CPUs | CPU s per wall s |", "|---|---|---|---|"]
    lines += [f"| {entry['streams']} | {entry['policy']} | {where(entry)} | "
              f"{median_range(entry, 'cpu_s_per_wall_s', 1, '.4f')} |"
              for entry in tables["idle_cost"]]
    lines += ["", f"One active 4 KiB stream beside {BESIDE_IDLE} idle ones.", "",
              "| idle streams | policy | CPUs | active deliveries/s |", "|---|---|---|---|"]
    lines += [f"| {entry['idle_streams']} | {entry['policy']} | {where(entry)} | "
              f"{median_range(entry, 'active_deliveries_per_s')} |"
              for entry in tables["beside_idle"]]
    lines += ["", f"Delay from the device's stamp to the callback, a chunk every {WAKE_GAP_US} us.",
              "", "| policy | p50 / p99 / p99.9 us |", "|---|---|"]
    lines += [f"| {entry['policy']} | " + " / ".join(
                  median_range(entry, key, 1e-3, ",.1f") for key in PERCENTILE_KEYS) + " |"
              for entry in tables["wake_latency"]]
    lines += ["", "Equal streams started together (active policy): total deliveries per second, "
              "total against one stream, slowest stream's rate against the fastest, the range of "
              "the streams' shares when the first one ended, and the spread of finishing times "
              "as a share of the wall time.", "",
              "| source | chunk | CPUs | streams | total deliveries/s | vs one | slowest/fastest "
              "| shares | finish spread |", "|---|---|---|---|---|---|---|---|---|"]
    for entry in tables["scaling"]:
        one = row(tables["scaling"], streams=1, chunk_size=entry["chunk_size"],
                  source=entry["source"], pinned=entry["pinned"])
        shares = [share for run in entry["runs"] for share in run["shares_at_first_end"]]
        lines.append(
            f"| {entry['source']} | {label(entry['chunk_size'])} | {where(entry)} | "
            f"{entry['streams']} | {median_range(entry, 'total_deliveries_per_s')} | "
            f"{entry['total_deliveries_per_s'] / one['total_deliveries_per_s']:.2f} | "
            f"{entry['slowest_vs_fastest']:.2f} | {min(shares):.3f}-{max(shares):.3f} | "
            f"{entry['finish_spread']:.2f} |")
    return lines


def chart(results: Results, tables: dict[str, list[dict[str, Any]]], path: Path) -> None:
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    rated = [case for case in results.cases.values()
             if "deliveries_per_s" in case and not case["name"].startswith("memcpy")]
    copied = [case for case in results.cases.values() if "gb_per_s" in case]
    timed = [case for case in results.cases.values() if "p50_ns" in case]
    figure, axes = plt.subplots(1, 4, figsize=(24, 7))

    def bars(axis: Any, cases: list[dict[str, Any]], key: str, title: str) -> None:
        values = [case[key] for case in cases]
        errors = [[case[key] - case[key + "_range"][0] for case in cases],
                  [case[key + "_range"][1] - case[key] for case in cases]]
        axis.barh([case["name"] for case in cases], values, xerr=errors, color="tab:blue")
        axis.set_xscale("log")
        axis.set_title(title)
        axis.invert_yaxis()

    bars(axes[0], rated, "deliveries_per_s", "deliveries per second (median, min-max)")
    bars(axes[1], copied, "gb_per_s",
         "payload GB/s (median, min-max); bandwidth only for _read cases")
    names = [case["name"] for case in timed]
    for offset, key in enumerate(PERCENTILE_KEYS):
        axes[2].barh([index + 0.27 * (offset - 1) for index in range(len(names))],
                     [case[key] for case in timed], height=0.27, label=key)
    axes[2].set_yticks(range(len(names)), names)
    axes[2].set_xscale("log")
    axes[2].set_title("ns (median of runs)")
    axes[2].invert_yaxis()
    axes[2].legend()
    for source, size in (("simulator", 4 * KIB), ("simulator", 64 * KIB),
                         ("zero_fill", 4 * KIB), ("zero_fill", 64 * KIB)):
        for pinned in (False, True):
            entries = [entry for entry in tables["scaling"] if entry["source"] == source
                       and entry["chunk_size"] == size and entry["pinned"] == pinned]
            one = entries[0]["total_deliveries_per_s"]
            axes[3].plot([entry["streams"] for entry in entries],
                         [entry["total_deliveries_per_s"] / one for entry in entries], marker="o",
                         label=f"{source} {label(size)} {'2 CPUs' if pinned else 'all CPUs'}")
    axes[3].set_xscale("log", base=2)
    axes[3].set_xlabel("streams")
    axes[3].set_title("total deliveries/s against one stream")
    axes[3].legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def machine() -> str:
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}, "
            f"Python {platform.python_version()}")


def clock_cost(build: Path, without_clock: Path) -> dict[str, float]:
    """What reading the clock at hand-over costs read_many(64) at 4 KiB: the module of `build`
    against the same module built with PYTARN_NO_HANDOVER_CLOCK in `without_clock`, each in
    child processes of this script (`--cases`), alternating, CLOCK_ROUNDS rounds."""
    rates: dict[Path, list[float]] = {build: [], without_clock: []}
    for _ in range(CLOCK_ROUNDS):
        for modules in rates:
            command = [sys.executable, str(Path(__file__).resolve()), str(build),
                       "--cases", CLOCK_CASE]
            done = subprocess.run(command, capture_output=True, text=True, timeout=900, check=False,
                                  env={**os.environ, "PYTHONPATH": str(modules / "src")})
            if done.returncode != 0:
                raise SystemExit(f"{' '.join(command)} failed:\n{done.stderr}")
            figures = json.loads(done.stdout.strip().splitlines()[-1])
            rates[modules].append(figures["cases"][CLOCK_CASE]["deliveries_per_s"])
    with_clock, without = (statistics.median(values) for values in rates.values())
    print(f"  {CLOCK_CASE}: {with_clock:,.0f}/s with the clock read, {without:,.0f}/s without",
          flush=True)
    return {"handover_clock_cost_read_many_4k": 1 - with_clock / without,
            "read_many_4k_with_clock_per_s": with_clock, "read_many_4k_without_clock_per_s": without}


def main() -> None:
    global RUNS, PULL_ROUNDS
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("build", type=Path, help="the build tree of `make bench`")
    parser.add_argument("--cases", help="only these throughput cases, comma-separated; prints "
                        "their figures as one JSON line, writes nothing")
    parser.add_argument("--without-clock", type=Path, help="a build tree whose module was built "
                        "with PYTARN_NO_HANDOVER_CLOCK, for the cost of the hand-over clock")
    parser.add_argument("--runs", type=int, default=RUNS, help=f"timed runs per case ({RUNS})")
    parser.add_argument("--pull", action="store_true", help="only the readers against the pull "
                        "floor; prints their table and one JSON line, writes nothing")
    parser.add_argument("--pull-rounds", type=int, default=PULL_ROUNDS,
                        help=f"rounds of the pull-floor rows ({PULL_ROUNDS})")
    parser.add_argument("--output", type=Path, help="where results.json and results.png go "
                        "(default: the build tree, so that a run leaves the source tree as it was)")
    arguments = parser.parse_args()
    RUNS = arguments.runs
    PULL_ROUNDS = arguments.pull_rounds
    build = arguments.build.resolve()
    started = time.perf_counter()
    bench = Bench(build)
    if arguments.pull:
        pull = PullRows(bench, build).run()
        print(pull_table(pull))
        print(json.dumps({"modules": pytarn_stream.__file__, "pull": pull}))
        return
    if arguments.cases:
        results = run_all(bench, set(arguments.cases.split(",")))
        print(json.dumps({"modules": pytarn_stream.__file__, "cases": results.cases,
                          "ratios": pair_ratios(results.cases, READER_RATIOS)}))
        return
    results = run_all(bench)
    clock = clock_cost(build, arguments.without_clock.resolve()) if arguments.without_clock else {}
    print(f"readers against the pull floor, {PULL_ROUNDS} rounds", flush=True)
    pull = PullRows(bench, build).run()
    print(f"many streams, {TABLE_RUNS} rounds of child processes", flush=True)
    tables = ManyStreams(build).run()
    ratio_values = {**ratios(results.cases, tables), **clock}
    print()
    print(f"Machine: {machine()}; switch interval {sys.getswitchinterval() * 1e3:g} ms")
    print(table(results, tables, ratio_values))
    print(pull_table(pull))
    output = {"machine": machine(), "runs_per_case": RUNS, "bytes_per_case": STREAM_BYTES,
              "cases": list(results.cases.values()), "many_streams": tables,
              "ratios": ratio_values, "pull_floor": pull}
    directory = arguments.output.resolve() if arguments.output else build
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "results.json").write_text(json.dumps(output, indent=1) + "\n")
    chart(results, tables, directory / "results.png")
    print(f"\nwrote {directory / 'results.json'} and {directory / 'results.png'} "
          f"in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
