"""Prints the note that goes with shipped weights (TRAINING.txt): what the
model was trained on (for Java the JDK's package version; the corpus's figures
and its packages, trained on and held out, with versions), the command, the model,
the held-out figures during the run and the final figures.

  /usr/bin/python3 tools/train/note.py CKPT_DIR "COMMAND" CORPUS_DIR [FIGURES_FILE]

CKPT_DIR is train.py's out folder: the figures come from best.pt, the
history from last.pt. CORPUS_DIR is what scripts/fetch-corpus.sh wrote
(summary.txt, packages.tsv). FIGURES_FILE, when given, is copied in as the
final figures (tools/train/evaluate.py's lines).
"""
import subprocess
import sys

import torch


def main():
    ckpt, command, corpus = sys.argv[1:4]
    best = torch.load(ckpt + "/best.pt")
    last = torch.load(ckpt + "/last.pt")
    jdk = subprocess.run(["dpkg-query", "-W", "openjdk-17-source"], capture_output=True, text=True).stdout.strip()
    with open(corpus + "/summary.txt") as f:
        summary = f.read().rstrip("\n")
    with open(corpus + "/packages.tsv") as f:
        rows = [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]
    print("The demo model: a Transformer-XL trained with tools/train/train.py (scripts/train-demo-model.sh).")
    if summary.startswith("language: javascript"):
        print("corpus: many JavaScript projects of Debian's source packages (scripts/fetch-corpus.sh javascript), "
              "held out by whole package:")
    else:
        print(f"corpus: the JDK, {jdk.replace(chr(9), ' ')}, java.base module, java.* packages (every tenth file in "
              "name order held out), and many Java projects of Debian's source packages (scripts/fetch-corpus.sh "
              "java), held out by whole package:")
    print("  " + summary.replace("\n", "\n  "))
    print(f"command: {command}")
    print("seed: " + next((s.split("=", 1)[1] for s in command.split() if s.startswith("seed=")), "1234 (the default)"))
    print("model: " + " ".join(f"{k}={v}" for k, v in best["config"].items()) + ", tied input/output embeddings")
    h = last["history"][-1]
    if "pieces_read" in h:
        print(f"read: {h['pieces_read']} training pieces of {h['train_pieces']} "
              f"({h['pieces_read'] / h['train_pieces']:.2f} times each, on average), in {h['minutes']:.1f} minutes")
    print(f"weights: best.pt of the run (step {best['step']} of {last['step']}, picked on the first held-out set), "
          "exported by tools/train/export.py as f16; the figures are those of the float checkpoint")
    print("held-out figures during the run (every 40th position; cross-entropy per piece, and per character of the "
          "source files):")
    for h in last["history"]:
        sets = h.get("sets") or {"heldout": dict(top1=h["top1"], ce=h["ce"], ce_char=None)}
        parts = [f"{name} top-1 {100 * s['top1']:.2f}%, {s['ce']:.4f} nats"
                 + (f" ({s['ce_char']:.4f}/char)" if s.get("ce_char") is not None else "") for name, s in sets.items()]
        print(f"  step {h['step']:5d}, {h['minutes']:5.1f} min: " + "; ".join(parts))
    if len(sys.argv) > 4:
        print("final figures of the shipped checkpoint (tools/train/evaluate.py, every held-out file):")
        with open(sys.argv[4]) as f:
            for line in f:
                print("  " + line.rstrip("\n"))
    print("packages (name version role files bytes):")
    for r in rows:
        print("  " + " ".join(r))


if __name__ == "__main__":
    main()
