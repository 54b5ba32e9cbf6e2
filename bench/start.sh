#!/usr/bin/env bash
# Runs the session-start benchmark on the demo: the built server with the
# demo model (built first when it is not cached), at the cursors of the
# demo file. Extra arguments go to bench_start (for example --sessions 3).
# Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
model="$("$root/scripts/build-demo-model.sh")"
exec "$build/bench/bench_start" --server "$build/workdir/vellport" --workdir "$build/workdir" \
  --model "$model/model/model.bin" --file "$root/tools/demo_model/WordCount.java" "$@"
