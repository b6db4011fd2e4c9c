#!/usr/bin/env python3
"""Writes a reproducible site tree for the packing benchmark.

    gen_tree.py ROOT FILES LARGE_EVERY MAX_SMALL_KIB RANDOM_EVERY

FILES files in nested directories: every LARGE_EVERY-th one (0 = none) a
bundle or image of 4 to 8 MiB, the others pages and assets of up to
MAX_SMALL_KIB KiB. Every RANDOM_EVERY-th file (0 = none) holds incompressible
bytes, like images and fonts; the others are slices of the system's C
headers, which compress like the HTML, CSS and JavaScript of a site. The same
arguments always give the same tree.
"""
import os
import random
import sys


def corpus(limit=48 << 20):
    chunks, total = [], 0
    for directory, subdirectories, names in os.walk("/usr/include"):
        subdirectories.sort()
        for name in sorted(names):
            if not name.endswith(".h"):
                continue
            try:
                with open(os.path.join(directory, name), "rb") as header:
                    chunk = header.read()
            except OSError:
                continue
            chunks.append(chunk)
            total += len(chunk)
            if total >= limit:
                return b"".join(chunks)[:limit]
    return b"".join(chunks)


def main():
    root = sys.argv[1]
    files, large_every, max_small_kib, random_every = (int(argument) for argument in sys.argv[2:6])
    text = corpus()
    rng = random.Random(7)
    for i in range(files):
        if large_every and i % large_every == 0:
            size = rng.randint(4, 8) << 20
        else:
            size = rng.randrange(max_small_kib * 1024)
        start = rng.randrange(len(text) - size)
        if random_every and i % random_every == 0:
            contents = rng.randbytes(size)
        else:
            contents = text[start:start + size]
        directory = os.path.join(root, f"d{i % 37}", f"s{i % 11}")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, f"f{i}.txt"), "wb") as out:
            out.write(contents)


if __name__ == "__main__":
    main()
