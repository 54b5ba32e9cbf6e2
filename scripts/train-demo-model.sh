#!/usr/bin/env bash
# Retrains the demo model from scratch and puts it in tools/demo_model/trained/:
# a new codec, vocabularies and training ids from the corpus
# (scripts/build-demo-model.sh --corpus), the Transformer-XL trained on them
# with tools/train/train.py, the checkpoint with the best held-out
# cross-entropy exported as half floats (weights.bin), and TRAINING.txt with
# the command, the corpus package version and the held-out figures.
#
#   scripts/train-demo-model.sh [WORK_DIR]     (default build/train-demo-model)
#
# Takes about 75 minutes on 8 cores. Settings after the defaults below can be
# added in VELLPORT_TRAIN_ARGS (key=value ...); a run stopped part way resumes
# from WORK_DIR/ckpt. Debian's PyTorch runs with OpenBLAS (libopenblas0-openmp,
# through LD_LIBRARY_PATH, leaving the machine's BLAS choice alone). Expects a
# finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${VELLPORT_BUILD_DIR:-$root/build}/train-demo-model}"
"$root/scripts/install-packages.sh" python3-torch python3-numpy libopenblas0-openmp
corpus="$("$root/scripts/build-demo-model.sh" --corpus)"
mkdir -p "$work"
settings=(threads=8 seed=1234 batch=8 tgt_len=128 segments=2 dropout=0.05 lr=2e-3 max_steps=8000 eval_every=1000
          ckpt_every=250 stop_after_minutes=90 ${VELLPORT_TRAIN_ARGS:-})
LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_WAIT_POLICY=PASSIVE \
  /usr/bin/python3 "$root/tools/train/train.py" data="$corpus/train" out="$work/ckpt" "${settings[@]}" |
  tee -a "$work/train.log"

trained="$root/tools/demo_model/trained"
mkdir -p "$trained"
/usr/bin/python3 "$root/tools/train/export.py" "$work/ckpt/best.pt" "$trained/weights.bin" f16
for f in vocab.txt pkg bpe_freq.txt codec.model codec.raw-vocab; do cp "$corpus/train/$f" "$trained/$f"; done
/usr/bin/python3 "$root/tools/train/note.py" "$work/ckpt" \
  "tools/train/train.py data=<build-demo-model.sh --corpus>/train out=ckpt ${settings[*]}" >"$trained/TRAINING.txt"
echo "train-demo-model: wrote $trained" >&2
