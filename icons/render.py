#!/usr/bin/env python3
"""Draws every bundle icon from icons/icon.svg.

Writes 32x32.png, 128x128.png, 256x256.png, 512x512.png, icon.png, icon.ico and icon.icns next to
this script. Only the standard library is used: the drawing understands the few SVG shapes that
icon.svg uses (a rectangle with round corners, a stroked polygon, a stroked polyline, a circle), each
filled or stroked with one plain colour, and antialiases them from their exact distance to each pixel
centre. The PNG files are RGBA with 8 bits per channel and carry the chunks IHDR, bKGD, IDAT and IEND,
nothing else, so the output is the same on every machine.

icon.ico holds the 32, 128 and 256 pixel images: the same group the Windows resource script embeds.

Usage: python3 icons/render.py
"""

import math
import os
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SVG_NS = "{http://www.w3.org/2000/svg}"


def colour(text):
    text = text.strip()
    if not (text.startswith("#") and len(text) == 7):
        raise SystemExit(f"render.py: unsupported colour {text!r}")
    return tuple(int(text[i : i + 2], 16) / 255.0 for i in (1, 3, 5))


def points(text):
    values = [float(v) for v in text.replace(",", " ").split()]
    return list(zip(values[0::2], values[1::2]))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


class Shape:
    """A signed distance (negative inside) and a bounding box, in the SVG's units."""

    def __init__(self, rgb, distance, box):
        self.rgb = rgb
        self.distance = distance
        self.box = box


def rounded_rect(x, y, w, h, r):
    cx, cy, hx, hy = x + w / 2, y + h / 2, w / 2 - r, h / 2 - r

    def distance(px, py):
        qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return distance, (x, y, x + w, y + h)


def stroke(path, width, closed):
    segments = list(zip(path, path[1:] + path[:1] if closed else path[1:]))
    half = width / 2

    def distance(px, py):
        return min(segment_distance(px, py, ax, ay, bx, by) for (ax, ay), (bx, by) in segments) - half

    xs, ys = [p[0] for p in path], [p[1] for p in path]
    return distance, (min(xs) - half, min(ys) - half, max(xs) + half, max(ys) + half)


def circle(cx, cy, r):
    return (lambda px, py: math.hypot(px - cx, py - cy) - r), (cx - r, cy - r, cx + r, cy + r)


def read_svg(path):
    root = ET.parse(path).getroot()
    view = [float(v) for v in root.get("viewBox").split()]
    shapes = []
    for el in root:
        tag = el.tag.replace(SVG_NS, "")
        fill, line = el.get("fill", "none"), el.get("stroke")
        if tag == "rect":
            distance, box = rounded_rect(*(float(el.get(k)) for k in ("x", "y", "width", "height", "rx")))
        elif tag in ("polygon", "polyline"):
            if fill != "none" or line is None or el.get("stroke-linejoin") != "round":
                raise SystemExit(f"render.py: only round-joined strokes of {tag} are drawn")
            if tag == "polyline" and el.get("stroke-linecap") != "round":
                raise SystemExit("render.py: only round-capped polylines are drawn")
            distance, box = stroke(points(el.get("points")), float(el.get("stroke-width")), tag == "polygon")
            fill = line
        elif tag == "circle":
            distance, box = circle(*(float(el.get(k)) for k in ("cx", "cy", "r")))
        else:
            raise SystemExit(f"render.py: unsupported element {tag}")
        shapes.append(Shape(colour(fill), distance, box))
    return view, shapes


def render(view, shapes, size):
    """Straight (not premultiplied) RGBA rows, each shape composited over the ones before it."""
    vx, vy, vw, vh = view
    scale = vw / size
    premult = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
    for shape in shapes:
        x0, y0, x1, y1 = shape.box
        first_col = max(0, int((x0 - vx) / scale) - 1)
        last_col = min(size, int((x1 - vx) / scale) + 2)
        first_row = max(0, int((y0 - vy) / scale) - 1)
        last_row = min(size, int((y1 - vy) / scale) + 2)
        r, g, b = shape.rgb
        for row in range(first_row, last_row):
            py = vy + (row + 0.5) * scale
            for col in range(first_col, last_col):
                px = vx + (col + 0.5) * scale
                cover = 0.5 - shape.distance(px, py) / scale
                if cover <= 0.0:
                    continue
                a = min(cover, 1.0)
                p = premult[row * size + col]
                keep = 1.0 - a
                p[0] = r * a + p[0] * keep
                p[1] = g * a + p[1] * keep
                p[2] = b * a + p[2] * keep
                p[3] = a + p[3] * keep
    rows = []
    for row in range(size):
        line = bytearray()
        for col in range(size):
            pr, pg, pb, pa = premult[row * size + col]
            if pa <= 0.0:
                line += b"\0\0\0\0"
                continue
            line += bytes(round(min(1.0, c / pa) * 255) for c in (pr, pg, pb))
            line.append(round(pa * 255))
        rows.append(bytes(line))
    return rows


def png(rows, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"bKGD", struct.pack(">HHH", 255, 255, 255))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    """An icon file whose entries are PNG images, as Windows reads them since Vista."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def icns(images):
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[size] + struct.pack(">I", 8 + len(image)) + image for size, image in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    view, shapes = read_svg(os.path.join(HERE, "icon.svg"))
    images = {size: png(render(view, shapes, size), size) for size in (16, 32, 64, 128, 256, 512)}
    outputs = {
        "32x32.png": images[32],
        "128x128.png": images[128],
        "256x256.png": images[256],
        "512x512.png": images[512],
        "icon.png": images[512],
        "icon.ico": ico([(s, images[s]) for s in (32, 128, 256)]),
        "icon.icns": icns([(s, images[s]) for s in (16, 32, 64, 128, 256, 512)]),
    }
    for name, data in outputs.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
