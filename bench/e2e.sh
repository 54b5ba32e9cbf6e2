#!/usr/bin/env bash
# Runs the end-to-end benchmark: the built server over stdin/stdout on the
# demo model's held-out files (the demo model is built first when it is not
# cached). Extra arguments go to bench_e2e (for example --files 40
# --per-kind 2, or --compare-model CONTAINER for a second model on the same
# cursors). Expects a finished build (scripts/build.sh).
#
#   bench/e2e.sh [--lang javascript] [bench_e2e arguments]
#
# With --lang javascript: the JavaScript model on a fixed sample of the
# held-out packages' files of the JavaScript corpus (every fourth file of its
# heldout-files.txt, copied to build/e2e-js-heldout/; the corpus is
# VELLPORT_JS_CORPUS, default build/corpus/javascript, fetched when missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
lang=java
if [ "${1:-}" = --lang ]; then
  lang="${2:-}"
  shift 2 || true
fi
case "$lang" in
  java)
    model="$("$root/scripts/build-demo-model.sh")"
    heldout="$model/heldout"
    ;;
  javascript)
    model="$("$root/scripts/build-demo-model.sh" --lang javascript)"
    corpus="${VELLPORT_JS_CORPUS:-$build/corpus/javascript}"
    if [ ! -f "$corpus/summary.txt" ]; then "$root/scripts/fetch-corpus.sh" javascript "$corpus" >&2; fi
    heldout="$build/e2e-js-heldout"
    if ! cmp -s "$corpus/heldout-files.txt" "$heldout.list" 2>/dev/null; then
      rm -rf "$heldout"
      mkdir -p "$heldout"
      awk 'NR % 4 == 1' "$corpus/heldout-files.txt" | (cd "$corpus" && tar cf - -T -) | (cd "$heldout" && tar xf -)
      cp "$corpus/heldout-files.txt" "$heldout.list"
    fi
    ;;
  *) echo "usage: e2e.sh [--lang java|javascript] [bench_e2e arguments]" >&2; exit 2 ;;
esac
exec "$build/bench/bench_e2e" --lang "$lang" --server "$build/workdir/vellport" --workdir "$build/workdir" \
  --model "$model/model/model.bin" --tk "$build/workdir/tk" --heldout "$heldout" "$@"
