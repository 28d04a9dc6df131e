"""Every code example of the guide runs, and every excerpt matches the file it is taken from."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
GUIDE = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"(?:<!-- excerpt: (?P<source>\S+) -->\n)?```(?P<language>\w*)\n(?P<code>.*?)```", re.S)
# docs/plugins.md quotes the project `python -m pytarn_sdk new my_counter` writes: an excerpt
# whose source starts with that name is taken from a project generated the same way.
GENERATED = "my_counter"


def blocks(language):
    for page in GUIDE:
        for number, match in enumerate(BLOCK.finditer(page.read_text())):
            if match.group("language") == language:
                yield pytest.param(match, id=f"{page.relative_to(ROOT)}#{number}")


@pytest.mark.parametrize("block", blocks("python"))
def test_python_example_runs(block, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(block.group("code"))
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """The directory that holds a project generated under the name the guide uses."""
    where = tmp_path_factory.mktemp("generated")
    result = subprocess.run([sys.executable, "-m", "pytarn_sdk", "new", str(where / GENERATED)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return where


@pytest.mark.parametrize("block", [*blocks("cpp"), *blocks("cmake")])
def test_excerpt_matches_its_source(block, generated):
    assert block.group("source"), "a C++ or CMake block must name the file it is taken from"
    root = generated if block.group("source").split("/")[0] == GENERATED else ROOT
    source = (root / block.group("source")).read_text()
    assert block.group("code") in source


def test_the_simulator_reference_lists_every_option_with_its_default(simulator_path):
    import json

    import pytarn_device

    options = json.loads(pytarn_device.get_device_manager(simulator_path).get_device_options())
    rows = re.findall(r"^\| `(\w+)` \| .* \| `([^`]*)` \| (.*) \|$", (ROOT / "docs" / "simulator.md").read_text(), re.M)
    assert [(name, default) for name, default, _ in rows] == [(option["name"], str(option["default"])) for option in options]
    assert [meaning for _, _, meaning in rows] == [option["meaning"].replace("|", "/") for option in options]
