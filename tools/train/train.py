"""Trains the Transformer-XL of model.py on the model ids of the demo corpus.

  /usr/bin/python3 tools/train/train.py data=DIR out=DIR [key=value ...]

DIR holds train.ids, heldout.ids and vocab.txt as make_demo_model --ids-out
writes them (little-endian int32, each file's ids followed by -1; the model
vocabulary, separated by blanks). Any setting of the
block below can be given as key=value. Every `eval_every` steps it prints the
held-out next-piece top-1 and cross-entropy on every 40th position (counted
from each file's second id across the files in order, as make_demo_model
counts them for the bigram's figure). Each held-out file is fed from a zero
memory in chunks of mem_len ids, as the server feeds a context. It keeps
out/last.pt (resumed from when present) and out/best.pt, the checkpoint with
the lowest held-out cross-entropy so far.

Training samples `batch` windows of `segments` x `tgt_len` ids at random
places of the training stream; each window starts from a zero memory and
carries it from segment to segment, as a completion context of up to
2 x mem_len pieces is fed.
"""
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from model import TransformerXL

# --- settings -------------------------------------------------------------
data = ""
out = ""
vocab = 0            # 0: the words of data/vocab.txt
n_layer = 2
d_model = 256
n_head = 8
d_head = 32
d_inner = 1024
mem_len = 128
tgt_len = 128
segments = 2         # segments per window, each window from a zero memory
batch = 8
dropout = 0.05
lr = 2e-3
min_lr = 1e-4
warmup = 200
max_steps = 8000     # the cosine schedule ends here
weight_decay = 0.01
grad_clip = 0.5
seed = 1234
threads = 8
eval_every = 1000
eval_stride = 40
eval_limit = 0       # 0: every held-out file; else the first N files
ckpt_every = 250
stop_after_minutes = 0.0  # 0: run to max_steps
log_every = 50
# ---------------------------------------------------------------------------
for arg in sys.argv[1:]:
    key, _, value = arg.partition("=")
    if key not in globals() or key.startswith("_"):
        sys.exit(f"train.py: unknown setting {key}")
    globals()[key] = type(globals()[key])(value) if globals()[key] != "" else value
if not data or not out:
    sys.exit("train.py: give data=DIR and out=DIR")
torch.set_num_threads(threads)


def read_ids(path):
    """The files of an ids file, as int64 arrays."""
    raw = np.fromfile(path, dtype="<i4")
    ends = np.flatnonzero(raw == -1)
    starts = np.concatenate([[0], ends[:-1] + 1])
    return [raw[s:e].astype(np.int64) for s, e in zip(starts, ends)]


train_files = read_ids(os.path.join(data, "train.ids"))
heldout_files = read_ids(os.path.join(data, "heldout.ids"))
if eval_limit:
    heldout_files = heldout_files[:eval_limit]
stream = torch.from_numpy(np.concatenate(train_files))
if vocab == 0:
    with open(os.path.join(data, "vocab.txt"), "rb") as f:
        vocab = len(f.read().split(b" "))  # no blank ends the text
window = segments * tgt_len
print(f"train.py: {len(train_files)} training files, {len(stream)} ids; {len(heldout_files)} held-out files; "
      f"vocab {vocab}", flush=True)


def eval_positions(files, stride):
    """Per file, the indices i >= 1 whose id is scored (every stride-th across the files)."""
    n, picked = 0, []
    for f in files:
        mine = [i for i in range(1, len(f)) if (n + i - 1) % stride == 0]
        n += max(len(f) - 1, 0)
        picked.append(mine)
    return picked


@torch.no_grad()
def evaluate(model, files, stride, lanes=16):
    """Held-out (top-1, cross-entropy, positions): each file from a zero memory, in chunks of mem_len."""
    model.eval()
    picked = eval_positions(files, stride)
    order = sorted(range(len(files)), key=lambda k: len(files[k]))
    hits, loss, count = 0, 0.0, 0
    for g in range(0, len(order), lanes):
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
    model.train()
    return hits / count, loss / count, count


