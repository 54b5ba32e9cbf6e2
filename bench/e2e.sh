#!/usr/bin/env bash
# Runs the end-to-end benchmark: the built server over stdin/stdout on the
# demo model's held-out files (the demo model is built first when it is not
# cached). Extra arguments go to bench_e2e (for example --files 40
# --per-kind 2, or --compare-model CONTAINER for a second model on the same
# cursors). Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
model="$("$root/scripts/build-demo-model.sh")"
exec "$build/bench/bench_e2e" --server "$build/workdir/vellport" --workdir "$build/workdir" \
  --model "$model/model/model.bin" --tk "$build/workdir/tk" --heldout "$model/heldout" "$@"
