#!/usr/bin/env python3
"""Writes a RAR 5 archive of stored entries, field by field from the
published RAR 5.0 format (Debian ships no RAR writer):

    make-rar5.py KIND OUT NAME=FILE...

KIND is "plain", "locked names" (an archive encryption header: every header
after it, names included, is encrypted; random bytes stand in for them) or
"locked files" (each file carries the file encryption record, its data
random bytes of the file's size). NAME is stored as given, in UTF-8."""
import os, struct, sys, zlib


def vint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def header(kind, flags, fields, extra=b"", data=b""):
    # Header size counts from the type to the end of the extra area; the
    # CRC32 covers the size field and all that it counts.
    if extra:
        flags |= 0x0001
    body = vint(kind) + vint(flags)
    if extra:
        body += vint(len(extra))
    if data:
        body += vint(len(data))
    body += fields + extra
    sized = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized + data


def file_header(name, data, locked):
    raw = name.encode("utf-8")
    extra = b""
    stored = data
    if locked:
        # Record: AES-256 (version 0), password check present, KDF count,
        # salt, IV and check value.
        record = vint(0x01) + vint(0) + vint(0x0001) + bytes([15]) + os.urandom(16) + os.urandom(16) + os.urandom(12)
        extra = vint(len(record)) + record
        stored = os.urandom((len(data) + 15) // 16 * 16)
    # File flags: CRC32 present; a plain file's Unix mode. Compression:
    # version 0, method 0 (store); host system Unix.
    fields = (vint(0x0004) + vint(len(data)) + vint(0o100644) + struct.pack("<I", zlib.crc32(data)) + vint(0)
              + vint(1) + vint(len(raw)) + raw)
    return header(2, 0x0002, fields, extra, stored)


def main():
    kind, out, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
    archive = b"Rar!\x1a\x07\x01\x00"
    if kind == "locked names":
        # Encryption version 0, password check present, KDF count, salt, check value.
        archive += header(4, 0, vint(0) + vint(0x0001) + bytes([15]) + os.urandom(16) + os.urandom(12))
        archive += os.urandom(16) + os.urandom(64 * max(1, len(entries)))
    else:
        archive += header(1, 0, vint(0))
        for entry in entries:
            name, path = entry.split("=", 1)
            with open(path, "rb") as f:
                archive += file_header(name, f.read(), kind == "locked files")
        archive += header(5, 0, vint(0))
    with open(out, "wb") as f:
        f.write(archive)


if __name__ == "__main__":
    main()
