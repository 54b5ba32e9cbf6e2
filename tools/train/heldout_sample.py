"""Prints a sample of held-out files: of each package (the first folder under
heldout/ in the path), its files in the order of a hash of their paths, taken
until they hold at least BYTES bytes; packages and files in the input's order.

  /usr/bin/python3 tools/train/heldout_sample.py BYTES [RECORD] <LIST >SAMPLE

With RECORD, a model's list of its packages (its TRAINING.txt), only the
packages it held out are sampled: a corpus split otherwise (made before a
fetch that failed then succeeded) may hold out packages the model was trained
on; the packages left out are named on standard error.
"""
import hashlib
import os
import sys

from fetch_corpus import read_roles


def package_of(path):
    parts = path.split("/")
    return parts[parts.index("heldout") + 1] if "heldout" in parts else ""


def sample(paths, budget, held_out=None):
    by_package = {}
    for p in paths:
        by_package.setdefault(package_of(p), []).append(p)
    keep = set()
    for package, files in by_package.items():
        if held_out is not None and package not in held_out:
            print(f"heldout_sample: {package} left out: the model did not hold it out", file=sys.stderr)
            continue
        size = 0
        for p in sorted(files, key=lambda p: hashlib.sha256(p.split("/heldout/", 1)[-1].encode()).digest()):
            if size >= budget:
                break
            keep.add(p)
            size += os.path.getsize(p)
    return [p for p in paths if p in keep]


if __name__ == "__main__":
    held_out = None
    if len(sys.argv) > 2:
        held_out = {name for (name, _), role in read_roles(sys.argv[2]).items() if role == "heldout"}
    paths = [l.rstrip("\n") for l in sys.stdin if l.strip()]
    sys.stdout.writelines(p + "\n" for p in sample(paths, int(sys.argv[1]), held_out))
