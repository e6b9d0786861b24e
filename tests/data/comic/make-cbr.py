#!/usr/bin/env python3
# Makes stored.cbr: a RAR 4 archive of three solid-colour 60x90 PNG pages
# (page-01.png red, page-02.png green, page-03.png blue) kept uncompressed,
# written field by field since Debian ships no free RAR writer.
import os, struct, subprocess, sys, tempfile, zlib

here = os.path.dirname(os.path.abspath(__file__))


def block(kind, flags, body, data=b""):
    # CRC of the header from its type on, low 16 bits; the size counts the CRC.
    rest = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(rest) & 0xFFFF) + rest + data


def entry(name, data):
    raw = name.encode()
    body = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data), 0x5A8A0000, 20, 0x30,
                       len(raw), 0x20) + raw
    return block(0x74, 0x8000, body, data)


with tempfile.TemporaryDirectory() as work:
    pages = [("page-01.png", "200,30,30"), ("page-02.png", "30,160,40"), ("page-03.png", "40,60,200")]
    subprocess.run([sys.executable, os.path.join(here, "pages.py"), work, "60", "90", "0"]
                   + ["%s=%s" % page for page in pages], check=True)
    archive = b"Rar!\x1a\x07\x00" + block(0x73, 0, b"\0" * 6)
    for name, _ in pages:
        with open(os.path.join(work, name), "rb") as f:
            archive += entry(name, f.read())
    archive += block(0x7B, 0x4000, b"")
with open(os.path.join(here, "stored.cbr"), "wb") as f:
    f.write(archive)