def lr_at(step):
    if step < warmup:
        return lr * (step + 1) / warmup
    t = min(1.0, (step - warmup) / max(1, max_steps - warmup))
    return min_lr + 0.5 * (lr - min_lr) * (1 + math.cos(math.pi * t))


torch.manual_seed(seed)
model = TransformerXL(vocab, n_layer, d_model, n_head, d_head, d_inner, mem_len, dropout)
decay = [p for n, p in model.named_parameters() if p.dim() >= 2]
no_decay = [p for n, p in model.named_parameters() if p.dim() < 2]
opt = torch.optim.AdamW([{"params": decay, "weight_decay": weight_decay}, {"params": no_decay, "weight_decay": 0.0}],
                        lr=lr, betas=(0.9, 0.98))
config = dict(vocab=vocab, n_layer=n_layer, d_model=d_model, n_head=n_head, d_head=d_head, d_inner=d_inner,
              mem_len=mem_len, tgt_len=tgt_len)
os.makedirs(out, exist_ok=True)
step, best, history = 0, float("inf"), []
last_path, best_path = os.path.join(out, "last.pt"), os.path.join(out, "best.pt")
if os.path.exists(last_path):
    ck = torch.load(last_path)
    model.load_state_dict(ck["model"])
    opt.load_state_dict(ck["opt"])
    step, best, history = ck["step"], ck["best"], ck["history"]
    print(f"train.py: resumed at step {step}", flush=True)
print(f"train.py: {sum(p.numel() for p in model.parameters())} parameters, {threads} threads", flush=True)


def save(path, extra=None):
    ck = dict(model=model.state_dict(), opt=opt.state_dict(), step=step, best=best, history=history, config=config)
    ck.update(extra or {})
    torch.save(ck, path + ".tmp")
    os.replace(path + ".tmp", path)


def run_eval():
    global best
    top1, ce, n = evaluate(model, heldout_files, eval_stride)
    history.append(dict(step=step, top1=top1, ce=ce, minutes=(time.time() - started) / 60 + spent))
    print(f"eval step {step}: held-out next piece top-1 {100 * top1:.2f}%, cross-entropy {ce:.4f} nats "
          f"({n} positions)", flush=True)
    if ce < best:
        best = ce
        save(best_path, dict(top1=top1, ce=ce))


spent = history[-1]["minutes"] if history else 0.0
started = time.time()
model.train()
pieces, tick, loss_sum, win = 0, time.time(), 0.0, None
while step < max_steps:
    if stop_after_minutes and (time.time() - started) / 60 >= stop_after_minutes:
        break
    if step % segments == 0 or win is None:
        # A fresh set of windows, drawn from the step number so that a resumed run draws the same ones.
        g = torch.Generator().manual_seed(seed * 1000003 + step)
        starts = torch.randint(0, len(stream) - window - 1, (batch,), generator=g)
        win = torch.stack([stream[s:s + window + 1] for s in starts.tolist()])
        mems = model.zero_memory(batch)
    seg = step % segments
    x = win[:, seg * tgt_len:(seg + 1) * tgt_len]
    y = win[:, seg * tgt_len + 1:(seg + 1) * tgt_len + 1]
    for group in opt.param_groups:
        group["lr"] = lr_at(step)
    logits, mems = model(x, mems)
    loss = F.cross_entropy(logits.reshape(-1, vocab), y.reshape(-1))
    opt.zero_grad(set_to_none=True)
    loss.backward()
    torch.nn.utils.clip_grad_norm_(model.parameters(), grad_clip)
    opt.step()
    step += 1
    pieces += x.numel()
    loss_sum += float(loss)
    if step % log_every == 0:
        now = time.time()
        print(f"step {step}: loss {loss_sum / log_every:.4f}, lr {lr_at(step):.2e}, "
              f"{pieces / (now - tick):.0f} pieces/s", flush=True)
        pieces, tick, loss_sum = 0, now, 0.0
    if step % eval_every == 0:
        run_eval()
    if step % ckpt_every == 0:
        save(last_path)
if not history or history[-1]["step"] != step:
    run_eval()
save(last_path)
print(f"train.py: done at step {step}; best held-out cross-entropy {best:.4f}", flush=True)
