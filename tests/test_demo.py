"""The main job, at a small size: every byte verified, a report, and a plot whose panels and
numbers are those of the run."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
MIB = 1 << 20


def run_demo(tmp_path, *arguments):
    plot = tmp_path / "demo.png"
    result = subprocess.run(
        [sys.executable, str(DEMO), "--plot", str(plot), "--timeout", "60", *arguments],
        cwd=tmp_path, capture_output=True, text=True, timeout=180,
    )
    return result, plot


def table(stdout):
    """{stream name: (bytes, deliveries, MB/s, overflows, errors, verified)} from the report."""
    rows = re.findall(r"^((?:plain|aligned) stream(?: \(\d+\))?)\s+([\d,]+)\s+([\d,]+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\S+)$",
                      stdout, re.M)
    return {name: (int(b.replace(",", "")), int(d.replace(",", "")), int(rate), int(o), int(e), v)
            for name, b, d, rate, o, e, v in rows}


def microseconds(text):
    number, unit = text.split()
    return float(number.replace(",", "")) * (1000 if unit == "ms" else 1)


def plot_text(plot):
    with Image.open(plot) as image:
        assert image.size[0] > 1000 and image.size[1] > 700
        return json.loads(image.text["Description"])


@pytest.mark.parametrize(
    ("arguments", "total", "chunk", "alignment"),
    [
        (("--bytes", "8MiB"), 8 * MIB, 65536, 4096),
        (("--bytes", "3MiB", "--chunk-size", "10000", "--alignment", "1000", "--rate", "50MB"),
         3 * MIB, 10000, 1000),
    ],
)
def test_demo_verifies_every_byte_and_plots_the_run(tmp_path, arguments, total, chunk, alignment):
    result, plot = run_demo(tmp_path, *arguments)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "Every byte verified." in out
    assert f"Plot saved to {plot.resolve()}" in out
    assert "<pytarn_device.Device at" not in out
    assert "Device 'demo0': tarn-simulator" in out and "a 1000 Hz tone at 48000 samples/s" in out

    rows = table(out)
    plain, aligned = rows["plain stream"], rows[f"aligned stream ({alignment})"]
    assert plain[:2] == (total, -(-total // chunk)) and plain[3:] == (0, 0, "yes")
    assert aligned[0] == total and aligned[3:] == (0, 0, "yes")

    shown = plot_text(plot)
    figures, titles = shown["figures"], shown["titles"]
    samples = min(chunk // alignment * alignment, 2 * 32768) // 2  # the first view, as int16
    assert titles == [
        "Signal: the first 192 samples at 48,000 samples/s",
        f"Spectrum of {samples:,} samples: peak at {figures['peak_hz']:,.1f} Hz",
        f"Delivery latency of {plain[1]:,} chunks (plain stream)",
        "Throughput over time; queue fill; 0 overflow notices",
    ]
    # The tone is where the simulator put it, to within a bin of the spectrum.
    assert abs(figures["peak_hz"] - 1000) <= 48000 / samples
    latency = re.search(r"^Delivery latency over ([\d,]+) chunks: p50 ([\d.,]+ [mu]s), p99 ([\d.,]+ [mu]s); "
                        r"at most ([\d,]+) chunks waiting$", out, re.M)
    assert latency, out
    assert int(latency.group(1).replace(",", "")) == figures["latency_chunks"] == plain[1]
    for printed, exact in ((latency.group(2), figures["latency_p50_us"]), (latency.group(3), figures["latency_p99_us"])):
        assert 0 < exact and microseconds(printed) == pytest.approx(exact, abs=0.051 if exact < 1000 else 5.1)
    assert figures["latency_p50_us"] <= figures["latency_p99_us"]
    assert int(latency.group(4).replace(",", "")) == figures["largest_queue_fill"]
    assert f"Spectrum peak: {figures['peak_hz']:,.1f} Hz at {figures['peak_dbfs']:.1f} dBFS (the tone: 1000 Hz)" in out
    assert {name: round(rate) for name, rate in figures["throughput_mb_s"].items()} == {
        name: row[2] for name, row in rows.items()}


def test_demo_on_the_counter_pattern_verifies_without_a_tone(tmp_path):
    result, plot = run_demo(tmp_path, "--bytes", "2MiB", "--options", "name=c0 pattern=counter")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Every byte verified." in result.stdout and "counter pattern" in result.stdout
    assert plot_text(plot)["titles"][:2] == ["Signal: the first 512 samples (the bytes as int16)",
                                             "Spectrum of 32,768 samples: peak at 0.5000 cycles/sample"]  # every other int16 is 0
    assert "Spectrum peak" not in result.stdout


def test_demo_fails_when_bytes_go_missing(tmp_path):
    # An injected error every chunk is reported and the run does not count as verified.
    result, _ = run_demo(tmp_path, "--bytes", "1MiB", "--options", "name=bad0 error_every=1")
    assert result.returncode == 1
    assert "FAILED: every byte of the plain stream; every byte of the aligned stream (4096)." in result.stdout
    assert "error: simulated error" in result.stdout


def test_a_device_with_less_memory_than_the_block_transfers_less_and_passes(tmp_path):
    result, _ = run_demo(tmp_path, "--bytes", "1MiB", "--options", "name=small pattern=counter memory=4096")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "wrote 3840 of 65536 bytes (a short transfer) at 0x100, read 3840 back: identical" in result.stdout
    assert "Every byte verified." in result.stdout


def test_a_plugin_fails_only_the_checks_it_fails_and_its_short_stream_is_counted(tmp_path, plugin_paths):
    # The scripted plug-in reads registers and memory back as nothing, and its stream ends
    # after two chunks: the round trips fail and are named, the stream is only counted.
    result, _ = run_demo(tmp_path, "--bytes", "1MiB", "--plugin", str(plugin_paths["tarn_test_scripted_stream"]),
                         "--options", "owned 4096 2\nend")
    assert result.returncode == 1, result.stdout + result.stderr
    out = result.stdout
    assert "wrote 65536 bytes at 0x100, read 0 back: a short read, 0 of the 65536 bytes written" in out
    assert out.rstrip().endswith("FAILED: register round trip; memory round trip.")
    assert {name: row[0] for name, row in table(out).items()} == {"plain stream": 8192, "aligned stream (4096)": 8192}
    assert "The plain stream ended after 8,192 of 1,048,576 bytes." in out
    assert "no end of stream" not in out


@pytest.mark.parametrize("size", ["lots", "12XB", "5 MiBs"])
def test_demo_refuses_bad_sizes(tmp_path, size):
    result, _ = run_demo(tmp_path, "--bytes", size)
    assert result.returncode == 2
    assert "not a byte size" in result.stderr


def test_a_plugin_given_by_name_gets_the_simulators_options(tmp_path):
    result, _ = run_demo(tmp_path, "--bytes", "1MiB", "--plugin", "simulator")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Every byte verified." in result.stdout and "a 1000 Hz tone" in result.stdout


def test_a_plugin_of_ones_own_without_options_gets_none_of_the_simulators(tmp_path, plugin_paths):
    # The scripted plug-in refuses the simulator's options; with none its stream ends at once.
    result, _ = run_demo(tmp_path, "--bytes", "1MiB", "--plugin", str(plugin_paths["tarn_test_scripted_stream"]))
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stdout + result.stderr
    assert result.stdout.rstrip().endswith("FAILED: register round trip; memory round trip.")


def test_a_plugin_that_is_not_found_is_one_line(tmp_path):
    result, _ = run_demo(tmp_path, "--plugin", "nothere")
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stdout + result.stderr
    assert "the plug-in could not be loaded: no plug-in named 'nothere'" in result.stdout
