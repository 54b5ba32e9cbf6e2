#!/usr/bin/env bash
# Runs the typing benchmark: a user typing lines of held-out files, a
# completion after every key, against two servers on the demo model: "float"
# with VELLPORT_TF_INT8=0 and "int8" with VELLPORT_TF_INT8=1 (the demo model
# is built first when it is not cached).
#
#   bench/typing.sh [--lang javascript] [--jdk] [bench_typing arguments]
#
# The files are those of bench/e2e.sh (bench/heldout.sh chooses them): for
# Java by default a fixed sample of the held-out projects of the Java corpus,
# with --jdk the JDK's held-out files of the demo model. Extra arguments go
# to bench_typing and win over these (for example --files 80 --lines 3, or
# --compare-model CONTAINER --compare-env VELLPORT_TF_INT8=0 for a second
# model). Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
source "$root/bench/heldout.sh"
choose_heldout "$@"
exec "$build/bench/bench_typing" --lang "$lang" --server "$build/workdir/vellport" --workdir "$build/workdir" \
  --model "$model/model/model.bin" --heldout "$heldout" \
  --label float --env VELLPORT_TF_INT8=0 --compare-label int8 --compare-env VELLPORT_TF_INT8=1 "${rest[@]}"
