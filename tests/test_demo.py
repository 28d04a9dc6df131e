"""The main job, at a small size: every byte verified, a report, a plot, exit status 0."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def run_demo(tmp_path, *arguments):
    plot = tmp_path / "demo.png"
    result = subprocess.run(
        [sys.executable, str(DEMO), "--plot", str(plot), "--timeout", "60", *arguments],
        cwd=tmp_path, capture_output=True, text=True, timeout=180,
    )
    return result, plot


@pytest.mark.parametrize(
    "arguments",
    [
        ("--bytes", "8MiB"),
        ("--bytes", "3MiB", "--chunk-size", "10000", "--alignment", "1000", "--rate", "0"),
    ],
)
def test_demo_verifies_every_byte(tmp_path, arguments):
    result, plot = run_demo(tmp_path, *arguments)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Every byte verified." in result.stdout
    assert f"Plot saved to {plot.resolve()}" in result.stdout
    assert plot.read_bytes().startswith(b"\x89PNG")
    report = re.findall(r"^(?:plain|aligned) stream.*\s(yes|NO)$", result.stdout, re.M)
    assert report == ["yes", "yes"]


def test_demo_fails_when_bytes_go_missing(tmp_path):
    # An injected error every chunk is reported and the run does not count as verified.
    result, _ = run_demo(tmp_path, "--bytes", "1MiB", "--options", "name=bad0 error_every=1")
    assert result.returncode == 1
    assert "Verification FAILED." in result.stdout
    assert "error: simulated error" in result.stdout


def test_demo_refuses_bad_sizes(tmp_path):
    result, _ = run_demo(tmp_path, "--bytes", "lots")
    assert result.returncode == 2
    assert "not a byte size" in result.stderr
