#!/usr/bin/env bash
# Installs the dependencies, configures and builds everything into build/
# (the server and its helper programs land in build/workdir/).
# Extra arguments go to the CMake configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${VELLPORT_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${VELLPORT_BUILD_TYPE:-Release}" "$@" >/dev/null
jobs="${VELLPORT_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs"
