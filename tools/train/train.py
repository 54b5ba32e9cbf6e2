"""Trains the Transformer-XL of model.py on the model ids of the demo corpus.

  /usr/bin/python3 tools/train/train.py data=DIR out=DIR [key=value ...]

DIR holds the ids files (make_demo_model --train-out writes them: little-endian
int32, each file's ids followed by -1) and vocab.txt (the model vocabulary,
separated by blanks). `train_ids` names the training ids files of DIR
(comma-separated, read as one stream), `heldout_ids` the held-out ones: every
`eval_every` steps it prints, for each of them, the held-out next-piece top-1
and cross-entropy on every 40th position (counted from each file's second id
across the files in order, as make_demo_model counts them for the bigram's
figure), and the cross-entropy per character when NAME.chars is there
(heldout.py). Each held-out file is fed from a zero memory in chunks of
mem_len ids, as the server feeds a context. The first held-out set alone
picks the checkpoint: it keeps out/last.pt (resumed from when present) and
out/best.pt, the checkpoint with the lowest cross-entropy on it so far. Any
setting of the block below can be given as key=value.

Training samples `batch` windows of `segments` x `tgt_len` ids at random
places of the training stream; each window starts from a zero memory and
carries it from segment to segment, as a completion context of up to
2 x mem_len pieces is fed.

`ranks` > 1 trains with that many processes side by side (this one and
ranks - 1 children it starts, each with `threads` threads): each draws its
own `batch` windows, and every step applies the mean of their gradients, so
a step reads ranks x batch windows. A process does not go much faster with
more threads than two or three, while several processes do; this one (rank
0) alone saves and prints, and sets each step's learning rate and the stop
for all, while every process scores its share of the held-out files and rank
0 adds them up. They meet on 127.0.0.1:`port`.

`bf16`=1 runs the forward pass under the processor's bfloat16 autocast: the
weights, their gradients and the optimizer stay 32-bit floats, the matrix
products of the forward and backward passes run on bfloat16, and the loss is
taken on the logits as 32-bit floats. On a processor with bfloat16 dot
products (AVX512_BF16) a step takes about half the time. Evaluation and the
checkpoints stay on 32-bit floats.
"""
import datetime
import math
import os
import subprocess
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from heldout import HeldOut, evaluate_share, read_ids
from model import TransformerXL

# --- settings -------------------------------------------------------------
data = ""
out = ""
train_ids = "train.ids"      # comma-separated files of data/
heldout_ids = "heldout.ids"  # comma-separated; the first picks the checkpoint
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
cosine_minutes = 0.0  # > 0: it ends after this many minutes of training instead (for runs stopped by time)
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
bf16 = 0             # 1: the forward pass in bfloat16 under autocast (see above)
ranks = 1            # processes training side by side (see above)
rank = 0             # set by the first process for the ones it starts
port = 29531
# ---------------------------------------------------------------------------
for arg in sys.argv[1:]:
    key, _, value = arg.partition("=")
    if key not in globals() or key.startswith("_"):
        sys.exit(f"train.py: unknown setting {key}")
    globals()[key] = type(globals()[key])(value) if globals()[key] != "" else value
if not data or not out:
    sys.exit("train.py: give data=DIR and out=DIR")
torch.set_num_threads(threads)
children = []
if ranks > 1:
    import torch.distributed as dist
    if rank == 0:
        os.makedirs(out, exist_ok=True)
        for k in range(1, ranks):
            log = open(os.path.join(out, f"rank{k}.log"), "w")
            children.append(subprocess.Popen([sys.executable] + sys.argv + [f"rank={k}"], stdout=log,
                                             stderr=subprocess.STDOUT))
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=ranks,
                            timeout=datetime.timedelta(minutes=20))


train_files = [f for name in train_ids.split(",") for f in read_ids(os.path.join(data, name))]
heldout_sets = [HeldOut(os.path.join(data, name), eval_limit) for name in heldout_ids.split(",")]
stream = torch.from_numpy(np.concatenate(train_files))
if vocab == 0:
    with open(os.path.join(data, "vocab.txt"), "rb") as f:
        vocab = len(f.read().split(b" "))  # no blank ends the text
window = segments * tgt_len
say = print if rank == 0 else (lambda *a, **k: None)
say(f"train.py: {len(train_files)} training files, {len(stream)} ids; held out: "
      + ", ".join(f"{h.name} {len(h.files)} files" for h in heldout_sets) + f"; vocab {vocab}", flush=True)


def lr_at(step):
    if step < warmup:
        return lr * (step + 1) / warmup
    if cosine_minutes > 0:
        t = min(1.0, ((time.time() - started) / 60 + spent) / cosine_minutes)
    else:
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
    say(f"train.py: resumed at step {step}", flush=True)
if rank > 0:
    torch.manual_seed(seed + rank)  # dropout masks of its own
say(f"train.py: {sum(p.numel() for p in model.parameters())} parameters, {threads} threads"
    + (f", {ranks} processes" if ranks > 1 else ""), flush=True)


def save(path, extra=None):
    ck = dict(model=model.state_dict(), opt=opt.state_dict(), step=step, best=best, history=history, config=config)
    ck.update(extra or {})
    torch.save(ck, path + ".tmp")
    os.replace(path + ".tmp", path)


