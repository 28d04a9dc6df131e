"""Stress and soak: many streams started and stopped at random moments from several threads,
many simulator streams at once with every byte checked, the teardown paths under load, and a
slow callback that overflows its queue and recovers.

Bounded and self-stopping. SOAK_SCALE sets the size: `make test` runs a small fraction,
`make soak` runs the full size (SOAK_SCALE=1) and prints the figures of each scenario. After
every scenario no thread is left behind, every owned chunk the scripted device sent has been
released, and resident memory is back near where it started.
"""

import ctypes
import gc
import os
import random
import threading
import time

import numpy
import pytest

import pytarn_device
from conftest import SANITIZER
from stream_support import PATTERN_MODULUS, settled_thread_count, thread_count

pytestmark = [pytest.mark.soak, pytest.mark.usefixtures("fresh_counters")]

SCALE = float(os.environ.get("SOAK_SCALE", "0.02"))
DEADLINE = 120.0
# What the allocators may keep after a scenario; the sanitizers' allocators keep freed memory
# in quarantine, so resident memory says nothing there.
RSS_SLACK = 48 * 2**20


def scaled(full: int, least: int) -> int:
    return max(least, int(full * SCALE))


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


class PeakRss:
    """Samples resident memory on a thread of its own until stopped; `peak` is the highest."""

    def __init__(self):
        self.peak = rss()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._done.wait(0.002):
            self.peak = max(self.peak, rss())

    def stop(self) -> int:
        self._done.set()
        self._thread.join()
        return self.peak


@pytest.fixture
def soak(scripted, capsys):
    """Checks the process after a scenario and prints its figures (shown by `make soak`)."""
    gc.collect()
    figures = {"threads before": thread_count(), "rss before MiB": rss() / 2**20}
    sampler = PeakRss()
    yield figures
    figures["peak rss MiB"] = sampler.stop() / 2**20
    gc.collect()
    # glibc keeps freed memory in the arenas of the threads that freed it; give it back first.
    ctypes.CDLL(None).malloc_trim(0)
    figures["threads after"] = settled_thread_count(figures["threads before"])
    figures["final rss MiB"] = rss() / 2**20
    with capsys.disabled():
        print("\n  " + ", ".join(f"{name}: {value:.1f}" if isinstance(value, float) else f"{name}: {value}"
                                  for name, value in figures.items()))
    assert figures["threads after"] <= figures["threads before"]
    assert scripted.counter("handles_alive") == 0
    assert scripted.counter("chunks_released") == scripted.counter("chunks_sent")
    if not SANITIZER:
        assert figures["final rss MiB"] - figures["rss before MiB"] < RSS_SLACK / 2**20


def is_pattern_run(data) -> bool:
    """Whether `data` is a run of the scripted pattern, from whatever offset it starts at."""
    if len(data) == 0:
        return True
    first = data[0]
    expected = (numpy.arange(len(data), dtype=numpy.uint32) + first) % PATTERN_MODULUS
    return bool(numpy.array_equal(numpy.frombuffer(data, dtype=numpy.uint8), expected))


class Checker:
    """A stream callback that checks, inside each call, that the bytes continue the scripted
    pattern without a gap, and that the end comes once and last. With `overflows` it accepts
    overflow notices, and from the first one on checks only that each delivery is a pattern run."""

    def __init__(self, overflows=False):
        self.overflows = overflows
        self.gap = False
        self.received = 0
        self.errors = []
        self.ends = 0
        self.after_end = 0
        self.bad = 0
        self.ended = threading.Event()

    def __call__(self, data, error):
        if self.ends:
            self.after_end += 1
        elif error is not None:
            if self.overflows and error == "Queue Overflow, dropping event":
                self.gap = True
            else:
                self.errors.append(error)
        elif data is None:
            self.ends += 1
            self.ended.set()
        else:
            view = memoryview(data)
            continues = self.gap or len(view) == 0 or view[0] == self.received % PATTERN_MODULUS
            if not (continues and is_pattern_run(view)):
                self.bad += 1
            self.received += len(view)

    def check(self, ended: bool):
        assert (self.bad, self.errors, self.after_end) == (0, [], 0)
        assert self.ends == (1 if ended else 0)


def start(device, kind, callback, **keywords):
    if kind == "plain":
        return device.start_read_stream(0, callback, **keywords)
    return device.start_aligned_read_stream(0, 48, callback, **keywords)


