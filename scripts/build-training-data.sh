#!/usr/bin/env bash
# Makes the training data of the Java demo model from a corpus of many
# projects (scripts/fetch-corpus.sh java) and the JDK's own sources:
#
#   scripts/build-training-data.sh CORPUS OUT [VOCAB_SIZE]     (default 4000)
#
# The JDK part is the java.* packages of java.base from Debian's
# openjdk-17-source, every tenth file in name order held out (as
# scripts/build-demo-model.sh holds them out). The codec and the vocabularies
# are trained on the training files of both parts only (make_demo_model);
# OUT/data then holds, for tools/train/train.py:
#   jdk-train.ids, projects-train.ids          the two training parts
#   projects-heldout.ids, jdk-heldout.ids      the held-out samples scored
#                                              during training (projects: each
#                                              held-out package's files in the
#                                              order of a hash of their paths,
#                                              up to 20 kB; JDK: every third
#                                              held-out file)
#   projects-heldout-all.ids, jdk-heldout-all.ids   every held-out file
#   NAME.chars                                 each file's characters, for the
#                                              cross-entropy per character
#   vocab.txt, pkg, bpe_freq.txt, codec.model, codec.raw-vocab
# and OUT/lists the source lists of each part. VELLPORT_DATA_CODEC=DIR takes
# the codec of DIR (codec.model, codec.raw-vocab) instead of training one,
# with the JDK alone for the vocabularies when VELLPORT_DATA_JDK_ONLY=1
# (that gives an older JDK-only model's ids on the same held-out text).
# Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
corpus="$(cd "${1:?usage: build-training-data.sh CORPUS OUT [VOCAB_SIZE]}" && pwd)"
out="${2:?usage: build-training-data.sh CORPUS OUT [VOCAB_SIZE]}"
vocab_size="${3:-4000}"
for t in make_demo_model train_subword_model; do
  [ -x "$build/tools/$t" ] || { echo "build-training-data: $build/tools/$t is missing; run scripts/build.sh first" >&2; exit 1; }
done
"$root/scripts/install-packages.sh" openjdk-17-source unzip
src_zip="$(dpkg -L openjdk-17-source | grep '/src\.zip$' | head -n 1)"
mkdir -p "$out/lists" "$out/data"
out="$(cd "$out" && pwd)"
l="$out/lists"
rm -rf "$out/jdk"
mkdir -p "$out/jdk"
unzip -q "$src_zip" 'java.base/java/*' -d "$out/jdk"
(cd "$out/jdk" && find java.base -name '*.java' | LC_ALL=C sort) | sed "s|^|$out/jdk/|" >"$l/jdk-all.txt"
awk 'NR % 10 == 1' "$l/jdk-all.txt" >"$l/jdk-heldout-all.txt"
awk 'NR % 10 != 1' "$l/jdk-all.txt" >"$l/jdk-train.txt"
awk 'NR % 3 == 1' "$l/jdk-heldout-all.txt" >"$l/jdk-heldout.txt"
sed "s|^|$corpus/|" "$corpus/train-files.txt" >"$l/projects-train.txt"
sed "s|^|$corpus/|" "$corpus/heldout-files.txt" >"$l/projects-heldout-all.txt"
/usr/bin/python3 "$root/tools/train/heldout_sample.py" 20000 <"$l/projects-heldout-all.txt" >"$l/projects-heldout.txt"

(cd "$l" && cat projects-heldout.txt jdk-heldout.txt projects-heldout-all.txt jdk-heldout-all.txt) >"$l/eval.txt"
if [ -n "${VELLPORT_DATA_CODEC:-}" ]; then
  codec=(--codec-model "$VELLPORT_DATA_CODEC/codec.model" --codec-raw-vocab "$VELLPORT_DATA_CODEC/codec.raw-vocab")
else
  codec=(--trainer "$build/tools/train_subword_model" --vocab-size "$vocab_size" --threads 4)
fi
parts=(jdk-train projects-train)
[ "${VELLPORT_DATA_JDK_ONLY:-0}" = 1 ] && parts=(jdk-train)
(cd "$l" && cat "${parts[@]/%/.txt}") >"$l/train.txt"
"$build/tools/make_demo_model" --tk "$build/workdir/tk" "${codec[@]}" --files "$l/train.txt" \
  --eval-files "$l/eval.txt" --out "$out/bigram" --work "$out/work" --rank 64 --skip-rank 0 \
  --train-out "$out/whole" >/dev/null
/usr/bin/python3 "$root/tools/train/split_ids.py" "$out/whole" "$out/data" "$l" \
  "train.ids=$(IFS=,; echo "${parts[*]}")" \
  "heldout.ids=projects-heldout,jdk-heldout,projects-heldout-all,jdk-heldout-all"
rm -rf "$out/work" "$out/bigram"
echo "$out/data"
