#!/usr/bin/env bash
# The run command: installs, builds, builds the demo model once (cached in
# build/demo-model/), assembles the work folder and starts the server there.
# It reads JSON requests from stdin and answers on stdout.
#
# scripts/run.sh --demo instead runs a short scripted session against the
# demo model: "init", then completions at the cursor marks of a Java file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo=0
if [ "${1:-}" = "--demo" ]; then demo=1; fi
"$root/scripts/build.sh" >&2
build="${VELLPORT_BUILD_DIR:-$root/build}"
model="$("$root/scripts/build-demo-model.sh")/model/model.bin"
if [ "$demo" -eq 1 ]; then
  exec "$build/tools/demo_session" --server "$build/workdir/vellport" --workdir "$build/workdir" \
    --model "$model" --file "$root/tools/demo_model/WordCount.java"
fi
echo "run: demo model container: $model" >&2
cd "$build/workdir"
exec ./vellport
