#!/usr/bin/env bash
# Builds the demo model folder once and prints its path.
#
# The corpus is the Java source of the java.* packages of the JDK's java.base
# module as Debian's openjdk-17-source ships it (installed here, with unzip,
# when missing). Every tenth file in name order is held out for evaluation;
# the rest is tokenized by our tk, a subword codec is trained on it with
# train_subword_model, and make_demo_model writes the model folder
# (container, "pkg", "bpe_freq.txt") and reports its held-out quality.
#
# The result is cached under build/demo-model/<key>/, key = a hash of the
# package version, the tools and this script; build/demo-model/current points
# at the latest. Next to the model folder (model/) it keeps the held-out
# sources (heldout/), the list of the training files and the model ids of
# the training and held-out files with the codec and vocabularies (train/,
# for tools/train). Nothing here is
# committed. Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
vocab_size="${VELLPORT_DEMO_VOCAB_SIZE:-4000}"
rank="${VELLPORT_DEMO_RANK:-512}"
skip_rank="${VELLPORT_DEMO_SKIP_RANK:-256}"
skip_weight="${VELLPORT_DEMO_SKIP_WEIGHT:-0.6}"

pkg=openjdk-17-source
"$root/scripts/install-packages.sh" "$pkg" unzip
src_zip="$(dpkg -L "$pkg" | grep '/src\.zip$' | head -n 1)"
[ -n "$src_zip" ] || { echo "build-demo-model: $pkg has no src.zip" >&2; exit 1; }

tools=("$build/tools/make_demo_model" "$build/tools/train_subword_model" "$build/workdir/tk")
for t in "${tools[@]}"; do
  [ -x "$t" ] || { echo "build-demo-model: $t is missing; run scripts/build.sh first" >&2; exit 1; }
done

key="$( {
  dpkg-query -W -f='${Version}' "$pkg"
  echo "vocab_size=$vocab_size rank=$rank skip_rank=$skip_rank skip_weight=$skip_weight"
  sha256sum "${tools[@]}" "$0" | cut -d' ' -f1
} | sha256sum | cut -c1-16)"
cache="$build/demo-model"
out="$cache/$key"
if [ -f "$out/model/model.bin" ]; then
  ln -sfn "$key" "$cache/current"
  echo "$out"
  exit 0
fi

echo "build-demo-model: building the demo model into $out (a few minutes)" >&2
tmp="$cache/.tmp-$key-$$"
rm -rf "$tmp"
mkdir -p "$tmp/src" "$tmp/heldout"
trap 'rm -rf "$tmp"' EXIT
unzip -q "$src_zip" 'java.base/java/*' -d "$tmp/src"
(cd "$tmp/src" && find java.base -name '*.java' | LC_ALL=C sort) >"$tmp/all.txt"
: >"$tmp/train.txt"
n=0
while IFS= read -r f; do
  if [ $((n % 10)) -eq 0 ]; then
    mkdir -p "$tmp/heldout/$(dirname "$f")"
    mv "$tmp/src/$f" "$tmp/heldout/$f"
  else
    echo "$tmp/src/$f" >>"$tmp/train.txt"
  fi
  n=$((n + 1))
done <"$tmp/all.txt"

find "$tmp/heldout" -name '*.java' | LC_ALL=C sort >"$tmp/heldout.txt"
"$build/tools/make_demo_model" --tk "$build/workdir/tk" --trainer "$build/tools/train_subword_model" \
  --files "$tmp/train.txt" --eval-files "$tmp/heldout.txt" --out "$tmp/model" --work "$tmp/work" \
  --vocab-size "$vocab_size" --rank "$rank" --skip-rank "$skip_rank" --skip-weight "$skip_weight" \
  --threads 4 --train-out "$tmp/train" >/dev/null

rm -rf "$tmp/src" "$tmp/work"
sed "s|^$tmp/src/||" "$tmp/train.txt" >"$tmp/train-files.txt"
sed -i "s|^$tmp/||" "$tmp/heldout.txt"
rm -f "$tmp/train.txt" "$tmp/all.txt"
rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
ln -sfn "$key" "$cache/current"
echo "$out"
