"""Prints the note that goes with shipped weights (TRAINING.txt): the command,
the corpus package version, the model and the held-out figures.

  /usr/bin/python3 tools/train/note.py CKPT_DIR "COMMAND"

CKPT_DIR is train.py's out folder: the figures come from best.pt, the
history from last.pt.
"""
import subprocess
import sys

import torch

ckpt, command = sys.argv[1], sys.argv[2]
best = torch.load(ckpt + "/best.pt")
last = torch.load(ckpt + "/last.pt")
version = subprocess.run(["dpkg-query", "-W", "openjdk-17-source"], capture_output=True, text=True).stdout.strip().replace("\t", " ")
print("The demo model: a Transformer-XL trained with tools/train/train.py (scripts/train-demo-model.sh).")
print(f"corpus: {version}, java.base module, java.* packages; every tenth file in name order held out")
print(f"command: {command}")
print("seed: " + next((s.split("=", 1)[1] for s in command.split() if s.startswith("seed=")), "1234 (the default)"))
print("model: " + " ".join(f"{k}={v}" for k, v in best["config"].items()) + ", tied input/output embeddings")
print(f"weights: best.pt of the run (step {best['step']} of {last['step']}), exported by tools/train/export.py as f16")
print(f"held-out next piece (every 40th position of the held-out files): top-1 {100 * best['top1']:.2f}%, "
      f"cross-entropy {best['ce']:.4f} nats")
print("held-out figures during the run:")
for h in last["history"]:
    print(f"  step {h['step']:5d}, {h['minutes']:5.1f} min: top-1 {100 * h['top1']:.2f}%, cross-entropy {h['ce']:.4f} nats")
