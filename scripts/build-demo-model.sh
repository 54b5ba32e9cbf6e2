#!/usr/bin/env bash
# Builds a demo model folder once and prints its path.
#
#   scripts/build-demo-model.sh            the trained Transformer-XL (seconds)
#   scripts/build-demo-model.sh --bigram   the subword bigram, to compare with
#   scripts/build-demo-model.sh --corpus   a codec, vocabularies and training
#                                          ids made anew (for a retraining)
#   scripts/build-demo-model.sh --lang javascript [--corpus]
#                                          the same for the JavaScript model
#
# The JavaScript model is built from tools/demo_model/trained-js/ (fails when
# no weights are there); its --corpus is the JavaScript corpus of
# scripts/fetch-corpus.sh (VELLPORT_JS_CORPUS, default build/corpus/javascript,
# fetched when it is missing): the codec, vocabularies and ids are made from
# its training packages, and the held-out packages' files are the held-out
# ids. It has no --bigram. Its folders are cached like the Java ones.
#
# The corpus is the Java source of the java.* packages of the JDK's java.base
# module as Debian's openjdk-17-source ships it (installed here, with unzip,
# when missing). Every tenth file in name order is held out for evaluation
# (heldout/, read by bench/e2e.sh); the list of the others is train-files.txt.
#
# model/ is the model folder (container, "pkg", "bpe_freq.txt"):
# - by default make_trained_model builds it from the trained weights, codec
#   and vocabularies in tools/demo_model/trained/ (scripts/train-demo-model.sh
#   makes them);
# - with --bigram make_demo_model fits the bigram over the same codec and
#   vocabularies, reporting its held-out quality;
# - with --corpus make_demo_model also trains a new codec on the corpus
#   (train_subword_model) and writes, in train/, the codec, the vocabularies
#   and the model ids of the training and held-out files for tools/train.
#
# The result is cached under build/demo-model/<key>/, key = a hash of the
# mode, the package version, the tools, the trained files and this script;
# build/demo-model/current points at the latest default build. Nothing here
# is committed. Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
lang=java
mode=trained
while [ $# -gt 0 ]; do
  case "$1" in
    --lang) lang="${2:-}"; shift 2 || true ;;
    --bigram | --corpus) mode="${1#--}"; shift ;;
    *) lang=bad; break ;;
  esac
done
case "$lang:$mode" in
  java:trained | java:bigram | java:corpus | javascript:trained | javascript:corpus) ;;
  *) echo "usage: build-demo-model.sh [--lang java|javascript] [--bigram|--corpus] (no --bigram for javascript)" >&2
     exit 2 ;;
esac
if [ "$mode" = trained ]; then
  tools=("$build/tools/make_trained_model")
else
  tools=("$build/tools/make_demo_model" "$build/tools/train_subword_model" "$build/workdir/tk")
fi
for t in "${tools[@]}"; do
  [ -x "$t" ] || { echo "build-demo-model: $t is missing; run scripts/build.sh first" >&2; exit 1; }
done

if [ "$lang" = javascript ]; then exec "$root/scripts/build-js-model.sh" "$mode"; fi
trained="$root/tools/demo_model/trained"
vocab_size="${VELLPORT_DEMO_VOCAB_SIZE:-4000}"
rank="${VELLPORT_DEMO_RANK:-512}"
skip_rank="${VELLPORT_DEMO_SKIP_RANK:-256}"
skip_weight="${VELLPORT_DEMO_SKIP_WEIGHT:-0.6}"

pkg=openjdk-17-source
"$root/scripts/install-packages.sh" "$pkg" unzip
src_zip="$(dpkg -L "$pkg" | grep '/src\.zip$' | head -n 1)"
[ -n "$src_zip" ] || { echo "build-demo-model: $pkg has no src.zip" >&2; exit 1; }

key="$( {
  echo "$mode"
  dpkg-query -W -f='${Version}' "$pkg"
  [ "$mode" = trained ] || echo "vocab_size=$vocab_size rank=$rank skip_rank=$skip_rank skip_weight=$skip_weight"
  sha256sum "${tools[@]}" "$0" | cut -d' ' -f1
  [ "$mode" = corpus ] || sha256sum "$trained"/* | cut -d' ' -f1
} | sha256sum | cut -c1-16)"
cache="$build/demo-model"
out="$cache/$key"
if [ -f "$out/model/model.bin" ]; then
  [ "$mode" = trained ] && ln -sfn "$key" "$cache/current"
  echo "$out"
  exit 0
fi

echo "build-demo-model: building the demo model ($mode) into $out" >&2
tmp="$cache/.tmp-$key-$$"
rm -rf "$tmp"
mkdir -p "$tmp/src" "$tmp/heldout"
trap 'rm -rf "$tmp"' EXIT
unzip -q "$src_zip" 'java.base/java/*' -d "$tmp/src"
(cd "$tmp/src" && find java.base -name '*.java' | LC_ALL=C sort) >"$tmp/all.txt"
# Every tenth file, counted from the first, is held out.
awk 'NR % 10 == 1' "$tmp/all.txt" >"$tmp/heldout-files.txt"
awk 'NR % 10 != 1' "$tmp/all.txt" >"$tmp/train-files.txt"
(cd "$tmp/src" && tar cf - -T "$tmp/heldout-files.txt") | (cd "$tmp/heldout" && tar xf -)
sed "s|^|$tmp/src/|" "$tmp/train-files.txt" >"$tmp/train.txt"
sed "s|^|$tmp/heldout/|" "$tmp/heldout-files.txt" >"$tmp/heldout.txt"

case "$mode" in
  trained)
    "$build/tools/make_trained_model" --dir "$trained" --out "$tmp/model" >/dev/null
    ;;
  bigram)
    "$build/tools/make_demo_model" --tk "$build/workdir/tk" \
      --codec-model "$trained/codec.model" --codec-raw-vocab "$trained/codec.raw-vocab" \
      --files "$tmp/train.txt" --eval-files "$tmp/heldout.txt" --out "$tmp/model" --work "$tmp/work" \
      --rank "$rank" --skip-rank "$skip_rank" --skip-weight "$skip_weight" >/dev/null
    ;;
  corpus)
    "$build/tools/make_demo_model" --tk "$build/workdir/tk" --trainer "$build/tools/train_subword_model" \
      --files "$tmp/train.txt" --eval-files "$tmp/heldout.txt" --out "$tmp/model" --work "$tmp/work" \
      --vocab-size "$vocab_size" --rank "$rank" --skip-rank "$skip_rank" --skip-weight "$skip_weight" \
      --threads 4 --train-out "$tmp/train" >/dev/null
    ;;
esac

rm -rf "$tmp/src" "$tmp/work" "$tmp/all.txt" "$tmp/train.txt" "$tmp/heldout-files.txt"
sed -i "s|^$tmp/||" "$tmp/heldout.txt"
rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
[ "$mode" = trained ] && ln -sfn "$key" "$cache/current"
echo "$out"
