"""Writes the torch side of the export equivalence test (tests/model/TrainedTxlTest.cpp).

  /usr/bin/python3 tests/train/export_fixture.py OUT_DIR

A small Transformer-XL of tools/train/model.py with seeded, spread-out
weights, exported as OUT_DIR/weights-f32.bin and OUT_DIR/weights-f16.bin;
OUT_DIR/calls.txt holds the ids of each call, one call a line, and
OUT_DIR/expected.bin the torch distribution after the last id of each call
(float32, vocab values per call), the memory carried from call to call.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "train"))
from export import export  # noqa: E402
from model import TransformerXL  # noqa: E402

CONFIG = dict(vocab=40, n_layer=2, d_model=16, n_head=2, d_head=8, d_inner=32, mem_len=6, tgt_len=4)
# Two chunks (the first longer than the memory), then single steps.
CALLS = [[3, 1, 4, 1, 5, 9, 2, 6], [5, 3, 5, 8, 9], [7], [0], [39], [12], [12]]

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
torch.manual_seed(5)
model = TransformerXL(**{k: v for k, v in CONFIG.items() if k != "tgt_len"})
with torch.no_grad():
    for p in model.parameters():
        p.add_(torch.randn_like(p) * 0.3)
checkpoint = os.path.join(out, "fixture.pt")
torch.save(dict(config=CONFIG, model=model.state_dict()), checkpoint)
export(checkpoint, os.path.join(out, "weights-f32.bin"), "f32")
export(checkpoint, os.path.join(out, "weights-f16.bin"), "f16")

mems = model.zero_memory(1)
expected = []
with torch.no_grad():
    for ids in CALLS:
        logits, mems = model(torch.tensor([ids]), mems)
        expected.append(torch.softmax(logits[0, -1].double(), dim=-1).numpy())
np.array(expected, dtype="<f4").tofile(os.path.join(out, "expected.bin"))
with open(os.path.join(out, "calls.txt"), "w") as f:
    f.writelines(" ".join(map(str, ids)) + "\n" for ids in CALLS)
