"""The plug-in SDK as an outside project meets it: the project `python -m pytarn_sdk new` writes,
built against the installed package, then loaded and streamed from Python."""

import json
import os
import resource
import shutil
import subprocess
import sys
import sysconfig
from importlib import metadata
from pathlib import Path

import pytest

import pytarn_device as tarn
from pytarn_sdk import library_file_name
from child_environment import build_tool, python_child
from counter_streams import SCENARIOS

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent
SITE_PACKAGES = Path(sysconfig.get_paths()["platlib"]).resolve()
TIMEOUT = 300


def attempt(command: list[str], timeout: float = TIMEOUT, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)


def run(command: list[str], timeout: float = TIMEOUT, env: dict[str, str] | None = None) -> str:
    result = attempt(command, timeout, env)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def configure(source: Path, build: Path, sdk_prefix: Path, *options: str) -> list[str]:
    return [str(BIN / "cmake"), "-S", str(source), "-B", str(build), "-G", "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}", f"-DCMAKE_PREFIX_PATH={sdk_prefix}", *options]


@pytest.fixture(scope="module")
def sdk_prefix() -> Path:
    return Path(run([sys.executable, "-m", "pytarn_sdk", "--cmake-prefix"]).strip())


# The project `python -m pytarn_sdk new` writes, as a plug-in author starts from it.
TEMPLATE_NAME = "my_counter"


@pytest.fixture(scope="module")
def template_project(tmp_path_factory: pytest.TempPathFactory) -> Path:
    project = tmp_path_factory.mktemp("template") / TEMPLATE_NAME
    written = run([sys.executable, "-m", "pytarn_sdk", "new", str(project)]).split()
    assert sorted(Path(path).relative_to(project).as_posix() for path in written) == [
        "CMakeLists.txt", f"{TEMPLATE_NAME}/__init__.py", "pyproject.toml", "src/plugin.cpp"]
    assert not [path for path in written if "@name@" in Path(path).read_text()]
    return project


