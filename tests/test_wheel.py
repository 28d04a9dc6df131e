"""The wheel as a user's machine gets it: built by pip, installed into a fresh environment, and
needing nothing at run time beyond the C++ runtime and the C library.

It runs with every `make test`: pip reuses the build directory that `make install` filled, so
building the wheel takes seconds, and the fresh environment is made without pip of its own.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.no_sanitizer(reason="builds and installs the release wheel, which has no sanitized form")
TIMEOUT = 600

# The system's C and C++ run-time libraries, present wherever the toolchain matches. Anything
# else (Boost, spdlog, fmt, a -dev package's library) would have to be installed by the user.
SYSTEM_RUNTIME = re.compile(r"(linux-vdso|libstdc\+\+|libm|libgcc_s|libc|ld-linux-[\w-]+|libpthread|libdl|librt)\.so(\.\d+)*")


def run(command: list[str], **options: object) -> str:
    result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, **options)  # type: ignore[call-overload]
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return str(result.stdout)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("wheel")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6"))
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--disable-pip-version-check",
         "-q", "-w", str(out), str(ROOT)], env=env)
    [built] = out.glob("pytarn_device-*.whl")
    return built


@pytest.fixture(scope="module")
def fresh_env(tmp_path_factory: pytest.TempPathFactory, wheel: Path) -> Path:
    prefix = tmp_path_factory.mktemp("fresh") / "venv"
    run([sys.executable, "-m", "venv", "--without-pip", str(prefix)])
    run([sys.executable, "-m", "pip", "--python", str(prefix / "bin" / "python"), "install", "--no-deps",
         "--no-index", "--disable-pip-version-check", "-q", str(wheel)])
    return prefix


def fresh_python(prefix: Path, *arguments: str) -> str:
    # Away from the source tree and with no library path of ours: only the installed files count.
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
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


def test_allow_list_refuses_what_a_target_lacks() -> None:
    accepted = ["libstdc++.so.6", "libc.so.6", "ld-linux-x86-64.so.2", "linux-vdso.so.1", "libm.so.6"]
    refused = ["libboost_filesystem.so.1.74.0", "libfmt.so.9", "libspdlog.so.1.10", "libcrypt.so.1"]
    assert all(SYSTEM_RUNTIME.fullmatch(name) for name in accepted)
    assert not any(SYSTEM_RUNTIME.fullmatch(name) for name in refused)


def test_binaries_need_only_the_system_runtime(fresh_env: Path) -> None:
    binaries = installed_binaries(fresh_env)
    assert any(binary.name.startswith("pytarn_device.") for binary in binaries), binaries
    found = {binary.name: foreign_libraries(binary) for binary in binaries}
    assert not any(found.values()), found


def test_wheel_works_in_a_fresh_environment(fresh_env: Path) -> None:
    module = fresh_python(fresh_env, "-c", "import pytarn_device; print(pytarn_device.__file__)")
    assert Path(module.strip()).is_relative_to(fresh_env)
    prefix = fresh_python(fresh_env, "-m", "pytarn_sdk", "--cmake-prefix")
    assert Path(prefix.strip()) == fresh_env.resolve()
    assert (fresh_env / "include" / "tarn" / "device_manager.hpp").is_file()
    site_packages = Path(module.strip()).parent
    assert (site_packages / "pytarn_device.pyi").is_file() and (site_packages / "pytarn_device-stubs" / "py.typed").is_file()
    reader = fresh_python(fresh_env, "-c", "import pytarn_stream; print(pytarn_stream._reader.__file__)")
    assert Path(reader.strip()).is_relative_to(fresh_env)
    assert (site_packages / "pytarn_stream" / "_reader.pyi").is_file() and (site_packages / "pytarn_stream" / "py.typed").is_file()


def test_shipped_plugins_load_in_a_fresh_environment(fresh_env: Path) -> None:
    # Every binary but the extension modules (pytarn_device, pytarn_stream._reader) is a plug-in.
    plugins = [binary for binary in installed_binaries(fresh_env) if ".cpython-" not in binary.name]
    if not plugins:
        pytest.skip("this wheel ships no plug-in")
    script = "import sys, pytarn_device\nfor path in sys.argv[1:]: print(pytarn_device.get_device_manager(path).info())"
    assert fresh_python(fresh_env, "-c", script, *map(str, plugins)).strip()
