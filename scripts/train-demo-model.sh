#!/usr/bin/env bash
# Retrains the demo model from scratch and puts it in tools/demo_model/trained/:
# the corpus of many Java projects fetched from Debian's source packages
# (scripts/fetch-corpus.sh java, into build/corpus/java), the codec, the
# vocabularies and the model ids made from its training part and the JDK's
# (scripts/build-training-data.sh), the Transformer-XL trained on both with
# tools/train/train.py, the checkpoint with the best cross-entropy on the
# held-out packages exported as half floats (weights.bin), and TRAINING.txt
# with the packages, the command and the figures.
#
#   scripts/train-demo-model.sh [WORK_DIR]     (default build/train-demo-model)
#   scripts/train-demo-model.sh --lang javascript [WORK_DIR]
#                                              (default build/train-js-model)
#
# The JavaScript model goes to tools/demo_model/trained-js/: the corpus of
# JavaScript projects (scripts/fetch-corpus.sh javascript, into
# build/corpus/javascript), the codec, vocabularies and ids of its training
# packages (scripts/build-demo-model.sh --lang javascript --corpus), the
# Transformer-XL trained on them, the checkpoint picked on a sample of the
# held-out packages' files, scored on all of them.
#
# Each run stops after 114 (Java) or 110 (JavaScript) minutes of wall time
# (the learning rate's cosine ends with it), as the shipped models were
# trained: 3 (Java) or 6 (JavaScript) processes of 2 threads side by side,
# each step the mean of their gradients (train.py's ranks; a process goes
# hardly faster on more threads, while more processes read more pieces in the
# same minutes; about 120 minutes in all). The JavaScript run takes its
# forward pass in bfloat16 (train.py's bf16=1), about twice as fast on a
# processor with AVX512_BF16; elsewhere give VELLPORT_TRAIN_ARGS=bf16=0. Settings after the defaults below can be added
# in VELLPORT_TRAIN_ARGS (key=value ...); a run stopped part way resumes from
# WORK_DIR/ckpt. It also draws the run's held-out cross-entropy per character
# against minutes into WORK_DIR/training.png (tools/train/plot.py). Debian's
# PyTorch runs with OpenBLAS's OpenMP build (libopenblas0-openmp, through
# LD_LIBRARY_PATH), on as many threads as threads= says; note that installing
# that package also makes it the machine's default libblas.so.3 (Debian's
# alternatives pick it automatically; `update-alternatives --config
# libblas.so.3-x86_64-linux-gnu` chooses another). Expects a finished build (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELLPORT_BUILD_DIR:-$root/build}"
lang=java
if [ "${1:-}" = --lang ]; then
  lang="${2:-}"
  shift 2 || true
fi
"$root/scripts/install-packages.sh" python3-torch python3-numpy libopenblas0-openmp python3-matplotlib
if [ "$lang" = javascript ]; then
  work="${1:-$build/train-js-model}"
  corpus="$build/corpus/javascript"
  [ -f "$corpus/summary.txt" ] || "$root/scripts/fetch-corpus.sh" javascript "$corpus"
  data="$(VELLPORT_JS_CORPUS="$corpus" "$root/scripts/build-demo-model.sh" --lang javascript --corpus)/train"
  trained="$root/tools/demo_model/trained-js"
  settings=(threads=2 ranks=6 bf16=1 seed=1234 n_layer=6 d_model=256 n_head=8 d_head=32 d_inner=1024 batch=8
            tgt_len=128 segments=2 dropout=0.1 lr=1.5e-3 warmup=200 max_steps=1000000 cosine_minutes=110
            stop_after_minutes=110 eval_every=6000 ckpt_every=250 log_every=100 port=29532 ${VELLPORT_TRAIN_ARGS:-})
  heldout=(heldout-all.ids)
  plotted=heldout
  made="<build-demo-model.sh --lang javascript --corpus>/train"
elif [ "$lang" = java ]; then
  work="${1:-$build/train-demo-model}"
  corpus="$build/corpus/java"
  [ -f "$corpus/summary.txt" ] || "$root/scripts/fetch-corpus.sh" java "$corpus"
  mkdir -p "$work"
  data="$("$root/scripts/build-training-data.sh" "$corpus" "$work/data-build" 4000)"
  trained="$root/tools/demo_model/trained"
  settings=(threads=2 ranks=3 seed=1234 n_layer=4 d_model=256 n_head=8 d_head=32 d_inner=1024 batch=8 tgt_len=128
            segments=2 dropout=0.0 lr=2e-3 warmup=200 max_steps=1000000 cosine_minutes=114 stop_after_minutes=114 eval_every=1000
            ckpt_every=250 log_every=100 train_ids=jdk-train.ids,projects-train.ids
            heldout_ids=projects-heldout.ids,jdk-heldout.ids ${VELLPORT_TRAIN_ARGS:-})
  heldout=(projects-heldout-all.ids jdk-heldout-all.ids)
  plotted=projects-heldout
  made="<build-training-data.sh>/data"
else
  echo "usage: train-demo-model.sh [--lang java|javascript] [WORK_DIR]" >&2
  exit 2
fi
mkdir -p "$work"
threads="$(printf '%s\n' "${settings[@]}" | sed -n 's/^threads=//p' | tail -n 1)"
export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp OMP_WAIT_POLICY=PASSIVE
export OMP_NUM_THREADS="$threads" OPENBLAS_NUM_THREADS="$threads"
/usr/bin/python3 "$root/tools/train/train.py" data="$data" out="$work/ckpt" "${settings[@]}" | tee -a "$work/train.log"

mkdir -p "$trained"
/usr/bin/python3 "$root/tools/train/export.py" "$work/ckpt/best.pt" "$trained/weights.bin" f16
for f in vocab.txt pkg bpe_freq.txt codec.model codec.raw-vocab; do cp "$data/$f" "$trained/$f"; done
/usr/bin/python3 "$root/tools/train/evaluate.py" "$work/ckpt/best.pt" "$data" "${heldout[@]}" \
  threads="$threads" >"$work/figures.txt"
/usr/bin/python3 "$root/tools/train/note.py" "$work/ckpt" \
  "tools/train/train.py data=$made out=ckpt ${settings[*]}" "$corpus" \
  "$work/figures.txt" >"$trained/TRAINING.txt"
/usr/bin/python3 "$root/tools/train/plot.py" "$work/training.png" "$plotted" "this run=$work/ckpt"
echo "train-demo-model: wrote $trained" >&2