@pytest.fixture(scope="module")
def plugin_build(template_project: Path, sdk_prefix: Path) -> Path:
    """The generated project configured and built outside this tree, as its author would."""
    build = template_project.parent / "build"
    # Under `make sanitize` the plug-in is built with the sanitizer too, like every plug-in.
    flags = os.environ.get("PYTARN_TEST_SANITIZE_FLAGS", "")
    sanitized = [f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_MODULE_LINKER_FLAGS={flags}"] if flags else []
    run(configure(template_project, build, sdk_prefix, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                  "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *sanitized), env=build_tool())
    run([str(BIN / "cmake"), "--build", str(build)], env=build_tool())
    return build


@pytest.fixture(scope="module")
def plugin(plugin_build: Path) -> Path:
    return plugin_build / library_file_name(TEMPLATE_NAME)


@pytest.mark.parametrize("option, relative", [("--cmake-dir", "share/cmake/tarn"), ("--include-dir", "include"),
                                              ("--include", "include")])
def test_helper_prints_the_installed_sdk(sdk_prefix: Path, option: str, relative: str) -> None:
    # CMAKE_PREFIX_PATH=<prefix> finds <prefix>/share/cmake/tarn; the headers sit beside it.
    assert (sdk_prefix / "share" / "cmake" / "tarn" / "tarnConfig.cmake").is_file()
    assert Path(run([sys.executable, "-m", "pytarn_sdk", option]).strip()) == sdk_prefix / relative


def test_sdk_lives_inside_the_package(sdk_prefix: Path) -> None:
    # As pybind11 keeps its own: outside a virtual environment, <prefix>/include and
    # <prefix>/lib/cmake would be /usr/local, which pip must not fill.
    assert sdk_prefix == SITE_PACKAGES / "pytarn_sdk"
    installed = [Path(str(file.locate())).resolve() for file in metadata.distribution("pytarn_device").files or []]
    # Only the console script goes where pip puts every script: the environment's bin.
    scripts = Path(sysconfig.get_paths()["scripts"]).resolve()
    assert installed and [path for path in installed if not path.is_relative_to(SITE_PACKAGES)] == [scripts / "pytarn"]
    headers = sorted(path.name for path in (ROOT / "include" / "tarn").glob("*.hpp"))
    assert sorted(path.name for path in (sdk_prefix / "include" / "tarn").glob("*.hpp")) == headers
    for name in headers:
        assert (sdk_prefix / "include" / "tarn" / name).read_text() == (ROOT / "include" / "tarn" / name).read_text()


def test_missing_boost_names_the_package_to_install(tmp_path: Path, template_project: Path, sdk_prefix: Path) -> None:
    # pip brings no Boost headers: configuring without them says which Debian package does.
    result = attempt(configure(template_project, tmp_path / "build", sdk_prefix,
                               "-DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON"), env=build_tool())
    assert result.returncode != 0
    output = " ".join((result.stdout + result.stderr).split())
    assert "the tarn plug-in SDK needs the Boost headers" in output and "apt-get install libboost-dev" in output


def test_plugin_builds_against_the_installed_package(plugin_build: Path, plugin: Path, sdk_prefix: Path) -> None:
    cache = (plugin_build / "CMakeCache.txt").read_text()
    assert f"tarn_DIR:PATH={sdk_prefix / 'share' / 'cmake' / 'tarn'}\n" in cache
    [compile_command] = json.loads((plugin_build / "compile_commands.json").read_text())
    assert str(sdk_prefix / "include") in compile_command["command"]
    assert str(ROOT / "include") not in compile_command["command"]
    assert "-std=c++20" in compile_command["command"] or "-std=gnu++20" in compile_command["command"]
    # tarn::sdk builds with hidden visibility: only the entry point is exported with C linkage.
    exported = run(["nm", "-D", "--defined-only", str(plugin)]).split()
    assert "create_manager" in exported
    # Without it the SDK's inline and template code (mangled with 4tarn) would be exported too.
    assert not [symbol for symbol in exported if "Counter" in symbol or "4tarn" in symbol]


def test_manager_and_registers(plugin: Path) -> None:
    manager = tarn.get_device_manager(plugin)
    assert manager is not None
    assert manager.list_devices() == "counter"
    assert "chunks=<count>" in manager.get_device_options()
    assert manager.location() == plugin.resolve()
    device = manager.create_device("chunks=2")
    assert device is not None and json.loads(device.get_info() or "")["model"] == f"{TEMPLATE_NAME} counter"
    del manager  # the device keeps the manager, and the library, alive
    assert device.set_register_sync(3, 0xDEADBEEF, 0) == tarn.ReturnCode.Success
    assert device.get_register_sync(3) == 0xDEADBEEF
    assert device.set_register(16, 1, 0) == tarn.ReturnCode.Failure


def test_bad_options_raise_the_plugins_error(plugin: Path) -> None:
    manager = tarn.get_device_manager(plugin)
    assert manager is not None
    for options in ["chunks=x", "x=1", "chunks=-1"]:
        with pytest.raises(ValueError, match=f"^{TEMPLATE_NAME}: options must be chunks=<count>, not '{options}'$"):
            manager.create_device(options)


def test_write_and_read_round_trip(plugin: Path) -> None:
    manager = tarn.get_device_manager(plugin)
    assert manager is not None
    device = manager.create_device("")
    assert device is not None
    assert device.write(4090, bytes(range(10))) == 6  # the memory ends at 4096
    back = bytearray(8)
    assert device.read(4088, back) == 8
    assert bytes(back) == bytes(2) + bytes(range(6))


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_streams(plugin: Path, scenario: str) -> None:
    # A child process with a deadline: a stream that never ends fails instead of hanging.
    output = run([sys.executable, str(ROOT / "tests" / "counter_streams.py"), scenario, str(plugin)], timeout=60)
    assert output.strip().endswith("ok")


def test_the_template_streams_a_counter_until_stopped(plugin: Path) -> None:
    import pytarn_stream

    device = pytarn_stream.load_manager(plugin).create_device("")
    assert str(pytarn_stream.describe(device)[0]) == "addr 0: 1 channel of |u1"
    # More chunks than any fixed length would hold back: the stream goes on until closed.
    with pytarn_stream.open_reader(device, 7, chunk_size=1000) as reader:
        received = b"".join(bytes(reader.read(timeout=TIMEOUT) or b"") for _ in range(50))
    assert received == bytes((7 + n) % 256 for n in range(50_000))
    assert reader.read() is None  # closed: stopped, and nothing more arrives


@pytest.mark.no_sanitizer(reason="builds a release wheel of the template, which has no sanitized form")
def test_the_templates_wheel_declares_its_entry_point(template_project: Path, tmp_path: Path) -> None:
    wheels, site = tmp_path / "wheels", tmp_path / "site"
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check", "-q"]
    run([*pip, "wheel", "--no-build-isolation", "--no-deps", "-w", str(wheels), str(template_project)], env=build_tool())
    [wheel] = wheels.glob("*.whl")
    run([*pip, "install", "--no-deps", "--no-index", "--target", str(site), str(wheel)])
    # Found by its name alone, in a child that has the wheel's files on its path.
    output = run([sys.executable, "-m", "pytarn_stream", "rate", TEMPLATE_NAME, "--seconds", "0.2", "--json"],
                 env=python_child(str(site)))
    result = json.loads(output)
    assert result["bytes"] > 0 and not result["ended"] and result["dropped"] == 0


@pytest.mark.parametrize("arguments, message", [
    (["--name", "2fast"], "the plug-in's name must be a Python identifier (letters, digits, _): '2fast'"),
    (["--name", "my-plugin"], "the plug-in's name must be a Python identifier"),
    # Its wheel would install over this project's own distribution.
    (["--name", "pytarn_device"], "the plug-in's name must not be that of a pytarn package: 'pytarn_device'"),
    # Names that would fail later: at cmake's configure, at the wheel's build, at import.
    *[(["--name", name], f"the plug-in's name must not be a target name that CMake reserves: '{name}'")
      for name in ("all", "help", "install", "clean", "test", "package", "ZERO_CHECK", "list_install_components",
                   "edit_cache", "rebuild_cache", "package_source", "Continuous", "Experimental", "Nightly",
                   "NightlyMemoryCheck", "ExperimentalSubmit")],
    # Its wheel's package would be installed over a module the environment already has.
    *[(["--name", name], f"the plug-in's name must not be that of a module this Python already imports, which "
                         f"its package would be installed over: '{name}'") for name in ("pytest", "already_here")],
    (["--name", "_private"], "the plug-in's name must start with a letter and end with a letter or a digit, as a "
                             "distribution's name must: '_private'"),
    (["--name", "counter_"], "must start with a letter and end with a letter or a digit"),
    (["--name", "class"], "the plug-in's name must not be a Python keyword: 'class'"),
    (["--name", "json"], "the plug-in's name must not be that of a standard library module: 'json'"),
    (["--name", "x" * 250], "the plug-in's name must be at most 249 characters, for its library's file name"),
])
def test_new_refuses_a_bad_name(tmp_path: Path, arguments: list[str], message: str) -> None:
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "already_here.py").write_text("")
    result = attempt([sys.executable, "-m", "pytarn_sdk", "new", str(tmp_path / "project"), *arguments],
                     env=python_child(str(tmp_path / "site")))
    assert result.returncode == 1 and message in result.stderr and not (tmp_path / "project").exists()


def test_new_takes_the_name_of_an_empty_directory_it_runs_in(tmp_path: Path) -> None:
    # The directory itself is importable from there, as a namespace package: not a module in the way.
    (tmp_path / "inhere").mkdir()
    result = subprocess.run([sys.executable, "-m", "pytarn_sdk", "new", "inhere"], capture_output=True, text=True,
                            timeout=TIMEOUT, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "inhere" / "inhere" / "__init__.py").is_file()


def test_new_makes_an_ascii_name_from_a_unicode_directory(tmp_path: Path) -> None:
    # Starting with a letter and ending with one or a digit, as a distribution's name must.
    result = attempt([sys.executable, "-m", "pytarn_sdk", "new", str(tmp_path / "9café")])
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "9café" / "plugin_9caf" / "__init__.py").is_file()
    assert 'name = "plugin_9caf"' in (tmp_path / "9café" / "pyproject.toml").read_text()


def test_new_leaves_a_directory_in_use_alone(tmp_path: Path) -> None:
    (tmp_path / "mine.txt").write_text("keep")
    result = attempt([sys.executable, "-m", "pytarn_sdk", "new", str(tmp_path)])
    assert result.returncode == 1 and f"{tmp_path} exists and is not an empty directory" in result.stderr
    assert [path.name for path in tmp_path.iterdir()] == ["mine.txt"]


def test_new_refuses_a_dangling_link_in_its_place(tmp_path: Path) -> None:
    (tmp_path / "project").symlink_to(tmp_path / "nowhere")
    result = attempt([sys.executable, "-m", "pytarn_sdk", "new", str(tmp_path / "project"), "--name", "dangling"])
    assert result.returncode == 1 and f"{tmp_path / 'project'} exists and is not an empty directory" in result.stderr
    assert [path.name for path in tmp_path.iterdir()] == ["project"]


def limited_file_size() -> None:
    # Below the template's plug-in source, as a full disk would stop it half-way.
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("target", ["new", "empty"])
def test_new_writes_all_or_nothing(tmp_path: Path, target: str) -> None:
    project = tmp_path / "deeper" / "project" if target == "new" else tmp_path
    command = [sys.executable, "-m", "pytarn_sdk", "new", str(project), "--name", "limited"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=limited_file_size)
    assert result.returncode == 1
    assert f"File too large; nothing was written: '{project / 'src' / 'plugin.cpp'}'" in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []  # no file, no hidden directory, no parent made for it
    # Nothing is in the way of a second try.
    written = run(command).split()
    assert len(written) == 4 and (project / "src" / "plugin.cpp").read_text() == (
        ROOT / "python" / "pytarn_sdk" / "template" / "src" / "plugin.cpp").read_text().replace("@name@", "limited")
    assert sorted(path.name for path in project.iterdir()) == ["CMakeLists.txt", "limited", "pyproject.toml", "src"]


# Runs `new` with Ctrl-C sent right after the first call of one step that writes, as a user's
# Ctrl-C may land between that step and the bookkeeping that lets a failure undo it.
INTERRUPTED = """
import os, signal, sys
from pathlib import Path
from pytarn_sdk import _new
step = sys.argv[2]
owner, attribute = (os, step) if step == "rename" else (Path, step)
real = getattr(owner, attribute)
def interrupting(*args, **kwargs):
    setattr(owner, attribute, real)
    result = real(*args, **kwargs)
    os.kill(os.getpid(), signal.SIGINT)
    return result
setattr(owner, attribute, interrupting)
try:
    _new.new_project(Path(sys.argv[1]), "halted")
except KeyboardInterrupt:
    sys.exit(130)
"""


@pytest.mark.parametrize("target", ["new", "empty"])
@pytest.mark.parametrize("step", ["mkdir", "write_text", "rename"])
def test_new_interrupted_leaves_the_whole_project_or_nothing(tmp_path: Path, target: str, step: str) -> None:
    project = tmp_path / "deeper" / "project" if target == "new" else tmp_path
    result = attempt([sys.executable, "-c", INTERRUPTED, str(project), step])
    assert result.returncode == 130, result.stderr
    left = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*"))
    whole = sorted(str(path.relative_to(tmp_path)) for path in project.rglob("*")) if project.is_dir() else []
    assert left == [] or (len(whole) == 6 and not any(".pytarn-new" in entry for entry in left)), left


# A second run into the same empty directory, past its check that the directory is empty,
# moves its entries in right when the first moves its first: one of the two must end with its
# whole project, the other must leave it alone.
RIVALS = """
import os, sys
from pathlib import Path
from pytarn_sdk import _new
target, rival = Path(sys.argv[1]), Path(sys.argv[2])
for relative, text in _new._template("rival"):
    (rival / relative).parent.mkdir(parents=True, exist_ok=True)
    (rival / relative).write_text(text)
real, outcome = os.rename, {}
def rename(source, destination):
    if Path(destination).parent == target and not outcome:
        outcome["rival"] = None
        try:
            _new._move_entries(rival, target)
            outcome["rival"] = "written"
        except FileExistsError:
            outcome["rival"] = "refused"
    real(source, destination)
os.rename = rename
try:
    _new.new_project(target, "ours")
    outcome["ours"] = "written"
except FileExistsError:
    outcome["ours"] = "refused"
print(" ".join(f"{run}={result}" for run, result in sorted(outcome.items())))
"""


def test_new_two_runs_into_one_directory_leave_one_whole_project(tmp_path: Path) -> None:
    target, rival = tmp_path / "project", tmp_path / "rival"
    target.mkdir()
    rival.mkdir()
    outcome = dict(pair.split("=") for pair in run([sys.executable, "-c", RIVALS, str(target), str(rival)]).split())
    assert sorted(outcome.values()) == ["refused", "written"], outcome
    winner = next(name for name, result in outcome.items() if result == "written")
    assert sorted(path.name for path in target.iterdir()) == sorted(["CMakeLists.txt", winner, "pyproject.toml", "src"])
    assert f"project({winner} " in (target / "CMakeLists.txt").read_text()
