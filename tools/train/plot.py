"""Draws held-out cross-entropy per character against minutes of training,
one line per run, from train.py's checkpoints (the history in last.pt).

  /usr/bin/python3 tools/train/plot.py OUT.png SET LABEL=CKPT_DIR...

SET is the held-out set drawn (for example projects-heldout); a second panel
draws jdk-heldout when a run scored it. Needs Debian's python3-matplotlib.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import torch  # noqa: E402


def series(history, name):
    xs, ys = [], []
    for h in history:
        s = h.get("sets", {}).get(name)
        if s and s.get("ce_char") is not None:
            xs.append(h["minutes"])
            ys.append(s["ce_char"])
    return xs, ys


def main():
    out, first = sys.argv[1], sys.argv[2]
    runs = [a.split("=", 1) for a in sys.argv[3:]]
    histories = [(label, torch.load(ckpt + "/last.pt")["history"]) for label, ckpt in runs]
    panels = [(first, "held-out packages")]
    if any(series(h, "jdk-heldout")[0] for _, h in histories):
        panels.append(("jdk-heldout", "the JDK's held-out files"))
    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4.8), squeeze=False)
    for ax, (name, title) in zip(axes[0], panels):
        for label, history in histories:
            xs, ys = series(history, name)
            if xs:
                ax.plot(xs, ys, marker="o", markersize=3, label=label)
        ax.set_title(title)
        ax.set_xlabel("minutes of training")
        ax.set_ylabel("cross-entropy per character (nats)")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=100)


if __name__ == "__main__":
    main()
