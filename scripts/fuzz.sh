#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Builds the fuzz targets of tests/fuzz with clang, libFuzzer, ASan and UBSan
# (undefined behaviour halts) into build-fuzz/ (VELLPORT_FUZZ_BUILD_DIR), writes
# their seed corpora with make_fuzz_seeds, and runs every target (or the named
# ones) for SECONDS each (default 60), VELLPORT_FUZZ_PARALLEL at a time
# (default 4). New inputs go to build-fuzz/fuzz/corpus/<target>/, a crashing,
# leaking or hanging input to build-fuzz/fuzz/artifacts/<target>/, the output
# to build-fuzz/fuzz/logs/<target>.log.
#
# Prints one line per target with its executions; exits 1 when any target
# found a crash, a leak, undefined behaviour or a timeout. Keep such an input
# under tests/fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
all=(container load_model codec vocab graph request docstore answer)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")
parallel="${VELLPORT_FUZZ_PARALLEL:-4}"
jobs="${VELLPORT_JOBS:-$(nproc)}"
build="${VELLPORT_FUZZ_BUILD_DIR:-$root/build-fuzz}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELLPORT_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all >/dev/null

out="$build/fuzz"
rm -rf "$out/seeds"
"$build/tools/make_fuzz_seeds" "$out/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_one() {
  local t="$1"
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$out/logs"
  # -rss_limit_mb bounds the whole process; -malloc_limit_mb any one allocation.
  "$out/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=65536 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/artifacts/$t/" \
    "$out/corpus/$t" "$out/seeds/$t" >"$out/logs/$t.log" 2>&1
}

pids=()
names=()
status=0
wait_one() {
  local pid="${pids[0]}" name="${names[0]}"
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if ! wait "$pid"; then status=1; fi
}
for t in "${targets[@]}"; do
  [ -x "$out/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  run_one "$t" &
  pids+=("$!")
  names+=("$t")
  if [ "${#pids[@]}" -ge "$parallel" ]; then wait_one; fi
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done

for t in "${targets[@]}"; do
  log="$out/logs/$t.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  found="$(ls "$out/artifacts/$t" 2>/dev/null | head -3 | tr '\n' ' ')"
  if grep -qE "ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: " "$log" || [ -n "$found" ]; then
    echo "fuzz: $t: FAILED after ${execs:-?} runs ${found:+(kept: $found)}; see $log"
    status=1
  else
    echo "fuzz: $t: ${execs:-?} runs, no finding"
  fi
done
exit "$status"
