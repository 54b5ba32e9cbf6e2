#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (python3-torch:
# the Transformer-XL training tool, tools/train, and its tests; the JDK: the
# Java analyser behind outside/analysers/sa.js, which keeps to its scanner
# without one). Idempotent: when every package is already present it only
# runs dpkg queries and returns at once.
set -euo pipefail

PKGS=(
  build-essential cmake
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-filesystem-dev
  libboost-system-dev nlohmann-json3-dev libprotobuf-dev protobuf-compiler
  libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev nodejs
  python3-torch python3-numpy
  # clang with its sanitizer and libFuzzer runtimes, for scripts/fuzz.sh
  clang libclang-rt-14-dev
  openjdk-17-jdk-headless
)

"$(cd "$(dirname "$0")" && pwd)/install-packages.sh" "${PKGS[@]}"

# The TypeScript 5 compiler API for the JavaScript/TypeScript analyser
# stand-in (outside/analysers/jssa.js), installed beside the sources as
# outside/node_modules. Without it jssa.js falls back on its own scanner.
root="$(cd "$(dirname "$0")/.." && pwd)"
if ! node -e 'process.exit(require(process.argv[1]).version.startsWith("5.") ? 0 : 1)' \
    "$root/outside/node_modules/typescript/package.json" 2>/dev/null; then
  echo "install-deps: installing typescript@5 into outside/node_modules" >&2
  npm install --prefix "$root/outside" --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
      typescript@5 >&2 || echo "install-deps: typescript@5 not installed; jssa.js uses its own scanner" >&2
fi
