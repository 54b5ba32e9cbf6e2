#!/usr/bin/env bash
# Runs the end-to-end benchmark: the built server over stdin/stdout on held-out
# files (the demo model is built first when it is not cached).
#
#   bench/e2e.sh [--lang javascript] [--jdk] [bench_e2e arguments]
#
# The files are those bench/heldout.sh chooses: for Java by default a fixed
# sample of the held-out projects of the Java corpus (fetched when missing),
# with a table per package beside the totals; --jdk the JDK's held-out files
# of the demo model (so does the default when the corpus cannot be had);
# --lang javascript the JavaScript model on a sample of the held-out
# JavaScript packages.
#
# Extra arguments go to bench_e2e (for example --files 40 --per-kind 2,
# --compare-model CONTAINER for a second model on the same cursors, or
# --compare-env VELLPORT_TF_INT8=1 for the same model on 8-bit layer products
# beside the float one). The servers inherit this environment. Expects a
# finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
source "$root/bench/heldout.sh"
choose_heldout "$@"
exec "$build/bench/bench_e2e" --lang "$lang" --server "$build/workdir/vellport" --workdir "$build/workdir" \
  --model "$model/model/model.bin" --tk "$build/workdir/tk" --heldout "$heldout" "${rest[@]}"
