"""Scores a trained model on held-out ids files: next-piece top-1, cross-entropy
per piece and, where NAME.chars is there, per character (heldout.py).

  /usr/bin/python3 tools/train/evaluate.py MODEL DATA NAME.ids... [stride=40] [threads=1]

MODEL is a train.py checkpoint (.pt) or a weights file that export.py wrote
(weights.bin, f16 or f32); DATA is the folder of the ids files, which must
be in the model's vocabulary. One line a set.
"""
import os
import sys

import numpy as np
import torch

from export import KEYS, LAYER
from heldout import HeldOut, evaluate
from model import TransformerXL


def load_weights_file(path):
    """The model of an export.py weights file."""
    with open(path, "rb") as f:
        header = f.readline().decode().split()
        if header[:2] != ["txl-weights", "1"]:
            raise ValueError(f"{path}: not a weights file")
        dtype = {"f16": "<f2", "f32": "<f4"}[header[2]]
        config = {k: int(v) for k, v in (kv.split("=") for kv in header[3:])}
        raw = np.frombuffer(f.read(), dtype=dtype)
    model = TransformerXL(config["vocab"], config["n_layer"], config["d_model"], config["n_head"], config["d_head"],
                          config["d_inner"], config["mem_len"])
    state = model.state_dict()
    names = ["embedding", "out_bias"] + [f"layers.{l}.{n}" for l in range(config["n_layer"]) for n in LAYER]
    at = 0
    for name in names:
        n = state[name].numel()
        state[name] = torch.from_numpy(raw[at:at + n].astype(np.float32).reshape(state[name].shape))
        at += n
    if at != len(raw):
        raise ValueError(f"{path}: {len(raw) - at} values left over")
    model.load_state_dict(state)
    return model


def load(path):
    if path.endswith(".pt"):
        ck = torch.load(path)
        c = ck["config"]
        model = TransformerXL(c["vocab"], c["n_layer"], c["d_model"], c["n_head"], c["d_head"], c["d_inner"],
                              c["mem_len"])
        model.load_state_dict(ck["model"])
        return model
    return load_weights_file(path)


def main():
    args = [a for a in sys.argv[1:] if "=" not in a]
    opts = dict(a.split("=", 1) for a in sys.argv[1:] if "=" in a)
    if len(args) < 3:
        sys.exit("usage: evaluate.py MODEL DATA NAME.ids... [stride=40] [threads=1]")
    torch.set_num_threads(int(opts.get("threads", "1")))
    model = load(args[0])
    for name in args[2:]:
        h = HeldOut(os.path.join(args[1], name))
        top1, ce, n = evaluate(model, h.files, int(opts.get("stride", "40")))
        per_char = f", {h.per_char(ce):.4f} nats per char, {1 / h.pieces_per_char():.2f} chars per piece" if h.chars else ""
        print(f"{h.name}: top-1 {100 * top1:.2f}%, cross-entropy {ce:.4f} nats per piece ({n} positions{per_char})",
              flush=True)


if __name__ == "__main__":
    main()
