"""Held-out sets for tools/train: reading ids files and scoring a model on them.

An ids file holds little-endian int32 model ids, each file's ids followed by
-1 (make_demo_model --train-out writes them). NAME.chars beside NAME.ids, when
there, holds each file's characters, one number a line: the cross-entropy per
character is the mean cross-entropy per scored piece times the set's pieces
over its characters, which compares models whose codecs differ.
"""
import os

import numpy as np
import torch
import torch.nn.functional as F


def read_ids(path):
    """The files of an ids file, as int64 arrays."""
    raw = np.fromfile(path, dtype="<i4")
    ends = np.flatnonzero(raw == -1)
    starts = np.concatenate([[0], ends[:-1] + 1])
    return [raw[s:e].astype(np.int64) for s, e in zip(starts, ends)]


class HeldOut:
    """A held-out set: its name (the file stem), files and, when known, characters."""

    def __init__(self, path, limit=0):
        self.name = os.path.basename(path).rsplit(".", 1)[0]
        self.files = read_ids(path)
        self.chars = None
        chars = path.rsplit(".", 1)[0] + ".chars"
        if os.path.exists(chars):
            with open(chars) as f:
                counts = [int(l) for l in f if l.strip()]
            if len(counts) == len(self.files):
                self.chars = counts
        if limit:
            self.files = self.files[:limit]
            self.chars = self.chars[:limit] if self.chars else None

    def per_char(self, ce):
        """Cross-entropy per character for a cross-entropy per piece, or None without characters."""
        if not self.chars:
            return None
        return ce * sum(max(len(f) - 1, 0) for f in self.files) / max(1, sum(self.chars))

    def pieces_per_char(self):
        return sum(len(f) for f in self.files) / max(1, sum(self.chars or [0]))


def eval_positions(files, stride):
    """Per file, the indices i >= 1 whose id is scored (every stride-th across the files)."""
    n, picked = 0, []
    for f in files:
        mine = [i for i in range(1, len(f)) if (n + i - 1) % stride == 0]
        n += max(len(f) - 1, 0)
        picked.append(mine)
    return picked


def evaluate(model, files, stride, lanes=16):
    """Held-out (top-1, cross-entropy, positions): each file from a zero memory, in chunks of mem_len."""
    hits, loss, count = evaluate_share(model, files, stride, (0, 1), lanes)
    return hits / count, loss / count, count


@torch.no_grad()
def evaluate_share(model, files, stride, share, lanes=16):
    """The sums (hits, loss, positions) of evaluate over share = (k, n): the
    k-th of every n groups of files, so that n processes that each take their
    share add up to what one process scores alone."""
    was_training = model.training
    model.eval()
    picked = eval_positions(files, stride)
    order = sorted(range(len(files)), key=lambda k: len(files[k]))
    hits, loss, count = 0, 0.0, 0
    part, parts = share
    for g in range(part * lanes, len(order), parts * lanes):
        group = [k for k in order[g:g + lanes] if picked[k]]
        if not group:
            continue
        longest = max(len(files[k]) for k in group)
        ids = torch.zeros(len(group), longest, dtype=torch.long)
        for row, k in enumerate(group):
            ids[row, :len(files[k])] = torch.from_numpy(files[k])
        # Position i is scored from the logits of i - 1; padding follows each
        # file, so it never reaches the file's own positions.
        want = [torch.tensor(picked[k]) - 1 for k in group]
        mems = model.zero_memory(len(group))
        for s in range(0, longest, model.mem_len):
            logits, mems = model(ids[:, s:s + model.mem_len], mems)
            for row, at in enumerate(want):
                at = at[(at >= s) & (at < s + model.mem_len)]
                if len(at) == 0:
                    continue
                lp = F.log_softmax(logits[row, at - s], dim=-1)
                target = ids[row, at + 1]
                hits += int((lp.argmax(-1) == target).sum())
                loss -= float(lp.gather(1, target[:, None]).sum())
                count += len(at)
    model.train(was_training)
    return hits, loss, count
