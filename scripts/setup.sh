#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build make pkg-config git
  clang-format clang-tidy
  libgtest-dev libgmock-dev googletest
  libdlt-dev dlt-daemon dlt-tools
  nlohmann-json3-dev
  util-linux mount procps iproute2 coreutils
  systemd
  libsystemd-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
