"""Prints a sample of held-out files: of each package (the first folder under
heldout/ in the path), its files in the order of a hash of their paths, taken
until they hold at least BYTES bytes; packages and files in the input's order.

  /usr/bin/python3 tools/train/heldout_sample.py BYTES <LIST >SAMPLE
"""
import hashlib
import os
import sys


def package_of(path):
    parts = path.split("/")
    return parts[parts.index("heldout") + 1] if "heldout" in parts else ""


def sample(paths, budget):
    by_package = {}
    for p in paths:
        by_package.setdefault(package_of(p), []).append(p)
    keep = set()
    for files in by_package.values():
        size = 0
        for p in sorted(files, key=lambda p: hashlib.sha256(p.split("/heldout/", 1)[-1].encode()).digest()):
            if size >= budget:
                break
            keep.add(p)
            size += os.path.getsize(p)
    return [p for p in paths if p in keep]


if __name__ == "__main__":
    paths = [l.rstrip("\n") for l in sys.stdin if l.strip()]
    sys.stdout.writelines(p + "\n" for p in sample(paths, int(sys.argv[1])))
