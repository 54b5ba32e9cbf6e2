#!/usr/bin/env bash
# The JavaScript model folders of scripts/build-demo-model.sh, which runs
# this for --lang javascript; prints the folder's path.
#
#   scripts/build-js-model.sh trained   model/ from tools/demo_model/trained-js/
#   scripts/build-js-model.sh corpus    train/: codec, vocabularies and ids
#                                       made anew from the corpus (a retraining)
#
# The corpus is scripts/fetch-corpus.sh's JavaScript corpus in
# VELLPORT_JS_CORPUS (default build/corpus/javascript; fetched when it holds
# no summary.txt). The codec and vocabularies are trained on its training
# packages only; train/ holds, for tools/train (tools/train/split_ids.py):
#   train.ids              the training packages' files
#   heldout.ids            the held-out sample scored during training, which
#                          picks the checkpoint: every fourth file of the
#                          corpus's heldout-files.txt
#   heldout-all.ids        every held-out file
#   NAME.chars             each file's characters
# with the vocabularies, the codec, the corpus's summary.txt and packages.tsv.
# Cached under
# build/demo-model/js-<key>/, key = a hash of the mode, the tools, the trained
# files or the corpus's file lists, and this script; build/demo-model/current-js
# points at the latest trained build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
mode="${1:-trained}"
trained="$root/tools/demo_model/trained-js"
corpus="${VELLPORT_JS_CORPUS:-$build/corpus/javascript}"
vocab_size="${VELLPORT_DEMO_VOCAB_SIZE:-4000}"

# The tools are those build-demo-model.sh has checked.
if [ "$mode" = trained ]; then
  [ -f "$trained/weights.bin" ] || { echo "build-demo-model: no trained JavaScript model in $trained" >&2; exit 1; }
  tools=("$build/tools/make_trained_model")
  inputs=("$trained"/*)
else
  if [ ! -f "$corpus/summary.txt" ]; then "$root/scripts/fetch-corpus.sh" javascript "$corpus" >&2; fi
  tools=("$build/tools/make_demo_model" "$build/tools/train_subword_model" "$build/workdir/tk")
  inputs=("$corpus/train-files.txt" "$corpus/heldout-files.txt" "$corpus/summary.txt")
fi

key="$( {
  echo "$mode vocab_size=$vocab_size"
  sha256sum "${tools[@]}" "$0" "${inputs[@]}" | cut -d' ' -f1
} | sha256sum | cut -c1-16)"
cache="$build/demo-model"
out="$cache/js-$key"
if [ ! -d "$out" ]; then
  echo "build-demo-model: building the JavaScript model ($mode) into $out" >&2
  tmp="$cache/.tmp-js-$key-$$"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  trap 'rm -rf "$tmp"' EXIT
  if [ "$mode" = trained ]; then
    "$build/tools/make_trained_model" --dir "$trained" --out "$tmp/model" >/dev/null
  else
    l="$tmp/lists"
    mkdir -p "$l"
    sed "s|^|$corpus/|" "$corpus/train-files.txt" >"$l/train.txt"
    sed "s|^|$corpus/|" "$corpus/heldout-files.txt" >"$l/heldout-all.txt"
    awk 'NR % 4 == 1' "$l/heldout-all.txt" >"$l/heldout.txt"
    cat "$l/heldout.txt" "$l/heldout-all.txt" >"$l/eval.txt"
    # The bigram it also fits is not used: the smallest one.
    "$build/tools/make_demo_model" --lang javascript --tk "$build/workdir/tk" \
      --trainer "$build/tools/train_subword_model" --files "$l/train.txt" --eval-files "$l/eval.txt" \
      --out "$tmp/model" --work "$tmp/work" --vocab-size "$vocab_size" --rank 8 --skip-rank 0 --threads 4 \
      --train-out "$tmp/whole" >/dev/null
    /usr/bin/python3 "$root/tools/train/split_ids.py" "$tmp/whole" "$tmp/train" "$l" train.ids=train \
      heldout.ids=heldout,heldout-all
    cp "$corpus/summary.txt" "$corpus/packages.tsv" "$tmp/train/"
    rm -rf "$tmp/work" "$tmp/whole" "$l"
  fi
  mv "$tmp" "$out"
  trap - EXIT
fi
[ "$mode" = trained ] && ln -sfn "js-$key" "$cache/current-js"
echo "$out"
