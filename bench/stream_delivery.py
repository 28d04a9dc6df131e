"""Prints the per-delivery cost of a plain read stream of owned chunks (figures only, no limits).

    python bench/stream_delivery.py [build/tests/plugins.json]

Cases: the main thread idle or busy in a Python loop, with the consumer holding the
interpreter lock across runs of deliveries (the default) or for one delivery at a time (a tiny
switch interval makes every run one delivery long). Each case is run five times; the median
is printed with the range.
"""

import json
import statistics
import sys
import threading
import time
from pathlib import Path

import pytarn_device

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from stream_support import Scripted  # noqa: E402

CHUNKS = 200_000
CHUNK_SIZE = 4096


def one_run(scripted, busy: bool):
    ended = threading.Event()
    count = [0]

    def callback(data, error):
        if data is None:
            if error is None:
                ended.set()
            return
        count[0] += 1

    stop_busy = threading.Event()
    progress = [0]

    def busy_loop():
        while not stop_busy.is_set():
            progress[0] += 1

    busy_thread = threading.Thread(target=busy_loop) if busy else None
    if busy_thread:
        busy_thread.start()
    device = scripted.device(f"owned {CHUNK_SIZE} {CHUNKS}", "end")
    started = time.perf_counter()
    stream = device.start_read_stream(0, callback, max_queue_elements=1 << 30)
    ended.wait()
    elapsed = time.perf_counter() - started
    stop_busy.set()
    if busy_thread:
        busy_thread.join()
    stream.stop()
    del stream
    assert count[0] == CHUNKS, count[0]
    return elapsed / CHUNKS * 1e6, progress[0] / elapsed


def main():
    index = Path(sys.argv[1] if len(sys.argv) > 1 else "build/tests/plugins.json")
    scripted = Scripted(pytarn_device, json.loads(index.read_text())["tarn_test_scripted_stream"])
    default_interval = sys.getswitchinterval()
    print(f"{CHUNKS} owned chunks of {CHUNK_SIZE} bytes; median of 5 (min-max)")
    for busy in (False, True):
        for label, interval in (("runs up to the switch interval", default_interval),
                                ("one delivery per lock hold", 1e-9)):
            sys.setswitchinterval(interval)
            runs = [one_run(scripted, busy) for _ in range(5)]
            sys.setswitchinterval(default_interval)
            per_delivery = sorted(run[0] for run in runs)
            line = (f"main thread {'busy' if busy else 'idle'}, {label}: "
                    f"{statistics.median(per_delivery):.2f} us/delivery "
                    f"({per_delivery[0]:.2f}-{per_delivery[-1]:.2f}), "
                    f"{1e6 / statistics.median(per_delivery):,.0f} deliveries/s")
            if busy:
                line += f", busy loop {statistics.median(run[1] for run in runs):,.0f} iterations/s"
            print(line)


if __name__ == "__main__":
    main()
