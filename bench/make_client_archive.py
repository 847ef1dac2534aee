#!/usr/bin/env python3
"""Writes one of the benchmarks' client-like archives, deflated, under one top folder "Client/", with
the client's program (bin/game inside it) as the last entry:

  2000   1 GiB in 2,000 files of 512 KiB
  30000  600 MB in 30,000 files of 4 to 64 KiB in nested folders (more small files than large ones)
  20     2 GiB in 20 files of about 100 MiB
  120000 120,000 tiny files of 16 to 256 bytes in nested folders, 16 MB of content, which costs
         little to write but much to plan: the benchmarks weigh the memory per entry with it

Half of every file is random bytes, like the already-compressed data most of a game client is
(textures, audio); the other half is text-like (words drawn as often as in a language, the common ones
far more often than the rare) and deflates about 3:1, so that the archive holds about two thirds of
the content's size.

  make_client_archive.py SHAPE PATH
"""
import math
import os
import random
import sys
import zipfile

GIB = 1 << 30


def sizes_and_names(shape, rng):
    if shape == "2000":
        return [(GIB // 2000, f"Client/data/pack{i % 40:02d}/file{i:04d}.bin") for i in range(2000)]
    if shape == "20":
        return [(2 * GIB // 20, f"Client/data/archive{i:02d}.pak") for i in range(20)]
    if shape == "30000":
        # Sizes spread evenly on a log scale between 4 and 64 KiB, then scaled to 600 MB in all.
        raw = [math.exp(rng.uniform(math.log(4096), math.log(65536))) for _ in range(30000)]
        scale = 600_000_000 / sum(raw)
        return [
            (max(4096, min(65536, int(size * scale))),
             f"Client/assets/zone{i % 12:02d}/set{i // 12 % 25:02d}/kind{i // 300 % 4}/item{i:05d}.dat")
            for i, size in enumerate(raw)
        ]
    if shape == "120000":
        return [
            (rng.randint(16, 256),
             f"Client/assets/zone{i % 12:02d}/set{i // 12 % 25:02d}/kind{i // 300 % 4}/item{i:06d}.dat")
            for i in range(120000)
        ]
    raise SystemExit(f"unknown shape {shape} (2000, 30000, 20 or 120000)")


def main(shape, path):
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    # Text is cut from a pool of words at random places: far quicker than choosing words per file.
    pool = b" ".join(rng.choices(words, weights=[1 / rank for rank in range(1, len(words) + 1)], k=1 << 20))
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for size, name in sizes_and_names(shape, rng):
            text_size = size // 2
            text = bytearray()
            while len(text) < text_size:
                at = rng.randrange(len(pool))
                text += pool[at:at + text_size - len(text)]
            z.writestr(name, os.urandom(size - text_size) + bytes(text))
        program = zipfile.ZipInfo("Client/bin/game")
        program.external_attr = 0o755 << 16
        z.writestr(program, b"#!/bin/sh\nexit 0\n")
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
