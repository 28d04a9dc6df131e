"""``python -m pytarn_sdk new DIR``: writes a plug-in project to start from, from the files of
``template/`` beside this module, with ``@name@`` replaced by the project's name."""

from __future__ import annotations

import re
from pathlib import Path

TEMPLATE = Path(__file__).resolve().parent / "template"
PLACEHOLDER = "@name@"
# The template's locator package is named after the project.
_RENAMED = {"package": PLACEHOLDER}
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# A plug-in wheel of one of these names would replace this project's own package when installed.
_TAKEN = frozenset({"pytarn_device", "pytarn_stream", "pytarn_simulator", "pytarn_sdk"})


def project_name(directory: Path) -> str:
    """The name a project in `directory` gets: its last part, made an identifier. Only ASCII
    letters and digits are kept, as the library's file name and the CMake target need."""
    name = re.sub(r"\W", "_", directory.resolve().name, flags=re.ASCII)
    return f"_{name}" if name[:1].isdigit() else name


def new_project(directory: Path, name: str | None = None) -> list[Path]:
    """Writes the template into `directory` (new, or empty) and returns the files written. The
    name, used for the library, the Python package, the distribution and the entry point, must
    be a Python identifier; by default it is made from the directory's name."""
    name = project_name(directory) if name is None else name
    if not _NAME.fullmatch(name):
        raise ValueError(f"the plug-in's name must be a Python identifier (letters, digits, _): {name!r}")
    if name in _TAKEN:
        raise ValueError(f"the plug-in's name must not be that of a pytarn package: {name!r}")
    if directory.exists() and (not directory.is_dir() or any(directory.iterdir())):
        raise FileExistsError(f"{directory} exists and is not an empty directory")
    written = []
    for source in sorted(TEMPLATE.rglob("*")):
        if not source.is_file() or "__pycache__" in source.parts:
            continue
        parts = [_RENAMED.get(part, part).replace(PLACEHOLDER, name) for part in source.relative_to(TEMPLATE).parts]
        target = directory.joinpath(*parts)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(source.read_text().replace(PLACEHOLDER, name))
        written.append(target)
    return written
