#!/usr/bin/env bash
# The run command: installs, builds, builds the demo models once (cached in
# build/demo-model/), assembles the work folder and starts the server there.
# It reads JSON requests from stdin and answers on stdout. Before the first
# line it reads, the server loads the demo models itself: the Java model under
# "ext" "java" and, when tools/demo_model/trained-js/ holds one, the
# JavaScript model under "ext" "js"; their "init" answers (ids "run-java" and
# "run-js") are the first answer lines.
#
# scripts/run.sh --demo instead runs a short scripted session against each
# demo model: "init", then completions at the cursor marks of a Java file and
# of a JavaScript file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo=0
if [ "${1:-}" = "--demo" ]; then demo=1; fi
"$root/scripts/build.sh" >&2
build="${VELLPORT_BUILD_DIR:-$root/build}"
java_model="$("$root/scripts/build-demo-model.sh")/model/model.bin"
js_model=""
if [ -f "$root/tools/demo_model/trained-js/weights.bin" ]; then
  js_model="$("$root/scripts/build-demo-model.sh" --lang javascript)/model/model.bin"
fi
if [ "$demo" -eq 1 ]; then
  session=("$build/tools/demo_session" --server "$build/workdir/vellport" --workdir "$build/workdir")
  "${session[@]}" --model "$java_model" --file "$root/tools/demo_model/WordCount.java"
  if [ -n "$js_model" ]; then
    echo
    "${session[@]}" --lang javascript --model "$js_model" --file "$root/tools/demo_model/word-count.js"
  fi
  exit 0
fi

# A JSON string of a path.
json_string() {
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}
inits=("{\"type\":\"init\",\"id\":\"run-java\",\"data\":$(json_string "$java_model"),\"ext\":\"java\",\"model\":\"java\",\"lang\":\"java\"}")
echo "run: Java demo model container: $java_model" >&2
if [ -n "$js_model" ]; then
  inits+=("{\"type\":\"init\",\"id\":\"run-js\",\"data\":$(json_string "$js_model"),\"ext\":\"js\",\"model\":\"javascript\",\"lang\":\"javascript\"}")
  echo "run: JavaScript demo model container: $js_model" >&2
fi
cd "$build/workdir"
# The server reads the "init" lines, then this script's standard input.
exec 3<&0
exec ./vellport < <(printf '%s\n' "${inits[@]}"; exec cat <&3) 3<&-
