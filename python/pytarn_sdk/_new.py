"""``python -m pytarn_sdk new DIR``: writes a plug-in project to start from, from the files of
``template/`` beside this module, with ``@name@`` replaced by the project's name.

All or nothing: the project is written into a hidden directory and moved into place once every
file is whole, so that a full disk or a file-size limit leaves no half project that a rerun
would refuse as "not empty"."""

from __future__ import annotations

import contextlib
import importlib.machinery
import keyword
import os
import re
import secrets
import shutil
import signal
import sys
from collections.abc import Iterator
from pathlib import Path

from . import library_file_name

TEMPLATE = Path(__file__).resolve().parent / "template"
PLACEHOLDER = "@name@"
# The template's locator package is named after the project.
_RENAMED = {"package": PLACEHOLDER}
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# The name is also the distribution's, which must start and end with a letter or a digit.
_DISTRIBUTION = re.compile(r"[A-Za-z0-9](.*[A-Za-z0-9])?")
# A plug-in wheel of one of these names would replace this project's own package when installed.
_TAKEN = frozenset({"pytarn_device", "pytarn_stream", "pytarn_simulator", "pytarn_sdk"})
# Target names that CMake keeps for its own (add_library refuses them at configure, some only
# once the project enables testing or packaging, as a plug-in's project may later: CTest's
# dashboard targets come with include(CTest)).
_CTEST_STEPS = ("", "Start", "Update", "Configure", "Build", "Test", "Coverage", "MemCheck", "Submit")
_CMAKE_RESERVED = frozenset({"all", "ALL_BUILD", "clean", "edit_cache", "help", "install", "INSTALL",
                             "list_install_components", "package", "PACKAGE", "package_source", "preinstall",
                             "rebuild_cache", "RUN_TESTS", "test", "ZERO_CHECK", "NightlyMemoryCheck",
                             *(f"{mode}{step}" for mode in ("Continuous", "Experimental", "Nightly")
                               for step in _CTEST_STEPS)})
# The library's file must fit in a file name.
_LONGEST_NAME = 255 - (len(library_file_name("x")) - 1)


def _installed(name: str) -> bool:
    """Whether this environment imports something as `name`: the plug-in's wheel would install
    its package over it. The directory the command runs in is left out, as it is on no path
    the plug-in is imported from (and may hold the project's own directory)."""
    here = os.path.realpath(os.getcwd())
    path = [entry for entry in sys.path if entry and os.path.realpath(entry) != here]
    return name in sys.builtin_module_names or importlib.machinery.PathFinder.find_spec(name, path) is not None


def project_name(directory: Path) -> str:
    """The name a project in `directory` gets: its last part, made a name that builds. Only
    ASCII letters and digits are kept, as the library's file name and the CMake target need,
    and it starts with a letter, as the package and the distribution need."""
    name = re.sub(r"\W", "_", directory.resolve().name, flags=re.ASCII).strip("_")
    return name if name[:1].isalpha() else f"plugin_{name}".rstrip("_")


def check_name(name: str) -> None:
    """Refuses, with ValueError, a name that the project's build or its install would refuse
    later: at cmake's configure, at the wheel's build, or at import of its package."""
    if not _IDENTIFIER.fullmatch(name):
        raise ValueError(f"the plug-in's name must be a Python identifier (letters, digits, _): {name!r}")
    if not _DISTRIBUTION.fullmatch(name):
        raise ValueError(f"the plug-in's name must start with a letter and end with a letter or a digit, "
                         f"as a distribution's name must: {name!r}")
    if name in _TAKEN:
        raise ValueError(f"the plug-in's name must not be that of a pytarn package: {name!r}")
    if name in _CMAKE_RESERVED:
        raise ValueError(f"the plug-in's name must not be a target name that CMake reserves: {name!r}")
    if keyword.iskeyword(name):
        raise ValueError(f"the plug-in's name must not be a Python keyword: {name!r}")
    if name in sys.stdlib_module_names:
        # Its package would never be imported: the standard library's module comes first.
        raise ValueError(f"the plug-in's name must not be that of a standard library module: {name!r}")
    if _installed(name):
        raise ValueError(f"the plug-in's name must not be that of a module this Python already imports, "
                         f"which its package would be installed over: {name!r}")
    if len(name) > _LONGEST_NAME:
        raise ValueError(f"the plug-in's name must be at most {_LONGEST_NAME} characters, "
                         f"for its library's file name: {name[:20]!r}... ({len(name)} characters)")