def test_start_stop_cycles_from_several_threads(scripted, soak):
    """Streams of both kinds stopped at random moments against delivery, by stop(), by leaving
    a with block or by dropping the handle, with both ways the device can end a stream."""
    cycles, workers = scaled(2000, 40), 4
    failures = []
    received = []

    def work(seed: int):
        rng = random.Random(seed)
        try:
            for _ in range(cycles // workers):
                stop = rng.choice(["end", "destroy"])
                kind = rng.choice(["plain", "aligned"])
                how = rng.choice(["stop", "with", "drop"])
                checker = Checker()
                # Fewer chunks than the queue holds: no overflow, however slow the checks are.
                stream = start(scripted.device(f"stop={stop}", "owned 1000 3000"), kind, checker)
                time.sleep(rng.random() * 0.002)
                if how == "stop":
                    stream.stop()
                elif how == "with":
                    with stream:
                        pass
                if stop == "end" and how != "drop":
                    # Before the handle goes: its destruction drops what is still queued.
                    assert checker.ended.wait(DEADLINE / 4), "the end never came"
                del stream  # the last reference: "drop" ends the stream here
                checker.check(ended=checker.ends > 0)
                received.append(checker.received)
        except BaseException as error:  # reported on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DEADLINE)
    assert not any(thread.is_alive() for thread in threads), "a cycle hung"
    assert failures == []
    soak.update({"cycles": len(received), "bytes verified": sum(received)})
    assert len(received) == workers * (cycles // workers)


def test_concurrent_simulator_streams_deliver_every_byte(simulator_path, soak):
    """Simulator streams at once, half plain, half aligned, owned and borrowed chunks: every
    byte checked against the pattern, no overflow with a callback that keeps up."""
    count, seconds = 32, max(0.5, 20 * SCALE)
    manager = pytarn_device.get_device_manager(simulator_path)
    reference = bytes(range(256)) * 258  # the ramp from any phase, for chunks up to 64 KiB
    checkers, streams = [], []

    class RampChecker:
        def __init__(self, addr):
            self.offset, self.bad, self.errors, self.ended = addr, 0, [], threading.Event()

        def __call__(self, data, error):
            if error is not None:
                self.errors.append(error)
            elif data is None:
                self.ended.set()
            else:
                view = memoryview(data)
                phase = self.offset % 256
                if view != reference[phase:phase + len(view)]:
                    self.bad += 1
                self.offset += len(view)

    for index in range(count):
        mode = "owned" if index % 4 < 2 else "borrowed"
        device = manager.create_device(f"pattern=ramp chunk=16384 rate=2000000 mode={mode}")
        checker = RampChecker(addr=index * 7)
        checkers.append(checker)
        if index % 2 == 0:
            streams.append(device.start_read_stream(index * 7, checker))
        else:
            streams.append(device.start_aligned_read_stream(index * 7, 4096, checker))
    time.sleep(seconds)
    for stream in streams:
        stream.stop()
    # Once stop() has returned no call comes, the end neither: what the checkers hold is final.
    final = [checker.offset for checker in checkers]
    streams.clear()
    assert [checker.offset for checker in checkers] == final
    assert not any(checker.ended.is_set() for checker in checkers)
    verified = sum(checker.offset - index * 7 for index, checker in enumerate(checkers))
    soak.update({"streams": count, "seconds": seconds, "bytes verified": verified})
    assert [(checker.bad, checker.errors) for checker in checkers] == [(0, [])] * count
    assert all(checker.offset > index * 7 for index, checker in enumerate(checkers))


def test_teardown_paths_under_load(scripted, soak):
    """While other streams deliver: stop() from the callback, dropping a running stream (whose
    handle's destructor destroys the callback, or ends the stream), and the garbage collector
    freeing a cycle that holds one."""
    rounds = scaled(300, 12)
    # Endless floods with a short queue: load without holding much memory.
    background = [start(scripted.device("owned 4096 100000000"), kind, Checker(overflows=True),
                        max_queue_elements=256) for kind in ("plain", "aligned")]
    rng = random.Random(9)
    for _ in range(rounds):
        path = rng.choice(["stop in callback", "drop", "gc cycle"])
        stop = rng.choice(["end", "destroy"])
        kind = rng.choice(["plain", "aligned"])
        device = scripted.device(f"stop={stop}", "owned 512 100000")
        if path == "stop in callback":
            holder, stopped = {}, threading.Event()

            def stopping(data, error, holder=holder, stopped=stopped):
                if "stream" in holder and not stopped.is_set():
                    holder["stream"].stop()
                    stopped.set()

            holder["stream"] = start(device, kind, stopping)
            assert stopped.wait(DEADLINE)
            holder.clear()
        elif path == "drop":
            stream = start(device, kind, Checker())
            time.sleep(rng.random() * 0.002)
            del stream
        else:
            class Cycle:
                pass

            cycle = Cycle()
            cycle.self = cycle
            cycle.stream = start(device, kind, Checker())
            time.sleep(rng.random() * 0.002)
            del cycle
            gc.collect()
        assert scripted.counter("handles_alive") == len(background)
    while background:
        background.pop().stop()
    scripted.wait_for("handles_alive", 0, timeout=DEADLINE)
    soak.update({"rounds": rounds})


def test_slow_callback_overflows_then_recovers(scripted, soak):
    """A callback slower than the device: overflow notices take the place of dropped chunks,
    the chunks between them arrive unchanged and in order, the queue's memory stays within
    max_queue_elements chunks, and once the callback keeps up every chunk arrives again."""
    flood, after, size, limit = scaled(5000, 600), 50, 65536, 64
    chunks, notices = [], []
    slow = threading.Event()
    slow.set()
    done = threading.Event()

    def callback(data, error):
        if error is not None:
            notices.append(len(chunks))
        elif data is None:
            done.set()
        else:
            view = memoryview(data)
            chunks.append((view[0], len(view), is_pattern_run(view)))
            if slow.is_set():
                time.sleep(0.002)

    sampler = PeakRss()
    before = rss()
    stream = scripted.device("owned %d %d" % (size, flood), "wait", "owned %d %d" % (size, after), "end") \
        .start_read_stream(0, callback, max_queue_elements=limit)
    deadline = time.monotonic() + DEADLINE
    # The flood is over once the device sits at its gate and the queue has drained.
    while scripted.counter("chunks_released") < flood:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    flood_peak = sampler.stop() - before
    slow.clear()
    delivered_in_flood = len(chunks)
    # The notices behind the last chunk still count against the limit until they are taken.
    while True:
        seen = len(notices)
        time.sleep(0.1)
        if len(notices) == seen:
            break
    scripted.open_gate()
    assert done.wait(DEADLINE)
    stream.stop()
    del stream

    assert notices and all(error_at <= delivered_in_flood for error_at in notices)
    assert all(whole for _, _, whole in chunks) and {length for _, length, _ in chunks} == {size}
    # Between two notices (and before the first) chunks follow each other without a gap.
    breaks = set(notices)
    for index in range(1, len(chunks)):
        if index not in breaks:
            assert chunks[index][0] == (chunks[index - 1][0] + size) % PATTERN_MODULUS, index
    # After the callback sped up: the last `after` chunks all arrived, with no notice among them.
    assert len(chunks) - delivered_in_flood == after and max(notices) <= delivered_in_flood
    if not SANITIZER:
        # The queue held at most about `limit` chunks; the device made flood * size bytes.
        assert flood_peak < 4 * limit * size + RSS_SLACK
    soak.update({"chunks sent": flood + after, "delivered": len(chunks), "notices": len(notices),
                 "flood peak rss growth MiB": flood_peak / 2**20})


def test_a_paced_recording_drops_nothing_and_keeps_its_memory_flat(simulator_path, soak, tmp_path):
    """A recording at a rate the disk sustains (4 MB/s, 10 minutes at full size), rotated
    every 16 MiB: nothing dropped, every finished file the stream's bytes (checked, then
    removed, so the disk holds two at most), and resident memory flat from the first tenth of
    the run to its end."""
    import pytarn_simulator
    import pytarn_stream

    seconds, rate, rotate = 600 * SCALE, 4_000_000, 16 << 20
    device = pytarn_stream.load_manager(str(simulator_path)).create_device(f"pattern=ramp chunk=4096 rate={rate}")
    # Checked through one buffer, so that the check itself allocates nothing while memory is
    # watched; each file starts at a multiple of 256, so every block is the ramp from 0.
    block = 1 << 20
    reference = numpy.frombuffer(pytarn_simulator.expected_bytes(0, block, "ramp"), dtype=numpy.uint8)
    buffer = numpy.empty(block, dtype=numpy.uint8)
    checked = 0
    # Resident memory at each look, with the time of it: the least of the run's last third is
    # held against the least of its start, from the first tenth on.
    looks: list[tuple[float, int]] = []
    started = time.monotonic()

    def check_finished(recording, keep):
        nonlocal checked
        for path in recording.files[:-keep] if keep else recording.files:
            if path.exists() and path.with_suffix(".sigmf-meta").exists():
                with open(path, "rb", buffering=0) as file:
                    while count := file.readinto(buffer):
                        assert numpy.array_equal(buffer[:count], reference[:count]), path
                        checked += count
                path.unlink()
                path.with_suffix(".sigmf-meta").unlink()

    # What the queue may hold by design while the recorder syncs a finished file: memory the
    # allocator keeps as its high-water mark once the backlog is gone, which is no leak.
    queue_limit = 4096
    backlog_bound = queue_limit * 4096
    with pytarn_stream.record(device, 0, tmp_path / "soak", seconds=seconds, rotate_bytes=rotate,
                              max_queue_elements=queue_limit) as recording:
        while not recording.wait(min(1.0, seconds / 20)):
            check_finished(recording, keep=1)
            looks.append((time.monotonic() - started, rss()))
        looks.append((time.monotonic() - started, rss()))
    check_finished(recording, keep=0)
    stats = recording.stats
    warm = [memory for at, memory in looks if seconds / 10 <= at <= seconds / 3] or [looks[0][1]]
    late = [memory for at, memory in looks if at >= seconds * 2 / 3] or [looks[-1][1]]
    warm_rss, end_rss = min(warm), min(late)
    soak.update({"seconds": seconds, "bytes recorded": stats.bytes, "files": stats.files,
                 "warm rss MiB": warm_rss / 2**20, "end rss MiB": end_rss / 2**20,
                 "most rss MiB": max(memory for _, memory in looks) / 2**20})
    assert (recording.reason, stats.dropped, stats.errors) == ("seconds", 0, 0)
    assert checked == stats.bytes > rate * seconds / 2
    if not SANITIZER:
        assert end_rss - warm_rss < RSS_SLACK / 4 + backlog_bound
