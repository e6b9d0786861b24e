#!/usr/bin/env python3
"""Imports comic archives into the real program, some that declare far more
than they hold and some real ones that pack very well, and measures what
each import keeps and costs.

    tools/comic-bomb.py [--only=NAME,...] BIN [BIN ...]

Bombs: a tar of 40 sparse 50 MB entries (GNU tar --sparse; a small picture
and a hole each), a CBZ with a 1 GB page (deflated zeros) between two
real pages, and a CB7 of 20 pages whose headers declare 8000 x 6000 pixels,
each followed by zeros to 50 MB (what such a picture may unpack to). Real comics: a CB7 of 12 uncompressed PNG pages, 20 BMP scans
as CB7 and as CBZ, a ZIP64 CBZ (65,536 entries, 3 pages) and a CBZ with
one byte before the archive (7z of p7zip-full, and zip, make them).
Containers and bounds: a V7 tar (tar --format=v7), a gzip and an xz tar
named .cbz, a CBZ of 20,001 pages and one of 200,001 entries, a CBT of 4 GiB
of zeros ahead of its pages, a CB7 whose LZMA2 dictionary is declared as
256 MiB and a real one made with -m0=lzma2:d=256m (20 BMP scans, 220 MiB),
a CBZ whose 400 pages all point at one 48 MiB entry and one page of its
own, and one of 430 such pages, 21.6 GB in all (tests/data/comic/make-bounds.py
writes the last four). For each binary prints
the import's answer, its time, the pages kept and left out, the disk use of
the data folder (du), the bytes the program wrote (its /proc io, read while
it runs) and the peak resident memory of the program or a helper (GNU
time).
"""
import importlib.util, os, re, shutil, sqlite3, struct, subprocess, sys, tempfile, threading, time, zipfile, zlib

spec = importlib.util.spec_from_file_location(
    "kill_import", os.path.join(os.path.dirname(os.path.abspath(__file__)), "kill-import.py"))
ki = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ki)


def sparse_tar(work):
    folder = os.path.join(work, "sparse")
    os.makedirs(folder)
    names = []
    for i in range(40):
        name = "p%02d.png" % i
        ki.png(os.path.join(folder, name), (i * 6, 90, 160), 64, 96)
        with open(os.path.join(folder, name), "r+b") as f:
            f.truncate(50 * 1024 * 1024)
        names.append(name)
    path = os.path.join(work, "sparse.cbt")
    subprocess.check_call(["tar", "--sparse", "-cf", path, "-C", folder] + names)
    return path


def big_page_cbz(work):
    path = os.path.join(work, "bigpage.cbz")
    page = os.path.join(work, "page.png")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        ki.png(page, (200, 40, 40), 240, 360)
        z.write(page, "p1.png")
        with z.open("p2.png", "w", force_zip64=True) as entry:
            block = bytes(1 << 20)
            for _ in range(1024):
                entry.write(block)
        z.write(page, "p3.png")
    return path


