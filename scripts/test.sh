#!/usr/bin/env bash
# The test command: installs, builds and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$@"
build="${VELLPORT_BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure -j "${VELLPORT_JOBS:-$(nproc)}" --timeout 600
