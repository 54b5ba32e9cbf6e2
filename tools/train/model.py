"""The Transformer-XL language model, as tools/graphbuilder's buildTxlGraph
writes it, in PyTorch.

For ids x [B, L] and one memory per layer [B, M, d] (zeros to begin with),
with K = M + L, H heads of width D, hd = H * D:
  h     = E[x] * sqrt(d)
  pos   = [sin(p f), cos(p f)] for the distances p = K-1 .. 0, f_i = 10000^(-2i/d)
  per layer, with its memory m:
    cat   = concat(m, h); the new memory is the last M rows of cat
    q, k, v = split(cat Wqkv, 3), each head-major; q keeps the last L rows
    r     = pos Wr
    score = ((q + u) k^T + (q + w) r^T shifted to distance i + M - j) / sqrt(D)
    keys j > i + M are masked; a = softmax(score) v Wo
    x = LayerNorm(a + h); h = LayerNorm(relu(x W1 + b1) W2 + b2 + x)
  logits = h E^T + b (the embedding is tied to the output)
Weights are stored row-major [in, out] so that they go to the graph as they are.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

LN_EPS = 1e-5


class Layer(nn.Module):
    def __init__(self, d_model, n_head, d_head, d_inner, dropout):
        super().__init__()
        hd = n_head * d_head
        self.n_head, self.d_head = n_head, d_head
        self.qkv = nn.Parameter(torch.randn(d_model, 3 * hd) * 0.02)
        self.r = nn.Parameter(torch.randn(d_model, hd) * 0.02)
        self.r_w_bias = nn.Parameter(torch.zeros(n_head, d_head))
        self.r_r_bias = nn.Parameter(torch.zeros(n_head, d_head))
        self.o = nn.Parameter(torch.randn(hd, d_model) * 0.02)
        self.ln1 = nn.LayerNorm(d_model, eps=LN_EPS)
        self.ff1 = nn.Parameter(torch.randn(d_model, d_inner) * 0.02)
        self.ff1_bias = nn.Parameter(torch.zeros(d_inner))
        self.ff2 = nn.Parameter(torch.randn(d_inner, d_model) * 0.02)
        self.ff2_bias = nn.Parameter(torch.zeros(d_model))
        self.ln2 = nn.LayerNorm(d_model, eps=LN_EPS)
        self.drop = nn.Dropout(dropout)

    def forward(self, h, mem, pos):
        B, L, _ = h.shape
        M, K, H, D = mem.shape[1], mem.shape[1] + h.shape[1], self.n_head, self.d_head
        cat = torch.cat([mem, h], dim=1)  # [B, K, d]
        q, k, v = (cat @ self.qkv).split(H * D, dim=-1)
        q = q[:, M:].view(B, L, H, D)
        k, v = k.view(B, K, H, D), v.view(B, K, H, D)
        r = (pos @ self.r).view(K, H, D)  # row p: distance K-1-p
        ac = torch.einsum("bihd,bjhd->bhij", q + self.r_w_bias, k)
        bd = torch.einsum("bihd,phd->bhip", q + self.r_r_bias, r)
        # Key j of query i sits at distance i + M - j, that is row j + L-1-i.
        i = torch.arange(L).view(L, 1)
        j = torch.arange(K).view(1, K)
        idx = (j + (L - 1) - i).clamp(max=K - 1)
        bd = bd.gather(3, idx.expand(B, H, L, K))
        score = (ac + bd) / math.sqrt(D)
        score = score.masked_fill(j > i + M, float("-inf"))
        a = torch.einsum("bhij,bjhd->bihd", F.softmax(score, dim=-1), v).reshape(B, L, H * D)
        x = self.ln1(self.drop(a @ self.o) + h)
        f = F.relu(x @ self.ff1 + self.ff1_bias) @ self.ff2 + self.ff2_bias
        return self.ln2(self.drop(f) + x), cat[:, -M:].detach()


class TransformerXL(nn.Module):
    def __init__(self, vocab, n_layer=2, d_model=256, n_head=8, d_head=32, d_inner=1024, mem_len=128, dropout=0.0):
        super().__init__()
        assert d_model % 2 == 0
        self.vocab, self.d_model, self.mem_len = vocab, d_model, mem_len
        self.embedding = nn.Parameter(torch.randn(vocab, d_model) * 0.02)
        self.out_bias = nn.Parameter(torch.zeros(vocab))
        self.layers = nn.ModuleList(Layer(d_model, n_head, d_head, d_inner, dropout) for _ in range(n_layer))
        self.register_buffer("inv_freq", 1.0 / 10000 ** (torch.arange(0, d_model, 2, dtype=torch.float64) / d_model),
                             persistent=False)

    def zero_memory(self, batch):
        return [torch.zeros(batch, self.mem_len, self.d_model) for _ in self.layers]

    def positions(self, klen):
        p = torch.arange(klen - 1, -1, -1, dtype=torch.float32)
        s = p[:, None] * self.inv_freq.float()[None, :]
        return torch.cat([s.sin(), s.cos()], dim=-1)  # [K, d]

    def forward(self, ids, mems):
        """Logits [B, L, vocab] and the new memories for ids [B, L]."""
        h = F.embedding(ids, self.embedding) * math.sqrt(self.d_model)
        pos = self.positions(self.mem_len + ids.shape[1])
        new_mems = []
        for layer, mem in zip(self.layers, mems):
            h, m = layer(h, mem, pos)
            new_mems.append(m)
        return h @ self.embedding.t() + self.out_bias, new_mems
