#!/usr/bin/env bash
# Runs the typing benchmark: a user typing lines of the demo model's
# held-out files (the same files as bench/e2e.sh), a completion after every
# key, against two servers on the demo model: "float" with
# VELLPORT_TF_INT8=0 and "int8" with VELLPORT_TF_INT8=1 (the demo model is
# built first when it is not cached). Extra arguments go to bench_typing and
# win over these (for example --files 40 --lines 3, --compare-model
# CONTAINER --compare-env "" for a second model). Expects a finished build
# (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
model="$("$root/scripts/build-demo-model.sh")"
exec "$build/bench/bench_typing" --server "$build/workdir/vellport" --workdir "$build/workdir" \
  --model "$model/model/model.bin" --heldout "$model/heldout" \
  --label float --env VELLPORT_TF_INT8=0 --compare-label int8 --compare-env VELLPORT_TF_INT8=1 "$@"
