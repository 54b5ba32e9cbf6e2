"""Splits the ids files that make_demo_model --train-out wrote into the parts
whose source lists they were made from, and counts each file's characters.

  /usr/bin/python3 tools/train/split_ids.py WHOLE OUT LISTS IDS=PART,PART... ...

For each IDS=PART,... the files of WHOLE/IDS go, in order, to OUT/PART.ids,
as many as LISTS/PART.txt names; OUT/PART.chars gets the characters (UTF-8
code points) of each of those sources, one number a line. WHOLE's vocabulary
and codec files are copied to OUT.
"""
import os
import shutil
import sys

import numpy as np


def split_files(raw):
    ends = np.flatnonzero(raw == -1)
    starts = np.concatenate([[0], ends[:-1] + 1])
    return [raw[s:e + 1] for s, e in zip(starts, ends)]


def main():
    whole, out, lists = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    for spec in sys.argv[4:]:
        name, _, parts = spec.partition("=")
        files = split_files(np.fromfile(os.path.join(whole, name), dtype="<i4"))
        at = 0
        for part in parts.split(","):
            with open(os.path.join(lists, part + ".txt")) as f:
                sources = [l.rstrip("\n") for l in f if l.strip()]
            mine = files[at:at + len(sources)]
            if len(mine) != len(sources):
                sys.exit(f"split_ids: {name} has {len(files)} files, fewer than the lists name")
            at += len(sources)
            np.concatenate(mine).astype("<i4").tofile(os.path.join(out, part + ".ids"))
            with open(os.path.join(out, part + ".chars"), "w") as f:
                for s in sources:
                    with open(s, encoding="utf-8", errors="replace") as src:
                        f.write(f"{len(src.read())}\n")
        if at != len(files):
            sys.exit(f"split_ids: {name} has {len(files)} files, the lists {at}")
    for f in ("vocab.txt", "pkg", "bpe_freq.txt", "codec.model", "codec.raw-vocab"):
        shutil.copy(os.path.join(whole, f), os.path.join(out, f))


if __name__ == "__main__":
    main()
