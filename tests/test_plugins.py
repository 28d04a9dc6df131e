"""Plug-in discovery: entry points of installed distributions, then PYTARN_PLUGIN_PATH, and the
error that says where it looked."""

import os
import shutil
from pathlib import Path

import pytest

import pytarn_sdk
import pytarn_simulator
import pytarn_stream

LOCATOR = """
from pathlib import Path
LIBRARY = {library!r}
def library_path():
    return Path(LIBRARY)
def failing():
    raise FileNotFoundError("no library beside the locator")
"""

ENTRY_POINTS = """[pytarn_device.plugins]
fake = fake_locator:library_path
broken_import = no_such_locator:library_path
not_callable = fake_locator:LIBRARY
failing = fake_locator:failing
exits = exiting_locator:library_path
"""

# A module that ends the program at import, as a script turned plug-in might.
EXITING = """
import sys
sys.exit(3)
"""


@pytest.fixture
def fake_distribution(tmp_path, monkeypatch, simulator_path):
    """A distribution installed into a directory of its own on sys.path, declaring the
    simulator under the name "fake" and four broken entries."""
    site = tmp_path / "site"
    info = site / "fake_plugins-1.5.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: fake_plugins\nVersion: 1.5\n")
    (info / "entry_points.txt").write_text(ENTRY_POINTS)
    (site / "fake_locator.py").write_text(LOCATOR.format(library=str(simulator_path)))
    (site / "exiting_locator.py").write_text(EXITING)
    monkeypatch.syspath_prepend(str(site))
    return site


@pytest.fixture
def plugin_dirs(tmp_path, monkeypatch, simulator_path):
    """PYTARN_PLUGIN_PATH with two directories of copies of the simulator (and a file that is
    no library), and one directory that does not exist."""
    first, second, missing = tmp_path / "first", tmp_path / "second", tmp_path / "missing"
    for directory, names in ((first, ["libzeta.so"]), (second, ["alpha.so", "libbeta.so", "notes.txt"])):
        directory.mkdir()
        for name in names:
            shutil.copyfile(simulator_path, directory / name)
    monkeypatch.setenv("PYTARN_PLUGIN_PATH", os.pathsep.join([str(first), str(missing), str(second)]))
    return first, second, missing


def test_the_installed_simulator_declares_itself():
    [simulator] = [plugin for plugin in pytarn_stream.plugins() if plugin.name == "simulator"]
    assert simulator.path == pytarn_simulator.library_path().resolve() and simulator.problem is None
    assert "pytarn_simulator:library_path" in simulator.origin


def test_entry_points_come_first_then_the_path_in_its_order(fake_distribution, plugin_dirs):
    first, second, _ = plugin_dirs
    found = {plugin.name: plugin for plugin in pytarn_stream.plugins()}
    names = list(found)
    # Entry points (by name) before the path's libraries (by directory, then by file name).
    assert names.index("fake") < names.index("zeta") < names.index("alpha") < names.index("beta")
    assert "notes" not in names
    assert found["zeta"].path == (first / "libzeta.so").resolve() and str(first) in found["zeta"].origin
    assert found["alpha"].path == (second / "alpha.so").resolve()
    assert "fake_plugins 1.5" in found["fake"].origin


def test_a_plugin_loads_by_its_name(fake_distribution, plugin_dirs, simulator_path):
    # Beside entries that fail at import, one of them by ending the program.
    assert pytarn_stream.load_manager("fake").location() == simulator_path.resolve()
    assert pytarn_stream.load_manager("simulator").location() == pytarn_simulator.library_path().resolve()
    first, _, _ = plugin_dirs
    manager = pytarn_stream.load_manager("zeta")
    assert manager.location() == (first / "libzeta.so").resolve()
    assert manager.create_device("name=found0 total=8") is not None


@pytest.mark.parametrize("name, problem", [
    ("broken_import", "ModuleNotFoundError: No module named 'no_such_locator'"),
    ("not_callable", "TypeError: fake_locator:LIBRARY is a str, not a callable returning a path"),
    ("failing", "FileNotFoundError: no library beside the locator"),
    ("exits", "SystemExit: 3"),
])
def test_a_broken_entry_point_is_listed_with_its_problem(fake_distribution, name, problem):
    [plugin] = [plugin for plugin in pytarn_stream.plugins() if plugin.name == name]
    assert plugin.path is None and plugin.problem == problem
    with pytest.raises(RuntimeError, match=f"plug-in '{name}' .* is broken: {problem}"):
        pytarn_stream.load_manager(name)


