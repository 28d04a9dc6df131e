"""The main job: what pytarn_device does, on the simulator plug-in, with every byte verified.

    python examples/demo.py                        # 256 MiB through each stream kind, unthrottled
    python examples/demo.py --rate 500MB           # paced: the device delivers 500 MB/s
    python examples/demo.py --bytes 1GiB --chunk-size 1MiB --alignment 1000
    python examples/demo.py --plugin /path/to/my_plugin.so --options "name=dev0"
    python examples/demo.py --plugin my_plugin     # by the name discovery found it under

Steps: load the manager and print what it says about itself, create a device and summarise
it, round-trip a few registers, write and read back a block of device memory, then stream
through a plain stream (a ManagedBuffer per chunk) and an aligned stream (a DataView per run
of blocks). On the simulator the device produces a sampled signal (a 1 kHz tone in noise,
int16 at 48000 samples/s), every byte is checked against pytarn_simulator.expected_bytes, and
the plain stream's chunks carry the time the device handed them over, so the demo measures
the delivery latency of each chunk and how many chunks were waiting in the queue.

The report gives bytes, deliveries, throughput (decimal MB/s), overflow notices, errors and
the latency percentiles; the plot shows the signal, its spectrum, the latency histogram and
the throughput over time with the queue fill. The exit status is 0 only when every check
passed, and the last line names those that failed: the registers read back as written, the
memory reads back what was written (a device with less memory than the block transfers
less, which is reported, not failed), and on the simulator every byte of both streams (the
8-byte timestamp at the start of each plain-stream chunk excepted). A plug-in of your own
streams until `--bytes` arrived or its stream ended; its bytes are counted, not verified.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
from tqdm import tqdm  # type: ignore[import-untyped]

import pytarn_device as tarn
import pytarn_simulator
import pytarn_stream

OVERFLOW_NOTICE = "Queue Overflow, dropping event"
STAMP_BYTES = 8            # the simulator's timestamp=1 replaces these at the start of a chunk
SAMPLES_KEPT = 1 << 15     # int16 samples kept from the unstamped stream for the two signal panels
PROGRESS_STEP_S = 0.02
UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "K": 1 << 10, "M": 1 << 20,
         "G": 1 << 30, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}


def byte_size(text: str) -> int:
    """'256MiB', '1GiB', '500MB', '64KiB', '4096' -> bytes (KB/MB/GB decimal, KiB/MiB/GiB binary)."""
    match = re.fullmatch(r"\s*(\d+)\s*([KMG]?i?B?)\s*", text)
    if not match or match.group(2) not in UNITS:
        raise argparse.ArgumentTypeError(f"not a byte size: {text!r} (for example 256MiB or 500MB)")
    return int(match.group(1)) * UNITS[match.group(2)]


def decimal(count: float, unit: str = "B") -> str:
    """123456789 -> '123.5 MB', in the decimal units the table uses."""
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(count) >= scale:
            return f"{count / scale:.1f} {prefix}{unit}"
    return f"{count:.0f} {unit}"


def duration(microseconds: float) -> str:
    """12.3 -> '12.3 us', 12982.4 -> '12.98 ms'."""
    return f"{microseconds:,.1f} us" if microseconds < 1000 else f"{microseconds / 1000:,.2f} ms"


@dataclass
class Expected:
    """What the simulator's pattern says the stream holds, for checking whole deliveries."""

    data: npt.NDArray[np.uint8]
    skip: int  # bytes at the start of each delivery that are a timestamp, not pattern

    def matches(self, offset: int, chunk: npt.NDArray[np.uint8]) -> bool:
        wanted = self.data[offset + self.skip : offset + chunk.size]
        return wanted.size == chunk.size - min(self.skip, chunk.size) and np.array_equal(chunk[self.skip :], wanted)


