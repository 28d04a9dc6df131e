"""pytarn_stream's stubs against the built package: stubtest, and mypy on uses of it."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TIMEOUT = 300


def run(command: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT)


def test_stubtest_passes(tmp_path: Path) -> None:
    allowlist = ROOT / "tests" / "stubtest_allowlist_stream.txt"
    result = run([sys.executable, "-m", "mypy.stubtest", "pytarn_stream", "--allowlist", str(allowlist)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USES = {
    "the loop and stats": ("""
        with pytarn_stream.open_reader(device, 0, 4096, chunk_size=65536) as reader:
            for chunk in reader:
                view: memoryview = memoryview(chunk)
                size: int = len(chunk)
            dropped: int = reader.stats.dropped
    """, None),
    "read and read_many": ("""
        reader = pytarn_stream.open_reader(device, 0, on_overflow="raise")
        first: pytarn_stream.Chunk | None = reader.read(timeout=0.5)
        many: list[pytarn_stream.Chunk] = reader.read_many(64)
    """, None),
    "asyncio": ("""
        async def drain(reader: pytarn_stream.Reader) -> int:
            total = 0
            async for chunk in reader:
                total += len(chunk)
            last = await reader.aread(timeout=1.0)
            return total
    """, None),
    "a chunk may be None": ("""
        reader = pytarn_stream.open_reader(device, 0)
        length: int = len(reader.read())
    """, "arg-type"),
    "on_overflow takes two words": ("""
        pytarn_stream.open_reader(device, 0, on_overflow="drop")
    """, "arg-type"),
}


@pytest.mark.parametrize("use", USES)
def test_mypy_checks_uses_of_the_package(tmp_path: Path, use: str) -> None:
    body, error = USES[use]
    script = tmp_path / "use.py"
    script.write_text("import pytarn_device\nimport pytarn_stream\n\n"
                      "def use(device: pytarn_device.Device) -> None:\n"
                      + textwrap.indent(textwrap.dedent(body), "    "))
    result = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(script)], tmp_path)
    if error is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1 and f"[{error}]" in result.stdout, result.stdout
