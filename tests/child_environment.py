"""Environments for the tests' child processes, so that under `make sanitize` a Python child
runs sanitized like its parent and a build tool runs without the sanitizer's run-time."""

import os

# What `make sanitize` sets for the sanitized interpreter and its sanitized module.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC")


def python_child(*paths: str) -> dict[str, str]:
    """A minimal environment for a Python child: `paths` first on its module path, then the
    parent's PYTHONPATH (which names the sanitized module under `make sanitize`)."""
    inherited = [path for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path]
    environment = {"PATH": "/usr/bin:/bin", "PYTHONPATH": os.pathsep.join([*paths, *inherited])}
    environment.update({name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ})
    return environment


def build_tool() -> dict[str, str]:
    """The parent's environment without the preloaded sanitizer run-time, which the compilers,
    not built for it, do not survive."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
