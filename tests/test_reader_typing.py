"""pytarn_stream's stubs against the built package: stubtest, and mypy on uses of it."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from mypy_support import mypy_each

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
            while batch := await reader.aread_many(64, timeout=1.0):
                total += sum(len(chunk) for chunk in batch)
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


@pytest.fixture(scope="module")
def reported_for_use(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[str]]:
    return mypy_each(tmp_path_factory.mktemp("uses"), {
        use: "import pytarn_device\nimport pytarn_stream\n\n"
             "def use(device: pytarn_device.Device) -> None:\n" + textwrap.indent(textwrap.dedent(body), "    ")
        for use, (body, _) in USES.items()})


@pytest.mark.parametrize("use", USES)
def test_mypy_checks_uses_of_the_package(reported_for_use: dict[str, list[str]], use: str) -> None:
    reported, error = reported_for_use[use], USES[use][1]
    if error is None:
        assert not reported, reported
    else:
        assert any(f"[{error}]" in line for line in reported), reported


def guide_examples(heading: str) -> dict[str, str]:
    """The Python examples of one section of the readers' guide, by their place in it."""
    import re

    page = (ROOT / "docs" / "reading.md").read_text()
    start = page.index(f"## {heading}\n")
    end = page.find("\n## ", start + 1)
    section = page[start:end if end != -1 else len(page)]
    return {f"{heading} #{number}": code
            for number, code in enumerate(re.findall(r"```python\n(.*?)```", section, re.S))}


def test_mypy_strict_accepts_the_guides_examples_of_offsets_samples_and_blocks(tmp_path: Path) -> None:
    examples = guide_examples("Where and when")
    assert len(examples) == 4
    reported = mypy_each(tmp_path, examples)
    assert reported == {name: [] for name in examples}