def run_eval():
    """Scores the held-out sets, every process a share of the files (rank 0
    gets the sums), and keeps the checkpoint; every process calls it."""
    global best
    minutes = (time.time() - started) / 60 + spent
    sets = {}
    for k, h in enumerate(heldout_sets):
        sums = torch.tensor(evaluate_share(model, h.files, eval_stride, (rank, ranks)), dtype=torch.float64)
        if ranks > 1:
            dist.reduce(sums, 0)
        if rank > 0:
            continue
        hits, loss, n = float(sums[0]), float(sums[1]), int(sums[2])
        top1, ce = hits / n, loss / n
        sets[h.name] = dict(top1=top1, ce=ce, ce_char=h.per_char(ce))
        per_char = f", {sets[h.name]['ce_char']:.4f} nats per char" if h.chars else ""
        label = "" if k == 0 else f" {h.name}"
        print(f"eval step {step}{label}: held-out next piece top-1 {100 * top1:.2f}%, cross-entropy {ce:.4f} nats "
              f"({n} positions{per_char})", flush=True)
    if rank > 0:
        return
    first = sets[heldout_sets[0].name]
    top1, ce = first["top1"], first["ce"]
    history.append(dict(step=step, top1=top1, ce=ce, minutes=minutes, sets=sets, pieces_read=step * ranks * batch * tgt_len,
                        train_pieces=len(stream)))
    if ce < best:
        best = ce
        save(best_path, dict(top1=top1, ce=ce))


spent = history[-1]["minutes"] if history else 0.0
started = time.time()
model.train()
pieces, tick, loss_sum, win = 0, time.time(), 0.0, None


def step_settings():
    """This step's learning rate and whether to stop, the same for every process."""
    stop = bool(stop_after_minutes and (time.time() - started) / 60 >= stop_after_minutes)
    settings = torch.tensor([lr_at(step), float(stop)], dtype=torch.float64)
    if ranks > 1:
        dist.broadcast(settings, 0)
    return float(settings[0]), bool(settings[1])


def mean_gradients():
    grads = [p.grad for p in model.parameters() if p.grad is not None]
    flat = torch.cat([g.reshape(-1) for g in grads])
    dist.all_reduce(flat)
    flat /= ranks
    at = 0
    for g in grads:
        g.copy_(flat[at:at + g.numel()].view_as(g))
        at += g.numel()


while step < max_steps:
    step_lr, stop = step_settings()
    if stop:
        break
    if step % segments == 0 or win is None:
        # A fresh set of windows, drawn from the step number so that a resumed run draws the same ones.
        g = torch.Generator().manual_seed(seed * 1000003 + step + rank * 100000007)
        starts = torch.randint(0, len(stream) - window - 1, (batch,), generator=g)
        win = torch.stack([stream[s:s + window + 1] for s in starts.tolist()])
        mems = model.zero_memory(batch)
    seg = step % segments
    x = win[:, seg * tgt_len:(seg + 1) * tgt_len]
    y = win[:, seg * tgt_len + 1:(seg + 1) * tgt_len + 1]
    for group in opt.param_groups:
        group["lr"] = step_lr
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bool(bf16)):
        logits, mems = model(x, mems)
    loss = F.cross_entropy(logits.float().reshape(-1, vocab), y.reshape(-1))
    opt.zero_grad(set_to_none=True)
    loss.backward()
    if ranks > 1:
        mean_gradients()
    torch.nn.utils.clip_grad_norm_(model.parameters(), grad_clip)
    opt.step()
    step += 1
    pieces += x.numel() * ranks
    loss_sum += float(loss)
    if step % log_every == 0 and rank == 0:
        now = time.time()
        print(f"step {step}: loss {loss_sum / log_every:.4f}, lr {lr_at(step):.2e}, "
              f"{pieces / (now - tick):.0f} pieces/s", flush=True)
        pieces, tick, loss_sum = 0, now, 0.0
    if step % eval_every == 0:
        run_eval()
    if rank == 0 and step % ckpt_every == 0:
        save(last_path)
# A last evaluation unless the last step had one; rank 0 keeps the history and decides for all.
final_eval = torch.tensor([float(not history or history[-1]["step"] != step)])
if ranks > 1:
    dist.broadcast(final_eval, 0)
if final_eval.item():
    run_eval()
if ranks > 1:
    # Every process applied the same mean gradients, so all end with the same weights.
    total = torch.tensor([sum(float(p.detach().double().sum()) for p in model.parameters())], dtype=torch.float64)
    totals = [torch.zeros(1, dtype=torch.float64) for _ in range(ranks)]
    dist.all_gather(totals, total)
    if rank > 0:
        sys.exit(0)
    if any(float(t) != float(total) for t in totals):
        sys.exit("train.py: the processes ended with different weights: " + ", ".join(str(float(t)) for t in totals))
    print(f"train.py: the {ranks} processes ended with the same weights", flush=True)
for child in children:
    child.wait()
save(last_path)
print(f"train.py: done at step {step}; best held-out cross-entropy {best:.4f}", flush=True)
