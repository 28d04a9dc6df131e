"""pytarn_stream as a package: the names it shows and the version it reports."""

import importlib
import tomllib
import types
from importlib import metadata
from pathlib import Path

import pytarn_stream

ROOT = Path(__file__).resolve().parent.parent


def test_the_package_shows_its_public_names_and_nothing_it_imported():
    names = [name for name in dir(pytarn_stream) if not (name.startswith("__") and name.endswith("__"))]
    assert sorted(name for name in names if not name.startswith("_")) == sorted(pytarn_stream.__all__)
    # Each public name is the package's own, not a helper one of its modules imported.
    assert all(getattr(pytarn_stream, name).__module__.partition(".")[0] == "pytarn_stream"
               for name in pytarn_stream.__all__)
    # The only private names are the package's modules, which importing them binds.
    private = {name: getattr(pytarn_stream, name) for name in names if name.startswith("_")}
    assert private and all(isinstance(module, types.ModuleType) and module.__name__ == f"pytarn_stream.{name}"
                           for name, module in private.items()), private


def test_the_version_is_the_distributions():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert pytarn_stream.__version__ == metadata.version(project["name"]) == project["version"]


def test_without_an_installed_distribution_the_version_is_unknown(monkeypatch):
    def not_installed(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", not_installed)
    try:
        assert importlib.reload(pytarn_stream._version).version == "0+unknown"
    finally:
        monkeypatch.undo()
        importlib.reload(pytarn_stream._version)
