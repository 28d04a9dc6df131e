#!/usr/bin/env bash
# scripts/install-system-deps.sh [fuzz]: installs the Debian packages the build needs, when
# missing. With "fuzz", also clang and its libFuzzer run-time, which only `make fuzz` uses.
#
# PYTHON names the interpreter .venv is made from (python3.11 by default). Debian splits its
# venv module and its headers into python3.11-venv and python3.11-dev; an interpreter of one's
# own (built from source, pyenv) has both already, so those packages are asked for only when
# the interpreter in use lacks what they provide.
set -euo pipefail

python=${PYTHON:-python3.11}

packages=(
  build-essential
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libspdlog-dev libfmt-dev
  libreaderwriterqueue-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libkissfft-dev
)
if [[ ${1:-} == fuzz ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
elif [[ -n ${1:-} ]]; then
  echo "usage: $0 [fuzz]" >&2
  exit 2
fi

if ! command -v "$python" >/dev/null; then
  echo "$0: no $python on PATH: install Python 3.11 first (Debian: apt-get install python3.11)" >&2
  exit 1
fi
# venv makes environments with pip through ensurepip, which Debian ships in python3.11-venv.
if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  packages+=(python3.11-venv)
fi
# CMake's Development.Module needs Python.h in the interpreter's own include directory.
if ! "$python" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")))'; then
  packages+=(python3.11-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "==> Installing missing Debian packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
else
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