def _template(name: str) -> list[tuple[Path, str]]:
    """The project's files, each as its path within the project and its text."""
    files = []
    for source in sorted(TEMPLATE.rglob("*")):
        if not source.is_file() or "__pycache__" in source.parts:
            continue
        parts = [_RENAMED.get(part, part).replace(PLACEHOLDER, name) for part in source.relative_to(TEMPLATE).parts]
        files.append((Path(*parts), source.read_text(encoding="utf-8").replace(PLACEHOLDER, name)))
    return files


def _hidden_directory(parent: Path) -> Path:
    while True:
        staging = parent / f".pytarn-new-{secrets.token_hex(4)}"
        try:
            staging.mkdir()
        except FileExistsError:
            continue
        return staging


def _made_parents(directory: Path) -> list[Path]:
    """Makes the missing parents of `directory` and returns them, deepest first."""
    missing = []
    for parent in [directory.parent, *directory.parent.parents]:
        if parent.exists():
            break
        missing.append(parent)
    directory.parent.mkdir(parents=True, exist_ok=True)
    return missing


def _move_entries(staging: Path, directory: Path) -> None:
    """Moves what `staging` holds into `directory`, each entry whole; on a failure the entries
    moved so far go back."""
    moved: list[str] = []
    try:
        for entry in sorted(os.listdir(staging)):
            source, target = staging / entry, directory / entry
            # Claimed before the rename, which would silently replace an entry that another run
            # into the same directory put there a moment ago (and its undo would then take it).
            try:
                if source.is_dir():
                    target.mkdir()
                else:
                    os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                raise FileExistsError(f"{target} appeared while the project was written") from None
            moved.append(entry)
            os.rename(source, target)
    except BaseException:
        for entry in moved:
            if not os.path.lexists(staging / entry):
                os.rename(directory / entry, staging / entry)
            elif (staging / entry).is_dir():  # claimed, not yet moved
                (directory / entry).rmdir()
            else:
                (directory / entry).unlink()
        raise


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        # A Ctrl-C that came meanwhile is raised once the mask is back.
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def new_project(directory: Path, name: str | None = None) -> list[Path]:
    """Writes the template into `directory` (new, or empty) and returns the files written. The
    name, used for the library, the Python package, the distribution and the entry point, must
    be one that builds (see check_name); by default it is made from the directory's name.
    Writes everything or, raising the error with the file it met, nothing."""
    name = project_name(directory) if name is None else name
    check_name(name)
    existed = directory.exists()
    # A dangling symbolic link is in the way as much as a file is.
    if os.path.lexists(directory) and (not existed or not directory.is_dir() or any(directory.iterdir())):
        raise FileExistsError(f"{directory} exists and is not an empty directory")
    files = _template(name)
    # Ctrl-C waits until the project is whole or gone: caught between a rename and its record,
    # or between making the hidden directory and the cleanup that knows of it, it would leave
    # a part behind.
    with _interrupts_deferred():
        made = [] if existed else _made_parents(directory)
        # Beside a directory to be made, so that one rename puts the whole project in place; inside
        # an empty one, which may be the shell's working directory and so must stay the same one.
        staging = _hidden_directory(directory if existed else directory.parent)
        try:
            for relative, text in files:
                try:
                    (staging / relative).parent.mkdir(parents=True, exist_ok=True)
                    (staging / relative).write_text(text, encoding="utf-8")
                except OSError as error:
                    raise OSError(error.errno, f"{error.strerror}; nothing was written", str(directory / relative)) from error
            if existed:
                _move_entries(staging, directory)
                staging.rmdir()
            else:
                os.rename(staging, directory)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            for parent in made:
                try:
                    parent.rmdir()
                except OSError:
                    break
            raise
    return [directory / relative for relative, _ in files]