@dataclass
class StreamRun:
    """What one stream delivered, filled in on the stream's consumer thread."""

    name: str
    total: int
    aligned: bool = False
    alignment: int = 1
    expected: Optional[Expected] = None
    stamped: bool = False
    keep_samples: bool = False
    received: int = 0
    deliveries: int = 0
    mismatches: int = 0
    misaligned: int = 0
    overflow_times: list[float] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    samples: Optional[npt.NDArray[np.int16]] = None
    stamps_ns: list[int] = field(default_factory=list)     # when the device handed a chunk over
    arrivals_ns: list[int] = field(default_factory=list)   # when the callback received it
    delivered_ns: list[int] = field(default_factory=list)  # every delivery, for the throughput
    sizes: list[int] = field(default_factory=list)
    started_ns: int = 0
    finished_ns: int = 0
    ended: threading.Event = field(default_factory=threading.Event)

    def deliver(self, data: tarn.ManagedBuffer | tarn.DataView | None, error: Optional[str]) -> None:
        arrived = time.monotonic_ns()  # the clock the simulator's steady_clock stamps use
        if data is None:
            if error is None:
                self.finished_ns = arrived
                self.ended.set()
            elif error == OVERFLOW_NOTICE:
                self.overflow_times.append((arrived - self.started_ns) / 1e9)
            else:
                self.errors.append(error)
            return
        chunk = np.frombuffer(memoryview(data), dtype=np.uint8)
        if self.stamped and chunk.size >= STAMP_BYTES:
            self.stamps_ns.append(int(chunk[:STAMP_BYTES].view("<u8")[0]))
            self.arrivals_ns.append(arrived)
        if chunk.size % self.alignment and self.received + chunk.size != self.total:
            self.misaligned += 1
        if self.expected is not None and not self.expected.matches(self.received, chunk):
            self.mismatches += 1
        if self.keep_samples and self.samples is None:
            self.samples = chunk[: (min(chunk.size, 2 * SAMPLES_KEPT) // 2) * 2].copy().view("<i2")
        self.received += chunk.size
        self.deliveries += 1
        self.delivered_ns.append(arrived)
        self.sizes.append(chunk.size)

    @property
    def verified(self) -> bool:
        return (self.expected is not None and self.received == self.total and self.mismatches == 0
                and self.misaligned == 0 and not self.overflow_times and not self.errors
                and self.ended.is_set())

    @property
    def seconds(self) -> float:
        return max(((self.finished_ns or time.monotonic_ns()) - self.started_ns) / 1e9, 1e-9)

    def throughput(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Bin starts (s since the start) and MB/s delivered in each bin. Bins are at least
        10 ms wide: the callback shares the interpreter with the main thread in slices of the
        switch interval (5 ms), so finer bins show that slicing rather than the stream."""
        bins = int(min(50, max(5, self.seconds / 0.01)))
        edges = np.linspace(0, self.seconds, bins + 1)
        moments = (np.array(self.delivered_ns, dtype=np.int64) - self.started_ns) / 1e9
        delivered, _ = np.histogram(moments, bins=edges, weights=np.array(self.sizes, dtype=np.float64))
        return edges[:-1], delivered / np.diff(edges) / 1e6

    @property
    def latencies_us(self) -> npt.NDArray[np.float64]:
        return (np.array(self.arrivals_ns, dtype=np.int64) - np.array(self.stamps_ns, dtype=np.int64)) / 1e3

    @property
    def queue_fill(self) -> npt.NDArray[np.int64]:
        """Chunks handed over by the device and not yet delivered, as each delivery began."""
        stamps = np.array(self.stamps_ns, dtype=np.int64)
        arrivals = np.array(self.arrivals_ns, dtype=np.int64)
        handed_over = np.searchsorted(stamps, arrivals, side="right")
        return np.asarray(handed_over - np.arange(1, len(stamps) + 1), dtype=np.int64)


def run_stream(device: tarn.Device, run: StreamRun, chunk_size: int, bar: Any, timeout_s: float) -> None:
    """Streams until the device's end event; a plug-in of your own may stream forever, so its
    stream is stopped once `run.total` bytes arrived. Nothing is delivered once the stop
    returns, and no end need follow it. `bar` shows the progress."""
    bar.set_description(run.name)
    base = bar.n
    run.started_ns = time.monotonic_ns()
    if run.aligned:
        stream = device.start_aligned_read_stream(0, run.alignment, run.deliver, chunk_size=chunk_size)
    else:
        stream = device.start_read_stream(0, run.deliver, chunk_size=chunk_size)
    if stream is None:
        run.errors.append("the device started no stream")
        return
    deadline = time.monotonic() + timeout_s
    with stream:  # leaving it stops the stream
        while not run.ended.wait(PROGRESS_STEP_S):
            bar.update(base + run.received - bar.n)
            if run.expected is None and run.received >= run.total:
                break
            if time.monotonic() > deadline:
                run.errors.append(f"no end of stream within {timeout_s:.0f} s")
                break
    if not run.finished_ns:
        run.finished_ns = time.monotonic_ns()
    bar.update(base + run.received - bar.n)


def simulator_info(device: tarn.Device) -> Optional[dict[str, Any]]:
    """The device's info as a dict when it is the simulator's JSON, else None."""
    try:
        info = json.loads(device.get_info() or "")
    except json.JSONDecodeError:
        return None
    return info if isinstance(info, dict) and info.get("model") == "tarn-simulator" else None


def signal_of(info: dict[str, Any]) -> dict[str, Any]:
    return {key: info[key] for key in pytarn_simulator.SINE_OPTIONS} if info["pattern"] == "sine" else {}


def describe(device: tarn.Device, info: Optional[dict[str, Any]]) -> None:
    """A summary of the device from get_info() and get_status(), instead of its repr."""
    if info is None:
        print(f"Device info: {device.get_info()}")
        return
    text = f"Device {info['name']!r}: {info['model']} {info['version']}, {info['pattern']} pattern"
    if info["pattern"] == "sine":
        text += (f", a {info['frequency']} Hz tone at {info['sample_rate']} samples/s, amplitude "
                 f"{info['amplitude']}, noise +-{info['noise']} (seed {info['seed']})")
    print(text + f"; {decimal(info['memory'])} of memory, {info['registers']} registers")


def print_status(device: tarn.Device, info: Optional[dict[str, Any]]) -> None:
    if info is None:
        print(f"  status: {device.get_status()}")
        return
    status = json.loads(device.get_status() or "{}")
    print(f"  status: {status.get('register_sends', 0)} register sends, "
          f"{status.get('register_reads', 0)} register reads, {status.get('streams_started', 0)} streams started")


def round_trip_registers(device: tarn.Device) -> bool:
    values = {addr: (0xA5A50000 | addr * 0x111) for addr in range(8)}
    for addr, value in values.items():
        if device.set_register_sync(addr, value, 0) != tarn.ReturnCode.Success:
            print(f"  set_register_sync({addr}) failed")
            return False
    read_back = {addr: device.get_register_sync(addr) for addr in values}
    same = read_back == values
    print(f"  wrote 8 registers and read them back: {'identical' if same else f'DIFFERENT: {read_back}'}")
    return same


def round_trip_memory(device: tarn.Device, length: int = 64 * 1024) -> bool:
    """Writes a block at 0x100 and reads it back. A device whose memory ends sooner transfers
    fewer bytes; the check is that the read returns the bytes the write moved."""
    block = np.random.default_rng(2026).integers(0, 256, length, dtype=np.uint8)
    written = device.write(0x100, block)
    back = np.zeros(length, dtype=np.uint8)
    read = device.read(0x100, back)       # NumPy arrays are buffers: no copy either way
    if read != written:
        verdict = f"a short read, {read} of the {written} bytes written"
    elif np.array_equal(back[:read], block[:read]):
        verdict = "identical"
    else:
        verdict = "DIFFERENT"
    moved = f"{written} bytes" if written == length else f"{written} of {length} bytes (a short transfer)"
    print(f"  wrote {moved} at 0x100, read {read} back: {verdict}")
    return verdict == "identical"


@dataclass
class Figures:
    """The numbers the report prints and the plot shows, computed once for both."""

    latency_p50_us: Optional[float] = None
    latency_p99_us: Optional[float] = None
    latency_chunks: int = 0
    largest_queue_fill: Optional[int] = None
    peak_hz: Optional[float] = None
    peak_dbfs: Optional[float] = None
    throughput_mb_s: dict[str, float] = field(default_factory=dict)
    overflows: int = 0


def spectrum(samples: npt.NDArray[np.int16], sample_rate: float) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Frequencies and magnitudes in dB of full scale (a full-scale sine is 0 dBFS), Hann window."""
    window = np.hanning(samples.size)
    magnitude = np.abs(np.fft.rfft(samples.astype(np.float64) * window)) / (window.sum() / 2) / 32768
    frequencies = np.fft.rfftfreq(samples.size, 1 / sample_rate).astype(np.float64)
    return frequencies, (20 * np.log10(np.maximum(magnitude, 1e-12))).astype(np.float64)


def figures_of(runs: list[StreamRun], sample_rate: float) -> Figures:
    figures = Figures(overflows=sum(len(run.overflow_times) for run in runs))
    figures.throughput_mb_s = {run.name: run.received / run.seconds / 1e6 for run in runs}
    stamped = next((run for run in runs if run.stamps_ns), None)
    if stamped is not None:
        p50, p99 = np.percentile(stamped.latencies_us, [50, 99])
        figures.latency_p50_us, figures.latency_p99_us = float(p50), float(p99)
        figures.latency_chunks = len(stamped.stamps_ns)
        figures.largest_queue_fill = int(stamped.queue_fill.max())
    signal = next((run.samples for run in runs if run.samples is not None and run.samples.size > 16), None)
    if signal is not None:
        frequencies, levels = spectrum(signal, sample_rate)
        peak = int(np.argmax(levels[1:])) + 1  # the mean (0 Hz) is not the tone
        figures.peak_hz, figures.peak_dbfs = float(frequencies[peak]), float(levels[peak])
    return figures


def save_plot(runs: list[StreamRun], figures: Figures, sample_rate: float, tone_hz: Optional[int],
              path: Path) -> list[str]:
    """Draws the four panels into `path` and returns their titles (also kept in the PNG)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(2, 2, figsize=(13, 8.5))
    (signal_axis, spectrum_axis), (latency_axis, rate_axis) = axes
    colours = {run.name: colour for run, colour in zip(runs, ("tab:blue", "tab:orange"))}

    samples = next((run.samples for run in runs if run.samples is not None and run.samples.size > 16), None)
    if samples is None:
        signal_axis.set_title("Signal: no samples")
        spectrum_axis.set_title("Spectrum: no samples")
    else:
        assert figures.peak_hz is not None and figures.peak_dbfs is not None
        frequencies, levels = spectrum(samples, sample_rate)
        if tone_hz:  # a sampled signal: a few periods, and the spectrum in kHz
            shown = samples[: min(samples.size, int(4 * sample_rate / tone_hz))]
            signal_axis.set_title(f"Signal: the first {shown.size:,} samples at {sample_rate:,.0f} samples/s")
            signal_axis.plot(np.arange(shown.size) / sample_rate * 1e3, shown, linewidth=1)
            signal_axis.set(xlabel="time (ms)", ylim=(-32768, 32767))
            peak_text, scale, unit = f"{figures.peak_hz:,.1f} Hz", 1e3, "frequency (kHz)"
        else:  # bytes of unknown meaning, shown as int16 all the same
            shown = samples[:512]
            signal_axis.set_title(f"Signal: the first {shown.size:,} samples (the bytes as int16)")
            signal_axis.plot(shown, linewidth=1)
            signal_axis.set(xlabel="sample")
            peak_text, scale, unit = f"{figures.peak_hz:.4f} cycles/sample", 1.0, "frequency (cycles per sample)"
        signal_axis.set(ylabel="sample (int16)")
        spectrum_axis.set_title(f"Spectrum of {samples.size:,} samples: peak at {peak_text}")
        spectrum_axis.plot(frequencies / scale, levels, linewidth=0.8)
        spectrum_axis.annotate(f"{peak_text}, {figures.peak_dbfs:.1f} dBFS", (figures.peak_hz / scale, figures.peak_dbfs),
                               xytext=(12, -4), textcoords="offset points", color="tab:red")
        spectrum_axis.plot([figures.peak_hz / scale], [figures.peak_dbfs], "v", color="tab:red")
        spectrum_axis.set(xlabel=unit, ylabel="level (dBFS)", ylim=(-140, 5))

    stamped = next((run for run in runs if run.stamps_ns), None)
    if stamped is not None and figures.latency_p50_us is not None and figures.latency_p99_us is not None:
        latencies = np.maximum(stamped.latencies_us, 0.1)
        bins = np.logspace(np.log10(latencies.min()), np.log10(latencies.max() * 1.01), 60)
        latency_axis.hist(latencies, bins=bins, color=colours[stamped.name], alpha=0.8)
        latency_axis.set_xscale("log")
        for value, label, style in ((figures.latency_p50_us, "p50", "--"), (figures.latency_p99_us, "p99", ":")):
            latency_axis.axvline(value, color="black", linestyle=style, linewidth=1.2,
                                 label=f"{label} {duration(value)}")
        latency_axis.legend(loc="upper right")
        latency_axis.set(xlabel="device hand-over to callback (us, log scale)", ylabel="chunks")
        latency_axis.set_title(f"Delivery latency of {figures.latency_chunks:,} chunks ({stamped.name})")
    else:
        latency_axis.set_title("Delivery latency: the device sends no timestamps")

    highest = 0.0
    for run in runs:
        if run.deliveries:
            starts, rate = run.throughput()
            highest = max(highest, float(rate.max()))
            rate_axis.step(starts, rate, where="post", color=colours[run.name],
                           label=f"{run.name}: {figures.throughput_mb_s[run.name]:,.0f} MB/s overall")
        for overflow in run.overflow_times:
            rate_axis.axvline(overflow, color="tab:red", linewidth=0.5, alpha=0.6)
    # Head room above the lines keeps the legends off them.
    rate_axis.set(xlabel="seconds since the stream started", ylabel="MB/s", ylim=(0, max(highest * 1.45, 1)))
    rate_axis.set_xlim(left=0)
    if stamped is not None:
        fill_axis = rate_axis.twinx()
        seconds = (np.array(stamped.arrivals_ns) - stamped.started_ns) / 1e9
        fill_axis.plot(seconds, stamped.queue_fill, color="tab:gray", linewidth=0.8,
                       label=f"chunks waiting in the queue ({stamped.name}), at most {figures.largest_queue_fill:,}")
        fill_axis.set(ylabel="chunks waiting", ylim=(0, max(figures.largest_queue_fill or 0, 1) * 1.45))
        fill_axis.legend(loc="upper right", bbox_to_anchor=(1, 0.83))
    rate_axis.legend(loc="upper right")
    rate_axis.set_title(f"Throughput over time; queue fill; {figures.overflows} overflow notices"
                        + (" (red lines)" if figures.overflows else ""))

    for axis in axes.flat:
        axis.grid(alpha=0.3)
    figure.tight_layout()
    titles = [axis.get_title() for axis in axes.flat]
    path.parent.mkdir(parents=True, exist_ok=True)
    # The titles and figures go into the PNG's text too, so a test can check them against the run.
    figure.savefig(path, dpi=90, metadata={
        "Title": "pytarn_device demo",
        "Description": json.dumps({"titles": titles, "figures": vars(figures)}),
    })
    plt.close(figure)
    return titles


def report(runs: list[StreamRun], figures: Figures, tone_hz: Optional[int]) -> None:
    print(f"\n{'stream':<24}{'bytes':>14}{'deliveries':>12}{'MB/s':>10}"
          f"{'overflows':>11}{'errors':>8}  verified")
    for run in runs:
        errors = len(run.errors) + run.mismatches + run.misaligned
        verdict = "n/a" if run.expected is None else "yes" if run.verified else "NO"
        print(f"{run.name:<24}{run.received:>14,}{run.deliveries:>12,}{figures.throughput_mb_s[run.name]:>10.0f}"
              f"{len(run.overflow_times):>11}{errors:>8}  {verdict}")
        for error in run.errors[:5]:
            print(f"    error: {error}")
    if figures.latency_p50_us is not None:
        print(f"\nDelivery latency over {figures.latency_chunks:,} chunks: p50 {duration(figures.latency_p50_us)}, "
              f"p99 {duration(figures.latency_p99_us or 0)}; at most {figures.largest_queue_fill:,} chunks waiting")
    if figures.peak_hz is not None and tone_hz:
        print(f"Spectrum peak: {figures.peak_hz:,.1f} Hz at {figures.peak_dbfs:.1f} dBFS (the tone: {tone_hz} Hz)")


SIMULATOR_OPTIONS = "name=demo0 pattern=sine"


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--bytes", type=byte_size, default=byte_size("256MiB"),
                        help="bytes per stream kind (default 256MiB)")
    parser.add_argument("--chunk-size", type=byte_size, default=byte_size("64KiB"),
                        help="chunk size asked of the device (default 64KiB)")
    parser.add_argument("--alignment", type=byte_size, default=byte_size("4096"),
                        help="block size of the aligned stream (default 4096)")
    parser.add_argument("--rate", type=byte_size, default=0,
                        help="simulated device rate in bytes/s (default 0: as fast as it can)")
    parser.add_argument("--plugin", default=None,
                        help="a device-manager plug-in of your own, by the name discovery found it under "
                             "('pytarn plugins' lists them) or by its library's path (default: the simulator)")
    parser.add_argument("--options", default=None,
                        help=f"options text for create_device (default: '{SIMULATOR_OPTIONS}' for the simulator, "
                             "empty for another plug-in; the demo adds total, rate and timestamp for the simulator)")
    parser.add_argument("--plot", type=Path, default=Path("pytarn_demo.png"),
                        help="where to save the plot (default ./pytarn_demo.png)")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds each stream may take at most (default 120)")
    args = parser.parse_args(argv)
    if args.alignment < 1:
        parser.error("--alignment must be at least 1")

    if args.options is None:
        args.options = SIMULATOR_OPTIONS if args.plugin in (None, "simulator") else ""
    print(f"Loading device manager {args.plugin or pytarn_simulator.library_path()}")
    try:
        manager = pytarn_stream.load_manager(args.plugin or pytarn_simulator.library_path())
    except (pytarn_stream.PluginNotFound, RuntimeError, OSError) as error:
        print(f"the plug-in could not be loaded: {error}")
        return 1
    print(f"  info: {manager.info()}")
    print(f"  location: {manager.location()}")

    failed: list[str] = []  # the names of the checks that failed
    runs: list[StreamRun] = []
    probe = manager.create_device(args.options)
    info = simulator_info(probe)
    describe(probe, info)
    print("Registers:")
    if not round_trip_registers(probe):
        failed.append("register round trip")
    print("Memory:")
    if not round_trip_memory(probe):
        failed.append("memory round trip")
    print_status(probe, info)

    sample_rate, tone_hz, expected = 1.0, None, None
    if info is not None:
        signal = signal_of(info)
        if signal:
            sample_rate, tone_hz = float(signal["sample_rate"]), signal["frequency"]
        pattern = pytarn_simulator.expected_bytes(0, args.bytes, info["pattern"], **signal)
        expected = np.frombuffer(pattern, dtype=np.uint8)
    print(f"Streaming {decimal(args.bytes)} through each stream kind, chunks of "
          f"{decimal(args.chunk_size)}, "
          f"{f'paced at {decimal(args.rate)}/s' if args.rate else 'unthrottled'}:")
    kinds = (("plain stream", False), (f"aligned stream ({args.alignment})", True))
    with tqdm(total=len(kinds) * args.bytes, unit="B", unit_scale=True, unit_divisor=1000,
              file=sys.stdout, disable=None, mininterval=0.25, leave=False) as bar:
        for number, (name, aligned) in enumerate(kinds):
            run = StreamRun(name, args.bytes, aligned, args.alignment if aligned else 1,
                            stamped=info is not None and not aligned, keep_samples=aligned)
            if info is not None and expected is not None:
                # The simulator ends the stream itself; only the plain stream carries
                # timestamps, so that the aligned one gives clean samples for the signal panels.
                device = manager.create_device(
                    f"{args.options} total={args.bytes} rate={args.rate} timestamp={int(run.stamped)}")
                run.expected = Expected(expected, STAMP_BYTES if run.stamped else 0)
            else:
                device = probe if number == 0 else manager.create_device(args.options)
            run_stream(device, run, args.chunk_size, bar, args.timeout)
            runs.append(run)

    figures = figures_of(runs, sample_rate)
    report(runs, figures, tone_hz)
    save_plot(runs, figures, sample_rate, tone_hz, args.plot)
    print(f"\nPlot saved to {args.plot.resolve()}")
    for run in runs:
        if run.expected is None and run.received < run.total:
            print(f"The {run.name} ended after {run.received:,} of {run.total:,} bytes.")
    failed += [f"every byte of the {run.name}" for run in runs if run.expected is not None and not run.verified]
    if failed:
        print(f"FAILED: {'; '.join(failed)}.")
        return 1
    if all(run.expected is None for run in runs):
        print("Registers and memory round-tripped; the bytes of this plug-in are counted, not verified.")
        return 0
    print("Every byte verified.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
