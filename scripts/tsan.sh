#!/usr/bin/env bash
# Usage: scripts/tsan.sh [CTEST ARGS...]
#
# The whole test suite under ThreadSanitizer: builds everything with
# -DVELLPORT_SANITIZE=thread (RelWithDebInfo) into build-tsan/
# (VELLPORT_TSAN_BUILD_DIR), then runs ctest there with every process of the
# suite, the server and the programs it starts included, writing its reports
# to build-tsan/tsan-reports/. Extra arguments go to ctest (for example
# -R '^ProcessExecutorTest'). Exits 1 when a test fails or any report was
# written; the reports' first lines are printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${VELLPORT_JOBS:-$(nproc)}"
VELLPORT_BUILD_DIR="$build" VELLPORT_BUILD_TYPE=RelWithDebInfo VELLPORT_JOBS="$jobs" \
  "$root/scripts/build.sh" -DVELLPORT_SANITIZE=thread
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
(cd "$build" && TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || status=1
found=$(find "$reports" -type f | wc -l)
if [ "$found" -gt 0 ]; then
  echo "tsan: $found report file(s) in $reports:" >&2
  for f in "$reports"/*; do head -n 20 "$f" >&2; echo >&2; done
  status=1
else
  echo "tsan: no ThreadSanitizer report"
fi
exit "$status"
