#!/usr/bin/env python3
"""Draws the product glyph: an off-white loudspeaker with one off-white and one orange sound-wave arc,
on a transparent 512 x 278 canvas, written as an RGBA PNG. The build embeds the result; the editor's
header and the tray icon draw it.

Usage: draw-product-glyph.py OUTPUT.png
"""

import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 512, 278
OFF_WHITE = (0xF4, 0xF1, 0xEA)
ORANGE = (0xFF, 0x65, 0x01)

CENTRE_Y = HEIGHT / 2.0
LEFT = 66.0  # centres the mark, which is 380 pixels wide
# The speaker: a rounded magnet and a cone widening to the right.
MAGNET = (LEFT, CENTRE_Y - 44.0, LEFT + 70.0, CENTRE_Y + 44.0, 12.0)  # left, top, right, bottom, corner
CONE = [(LEFT + 70.0, CENTRE_Y - 44.0), (LEFT + 180.0, CENTRE_Y - 118.0), (LEFT + 180.0, CENTRE_Y + 118.0),
        (LEFT + 70.0, CENTRE_Y + 44.0)]
# The waves: arcs around a point just right of the cone, with round ends.
WAVE_CENTRE = (LEFT + 192.0, CENTRE_Y)
INNER_WAVE = (88.0, 17.0, math.radians(42.0))   # radius, half thickness, half aperture
OUTER_WAVE = (168.0, 19.0, math.radians(42.0))


def rounded_box_distance(x, y, box):
    left, top, right, bottom, corner = box
    cx, cy = (left + right) / 2.0, (top + bottom) / 2.0
    hx, hy = (right - left) / 2.0 - corner, (bottom - top) / 2.0 - corner
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - corner


def convex_polygon_distance(x, y, points):
    # Clockwise points (in screen coordinates): the largest signed distance to an edge's line.
    distance = -math.inf
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        nx, ny = ey / length, -ex / length  # outward normal for clockwise order
        distance = max(distance, (x - ax) * nx + (y - ay) * ny)
    return distance


def arc_distance(x, y, centre, wave):
    radius, half_thickness, aperture = wave
    dx, dy = x - centre[0], y - centre[1]
    angle = math.atan2(dy, dx)
    if abs(angle) <= aperture:
        return abs(math.hypot(dx, dy) - radius) - half_thickness
    end = aperture if angle > 0 else -aperture
    ex, ey = centre[0] + radius * math.cos(end), centre[1] + radius * math.sin(end)
    return math.hypot(x - ex, y - ey) - half_thickness


def coverage(distance):
    return min(max(0.5 - distance, 0.0), 1.0)


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    white = coverage(min(rounded_box_distance(px, py, MAGNET), convex_polygon_distance(px, py, CONE),
                         arc_distance(px, py, WAVE_CENTRE, INNER_WAVE)))
    orange = coverage(arc_distance(px, py, WAVE_CENTRE, OUTER_WAVE))
    alpha = white + orange * (1.0 - white)
    if alpha <= 0.0:
        return (0, 0, 0, 0)
    colour = [(w * white + o * orange * (1.0 - white)) / alpha for w, o in zip(OFF_WHITE, ORANGE)]
    return tuple(int(round(c)) for c in colour) + (int(round(alpha * 255)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rows = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            row.extend(pixel(x, y))
        rows.append(row)
    with open(sys.argv[1], "wb") as out:
        out.write(png(WIDTH, HEIGHT, rows))


if __name__ == "__main__":
    main()
