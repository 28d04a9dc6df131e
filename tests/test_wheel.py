"""The wheel as a user's machine gets it: built and repaired by scripts/build_wheel.py (what
`make wheel` runs), installed into a fresh environment, and needing nothing at run time beyond
the C++ runtime and the C library.

It runs with every `make test`: pip reuses the build directory that `make install` filled, so
building the wheel takes seconds, and the fresh environment is made without pip of its own.
"""

import os
import re
import subprocess
import sys
import tomllib
import zipfile
from email.parser import Parser
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.no_sanitizer(reason="builds and installs the release wheel, which has no sanitized form")
TIMEOUT = 600

# The system's C and C++ run-time libraries, present wherever the toolchain matches. Anything
# else (Boost, spdlog, fmt, a -dev package's library) would have to be installed by the user.
SYSTEM_RUNTIME = re.compile(r"(linux-vdso|libstdc\+\+|libm|libgcc_s|libc|ld-linux-[\w-]+|libpthread|libdl|librt)\.so(\.\d+)*")

# Lists the shared libraries the process has mapped.
LIST_LIBRARIES = """
with open("/proc/self/maps") as maps:
    print("\\n".join(sorted({line.split()[-1] for line in maps if ".so" in line})))
"""

# Streams from the shipped simulator, checking every byte, then lists the mapped libraries.
STREAM_AND_LIST_LIBRARIES = """
import threading, pytarn_device, pytarn_simulator
manager = pytarn_device.get_device_manager(pytarn_simulator.library_path())
device = manager.create_device("name=wheel pattern=ramp chunk=4096 total=1000000")
received, ended = bytearray(), threading.Event()
def on_chunk(buffer, error):
    if buffer is not None:
        received.extend(memoryview(buffer))
    elif error is None:
        ended.set()
with device.start_read_stream(0, on_chunk):
    assert ended.wait(timeout=60), "the stream did not end"
assert received == bytes(i % 256 for i in range(1000000)), "wrong bytes"
print(len(received))
""" + LIST_LIBRARIES


def run(command: list[str], **options: object) -> str:
    result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, **options)  # type: ignore[call-overload]
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return str(result.stdout)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("wheel")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6"))
    built = Path(run([sys.executable, str(ROOT / "scripts" / "build_wheel.py"), str(out)], env=env).strip())
    assert built.parent == out and built.is_file()
    return built


@pytest.fixture(scope="module")
def fresh_env(tmp_path_factory: pytest.TempPathFactory, wheel: Path) -> Path:
    prefix = tmp_path_factory.mktemp("fresh") / "venv"
    run([sys.executable, "-m", "venv", "--without-pip", str(prefix)])
    run([sys.executable, "-m", "pip", "--python", str(prefix / "bin" / "python"), "install", "--no-deps",
         "--no-index", "--disable-pip-version-check", "-q", str(wheel)])
    return prefix


def fresh_python(prefix: Path, *arguments: str) -> str:
    # Away from the source tree, with no library or include path of ours and no tool of .venv
    # on PATH: only the installed files and the system's run time count.
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "CPATH", "CMAKE_PREFIX_PATH")}
    env["PATH"] = os.pathsep.join(entry for entry in env.get("PATH", "").split(os.pathsep)
                                  if not Path(entry).resolve().is_relative_to(Path(sys.prefix).resolve()))
    return run([str(prefix / "bin" / "python"), *arguments], cwd=prefix, env=env)


def installed_binaries(prefix: Path) -> list[Path]:
    script = "from importlib import metadata\n" \
             "for f in metadata.distribution('pytarn_device').files:\n" \
             "    if '.so' in f.suffixes: print(f.locate())"
    return [Path(line) for line in fresh_python(prefix, "-c", script).split()]


def foreign_libraries(binary: Path) -> list[str]:
    """The libraries ldd lists for `binary` that are not part of the system's run time."""
    lines = run(["ldd", str(binary)]).splitlines()
    names = [Path(line.split()[0]).name for line in lines if line.strip()]
    unresolved = [line.strip() for line in lines if "not found" in line]
    return unresolved + [name for name in names if not SYSTEM_RUNTIME.fullmatch(name)]


def test_wheel_is_repaired_to_manylinux_and_ships_each_file_once(wheel: Path) -> None:
    tags = wheel.name.removesuffix(".whl").split("-")[-1].split(".")
    assert tags and all(re.fullmatch(r"manylinux_2_\d+_x86_64|manylinux\d*_x86_64", tag) for tag in tags), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    # Nothing outside site-packages (a .data directory would put the SDK under the prefix), no
    # library grafted by auditwheel, and the stubs once: pytarn_device's as a stub package,
    # pytarn_stream's inside its package, beside its extensions.
    assert not [name for name in names if ".data/" in name or ".libs/" in name], names
    assert sorted(name for name in names if name.endswith(".pyi")) == [
        "pytarn_device-stubs/__init__.pyi", "pytarn_stream/_reader.pyi", "pytarn_stream/_recorder.pyi"]
    assert "pytarn_device-stubs/py.typed" in names
    # pytarn_stream's Python modules, every one of them (a module left out breaks the import).
    assert sorted(name for name in names if name.startswith("pytarn_stream/") and name.endswith(".py")) == sorted(
        f"pytarn_stream/{module.name}" for module in (ROOT / "python" / "pytarn_stream").glob("*.py"))
    assert "pytarn_sdk/share/cmake/tarn/tarnConfig.cmake" in names and "pytarn_sdk/include/tarn/device.hpp" in names


