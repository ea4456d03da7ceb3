#!/usr/bin/env python3
"""Writes a deterministic firmware-like binary: code-like bytes, zero runs, text and
erased (0xFF) stretches, so every byte value turns up, the two escaped ones included.

usage: make_image.py SIZE SEED OUT

As a module, hex_image() also makes the Intel HEX file of it (with srec_cat), for the
benchmarks.
"""
import os
import subprocess
import sys


def image(size: int, seed: int) -> bytes:
    state = seed & 0xFFFFFFFF or 1
    out = bytearray()

    def rand() -> int:
        nonlocal state
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        return state

    text = b"Copyright (c) demo firmware. Error: sensor timeout\x00Ready\r\n\x00"
    while len(out) < size:
        kind = rand() % 20
        run = 16 + rand() % 240
        if kind < 14:
            out += bytes(rand() & 0xFF for _ in range(run))
        elif kind < 17:
            out += bytes(run)
        elif kind < 19:
            start = rand() % len(text)
            out += (text[start:] + text)[:run]
        else:
            out += b"\xff" * run
    return bytes(out[:size])


def hex_image(size, seed, work, srec_cat="srec_cat"):
    """Writes image-SEED.bin and its Intel HEX form image-SEED.hex into `work`; returns the
    image and the hex file's path."""
    os.makedirs(work, exist_ok=True)
    binary = os.path.join(work, f"image-{seed}.bin")
    hexfile = os.path.join(work, f"image-{seed}.hex")
    data = image(size, seed)
    with open(binary, "wb") as f:
        f.write(data)
    subprocess.run([srec_cat, binary, "-binary", "-o", hexfile, "-intel"], check=True)
    return data, hexfile


if __name__ == "__main__":
    size, seed, path = int(sys.argv[1], 0), int(sys.argv[2], 0), sys.argv[3]
    with open(path, "wb") as f:
        f.write(image(size, seed))