def stored_png(path, rgb, w, h):
    """A PNG whose pixels are stored, not compressed (deflate level 0)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = (b"\0" + bytes(rgb) * w) * h
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


def scan_bmp(path, seed, w, h):
    """A grey 24-bit BMP like a scanned page: white, with lines of dark marks."""
    stride = (w * 3 + 3) & ~3
    rows = []
    for y in range(h):
        ink = (y // 12) % 3 == 0 and y % 12 < 8
        row = bytearray(b"\xf4" * (w * 3))
        if ink:
            for x in range(60 + (seed * 7 + y) % 13, w - 60, 17):
                row[x * 3:x * 3 + 24] = b"\x20" * 24
        rows.append(bytes(row) + b"\0" * (stride - w * 3))
    data = b"".join(reversed(rows))
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
                + struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0) + data)


def pages(work, name, suffix, count, make):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    files = []
    for i in range(count):
        files.append("p%02d.%s" % (i + 1, suffix))
        make(os.path.join(folder, files[-1]), i)
    return folder, files


def big_header_cb7(work):
    folder = os.path.join(work, "bigheader")
    os.makedirs(folder)
    first = os.path.join(folder, "p01.png")
    with open(first, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 8000, 6000, 8, 2, 0, 0, 0)
                + b"\0" * 4)
        f.truncate(50 * 1000 * 1000)
    files = ["p01.png"]
    for i in range(2, 21):
        files.append("p%02d.png" % i)
        os.link(first, os.path.join(folder, files[-1]))
    path = os.path.join(work, "bigheader.cb7")
    subprocess.check_call(["7z", "a", "-bd", "-t7z", "-mx=1", path] + files, cwd=folder, stdout=subprocess.DEVNULL)
    shutil.rmtree(folder)
    return path


def png_cb7(work):
    folder, files = pages(work, "png12", "png", 12, lambda p, i: stored_png(p, (200, 10 * i, 40), 1200, 1700))
    path = os.path.join(work, "png12.cb7")
    subprocess.check_call(["7z", "a", "-bd", "-t7z", path] + files, cwd=folder, stdout=subprocess.DEVNULL)
    return path


def bmp_scans(work, kind):
    folder, files = pages(work, "bmp20" + kind, "bmp", 20, lambda p, i: scan_bmp(p, i, 1654, 2339))
    path = os.path.join(work, "scans20." + kind)
    if kind == "cbz":
        subprocess.check_call(["zip", "-q", "-9", path] + files, cwd=folder)
    else:
        subprocess.check_call(["7z", "a", "-bd", "-t7z", path] + files, cwd=folder, stdout=subprocess.DEVNULL)
    return path


def zip64_cbz(work):
    path = os.path.join(work, "zip64.cbz")
    page = os.path.join(work, "small.png")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(3):
            ki.png(page, (40, 80 * i, 160), 240, 360)
            z.write(page, "p%d.png" % (i + 1))
        for i in range(65536 - 3):
            z.writestr("notes/%05d.txt" % i, "x")
    return path


def prefixed_cbz(work):
    path = os.path.join(work, "prefixed.cbz")
    plain = os.path.join(work, "plain.zip")
    page = os.path.join(work, "small.png")
    with zipfile.ZipFile(plain, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(3):
            ki.png(page, (160, 80 * i, 40), 240, 360)
            z.write(page, "p%d.png" % (i + 1))
    with open(plain, "rb") as f, open(path, "wb") as out:
        out.write(b"#" + f.read())
    return path


BOUNDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "comic", "make-bounds.py")


def three_pages(work, name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    for i in range(3):
        ki.png(os.path.join(folder, "p%d.png" % (i + 1)), (60 * i, 90, 160), 240, 360)
    return folder, ["p%d.png" % (i + 1) for i in range(3)]


def v7_tar(work):
    folder, files = three_pages(work, "v7")
    path = os.path.join(work, "v7.cbt")
    subprocess.check_call(["tar", "--format=v7", "-cf", path] + files, cwd=folder)
    return path


def tar_as_cbz(work, compressor):
    folder, files = three_pages(work, "tar" + compressor)
    path = os.path.join(work, "%s-tar.cbz" % compressor)
    subprocess.check_call(["tar", "--" + compressor, "-cf", path] + files, cwd=folder)
    return path


def many_cbz(work, pages, others):
    path = os.path.join(work, "pages%d-entries%d.cbz" % (pages, pages + others))
    page = os.path.join(work, "tiny.png")
    ki.png(page, (120, 40, 200), 24, 40)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(pages):
            z.write(page, "p%05d.png" % i)
        for i in range(others):
            z.writestr("n/%06d" % i, "")
    return path


def bounds(work, kind, name, names=("p1.png", "p2.png", "p3.png")):
    """The pages under names: the last one after all the others in reading order."""
    folder, files = three_pages(work, name + "-pages")
    path = os.path.join(work, name)
    subprocess.check_call(["python3", BOUNDS, kind, path]
                          + ["%s=%s" % (n, os.path.join(folder, f)) for n, f in zip(names, files)])
    return path


def real_dictionary(work):
    folder, files = pages(work, "bigdict", "bmp", 20, lambda p, i: scan_bmp(p, i, 1654, 2339))
    path = os.path.join(work, "dict256m-real.cb7")
    subprocess.check_call(["7z", "a", "-bd", "-t7z", "-mx=1", "-m0=lzma2:d=256m", path] + files, cwd=folder,
                          stdout=subprocess.DEVNULL)
    return path


def written(root_pid, done):
    """The most bytes each program process below root_pid was seen to have
    written, summed, until done is set."""
    seen = {}
    while not done.is_set():
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    if not f.read().split(b"\0")[0].endswith(b"harbour-quillora"):
                        continue
                with open("/proc/%s/io" % name) as f:
                    wchar = int(re.search(r"wchar: (\d+)", f.read()).group(1))
                seen[name] = max(seen.get(name, 0), wchar)
            except (OSError, AttributeError):
                pass
        time.sleep(0.05)
    return sum(seen.values())


def du_kib(path):
    if not os.path.exists(path):
        return 0
    return int(subprocess.check_output(["du", "-sk", path]).split()[0])


def main():
    only = [a.split("=", 1)[1].split(",") for a in sys.argv[1:] if a.startswith("--only=")]
    binaries = [os.path.abspath(b) for b in sys.argv[1:] if not b.startswith("--only=")] \
        or [os.path.abspath("build/app/harbour-quillora")]
    work = tempfile.mkdtemp(prefix="comic-bomb-")
    try:
        makers = [sparse_tar, big_page_cbz, big_header_cb7, png_cb7, lambda w: bmp_scans(w, "cb7"),
                  lambda w: bmp_scans(w, "cbz"), zip64_cbz, prefixed_cbz, v7_tar, lambda w: tar_as_cbz(w, "gzip"),
                  lambda w: tar_as_cbz(w, "xz"), lambda w: many_cbz(w, 20001, 0), lambda w: many_cbz(w, 3, 199998),
                  lambda w: bounds(w, "padded 4294967296", "padded4g.cbt"),
                  lambda w: bounds(w, "dictionary", "dict256m.cb7"), real_dictionary,
                  lambda w: bounds(w, "shared 400", "shared400.cbz", ("p1.png", "z.png")),
                  lambda w: bounds(w, "shared 430", "shared430.cbz", ("p1.png",))]
        names = ["sparse", "bigpage", "bigheader", "png12", "scans20.cb7", "scans20.cbz", "zip64", "prefixed",
                 "v7", "gzip-tar", "xz-tar", "pages20001", "entries200001", "padded", "dictionary",
                 "realdictionary", "shared", "shared430"]
        books = [make(work) for make, name in zip(makers, names) if not only or name in only[0]]
        print("| archive | size | build | answer | seconds | pages kept | left out | data folder (du) "
              "| written MiB | peak RSS MiB | page says it was left out |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for book in books:
            for binary in binaries:
                root = os.path.join(work, "lib")
                shutil.rmtree(root, ignore_errors=True)
                timed = os.path.join(work, "timed.sh")
                with open(timed, "w") as f:
                    f.write('#!/bin/sh\nexec /usr/bin/time -v "%s"\n' % binary)
                os.chmod(timed, 0o755)
                lib = ki.Library(root, timed)
                t0 = time.monotonic()
                p = lib.start(book)
                done, out_bytes = threading.Event(), []
                watch = threading.Thread(target=lambda: out_bytes.append(written(p.pid, done)))
                watch.start()
                _, err = p.communicate(timeout=600)
                done.set()
                watch.join()
                took = time.monotonic() - t0
                err = err.decode(errors="replace")
                answer = next((l.split("RESULT ", 1)[1] for l in err.splitlines() if "RESULT " in l), "no answer")
                rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
                told, kept, out = "-", "-", "-"
                if os.path.exists(lib.db):
                    con = sqlite3.connect(lib.db)
                    kept = con.execute("SELECT COUNT(*) FROM unified_paragraph WHERE image_id <> ''").fetchone()[0]
                    out = con.execute("SELECT COUNT(*) FROM unified_chunk WHERE text LIKE '%此页过大%'").fetchone()[0]
                    if "bigpage" in book:
                        told = "yes" if con.execute("SELECT COUNT(*) FROM unified_chunk WHERE text LIKE '%p2.png%'"
                                                    ).fetchone()[0] else "no"
                    con.close()
                print("| %s | %d KiB | %s | %s | %.1f | %s | %s | %d KiB | %d | %s | %s |" % (
                    os.path.basename(book), os.path.getsize(book) // 1024, binary, answer.strip(), took,
                    kept, out, du_kib(lib.data), out_bytes[0] // (1 << 20), int(rss.group(1)) // 1024 if rss else "-", told), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