def test_an_unknown_name_lists_the_names_found_and_the_places_looked_in(fake_distribution, plugin_dirs):
    first, second, missing = plugin_dirs
    with pytest.raises(pytarn_stream.PluginNotFound) as raised:
        pytarn_stream.load_manager("nothing")
    message = str(raised.value)
    assert message.startswith("no plug-in named 'nothing'; plug-ins found: ")
    assert all(name in message for name in ("simulator", "fake", "zeta", "alpha", "beta"))
    assert "entry points of the group pytarn_device.plugins" in message
    assert f"PYTARN_PLUGIN_PATH directory {first};" in message
    assert f"PYTARN_PLUGIN_PATH directory {missing} (not a readable directory)" in message
    assert message.index(str(first)) < message.index(str(missing)) < message.index(str(second))


def test_without_the_variable_the_places_say_it_is_not_set(monkeypatch):
    monkeypatch.delenv("PYTARN_PLUGIN_PATH", raising=False)
    assert pytarn_stream.plugin_places()[1:] == ["PYTARN_PLUGIN_PATH: not set"]


def test_a_path_loads_without_discovery(tmp_path, monkeypatch, simulator_path):
    library = tmp_path / "libsim_copy.so"
    shutil.copyfile(simulator_path, library)
    monkeypatch.chdir(tmp_path)
    # A Path, a text with a separator, and a bare file name that no plug-in has.
    # bytes, as open() takes them, are always a path.
    for given in (library, str(library), "./libsim_copy.so", "libsim_copy.so", os.fsencode(library),
                  b"libsim_copy.so"):
        assert pytarn_stream.load_manager(given).location() == library.resolve()
    with pytest.raises(RuntimeError, match="no_such.so"):
        pytarn_stream.load_manager(tmp_path / "no_such.so")


def test_a_bytes_path_that_is_no_text_loads(tmp_path, simulator_path):
    directory = os.fsencode(tmp_path)
    shutil.copyfile(simulator_path, directory + b"/lib\xff.so")
    manager = pytarn_stream.load_manager(directory + b"/lib\xff.so")
    assert os.fsencode(manager.location()) == directory + b"/lib\xff.so"


@pytest.mark.parametrize("given", [None, 3, ["simulator"]])
def test_what_is_no_name_nor_path_is_refused_by_its_type(given):
    with pytest.raises(TypeError, match=f"a plug-in name or a library's path .*, not {type(given).__name__}$"):
        pytarn_stream.load_manager(given)


class _Lying(str):
    """A str that answers endswith() its own way: the rule must read the characters."""

    def endswith(self, *args):
        return True


@pytest.mark.parametrize("file_name, name", [
    ("libx.so", "x"), ("x.so", "x"), ("lib.so", "lib"), ("liblib.so", "lib"),
    (".so", None), ("", None), ("lib", None), ("libx.so.1", None),
    (_Lying("abc"), None), (str.__new__(_Lying, "libq.so"), "q"),
])
def test_a_library_file_name_gives_its_plugin_name(file_name, name):
    assert pytarn_sdk.plugin_name(file_name) == name
    if name is not None:
        assert pytarn_sdk.plugin_name(pytarn_sdk.library_file_name(name)) == name


@pytest.mark.parametrize("function", [pytarn_sdk.library_file_name, pytarn_sdk.plugin_name])
@pytest.mark.parametrize("given, error", [
    (b"libx.so", TypeError), (None, TypeError), (3, TypeError),
    ("a/libx.so", ValueError), ("libx\0.so", ValueError),
])
def test_what_is_no_file_name_is_refused(function, given, error):
    with pytest.raises(error, match=repr(given).replace("\\", "\\\\").replace(".", r"\.")):
        function(given)


def test_an_empty_plugin_name_has_no_library():
    with pytest.raises(ValueError, match="must not be empty"):
        pytarn_sdk.library_file_name("")


def test_the_path_lists_only_files_that_name_a_plugin(tmp_path, monkeypatch, simulator_path):
    for name in ("lib.so", ".so", "libfoo.so.1", "libok.so"):
        shutil.copyfile(simulator_path, tmp_path / name)
    (tmp_path / "libx.so").mkdir()
    (tmp_path / "libbroken.so").symlink_to(tmp_path / "nowhere")
    (tmp_path / "libloop.so").symlink_to(tmp_path / "libloop.so")
    monkeypatch.setenv("PYTARN_PLUGIN_PATH", str(tmp_path))
    monkeypatch.setattr("importlib.metadata.entry_points", lambda **_: [])
    assert [(plugin.name, plugin.path.name) for plugin in pytarn_stream.plugins()] == [
        ("lib", "lib.so"), ("ok", "libok.so")]
