"""Deterministic firmware-like images: code-like bytes, zero runs, text and erased (0xFF)
stretches, so every byte value turns up, the two escaped ones included; and their Intel
HEX files, made with srec_cat. scripts/make_image.py writes the same images by hand."""
import os
import subprocess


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
    data = image(size, seed)
    return data, hex_file(srec_cat, data, 0, work, f"image-{seed}")


def flash_image(srec_cat, hexfile, size, work):
    """What `hexfile` leaves in a flash of `size` bytes that held only 0xFF, by srec_cat."""
    out = os.path.join(work, os.path.basename(hexfile) + ".flash")
    subprocess.run([srec_cat, hexfile, "-intel", "-fill", "0xFF", "0", str(size), "-o", out,
                    "-binary"], check=True)
    with open(out, "rb") as f:
        return f.read()


def hex_file(srec_cat, binary, offset, work, name):
    """`binary` as an Intel HEX file at `offset`, by srec_cat."""
    source = os.path.join(work, name + ".bin")
    out = os.path.join(work, name + ".hex")
    with open(source, "wb") as f:
        f.write(binary)
    subprocess.run([srec_cat, source, "-binary", "-offset", str(offset), "-o", out, "-intel"],
                   check=True)
    return out
