#!/usr/bin/env bash
# The subword codec against sentencepiece on real Java source, one thread.
#
#   bench/codec_vs_sentencepiece.sh [BUILD_DIR] [VOCAB_SIZE] [MEGABYTES]
#
# Installs Debian's openjdk-17-source and sentencepiece when missing, takes
# MEGABYTES (default 24, at least 20) of .java files from the JDK's src.zip
# (whole files, in archive order) into BUILD_DIR/bench_data/codec_spm/ (never
# committed), builds bench_codec_spm and runs it: training time ours and
# sentencepiece's (BPE, VOCAB_SIZE pieces, default 8000), and EncodePkg /
# encode_as_subwords throughput against spm_encode.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
VOCAB="${2:-8000}"
MB="${3:-24}"
if [ "$MB" -lt 20 ]; then
  echo "codec_vs_sentencepiece: the corpus must be at least 20 MB" >&2
  exit 2
fi

"$ROOT/scripts/install-packages.sh" openjdk-17-source sentencepiece unzip

SRC_ZIP="$(dpkg -L openjdk-17-source | grep '/src\.zip$' | head -n 1)"
if [ -z "$SRC_ZIP" ] || [ ! -e "$SRC_ZIP" ]; then
  echo "codec_vs_sentencepiece: openjdk-17-source ships no src.zip here" >&2
  exit 1
fi

WORK="$BUILD/bench_data/codec_spm"
CORPUS="$WORK/java_${MB}mb.java"
mkdir -p "$WORK"
if [ ! -s "$CORPUS" ]; then
  rm -rf "$WORK/src"
  mkdir -p "$WORK/src"
  unzip -q -o "$SRC_ZIP" '*.java' -d "$WORK/src"
  limit=$((MB * 1000000))
  : > "$CORPUS.part"
  # Whole files in sorted path order until the corpus holds MB megabytes.
  find "$WORK/src" -name '*.java' -type f | LC_ALL=C sort > "$WORK/files.txt"
  while IFS= read -r f; do
    cat "$f" >> "$CORPUS.part"
    if [ "$(stat -c %s "$CORPUS.part")" -ge "$limit" ]; then break; fi
  done < "$WORK/files.txt"
  mv "$CORPUS.part" "$CORPUS"
  rm -rf "$WORK/src"
fi

cmake --build "$BUILD" --target bench_codec_spm -j6 >/dev/null
exec "$BUILD/bench/bench_codec_spm" --corpus "$CORPUS" --vocab-size "$VOCAB" \
  --spm-train "$(command -v spm_train)" --spm-encode "$(command -v spm_encode)" --work "$WORK"
