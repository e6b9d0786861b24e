#!/usr/bin/env python3
"""Writes a comic archive that is costly to reach or to read, from pages
given as NAME=FILE:

    make-bounds.py KIND OUT NAME=FILE...

KIND "padded SIZE": a tar (xz) of pad.bin, SIZE zero bytes, then the pages;
written as xz streams one after another, the zeros' one repeated, which xz
reads as one stream: small and made at once however large SIZE is.
KIND "dictionary": a 7z of the pages (7z tool, header left uncompressed)
whose LZMA2 dictionary is then declared as 256 MiB, as a 7z made with
-m0=lzma2:d=256m of more than 192 MiB declares it.
KIND "shared COUNT": a ZIP whose COUNT entries p000.png, p001.png ... all
point at one entry's data, the first page followed by 48 MiB of zeros
(deflated), then the other pages each of its own."""
import io, lzma, os, struct, subprocess, sys, tarfile, tempfile, zlib

CHUNK = 64 << 20


def padded(out, size, pages):
    head = tarfile.TarInfo("pad.bin")
    head.size = size
    rest = io.BytesIO()
    with tarfile.open(fileobj=rest, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in pages:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    chunks, tail = divmod(size, CHUNK)
    zeros = lzma.compress(bytes(CHUNK), preset=0)
    with open(out, "wb") as f:
        f.write(lzma.compress(head.tobuf(tarfile.PAX_FORMAT), preset=0))
        for _ in range(chunks):
            f.write(zeros)
        f.write(lzma.compress(bytes(tail) + bytes(-size % 512) + rest.getvalue(), preset=0))


def dictionary(out, pages):
    out = os.path.abspath(out)
    with tempfile.TemporaryDirectory() as work:
        for name, data in pages:
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        subprocess.run(["7z", "a", "-t7z", "-bd", "-mhc=off", "-m0=lzma2:d=1m", out] + [n for n, _ in pages],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        seven = bytearray(f.read())
    offset, length = struct.unpack_from("<QQ", seven, 12)
    header = 32 + offset
    # The coder: LZMA2 (id 0x21) with one byte of properties, its dictionary.
    at = seven.index(b"\x21\x21\x01", header)
    seven[at + 3] = 32
    struct.pack_into("<I", seven, 28, zlib.crc32(seven[header:header + length]))
    struct.pack_into("<I", seven, 8, zlib.crc32(seven[12:32]))
    with open(out, "wb") as f:
        f.write(seven)


def shared(out, count, pages):
    def local(name, method, crc, packed, size):
        return struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x21, crc, packed, size, len(name), 0) + name

    def central(name, method, crc, packed, size, at):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, method, 0, 0x21, crc, packed, size,
                           len(name), 0, 0, 0, 0, 0, at) + name

    body = pages[0][1] + bytes(48 << 20)
    squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = squeeze.compress(body) + squeeze.flush()
    crc = zlib.crc32(body)
    data = local(b"p000.png", 8, crc, len(packed), len(body)) + packed
    directory = b"".join(central(b"p%03d.png" % i, 8, crc, len(packed), len(body), 0) for i in range(count))
    for name, page in pages[1:]:
        name = name.encode()
        directory += central(name, 0, zlib.crc32(page), len(page), len(page), len(data))
        data += local(name, 0, zlib.crc32(page), len(page), len(page)) + page
    entries = count + len(pages) - 1
    with open(out, "wb") as f:
        f.write(data + directory
                + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, entries, entries, len(directory), len(data), 0))


def main():
    kind, out = sys.argv[1].split(), sys.argv[2]
    pages = []
    for name, path in (e.split("=", 1) for e in sys.argv[3:]):
        with open(path, "rb") as f:
            pages.append((name, f.read()))
    if kind[0] == "padded":
        padded(out, int(kind[1]), pages)
    elif kind[0] == "dictionary":
        dictionary(out, pages)
    else:
        shared(out, int(kind[1]), pages)


if __name__ == "__main__":
    main()
