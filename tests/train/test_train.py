"""Trains tools/train/train.py a few steps on a tiny corpus: the loss falls,
the held-out figures are printed, and a second run resumes from the checkpoint.

  /usr/bin/python3 tests/train/test_train.py
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "train")
TRAIN = os.path.join(TOOLS, "train.py")


def write_ids(path, files):
    np.concatenate([np.append(np.asarray(f, dtype="<i4"), -1) for f in files]).astype("<i4").tofile(path)


class TrainTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.dir.name, "data")
        os.makedirs(self.data)
        # A corpus a small model learns at once: counting runs and a fixed phrase.
        rng = np.random.default_rng(0)
        files = []
        for _ in range(20):
            start = int(rng.integers(0, 20))
            files.append([(start + i) % 30 for i in range(150)] + [30, 31, 32, 33] * 10)
        write_ids(os.path.join(self.data, "train.ids"), files)
        write_ids(os.path.join(self.data, "heldout.ids"), files[:2])
        with open(os.path.join(self.data, "vocab.txt"), "w") as f:
            f.write(" ".join(f"t{i}" for i in range(36)))

    def tearDown(self):
        self.dir.cleanup()

    def train(self, steps, **extra):
        settings = dict(data=self.data, out=os.path.join(self.dir.name, "out"), n_layer=1, d_model=32, n_head=2,
                        d_head=16, d_inner=64, mem_len=16, tgt_len=16, batch=4, lr=5e-3, warmup=5,
                        max_steps=steps, eval_every=20, ckpt_every=10, log_every=5, threads=2)
        settings.update(extra)
        run = subprocess.run([sys.executable, TRAIN] + [f"{k}={v}" for k, v in settings.items()],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_loss_falls_and_training_resumes(self):
        log = self.train(40)
        losses = [float(x) for x in re.findall(r"^step \d+: loss ([0-9.]+)", log, re.M)]
        self.assertEqual(len(losses), 8, log)
        self.assertLess(losses[-1], 0.6 * losses[0], log)
        evals = re.findall(r"^eval step (\d+): held-out next piece top-1 ([0-9.]+)%, cross-entropy ([0-9.]+) nats", log,
                           re.M)
        self.assertEqual([int(e[0]) for e in evals], [20, 40], log)
        self.assertGreater(float(evals[-1][1]), 30.0, log)
        self.assertTrue(os.path.exists(os.path.join(self.dir.name, "out", "best.pt")))

        log = self.train(50)
        self.assertIn("resumed at step 40", log)
        self.assertEqual(re.findall(r"^step (\d+):", log, re.M), ["45", "50"], log)

    def test_processes_side_by_side_train_one_model(self):
        # Two processes of 2 windows each: every step reads 4 windows, and
        # both end with the same weights (the mean gradient applied alike).
        # They share the held-out scoring (40 files: three groups of 16
        # lanes, two for one process, one for the other), and the figures
        # they add up are those of the checkpoint scored by one process.
        rng = np.random.default_rng(1)
        heldout = [[int(x) for x in rng.integers(0, 34, size=int(rng.integers(20, 120)))] for _ in range(40)]
        write_ids(os.path.join(self.data, "heldout.ids"), heldout)
        log = self.train(30, batch=2, ranks=2, port=29000 + os.getpid() % 1000)
        self.assertIn("2 processes", log)
        self.assertIn("the 2 processes ended with the same weights", log)
        losses = [float(x) for x in re.findall(r"^step \d+: loss ([0-9.]+)", log, re.M)]
        self.assertLess(losses[-1], 0.6 * losses[0], log)
        import torch
        history = torch.load(os.path.join(self.dir.name, "out", "last.pt"))["history"]
        self.assertEqual(history[-1]["pieces_read"], 30 * 2 * 2 * 16)
        evals = re.findall(r"^eval step (\d+): held-out next piece top-1 ([0-9.]+)%, cross-entropy ([0-9.]+) nats "
                           r"\((\d+) positions", log, re.M)
        self.assertEqual([e[0] for e in evals], ["20", "30"], log)
        alone = subprocess.run([sys.executable, os.path.join(TOOLS, "evaluate.py"),
                                os.path.join(self.dir.name, "out", "last.pt"), self.data, "heldout.ids"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        figures = re.search(r"top-1 ([0-9.]+)%, cross-entropy ([0-9.]+) nats per piece \((\d+) positions",
                            alone.stdout).groups()
        self.assertEqual(tuple(evals[-1][1:]), figures)
        self.assertEqual(int(figures[2]), (sum(len(f) - 1 for f in heldout) - 1) // 40 + 1)

    def test_bfloat16_forward_learns_and_keeps_float_weights(self):
        # The forward pass under bfloat16 autocast, memory carried from segment
        # to segment: the loss falls as on floats, and the weights, the
        # optimizer state and the checkpoint stay 32-bit floats.
        log = self.train(40, bf16=1)
        losses = [float(x) for x in re.findall(r"^step \d+: loss ([0-9.]+)", log, re.M)]
        self.assertLess(losses[-1], 0.6 * losses[0], log)
        evals = re.findall(r"^eval step \d+: held-out next piece top-1 ([0-9.]+)%", log, re.M)
        self.assertGreater(float(evals[-1]), 30.0, log)
        import torch
        ck = torch.load(os.path.join(self.dir.name, "out", "last.pt"))
        self.assertEqual({str(t.dtype) for t in ck["model"].values()}, {"torch.float32"})
        moments = [v for state in ck["opt"]["state"].values() for k, v in state.items() if k.startswith("exp_avg")]
        self.assertTrue(moments)
        self.assertEqual({str(t.dtype) for t in moments}, {"torch.float32"})

    def test_exported_weights_score_as_the_checkpoint(self):
        with open(os.path.join(self.data, "heldout.chars"), "w") as f:
            f.write("300\n300\n")
        self.train(20)
        best = os.path.join(self.dir.name, "out", "best.pt")
        weights = os.path.join(self.dir.name, "weights.bin")
        subprocess.run([sys.executable, os.path.join(TOOLS, "export.py"), best, weights, "f32"], check=True, timeout=60)
        scores = []
        for model in (best, weights):
            run = subprocess.run([sys.executable, os.path.join(TOOLS, "evaluate.py"), model, self.data, "heldout.ids"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            scores.append(re.search(r"top-1 ([0-9.]+)%, cross-entropy ([0-9.]+) nats per piece .*, ([0-9.]+) nats "
                                    r"per char", run.stdout).groups())
        self.assertEqual(scores[0], scores[1])
        # 2 files of 190 ids scored against 300 characters each.
        self.assertAlmostEqual(float(scores[0][2]), float(scores[0][1]) * 378 / 600, places=3)


if __name__ == "__main__":
    unittest.main()
