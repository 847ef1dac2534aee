#!/usr/bin/env python3
"""Writes the benchmarks' client-like archive: 2,000 files, 1 GiB of content in all, deflated, under one
top folder, with the client's program (bin/game inside it) as the last entry.

Most of a game client is already-compressed data (textures, audio), so three quarters of every file
are random bytes; the last quarter is text-like and compresses well.
"""
import os
import random
import sys
import zipfile

FILES = 2000
FILE_SIZE = (1 << 30) // FILES

def main(path):
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    text_size = FILE_SIZE // 4
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(FILES):
            text = b" ".join(rng.choice(words) for _ in range(text_size // 5))[:text_size]
            data = os.urandom(FILE_SIZE - len(text)) + text
            z.writestr(f"Client/data/pack{i % 40:02d}/file{i:04d}.bin", data)
        program = zipfile.ZipInfo("Client/bin/game")
        program.external_attr = 0o755 << 16
        z.writestr(program, b"#!/bin/sh\nexit 0\n")
    os.replace(tmp, path)

if __name__ == "__main__":
    main(sys.argv[1])
