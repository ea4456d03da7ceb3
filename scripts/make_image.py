#!/usr/bin/env python3
"""Writes a deterministic firmware-like binary: code-like bytes, zero runs, text and
erased (0xFF) stretches, so every byte value turns up, the two escaped ones included.
The bytes come from tests/quillon_testing/images.py, which the tests and the benchmarks
use too.

usage: make_image.py SIZE SEED OUT
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from quillon_testing.images import image  # noqa: E402


def main():
    size, seed, path = int(sys.argv[1], 0), int(sys.argv[2], 0), sys.argv[3]
    with open(path, "wb") as f:
        f.write(image(size, seed))


if __name__ == "__main__":
    main()