def test_dependencies_are_ranges_and_the_constraints_pin_them(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        [name] = [name for name in archive.namelist() if name.endswith(".dist-info/METADATA")]
        requires = Parser().parsestr(archive.read(name).decode()).get_all("Requires-Dist") or []
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    wanted = [Requirement(text) for text in requires + project["build-system"]["requires"]
              + project["tool"]["pytarn"]["build-tools"]]
    assert {"numpy", "pytest", "scikit-build-core", "auditwheel"} <= {requirement.name for requirement in wanted}
    pinned = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, version = line.split("==")
            pinned[name.lower().replace("_", "-")] = version
    for requirement in wanted:
        # A range, so that installing the package does not fight an environment's own versions.
        assert not any(clause.operator in ("==", "===") for clause in requirement.specifier), requirement
        version = pinned.get(requirement.name.lower().replace("_", "-"))
        assert version is not None and requirement.specifier.contains(version), (requirement, version)
    # The environment the tests run in is the one the constraints describe.
    for name, version in pinned.items():
        assert metadata.version(name) == version, name


def test_binaries_need_only_the_system_runtime(fresh_env: Path) -> None:
    binaries = installed_binaries(fresh_env)
    assert {binary.name.split(".")[0] for binary in binaries} == {"pytarn_device", "_reader", "_recorder",
                                                                  "libtarn_simulator"}, binaries
    found = {binary.name: foreign_libraries(binary) for binary in binaries}
    assert not any(found.values()), found


def test_sdk_and_stubs_sit_inside_the_installed_package(fresh_env: Path) -> None:
    module = Path(fresh_python(fresh_env, "-c", "import pytarn_device; print(pytarn_device.__file__)").strip())
    assert module.is_relative_to(fresh_env)
    site_packages = module.parent
    prefix = Path(fresh_python(fresh_env, "-m", "pytarn_sdk", "--cmake-prefix").strip())
    assert prefix == site_packages.resolve() / "pytarn_sdk"
    assert (prefix / "include" / "tarn" / "device_manager.hpp").is_file()
    assert not (fresh_env / "include" / "tarn").exists() and not (fresh_env / "lib" / "cmake").exists()
    assert not (site_packages / "pytarn_device.pyi").exists()
    assert (site_packages / "pytarn_device-stubs" / "py.typed").is_file()


def test_wheel_streams_from_the_simulator_in_a_fresh_environment(fresh_env: Path) -> None:
    count, *mapped = fresh_python(fresh_env, "-c", STREAM_AND_LIST_LIBRARIES).split()
    assert count == "1000000"
    ours = {Path(path).name.split(".")[0] for path in mapped if Path(path).is_relative_to(fresh_env)}
    assert ours == {"pytarn_device", "libtarn_simulator"}, mapped
    # What loading and streaming added to what the bare interpreter maps: the wheel's own
    # binaries, the interpreter's own extension modules and the system's run time, no library
    # of a -dev package.
    interpreter = set(fresh_python(fresh_env, "-c", "import threading\n" + LIST_LIBRARIES).split())
    added = [path for path in mapped if path not in interpreter and not Path(path).is_relative_to(fresh_env)
             and Path(path).parent.name != "lib-dynload"]
    assert not [path for path in added if not SYSTEM_RUNTIME.fullmatch(Path(path).name)], added


# Reads the same stream through pytarn_stream, checking every byte, then lists the libraries.
READ_AND_LIST_LIBRARIES = """
import pytarn_device, pytarn_simulator, pytarn_stream
manager = pytarn_device.get_device_manager(pytarn_simulator.library_path())
device = manager.create_device("name=wheel pattern=ramp chunk=4096 total=1000000")
with pytarn_stream.open_reader(device, 0) as reader:
    received = b"".join(bytes(chunk) for chunk in reader)
assert received == bytes(i % 256 for i in range(1000000)), "wrong bytes"
print(len(received))
""" + LIST_LIBRARIES


def test_wheel_reads_with_pytarn_stream_in_a_fresh_environment(fresh_env: Path) -> None:
    count, *mapped = fresh_python(fresh_env, "-c", READ_AND_LIST_LIBRARIES).split()
    assert count == "1000000"
    ours = {Path(path).name.split(".")[0] for path in mapped if Path(path).is_relative_to(fresh_env)}
    assert ours == {"pytarn_device", "_reader", "_recorder", "libtarn_simulator"}, mapped
    location, version = fresh_python(fresh_env, "-c", "import pytarn_stream as s; print(s.__file__, s.__version__)").split()
    site_packages = Path(location).parent
    assert (site_packages / "_reader.pyi").is_file() and (site_packages / "py.typed").is_file()
    # The version of the distribution the wheel installed.
    assert version == tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
