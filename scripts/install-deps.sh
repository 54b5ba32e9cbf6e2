#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: when every package
# is already present it only runs dpkg queries and returns at once.
set -euo pipefail

PKGS=(
  build-essential cmake
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-filesystem-dev
  libboost-system-dev nlohmann-json3-dev libprotobuf-dev protobuf-compiler
  libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev nodejs
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
