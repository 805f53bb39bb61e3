#!/usr/bin/env python3
"""Draws the Velor icon (a white chevron on a blue-to-teal rounded square) at the sizes the
program and the front end use, and writes the 32 x 32 pixels as the window icon's RGBA data.
Run it after changing the artwork; its outputs are committed."""
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
TOP = (0x2D, 0x72, 0xD2)
BOTTOM = (0x0F, 0xA3, 0x8F)
CHEVRON = [(0.20, 0.25), (0.355, 0.25), (0.50, 0.60), (0.645, 0.25), (0.80, 0.25),
           (0.575, 0.77), (0.425, 0.77)]
SAMPLES = 4


def in_rounded_square(x, y, radius=0.22, margin=0.03):
    lo, hi = margin, 1 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_polygon(x, y, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def draw(size):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if not in_rounded_square(x, y):
                        continue
                    if in_polygon(x, y, CHEVRON):
                        c = (255, 255, 255)
                    else:
                        c = tuple(t + (bt - t) * y for t, bt in zip(TOP, BOTTOM))
                    r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = SAMPLES * SAMPLES
            if a:
                pixels += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                pixels += bytes(4)
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    icons = ROOT / "src/desktop/icons"
    for size in (32, 128, 256):
        (icons / f"velor-{size}.png").write_bytes(png(size, draw(size)))
    (ROOT / "web/src/assets/velor-logo.png").write_bytes(png(128, draw(128)))
    (ROOT / "web/src/assets/velor-logo-256.png").write_bytes(png(256, draw(256)))
    small = draw(32)
    lines = [", ".join(f"0x{v:02x}" for v in small[i:i + 16]) + "," for i in range(0, len(small), 16)]
    (ROOT / "src/context/window_icon.cpp").write_text(
        "// The 32 x 32 window icon as RGBA pixels, drawn by src/desktop/icons/draw_icons.py.\n"
        "// clang-format off\n#include \"context/app_context.hpp\"\n\nnamespace velor::context {\n\n"
        "const std::array<std::uint8_t, window_icon_bytes> window_icon_rgba = {\n"
        + "\n".join(lines) + "\n};\n\n} // namespace velor::context\n")


if __name__ == "__main__":
    main()
