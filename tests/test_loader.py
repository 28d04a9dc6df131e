"""get_device_manager: the checks in their order, their messages, and how long a library stays loaded."""

import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import pytarn_device as tarn

NOT_FOUND = "Device Manager not found: "
NOT_REGULAR = "Not a regular file: "
LOAD_FAILED = "boost::dll::shared_library::load() failed"
NO_ENTRY = "Device Manager does not have create_manager function: "
CREATE_FAILED = "Failed to create manager: "


def missing(tmp_path, plugins):
    return tmp_path / "missing.so"


def dangling_link(tmp_path, plugins):
    link = tmp_path / "dangling.so"
    link.symlink_to(tmp_path / "gone.so")
    return link


def below_a_file(tmp_path, plugins):
    return plugins["tarn_test_recording"] / "inner.so"


def directory(tmp_path, plugins):
    (tmp_path / "plugin.so").mkdir()
    return tmp_path / "plugin.so"


def link_to_directory(tmp_path, plugins):
    link = tmp_path / "linked_dir.so"
    link.symlink_to(directory(tmp_path, plugins), target_is_directory=True)
    return link


def text_file(tmp_path, plugins):
    path = tmp_path / "text.so"
    path.write_text("not a library\n")
    return path


def empty_file(tmp_path, plugins):
    path = tmp_path / "empty.so"
    path.touch()
    return path


def truncated_library(tmp_path, plugins):
    # Cut inside the program headers: the dynamic linker cannot map it. (A library cut further
    # on may well load, with whatever lies past the cut unmapped.)
    path = tmp_path / "truncated.so"
    path.write_bytes(plugins["tarn_test_recording"].read_bytes()[:256])
    return path


def built(name):
    def plugin(tmp_path, plugins):
        return plugins[name]

    plugin.__name__ = name
    return plugin


FAILURES = [
    # (make the path, what the message is, given the path text as passed)
    (missing, lambda p: NOT_FOUND + p),
    (dangling_link, lambda p: NOT_FOUND + p),
    (below_a_file, lambda p: NOT_FOUND + p),
    (directory, lambda p: NOT_REGULAR + p),
    (link_to_directory, lambda p: NOT_REGULAR + p),
    (built("tarn_test_no_entry"), lambda p: NO_ENTRY + p),
    (built("tarn_test_throws_standard"), lambda p: f"{CREATE_FAILED}{p} no hardware attached"),
    (
        built("tarn_test_throws_other"),
        lambda p: f"{CREATE_FAILED}{p} non-standard exception of type tarn_test::PluginFailure",
    ),
]

LOAD_FAILURES = [text_file, empty_file, truncated_library]


@pytest.fixture(params=["absolute", "relative"])
def as_passed(request, tmp_path, monkeypatch):
    """Turns a path into the text a user would pass: absolute, or relative to the working
    directory (tmp_path)."""
    monkeypatch.chdir(tmp_path)
    if request.param == "absolute":
        return os.fspath
    return lambda path: os.path.relpath(path, tmp_path)


@pytest.mark.parametrize(("make_path", "message"), FAILURES, ids=[f[0].__name__ for f in FAILURES])
def test_failure_names_the_path_as_passed(make_path, message, as_passed, tmp_path, plugin_paths, is_mapped):
    path = make_path(tmp_path, plugin_paths)
    text = as_passed(path)
    with pytest.raises(RuntimeError) as raised:
        tarn.get_device_manager(text)
    assert str(raised.value) == message(text)
    assert not is_mapped(path)


@pytest.mark.parametrize("make_path", LOAD_FAILURES)
def test_file_that_is_no_library_fails_in_the_load(make_path, as_passed, tmp_path, plugin_paths):
    path = make_path(tmp_path, plugin_paths)
    with pytest.raises(RuntimeError) as raised:
        tarn.get_device_manager(as_passed(path))
    assert str(raised.value).startswith(LOAD_FAILED)
    assert path.name in str(raised.value)


def test_failure_of_the_existence_query_itself_is_reported(tmp_path):
    loop = tmp_path / "loop.so"
    loop.symlink_to(loop)
    with pytest.raises(RuntimeError, match="Too many levels of symbolic links") as raised:
        tarn.get_device_manager(loop)
    assert str(loop) in str(raised.value)


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


PATH_FORMS = {
    "str": os.fspath,
    "bytes": os.fsencode,
    "pathlib": Path,
    "PathLike": lambda p: FsPath(os.fspath(p)),
    "PathLike of bytes": lambda p: FsPath(os.fsencode(p)),
}


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=PATH_FORMS.keys())
def test_every_path_form_loads_alike(form, plugin_paths, tmp_path):
    path = plugin_paths["tarn_test_recording"]
    manager = tarn.get_device_manager(form(path))
    assert isinstance(manager, tarn.DeviceManager)
    assert manager.location() == path
    with pytest.raises(RuntimeError) as raised:
        tarn.get_device_manager(form(tmp_path / "missing.so"))
    assert str(raised.value) == NOT_FOUND + os.fspath(tmp_path / "missing.so")


def test_relative_and_linked_paths_load(plugin_paths, tmp_path, monkeypatch):
    path = plugin_paths["tarn_test_recording"]
    link = tmp_path / "link.so"
    link.symlink_to(path)
    monkeypatch.chdir(path.parent)
    for text in [path.name, "./" + path.name, os.path.relpath(link)]:
        assert tarn.get_device_manager(text).list_devices() == "recorder", text


def test_null_manager_is_none_and_leaves_nothing_loaded(plugin_copy, is_mapped):
    path = plugin_copy("tarn_test_returns_null")
    assert tarn.get_device_manager(path) is None
    assert not is_mapped(path)


def test_each_call_makes_a_manager_and_the_last_one_unloads(plugin_copy, is_mapped):
    path = plugin_copy("tarn_test_recording")
    first = tarn.get_device_manager(path)
    second = tarn.get_device_manager(path)
    assert first is not second
    assert is_mapped(path)
    del first
    gc.collect()
    assert is_mapped(path)
    assert second.info()  # the library's code still runs
    del second
    gc.collect()
    assert not is_mapped(path)


def test_dependencies_are_found_in_the_plugin_directory(plugin_paths):
    # A fresh interpreter: in this one an earlier test may have left the helper loaded, and a
    # loaded helper would satisfy even a plain dlopen.
    plugin = plugin_paths["tarn_test_with_helper"]
    script = textwrap.dedent(
        """
        import ctypes, os, sys
        import pytarn_device

        plugin = sys.argv[1]
        try:
            ctypes.CDLL(plugin)
        except OSError as error:
            assert "libtarn_test_helper.so" in str(error), error
        else:
            sys.exit("a plain dlopen found the helper")

        def helpers_loaded():
            with open("/proc/self/maps") as maps:
                return "libtarn_test_helper" in maps.read()

        os.chdir(os.path.dirname(os.path.dirname(plugin)))
        for path in [plugin, os.path.relpath(plugin)]:
            manager = pytarn_device.get_device_manager(path)
            assert manager.info() == "helper over helper base", manager.info()
            assert helpers_loaded()
            del manager
            assert not helpers_loaded(), "the helpers outlived their plug-in"
        print("ok")
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, os.fspath(plugin)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
