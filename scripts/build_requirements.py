"""Prints the pinned build requirements from pyproject.toml, one per line, for pip -r."""

import tomllib
from pathlib import Path

project = tomllib.loads(Path(__file__).resolve().parent.parent.joinpath("pyproject.toml").read_text())
for requirement in project["build-system"]["requires"] + project["tool"]["pytarn"]["build-tools"]:
    print(requirement)
