"""Prints the build requirements of pyproject.toml and the Makefile's build tools, one per line,
for pip -r; their exact versions come from constraints.txt."""

import tomllib
from pathlib import Path

project = tomllib.loads(Path(__file__).resolve().parent.parent.joinpath("pyproject.toml").read_text())
for requirement in project["build-system"]["requires"] + project["tool"]["pytarn"]["build-tools"]:
    print(requirement)
