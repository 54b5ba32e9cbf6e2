#!/usr/bin/env bash
# The run command: installs, builds, assembles the work folder and starts the
# server there. It reads JSON requests from stdin and answers on stdout.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >&2
build="${VELLPORT_BUILD_DIR:-$root/build}"
cd "$build/workdir"
exec ./vellport
