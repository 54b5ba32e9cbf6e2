#!/usr/bin/env bash
# The test command: installs, builds and runs the whole test suite, then gives
# every fuzz target a short smoke run (VELLPORT_FUZZ_SMOKE seconds each,
# default 20; 0 skips it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$@"
build="${VELLPORT_BUILD_DIR:-$root/build}"
(cd "$build" && ctest --output-on-failure -j "${VELLPORT_JOBS:-$(nproc)}" --timeout 600)
smoke="${VELLPORT_FUZZ_SMOKE:-20}"
if [ "$smoke" != 0 ]; then
  "$root/scripts/fuzz.sh" "$smoke"
fi
