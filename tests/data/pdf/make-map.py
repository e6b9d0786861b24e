#!/usr/bin/env python3
"""Writes a map-like PDF: each page one sheet of contour lines drawn as
straight segments, as many as asked (a topographic or CAD sheet reaches
millions), its content stream compressed.

    make-map.py OUT [SEGMENTS ...]     default: two pages, 1200000 and 1600000

tools/map-pdf.py reads it with the real program. Run with python3; needs
nothing else.
"""
import sys, zlib


def contours(segments, seed):
    """Content stream of that many segments: polylines of 2000 segments
    wandering over an A3 sheet, stroked a polyline at a time."""
    state = seed * 2654435761 & 0xFFFFFFFF
    out = ["0.2 w 0.3 0.2 0.1 RG 1 J 1 j"]
    left = segments
    while left > 0:
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        x, y = 20 + state % 800, 20 + (state >> 12) % 1150
        line = ["%d %d m" % (x, y)]
        for _ in range(min(2000, left)):
            state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
            x = min(822.0, max(20.0, x + ((state >> 8) % 201 - 100) / 40.0))
            y = min(1170.0, max(20.0, y + ((state >> 16) % 201 - 100) / 40.0))
            line.append("%.1f %.1f l" % (x, y))
        left -= len(line) - 1
        out.append("\n".join(line) + "\nS")
    return "\n".join(out).encode("latin-1")


def write(path, pages=(1200000, 1600000)):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>"
               % (" ".join("%d 0 R" % (3 + 2 * i) for i in range(len(pages))), len(pages))]
    for i, segments in enumerate(pages):
        data = zlib.compress(contours(segments, i + 1), 6)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 1191] /Contents %d 0 R >>" % (4 + 2 * i))
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
    parts, offsets, at = [b"%PDF-1.5\n"], [], 9
    for n, body in enumerate(objects):
        body = body.encode("latin-1") if isinstance(body, str) else body
        offsets.append(at)
        parts.append(b"%d 0 obj\n" % (n + 1) + body + b"\nendobj\n")
        at += len(parts[-1])
    out = b"".join(parts)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, at)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    write(sys.argv[1], tuple(int(n) for n in sys.argv[2:]) or (1200000, 1600000))
