"""The main job: everything pytarn_device does, on the simulator plug-in, with every byte verified.

    python examples/demo.py                      # 256 MiB through each stream kind
    python examples/demo.py --bytes 1GiB --chunk-size 1MiB --alignment 1000
    python examples/demo.py --plugin /path/to/my_plugin.so --options "name=dev0"

Steps: load the manager and print what it says about itself, create a device, round-trip a
few registers, write and read back a block of device memory, then stream a bounded amount of
data through a plain stream (ManagedBuffer per chunk) and an aligned stream (DataView per
block), checking every byte against the simulator's pattern. The report at the end counts
bytes, deliveries, throughput, overflow notices and errors; a PNG shows the first samples and
the throughput over time. The exit status is 0 only when every byte verified.
"""

from __future__ import annotations

import argparse
import re
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import numpy as np
from tqdm import tqdm  # type: ignore[import-untyped]

import pytarn_device as tarn
import pytarn_simulator

OVERFLOW_NOTICE = "Queue Overflow, dropping event"
SAMPLES_KEPT = 512  # counter words kept from the start of each stream for the plot
TIMELINE_STEP_S = 0.02


def byte_size(text: str) -> int:
    """'256MiB', '1GiB', '64KiB', '4096' -> bytes."""
    match = re.fullmatch(r"\s*(\d+)\s*(|B|KiB|MiB|GiB|K|M|G)\s*", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a byte size: {text!r} (for example 256MiB)")
    scale = {"": 1, "B": 1, "K": 1 << 10, "KiB": 1 << 10, "M": 1 << 20, "MiB": 1 << 20,
             "G": 1 << 30, "GiB": 1 << 30}[match.group(2)]
    return int(match.group(1)) * scale


def expected_pattern(offset: int, length: int) -> np.ndarray:
    """The simulator's counter pattern: 32-bit little-endian words 0, 1, 2, ... end to end."""
    first_word, skip = divmod(offset, 4)
    words = np.arange(first_word, first_word + (skip + length + 3) // 4, dtype=np.uint64)
    as_bytes = words.astype("<u4").view(np.uint8)
    return as_bytes[skip : skip + length]


@dataclass
class StreamCheck:
    """What one stream delivered, filled in on the stream's consumer thread."""

    name: str
    total: int
    alignment: int = 1
    received: int = 0
    deliveries: int = 0
    mismatches: int = 0
    misaligned: int = 0
    overflows: int = 0
    errors: list[str] = field(default_factory=list)
    samples: Optional[np.ndarray] = None
    timeline: list[tuple[float, int]] = field(default_factory=list)
    started: float = 0.0
    finished: float = 0.0
    ended: threading.Event = field(default_factory=threading.Event)

    def deliver(self, data: tarn.ManagedBuffer | tarn.DataView | None, error: Optional[str]) -> None:
        if data is None:
            if error is None:
                self.finished = time.perf_counter()
                self.ended.set()
            elif error == OVERFLOW_NOTICE:
                self.overflows += 1
            else:
                self.errors.append(error)
            return
        chunk = np.frombuffer(memoryview(data), dtype=np.uint8)
        length = chunk.size
        if length % self.alignment and self.received + length != self.total:
            self.misaligned += 1
        if not np.array_equal(chunk, expected_pattern(self.received, length)):
            self.mismatches += 1
        if self.samples is None:
            self.samples = chunk[: SAMPLES_KEPT * 4].copy().view("<u4")
        self.received += length
        self.deliveries += 1

    @property
    def verified(self) -> bool:
        return (self.received == self.total and self.mismatches == 0 and self.misaligned == 0
                and self.overflows == 0 and not self.errors and self.ended.is_set())

    @property
    def seconds(self) -> float:
        return max(self.finished - self.started, 1e-9)


def run_stream(device: tarn.Device, check: StreamCheck, chunk_size: int, aligned: bool,
               timeout_s: float) -> None:
    """Streams until the device's end event (or the timeout), showing a live progress bar."""
    check.started = time.perf_counter()
    if aligned:
        stream = device.start_aligned_read_stream(0, check.alignment, check.deliver,
                                                  chunk_size=chunk_size)
    else:
        stream = device.start_read_stream(0, check.deliver, chunk_size=chunk_size)
    if stream is None:
        check.errors.append("the device started no stream")
        return
    deadline = check.started + timeout_s
    with stream, tqdm(total=check.total, unit="B", unit_scale=True, unit_divisor=1024,
                      desc=check.name, leave=True, file=sys.stdout) as bar:
        while not check.ended.wait(TIMELINE_STEP_S):
            bar.update(check.received - bar.n)
            check.timeline.append((time.perf_counter() - check.started, check.received))
            if time.perf_counter() > deadline:
                check.errors.append(f"no end of stream within {timeout_s:.0f} s")
                break
        bar.update(check.received - bar.n)
        check.timeline.append((check.finished - check.started, check.received))


def round_trip_registers(device: tarn.Device) -> bool:
    values = {addr: (0xA5A50000 | addr * 0x111) for addr in range(8)}
    for addr, value in values.items():
        if device.set_register_sync(addr, value, 0) != tarn.ReturnCode.Success:
            print(f"  set_register_sync({addr}) failed")
            return False
    read_back = {addr: device.get_register_sync(addr) for addr in values}
    for addr, value in values.items():
        print(f"  register {addr}: wrote {value:#010x}, read {read_back[addr]:#010x}")
    return read_back == values


def round_trip_memory(device: tarn.Device, length: int = 64 * 1024) -> bool:
    block = np.random.default_rng(2026).bytes(length)
    written = device.write(0x100, block)
    back = bytearray(length)
    read = device.read(0x100, back)
    same = written == read == length and bytes(back) == block
    print(f"  wrote {written} bytes at 0x100, read {read} back: {'identical' if same else 'DIFFERENT'}")
    return same


def save_plot(checks: list[StreamCheck], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (samples_axis, rate_axis) = plt.subplots(2, 1, figsize=(9, 7))
    for check in checks:
        if check.samples is not None:
            samples_axis.plot(check.samples, label=check.name, linewidth=1)
        times = np.array([t for t, _ in check.timeline])
        received = np.array([b for _, b in check.timeline], dtype=float)
        if len(times) > 1:
            rate = np.diff(received) / np.maximum(np.diff(times), 1e-9) / 1e6
            rate_axis.step(times[1:], rate, where="pre", label=check.name)
    samples_axis.set(title="First samples of each stream (32-bit counter words)",
                     xlabel="sample", ylabel="value")
    rate_axis.set(title="Throughput over time", xlabel="seconds since start", ylabel="MB/s")
    for axis in (samples_axis, rate_axis):
        axis.legend()
        axis.grid(alpha=0.3)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def report(checks: list[StreamCheck]) -> None:
    print(f"\n{'stream':<24}{'bytes':>14}{'deliveries':>12}{'MB/s':>10}"
          f"{'overflows':>11}{'errors':>8}  verified")
    for check in checks:
        throughput = check.received / check.seconds / 1e6
        errors = len(check.errors) + check.mismatches + check.misaligned
        print(f"{check.name:<24}{check.received:>14,}{check.deliveries:>12,}{throughput:>10.0f}"
              f"{check.overflows:>11}{errors:>8}  {'yes' if check.verified else 'NO'}")
        for error in check.errors[:5]:
            print(f"    error: {error}")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bytes", type=byte_size, default=byte_size("256MiB"),
                        help="bytes per stream kind (default 256MiB)")
    parser.add_argument("--chunk-size", type=byte_size, default=byte_size("64KiB"),
                        help="chunk size asked of the device (default 64KiB)")
    parser.add_argument("--alignment", type=byte_size, default=byte_size("4096"),
                        help="block size of the aligned stream (default 4096)")
    parser.add_argument("--rate", type=byte_size, default=byte_size("1GiB"),
                        help="simulated device rate in bytes/s (default 1GiB; 0: as fast as "
                             "it can, which may outrun the checks and overflow the queue)")
    parser.add_argument("--plugin", type=Path, default=None,
                        help="a device-manager plug-in of your own (default: the simulator)")
    parser.add_argument("--options", default="name=demo0 pattern=counter",
                        help="options text for create_device (the simulator's by default)")
    parser.add_argument("--plot", type=Path, default=Path("pytarn_demo.png"),
                        help="where to save the plot (default ./pytarn_demo.png)")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds each stream may take at most (default 120)")
    args = parser.parse_args(argv)
    if args.alignment < 1:
        parser.error("--alignment must be at least 1")

    plugin = args.plugin or pytarn_simulator.library_path()
    print(f"Loading device manager {plugin}")
    manager = tarn.get_device_manager(plugin)
    if manager is None:
        print("the plug-in created no manager")
        return 1
    print(f"  info: {manager.info()}")
    print(f"  location: {manager.location()}")
    print(f"  devices: {manager.list_devices()}")

    ok = True
    checks: list[StreamCheck] = []
    for name, aligned in (("plain stream", False), (f"aligned stream ({args.alignment})", True)):
        options = f"{args.options} total={args.bytes} rate={args.rate}"
        device = manager.create_device(options)
        if device is None:
            print(f"create_device({options!r}) gave no device")
            return 1
        if not checks:
            print(f"Created {device!r}: {device.get_info()}")
            print("Registers:")
            ok &= round_trip_registers(device)
            print("Memory:")
            ok &= round_trip_memory(device)
            print(f"  status: {device.get_status()}")
            print(f"Streaming {args.bytes:,} bytes through each stream kind, "
                  f"chunks of {args.chunk_size:,} bytes:")
        check = StreamCheck(name, args.bytes, args.alignment if aligned else 1)
        run_stream(device, check, args.chunk_size, aligned, args.timeout)
        checks.append(check)

    report(checks)
    save_plot(checks, args.plot)
    print(f"\nPlot saved to {args.plot.resolve()}")
    ok &= all(check.verified for check in checks)
    print("Every byte verified." if ok else "Verification FAILED.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
