"""Writes the weights of a train.py checkpoint as a Transformer-XL weights file.

  /usr/bin/python3 tools/train/export.py CHECKPOINT OUT [f16|f32]

The file (read by tools/graphbuilder/TxlWeightsFile.h) is one ASCII line
  txl-weights 1 <f16|f32> n_layer=.. d_model=.. n_head=.. d_head=.. d_inner=.. mem_len=.. tgt_len=.. vocab=..
then every tensor, row-major [in, out], little-endian, in this order:
  embedding [vocab, d_model] (also the output weight), out_bias [vocab],
  per layer: qkv [d_model, 3 hd] (q, k, v, each head-major), r [d_model, hd],
  r_w_bias [n_head, d_head], r_r_bias [n_head, d_head], o [hd, d_model],
  ln1_gamma, ln1_beta [d_model], ff1 [d_model, d_inner], ff1_bias [d_inner],
  ff2 [d_inner, d_model], ff2_bias [d_model], ln2_gamma, ln2_beta [d_model].
"""
import sys

import numpy as np
import torch

KEYS = ["n_layer", "d_model", "n_head", "d_head", "d_inner", "mem_len", "tgt_len", "vocab"]
LAYER = ["qkv", "r", "r_w_bias", "r_r_bias", "o", "ln1.weight", "ln1.bias", "ff1", "ff1_bias", "ff2", "ff2_bias",
         "ln2.weight", "ln2.bias"]


def tensors(state, n_layer):
    yield state["embedding"]
    yield state["out_bias"]
    for l in range(n_layer):
        for name in LAYER:
            yield state[f"layers.{l}.{name}"]


def export(checkpoint, out, dtype="f16"):
    ck = torch.load(checkpoint)
    config, state = ck["config"], ck["model"]
    np_type = {"f16": "<f2", "f32": "<f4"}[dtype]
    with open(out, "wb") as f:
        f.write(("txl-weights 1 " + dtype + " " + " ".join(f"{k}={config[k]}" for k in KEYS) + "\n").encode())
        for t in tensors(state, config["n_layer"]):
            f.write(t.detach().float().contiguous().numpy().astype(np_type).tobytes())


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: export.py CHECKPOINT OUT [f16|f32]")
    export(*sys.argv[1:])
