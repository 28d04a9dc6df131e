#!/usr/bin/env bash
# scripts/install-system-deps.sh: installs the Debian packages the build needs, when missing.
set -euo pipefail

packages=(
  build-essential
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libspdlog-dev libfmt-dev
  libreaderwriterqueue-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing Debian packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
else
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
