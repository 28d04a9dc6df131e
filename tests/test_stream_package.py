"""pytarn_stream as a package: the names it shows and the version it reports."""

import subprocess
import sys
import tomllib
import types
from importlib import metadata
from pathlib import Path

import pytarn_device
import pytarn_sdk
import pytarn_stream
from child_environment import python_child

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


def test_a_package_without_its_distribution_reports_an_unknown_version(tmp_path):
    # The packages as a build tree holds them (pytarn_stream follows pytarn_sdk's rule for a
    # plug-in library's name), with no distribution's metadata anywhere on the child's path (-S
    # leaves site-packages out).
    for module in (pytarn_device, pytarn_stream, pytarn_sdk):
        origin = Path(module.__file__)
        source = origin.parent if origin.name == "__init__.py" else origin
        (tmp_path / source.name).symlink_to(source)
    result = subprocess.run([sys.executable, "-S", "-c", "import pytarn_stream; print(pytarn_stream.__version__)"],
                            env=python_child(str(tmp_path)), capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "0+unknown\n"), result.stderr
