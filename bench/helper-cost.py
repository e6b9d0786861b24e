#!/usr/bin/env python3
"""What the decoding helpers cost the real program, beside a reference build
(e.g. one from before the helpers) in the same run: each round starts every
build in turn on the same books, in a fresh HOME/XDG tree.

    bench/helper-cost.py BIN --reference REF_BIN [--reference REF_BIN ...] [--rounds N] [--rows SUBSTRING,...]

The program and every process under it are summed: PSS and RSS from
/proc/<pid>/smaps_rollup every 50 ms; CPU from a cgroup of the run's own
(to the nanosecond, processes that ended included), or where none can be
made (no cgroup you may write) from /proc/<pid>/stat, in clock ticks, a
process that ends keeping the CPU it was last seen with. CPU and wall are
counted between marks the window prints, so the program's own start is
left out.

Rows (books written by this script, kept in --books, default a temporary
folder):
  pdf import / read    a 361-page PDF of text and a drawing per page:
                       import CPU and wall; opening it for reading at
                       1080x2340: the openBookForReading call on the UI
                       thread (largest of 3 opens), ms to the first page
                       (of the first open, and of the two after it),
                       then 100 page turns and 100 scroll steps at one per
                       100 ms (CPU), peak PSS/RSS of the reading
  epub500 import       an EPUB of 500 tiny pictures: import CPU and wall
  epubpic read         an EPUB of 40 chapters of text and two pictures of
                       1000x1400 each: import, then the open call (largest
                       of 3) and 100 page turns, peak PSS/RSS
  cbz, cbr, cb7       a CBZ, a stored RAR 4 and a solid 7z of the same 120
                       pictures of 1200x1800: import CPU and wall; the open
                       call (largest of 3), 100 scroll steps and 100 page
                       turns (CPU), peak PSS/RSS of the scrolling
  comic1000 import     a CBZ of 1,000 tiny noisy pictures (3 MB): import
                       (its scan, cover and rows) CPU and wall
  comic400 import      a solid 7z (.cb7) of 400 pictures as the cb7 row's:
                       import CPU and wall
  fb2 read             an FB2 of 51 pictures: import, then the open call
                       (largest of 3) and 100 page turns, peak PSS/RSS
  txt read             a 1.2 MB novel of plain text: import, then the open
                       call (largest of 3) and 100 page turns, peak PSS/RSS
                       and the helper processes the reading started
  epubtext read        an EPUB of text alone the size of Moby-Dick (135
                       chapters, 1.2 MB): the same
  azw3 read            the KF8 book of tests/data/mobi (kf8.azw3): the same
  first                the first page of a comic (cbz), a picture EPUB
                       (epubpic) and the PDF: opened at once after its
                       import (ms from the open call to the first page,
                       median of 5 runs), and after switching books (a
                       library of the three and a CBR, opened in turn, each
                       closed before the next: median of 5 opens each)
  soak                 the PDF, the CBZ and a solid 400-page CB7 read by
                       --soak-turns page turns (default 3,000) and
                       --soak-jumps jumps (default 600) to a random page,
                       one step every 20 ms: the helpers and launchers the
                       program started meanwhile (seen in its process tree
                       every 50 ms), and their peak RSS
  helper start         a helper started on a socket until it waits for its
                       first request, then told to end: its CPU (median of
                       10); the reference's is its drawing helper; the
                       picture helper's where the build has one. Started
                       as the build starts it (made by its launcher, with
                       the launcher's CPU for making it, where the build
                       has launchers), and from nothing; the launcher's
                       own start until it is ready

Medians over the rounds; after each reference, this build over it.
"""
import argparse, os, re, shutil, struct, subprocess, sys, tempfile, threading, time, zlib
from importlib import util

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = util.spec_from_file_location("toolbooks", os.path.join(HERE, "../tools/toolbooks.py"))
toolbooks = util.module_from_spec(_spec)
_spec.loader.exec_module(toolbooks)

WIDTH, HEIGHT = 1080, 2340
TICK = os.sysconf("SC_CLK_TCK")

# ---- books ----------------------------------------------------------------

WORDS = ("the keeper climbs the stair to light the lamp above a grey sea while ships "
         "wait beyond the reef for morning and the tide turns slowly under them").split()


def prose_line(n):
    state = n * 2654435761 & 0xFFFFFFFF
    out = []
    while len(" ".join(out)) < 86:
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(WORDS[(state >> 8) % len(WORDS)])
    return " ".join(out)[:90]


def pdf(path, pages=361):
    """A4 pages of 56 lines of Times-Roman, a heading and a filled shape."""
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
               4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"}
    kids = []
    for p in range(pages):
        page, content = 5 + 2 * p, 6 + 2 * p
        text = ["BT /F2 20 Tf 60 780 Td (Chapter %d) Tj ET" % (p + 1), "BT /F1 11 Tf 60 750 Td 12 TL"]
        text += ["(%s) '" % prose_line(p * 56 + i) for i in range(56)]
        text += ["ET", "0.2 0.4 0.7 rg 60 60 m 420 40 l 520 90 l f 0 g"]
        stream = zlib.compress("\n".join(text).encode("latin-1"))
        objects[content] = b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream"
        objects[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                         b"/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>" % content)
        kids.append(b"%d 0 R" % page)
    objects[2] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % pages
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number] + b"\nendobj\n"
    xref = len(out)
    count = max(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % count
    out += b"".join(b"%010d 00000 n \n" % offsets[n] for n in range(1, count))
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info << /Title (Lighthouse) >> >>\nstartxref\n%d\n%%%%EOF\n" % (
        count, xref)
    with open(path, "wb") as f:
        f.write(out)


def png(width, height, seed, level=6):
    """An RGB PNG with bands and stripes enough that its rows differ."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = []
    base = bytes((x * 7 + seed * 31) & 255 for x in range(width * 3 + 256))
    for y in range(height):
        shift = (y * 13 + seed) % 256
        rows.append(b"\0" + base[shift:shift + width * 3])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), level)) + chunk(b"IEND", b""))


def epub500(path):
    """50 chapters of 10 tiny pictures, each its own file."""
    files, items, bodies = {}, [], []
    for c in range(50):
        body = "<h1>Part %d</h1>" % (c + 1)
        for i in range(10):
            n = c * 10 + i
            name = "images/p%03d.png" % n
            files[name] = png(16 + n % 9, 12 + n % 7, n)
            items.append(("img%d" % n, name, "image/png"))
            body += '<p>%s</p><p><img src="%s" alt=""/></p>' % (prose_line(n), name)
        bodies.append(body)
    items[0] = ("cover", items[0][1], items[0][2])
    toolbooks.epub(path, items, bodies, files)


def epubpic(path, chapters=40):
    """Chapters of prose around two large pictures each."""
    files, items, bodies = {}, [], []
    for c in range(chapters):
        body = "<h1>Part %d</h1>" % (c + 1)
        for i in range(2):
            n = c * 2 + i
            name = "images/big%03d.png" % n
            files[name] = png(1000, 1400, n)
            items.append(("img%d" % n, name, "image/png"))
            body += "".join("<p>%s</p>" % prose_line(n * 10 + k) for k in range(10))
            body += '<p><img src="%s" alt=""/></p>' % name
        bodies.append(body)
    items[0] = ("cover", items[0][1], items[0][2])
    toolbooks.epub(path, items, bodies, files)


def cbz(path, pages=120):
    toolbooks.cbz(path, comic_pages(pages))


def comic_pages(pages=120):
    return [("page%03d.png" % (i + 1), png(1200, 1800, i, 1)) for i in range(pages)]


def noisy_png(width, height, seed):
    """A picture that packs no smaller than its pixels."""
    import random
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    noise = random.Random(seed).randbytes(height * width * 3)
    rows = b"".join(b"\0" + noise[y * width * 3:(y + 1) * width * 3] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def comic1000(path):
    toolbooks.cbz(path, [("page%04d.png" % (i + 1), noisy_png(28, 36, i)) for i in range(1000)])


def comic400(path):
    cb7(path, 400)


def cbr(path):
    """A RAR 4 of stored pages, written field by field (no free RAR writer)."""
    def block(kind, flags, body, data=b""):
        rest = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
        return struct.pack("<H", zlib.crc32(rest) & 0xFFFF) + rest + data
    out = [b"Rar!\x1a\x07\x00", block(0x73, 0, b"\0" * 6)]
    for name, data in comic_pages():
        raw = name.encode()
        body = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data), 0x5A8A0000, 20, 0x30,
                           len(raw), 0x20) + raw
        out.append(block(0x74, 0x8000, body, data))
    out.append(block(0x7B, 0x4000, b""))
    with open(path, "wb") as f:
        f.write(b"".join(out))


def cb7(path, pages=120):
    """A 7z of the pages (LZMA, solid), written by the system's libarchive."""
    import ctypes
    la = ctypes.CDLL("libarchive.so.13")
    la.archive_write_new.restype = la.archive_entry_new.restype = ctypes.c_void_p
    for f in ("archive_write_set_format_7zip", "archive_write_open_filename", "archive_write_header",
              "archive_write_data", "archive_write_close", "archive_write_free"):
        getattr(la, f).argtypes = [ctypes.c_void_p] + {"archive_write_open_filename": [ctypes.c_char_p],
                                                         "archive_write_header": [ctypes.c_void_p],
                                                         "archive_write_data": [ctypes.c_char_p, ctypes.c_size_t]}.get(f, [])
    for f, args in (("archive_entry_set_pathname", [ctypes.c_char_p]), ("archive_entry_set_size", [ctypes.c_int64]),
                    ("archive_entry_set_filetype", [ctypes.c_uint]), ("archive_entry_set_perm", [ctypes.c_uint]),
                    ("archive_entry_free", [])):
        getattr(la, f).argtypes = [ctypes.c_void_p] + args
    a = la.archive_write_new()
    la.archive_write_set_format_7zip(a)
    la.archive_write_open_filename(a, path.encode())
    for name, data in comic_pages(pages):
        e = la.archive_entry_new()
        la.archive_entry_set_pathname(e, name.encode())
        la.archive_entry_set_size(e, len(data))
        la.archive_entry_set_filetype(e, 0o100000)
        la.archive_entry_set_perm(e, 0o644)
        la.archive_write_header(a, e)
        la.archive_write_data(a, data, len(data))
        la.archive_entry_free(e)
    la.archive_write_close(a)
    la.archive_write_free(a)


def fb2(path, pictures=51):
    import base64
    out = ['<?xml version="1.0" encoding="utf-8"?>\n<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" '
           'xmlns:l="http://www.w3.org/1999/xlink"><description><title-info><book-title>Pictures</book-title>'
           '<lang>en</lang></title-info></description><body>']
    for n in range(pictures):
        out.append('<section><title><p>Chapter %d</p></title>' % (n + 1))
        out += ["<p>%s</p>" % prose_line(n * 20 + i) for i in range(12)]
        out.append('<image l:href="#p%d.png"/>' % n)
        out += ["<p>%s</p>" % prose_line(n * 20 + 12 + i) for i in range(8)]
        out.append("</section>")
    out.append("</body>")
    for n in range(pictures):
        data = base64.b64encode(png(800, 600, n)).decode()
        out.append('<binary id="p%d.png" content-type="image/png">%s</binary>' % (n, data))
    out.append("</FictionBook>\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(out))


def txt(path, chapters=135):
    """Chapters of prose, each under a heading of its own line."""
    with open(path, "w", encoding="utf-8") as f:
        for c in range(chapters):
            f.write("CHAPTER %d\n\n" % (c + 1))
            f.write("\n".join(prose_line(c * 100 + i) for i in range(100)) + "\n\n")


def epubtext(path, chapters=135):
    """Moby-Dick's shape: text alone, 135 chapters of about 9 KB."""
    bodies = ["<h1>Chapter %d</h1>" % (c + 1) + "".join("<p>%s</p>" % prose_line(c * 100 + i) for i in range(100))
              for c in range(chapters)]
    toolbooks.epub(path, [], bodies, {})


def azw3(path):
    shutil.copyfile(os.path.join(HERE, "../tests/data/mobi/kf8.azw3"), path)


BOOKS = {"pdf": ("book.pdf", pdf), "epub500": ("pictures.epub", epub500), "epubpic": ("large.epub", epubpic),
         "cbz": ("comic.cbz", cbz), "cbr": ("comic.cbr", cbr), "cb7": ("comic.cb7", cb7),
         "comic1000": ("pages1000.cbz", comic1000), "comic400": ("pages400.cb7", comic400),
         "fb2": ("pictures.fb2", fb2), "txt": ("novel.txt", txt), "epubtext": ("text.epub", epubtext),
         "azw3": ("book.azw3", azw3)}

# ---- windows ----------------------------------------------------------------

IMPORT_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property double t0: 0
 ApplicationCore { id: core
  onNovelImportSucceeded: { console.warn('MARK end'); console.warn('WALL ' + (Date.now() - t0)); core.quitApplication() }
  onNovelImportFailed: { console.warn('MARK end'); console.warn('FAILED'); core.quitApplication() }
 }
 Timer { interval: 300; running: true; onTriggered: { console.warn('MARK begin'); t0 = Date.now(); core.importNovel(%(path)r) } }
}
"""

# Opens the book's first chapter %(opens)d times (the call's ms each), then
# steps %(steps)d times at one per 100 ms, paged or scrolled.
READ_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property double t0: 0
 property string token: ""
 property string chapter: ""
 property var chapters: []
 property int page: 0
 property int opened: 0
 property int steps: 0
 property bool stepping: false
 property bool waiting: false
 ApplicationCore { id: core
  onPoolPageRendered: if (!stepping && waiting) {
   waiting = false; chapter = chapterId; page = pageIndex; console.warn('FIRST ' + (Date.now() - t0));
   if (opened < %(opens)d) reopen.start(); else { stepping = true; console.warn('MARK steps'); stepper.start() } }
 }
 function open() {
  t0 = Date.now(); var t = new Date().getTime();
  token = core.openBookForReading(bookId(), chapter, 0, -1.0, 40, 0, %(width)d, %(height)d, '#000000', '#ffffff', '');
  console.warn('CALL ' + (new Date().getTime() - t)); opened += 1; waiting = true }
 function bookId() { return Qt.md5(%(path)r) }
 Timer { id: reopen; interval: 200; onTriggered: { core.closeBook(); open() } }
 Timer { id: stepper; interval: 100; repeat: true; onTriggered: {
  if (steps >= %(steps)d) { stop(); console.warn('MARK end'); core.quitApplication(); return }
  steps += 1;
  if (%(continuous)s) {
   var key = core.getScrollPageKey(page + 1); if (key === '') return;
   var colon = key.lastIndexOf(':'); chapter = key.substring(0, colon); page = parseInt(key.substring(colon + 1));
  } else if (++page >= core.getChapterPageCount(chapter)) {
   var next = chapters.indexOf(chapter) + 1; if (next >= chapters.length) { steps = %(steps)d; return }
   chapter = chapters[next]; page = 0;
  }
  core.poolReportPageTurn(chapter, page, token) } }
 Timer { interval: 300; running: true; onTriggered: {
  var list = core.getChaptersByNovelId(bookId()); for (var i = 0; i < list.length; ++i) chapters.push(list[i].id);
  chapter = chapters[0];
  core.setAppConfigValue('READ_SETTING', 'READ_MODE', %(continuous)s ? 1 : 0);
  console.warn('MARK begin'); open() } }
}
"""

# Imports the book, then opens it for reading at once: FIRST is the ms from
# the open call to its first page.
IMPORT_OPEN_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property double t0: 0
 property bool waiting: false
 ApplicationCore { id: core
  onNovelImportSucceeded: {
   var id = Qt.md5(%(path)r); var list = core.getChaptersByNovelId(id);
   t0 = Date.now(); waiting = true;
   core.openBookForReading(id, list[0].id, 0, -1.0, 40, 0, %(width)d, %(height)d, '#000000', '#ffffff', '') }
  onNovelImportFailed: { console.warn('FAILED'); core.quitApplication() }
  onPoolPageRendered: if (waiting) { waiting = false; console.warn('FIRST ' + (Date.now() - t0)); core.quitApplication() }
 }
 Timer { interval: 300; running: true; onTriggered: core.importNovel(%(path)r) }
}
"""

# Opens the books in turn, %(rounds)d times over, each closed 300 ms after its
# first page: "FIRST <index> <ms>" for each open.
SWITCH_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property var paths: %(paths)s
 property int opens: 0
 property double t0: 0
 property bool waiting: false
 ApplicationCore { id: core
  onPoolPageRendered: if (waiting) { waiting = false; console.warn('FIRST ' + (opens %% paths.length) + ' ' + (Date.now() - t0));
   opens += 1; next.start() }
 }
 function open() {
  if (opens >= %(rounds)d * paths.length) { core.quitApplication(); return }
  var id = Qt.md5(paths[opens %% paths.length]); var list = core.getChaptersByNovelId(id);
  t0 = Date.now(); waiting = true;
  core.openBookForReading(id, list[0].id, 0, -1.0, 40, 0, %(width)d, %(height)d, '#000000', '#ffffff', '') }
 Timer { id: next; interval: 300; onTriggered: { core.closeBook(); open() } }
 Timer { interval: 300; running: true; onTriggered: open() }
}
"""

# Reads the book by %(turns)d page turns and %(jumps)d jumps to a random page
# (a jump after every turns/jumps turns), one step every 20 ms.
SOAK_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property string token: ""
 property string chapter: ""
 property var chapters: []
 property int page: 0
 property int turns: 0
 property int jumps: 0
 property int seed: 12345
 ApplicationCore { id: core
  onPoolStartPageLocated: { chapter = chapterId; page = pageIndex }
 }
 function random(n) { seed = (seed * 1103515245 + 12345) %% 2147483648; return seed %% n }
 function bookId() { return Qt.md5(%(path)r) }
 function jump() {
  chapter = chapters[random(chapters.length)];
  var glyphs = core.getChapterGlyphCount(chapter);
  token = core.poolJumpToChapter(bookId(), chapter, glyphs > 0 ? random(glyphs) : 0, 40, 0, %(width)d, %(height)d,
                                 '#000000', '#ffffff', '', false); page = 0 }
 Timer { id: stepper; interval: 20; repeat: true; onTriggered: {
  if (turns >= %(turns)d && jumps >= %(jumps)d) { stop(); console.warn('MARK end'); core.quitApplication(); return }
  if (jumps < %(jumps)d && turns >= (jumps + 1) * %(turns)d / (%(jumps)d + 1)) { jumps += 1; jump(); return }
  turns += 1;
  var count = core.getChapterPageCount(chapter);
  if (count <= 0) return;
  if (++page >= count) {
   var next = chapters.indexOf(chapter) + 1; if (next >= chapters.length) next = 0;
   chapter = chapters[next]; page = 0; token = core.poolJumpToChapter(bookId(), chapter, 0, 40, 0, %(width)d,
                                 %(height)d, '#000000', '#ffffff', '', false); return }
  core.poolReportPageTurn(chapter, page, token) } }
 Timer { interval: 300; running: true; onTriggered: {
  var list = core.getChaptersByNovelId(bookId()); for (var i = 0; i < list.length; ++i) chapters.push(list[i].id);
  chapter = chapters[0];
  token = core.openBookForReading(bookId(), chapter, 0, -1.0, 40, 0, %(width)d, %(height)d, '#000000', '#ffffff', '');
  console.warn('MARK begin'); stepper.start() } }
}
"""

LAUNCHER_NAME = "quillora-launch"

# ---- measuring ----------------------------------------------------------------


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def sample(pid):
    """(cpu ms, rss KiB, pss KiB) of one process, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/smaps_rollup" % pid) as f:
            rollup = f.read()
    except (OSError, IndexError):
        return None
    rss = re.search(r"^Rss:\s+(\d+)", rollup, re.M)
    pss = re.search(r"^Pss:\s+(\d+)", rollup, re.M)
    cpu = (int(fields[11]) + int(fields[12])) * 1000 // TICK
    return cpu, int(rss.group(1)) if rss else 0, int(pss.group(1)) if pss else 0


class Group:
    """A cgroup of one run: the CPU of every process that was ever in it."""

    def __init__(self, path, counter, scale):
        self.path, self.counter, self.scale = path, counter, scale

    @staticmethod
    def make():
        with open("/proc/mounts") as f:
            mounts = [line.split() for line in f]
        name = "quillora-bench-%d-%d" % (os.getpid(), time.monotonic_ns())
        for _, where, kind, options, *_ in mounts:
            if kind == "cgroup" and "cpuacct" in options.split(","):
                made = Group(os.path.join(where, name), "cpuacct.usage", 1e-6)
            elif kind == "cgroup2":
                made = Group(os.path.join(where, name), "cpu.stat", 1e-3)
            else:
                continue
            try:
                os.mkdir(made.path)
                made.ms()
                return made
            except OSError:
                made.remove()
        return None

    def ms(self):
        with open(os.path.join(self.path, self.counter)) as f:
            text = f.read()
        if self.counter == "cpu.stat":
            text = re.search(r"usage_usec (\d+)", text).group(1)
        return int(text) * self.scale

    def enter(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def remove(self):
        # Its last processes may take a moment to be reaped.
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)


class Run:
    """The program under env, sampled until it ends."""

    def __init__(self, binary, env, timeout):
        self.cpu = {}  # pid -> last CPU ms seen (start time keyed, pids may repeat)
        self.names = {}  # pid -> its last name seen: a launcher's helper takes its own after the fork
        self.helperPeak = 0  # KiB RSS of the helpers at once
        self.peak = [0, 0]
        self.marks = {}
        self.lines = []
        self.lock = threading.Lock()
        self.group = Group.make()
        start = time.time()
        self.p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  preexec_fn=self.group.enter if self.group else None)
        reader = threading.Thread(target=self.read, daemon=True)
        reader.start()
        while self.p.poll() is None:
            self.take()
            if time.time() - start > timeout:
                self.p.kill()
                self.lines.append("TIMEOUT")
            time.sleep(0.05)
        reader.join(5)
        self.helpers = len(self.cpu) - 1
        if self.group:
            self.group.remove()

    def take(self):
        with self.lock:
            rss = pss = helpers = 0
            for pid in tree(self.p.pid):
                s = sample(pid)
                if s is None:
                    continue
                self.cpu[pid] = max(self.cpu.get(pid, 0), s[0])
                rss += s[1]
                pss += s[2]
                if pid != self.p.pid:
                    self.names[pid] = name(pid) or self.names.get(pid)
                    if self.names[pid] != LAUNCHER_NAME:
                        helpers += s[1]
            self.helperPeak = max(self.helperPeak, helpers)
            self.peak = [max(self.peak[0], rss), max(self.peak[1], pss)]
            return self.group.ms() if self.group else sum(self.cpu.values())

    def read(self):
        for raw in self.p.stderr:
            line = raw.decode(errors="replace")
            self.lines.append(line)
            m = re.search(r"MARK (\w+)", line)
            if m:
                self.marks[m.group(1)] = (self.take(), time.time())

    def between(self, a, b):
        if a not in self.marks or b not in self.marks:
            return None, None
        return self.marks[b][0] - self.marks[a][0], (self.marks[b][1] - self.marks[a][1]) * 1000

    def starts(self):
        """(helpers, launchers) seen started."""
        launchers = sum(1 for n in self.names.values() if n == LAUNCHER_NAME)
        return len(self.names) - launchers, launchers

    def values(self, word):
        return [int(m.group(1)) for line in self.lines for m in [re.search(word + r" (\d+)", line)] if m]


LAUNCHER_READY = struct.pack("<Q", 0x51554c4c41554e43)


def launched_start(helper, runs=10):
    """CPU ms of a helper made by its executable's launcher, as the program
    makes them, until it waits for a request, with the launcher's CPU for
    making it; and the launcher's own start. None when it does not launch."""
    import array, socket
    ours, theirs = socket.socketpair()
    p = subprocess.Popen([helper, str(os.getpid()), "--launcher"], stdin=theirs, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, close_fds=True)
    theirs.close()
    ours.settimeout(10)
    try:
        ready = ours.recv(8, socket.MSG_WAITALL)
    except OSError:
        ready = b""
    if ready != LAUNCHER_READY:
        ours.close()
        p.kill()
        p.wait()
        return None, None
    own = sample(p.pid)[0]
    cpus = []
    for _ in range(runs):
        a, b = socket.socketpair()
        ours.sendmsg([b"\x01"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [b.fileno()]))])
        pid = struct.unpack("<i", ours.recv(4, socket.MSG_WAITALL))[0]
        b.close()
        a.recv(4 + 16, socket.MSG_WAITALL)  # its pid and hello: it waits for a request now
        a.close()
        _, _, usage = os.wait4(pid, 0)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
    making = (sample(p.pid)[0] - own) / runs
    ours.close()
    _, _, usage = os.wait4(p.pid, 0)
    return median(cpus) + making, (usage.ru_utime + usage.ru_stime) * 1000


def helper_start(helper, runs=10):
    """CPU ms of a helper from its start until it waits for a request."""
    import socket
    cpus = []
    for _ in range(runs):
        ours, theirs = socket.socketpair()
        p = subprocess.Popen([helper, str(os.getpid())], stdin=theirs, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, close_fds=True)
        theirs.close()
        # Waiting on its socket: sleeping with no CPU spent for a while.
        last, still = -1, 0
        for _ in range(200):
            time.sleep(0.02)
            s = sample(p.pid)
            if s is None:
                break
            still = still + 1 if s[0] == last else 0
            last = s[0]
            if still >= 10:
                break
        ours.close()
        _, _, usage = os.wait4(p.pid, 0)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
    return median(cpus)


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


# ---- rows ----------------------------------------------------------------------


def import_book(binary, root, path):
    env = toolbooks.program_root(root, IMPORT_QML % {"path": path})
    run = Run(binary, env, 600)
    ok = any("WALL" in line for line in run.lines)
    cpu, _ = run.between("begin", "end")
    wall = run.values("WALL")
    return ok, cpu, wall[0] if wall else None, run


def read_book(binary, root, path, continuous, opens=1, steps=100):
    qml = READ_QML % {"path": path, "continuous": "true" if continuous else "false", "opens": opens,
                      "steps": steps, "width": WIDTH, "height": HEIGHT}
    run = Run(binary, toolbooks.program_root(root, qml), 300)
    return run


def first_pages(binary, books, fresh, runs=5):
    """name -> median ms to the first page after an import, and after switching."""
    out = {}
    for key in ("cbz", "epubpic", "pdf"):
        firsts = []
        for i in range(runs):
            qml = IMPORT_OPEN_QML % {"path": books[key], "width": WIDTH, "height": HEIGHT}
            run = Run(binary, toolbooks.program_root(fresh("first-%s-%d" % (key, i)), qml), 300)
            firsts += run.values("FIRST")
        out["%s first page after its import ms (median of %d)" % (key, runs)] = median(firsts)
    root = fresh("switch")
    order = ("cbz", "cbr", "epubpic", "pdf")
    for key in order:
        if not import_book(binary, root, books[key])[0]:
            return out
    qml = SWITCH_QML % {"paths": repr([books[k] for k in order]), "rounds": runs, "width": WIDTH, "height": HEIGHT}
    run = Run(binary, toolbooks.program_root(root, qml), 600)
    for i, key in enumerate(order):
        ms = [int(m.group(2)) for line in run.lines for m in [re.search(r"FIRST (\d+) (\d+)", line)]
              if m and int(m.group(1)) == i]
        # The first open of the session switches from no book.
        out["%s first page after switching books ms (median of %d)" % (key, len(ms[1:]))] = median(ms[1:])
    return out


def soak(binary, books, fresh, turns, jumps):
    out = {}
    for key in ("pdf", "cbz", "comic400"):
        root = fresh("soak-" + key)
        if not import_book(binary, root, books[key])[0]:
            continue
        qml = SOAK_QML % {"path": books[key], "turns": turns, "jumps": jumps, "width": WIDTH, "height": HEIGHT}
        run = Run(binary, toolbooks.program_root(root, qml), 3600)
        helpers, launchers = run.starts()
        out[key + " soak helpers started"] = helpers
        out[key + " soak launchers started"] = launchers
        out[key + " soak helpers' peak RSS MiB"] = run.helperPeak / 1024
    return out


def measure(binary, helper, books, work, rows, turns=3000, jumps=600):
    """name -> value for one round of one build."""
    out = {}
    tag = "%s-%d" % (os.path.basename(os.path.dirname(os.path.dirname(binary))), len(os.listdir(work)))

    def fresh(name):
        root = os.path.join(work, tag + "-" + name)
        os.makedirs(root)
        return root

    def wanted(row):
        return any(r in row for r in rows.split(","))

    if wanted("pdf"):
        root = fresh("pdf")
        ok, cpu, wall, _ = import_book(binary, root, books["pdf"])
        out["pdf import CPU ms"], out["pdf import wall ms"] = (cpu, wall) if ok else (None, None)
        if ok:
            run = read_book(binary, root, books["pdf"], False, opens=3)
            calls, firsts = run.values("CALL"), run.values("FIRST")
            out["pdf open call on the UI thread ms (max of 3)"] = max(calls) if calls else None
            out["pdf open to first page ms"] = firsts[0] if firsts else None
            # Opened again: its helper runs and holds the book already.
            out["pdf reopen to first page ms (larger of 2)"] = max(firsts[1:]) if len(firsts) > 1 else None
            out["pdf 100 page turns CPU ms"] = run.between("steps", "end")[0]
            out["pdf reading peak PSS MiB"] = run.peak[1] / 1024
            out["pdf reading peak RSS MiB"] = run.peak[0] / 1024
            run = read_book(binary, root, books["pdf"], True)
            out["pdf 100 scroll steps CPU ms"] = run.between("steps", "end")[0]
            out["pdf scroll peak PSS MiB"] = run.peak[1] / 1024
    if wanted("epub500"):
        ok, cpu, wall, _ = import_book(binary, fresh("epub500"), books["epub500"])
        out["epub500 import CPU ms"], out["epub500 import wall ms"] = (cpu, wall) if ok else (None, None)
    if wanted("epubpic"):
        root = fresh("epubpic")
        ok, _, _, _ = import_book(binary, root, books["epubpic"])
        if ok:
            run = read_book(binary, root, books["epubpic"], False, opens=3)
            out["epubpic open call on the UI thread ms (max of 3)"] = max(run.values("CALL") or [-1])
            out["epubpic reading peak PSS MiB"] = run.peak[1] / 1024
            out["epubpic reading peak RSS MiB"] = run.peak[0] / 1024
    for comic in ("cbz", "cbr", "cb7"):
        if not wanted(comic):
            continue
        root = fresh(comic)
        ok, cpu, wall, run = import_book(binary, root, books[comic])
        out[comic + " import CPU ms"], out[comic + " import wall ms"] = (cpu, wall) if ok else (None, None)
        if ok:
            run = read_book(binary, root, books[comic], True, opens=3)
            out[comic + " open call on the UI thread ms (max of 3)"] = max(run.values("CALL") or [-1])
            out[comic + " 100 scroll steps CPU ms"] = run.between("steps", "end")[0]
            out[comic + " reading peak PSS MiB"] = run.peak[1] / 1024
            out[comic + " reading peak RSS MiB"] = run.peak[0] / 1024
            run = read_book(binary, root, books[comic], False)
            out[comic + " 100 page turns CPU ms"] = run.between("steps", "end")[0]
    for key in ("comic1000", "comic400"):
        if wanted(key):
            ok, cpu, wall, _ = import_book(binary, fresh(key), books[key])
            out[key + " import CPU ms"], out[key + " import wall ms"] = (cpu, wall) if ok else (None, None)
    if wanted("fb2"):
        root = fresh("fb2")
        ok, _, _, run = import_book(binary, root, books["fb2"])
        out["fb2 import peak PSS MiB"] = run.peak[1] / 1024 if ok else None
        if ok:
            run = read_book(binary, root, books["fb2"], False, opens=3)
            out["fb2 open call on the UI thread ms (max of 3)"] = max(run.values("CALL") or [-1])
            out["fb2 reading peak PSS MiB"] = run.peak[1] / 1024
            out["fb2 reading peak RSS MiB"] = run.peak[0] / 1024
    for key in ("txt", "epubtext", "azw3"):
        if not wanted(key):
            continue
        root = fresh(key)
        ok, _, _, _ = import_book(binary, root, books[key])
        if ok:
            run = read_book(binary, root, books[key], False, opens=3)
            out[key + " open call on the UI thread ms (max of 3)"] = max(run.values("CALL") or [-1])
            out[key + " reading peak PSS MiB"] = run.peak[1] / 1024
            out[key + " reading peak RSS MiB"] = run.peak[0] / 1024
            out[key + " reading helper processes"] = run.helpers
    if wanted("first"):
        out.update(first_pages(binary, books, fresh))
    if wanted("soak"):
        out.update(soak(binary, books, fresh, turns, jumps))
    if wanted("helper") and helper:
        # Pictures and drawings have a helper of their own where there is one.
        pictures = os.path.join(os.path.dirname(binary), "harbour-quillora-picture")
        pictures = pictures if os.path.exists(pictures) else helper
        out["helper started from nothing CPU ms"] = helper_start(helper)
        out["picture helper started from nothing CPU ms"] = helper_start(pictures)
        # A build whose helpers come from a launcher starts them so; the
        # reference starts each from nothing.
        for name, path in (("helper", helper), ("picture helper", pictures)):
            made, launcher = launched_start(path)
            out[name + " start CPU ms"] = made if made is not None else out[name + " started from nothing CPU ms"]
            out[name + " launcher start CPU ms"] = launcher
    return out


def helper_of(binary):
    folder = os.path.dirname(binary)
    for name in ("harbour-quillora-decode", "harbour-quillora-draw"):
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--reference", required=True, action="append")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rows", default="")
    ap.add_argument("--books", default="")
    ap.add_argument("--soak-turns", type=int, default=3000)
    ap.add_argument("--soak-jumps", type=int, default=600)
    a = ap.parse_args()
    references = ["reference %d" % (i + 1) for i in range(len(a.reference))]
    builds = [(name, os.path.abspath(path)) for name, path in zip(references, a.reference)]
    builds.append(("this", os.path.abspath(a.binary)))
    books_dir = a.books or tempfile.mkdtemp(prefix="helpercost-books-")
    os.makedirs(books_dir, exist_ok=True)
    books = {}
    for key, (name, write) in BOOKS.items():
        books[key] = os.path.join(books_dir, name)
        needed = {"first": ("cbz", "cbr", "epubpic", "pdf"), "soak": ("pdf", "cbz", "comic400")}
        wanted = any(r in key for r in a.rows.split(",")) or any(
            key in needed.get(r, ()) for r in a.rows.split(","))
        if not os.path.exists(books[key]) and wanted:
            write(books[key])
    work = tempfile.mkdtemp(prefix="helpercost-")
    results = {name: [] for name, _ in builds}
    try:
        for r in range(a.rounds):
            for name, binary in builds:
                results[name].append(measure(binary, helper_of(binary), books, work, a.rows, a.soak_turns,
                                             a.soak_jumps))
                print("round %d %s done" % (r + 1, name), file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not a.books:
            shutil.rmtree(books_dir, ignore_errors=True)
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("%d rounds, load %s; %s against %s" % (a.rounds, " ".join(load), builds[-1][1],
                                                 ", ".join("%s: %s" % b for b in builds[:-1])))
    print("| what | this build |" + "".join(" %s | ratio |" % name for name in references))
    print("|---|---|" + "---|---|" * len(references))
    names = []
    for rounds in results.values():
        for values in rounds:
            names += [n for n in values if n not in names]
    show = lambda v: "-" if v is None else "%.1f" % v
    for n in names:
        this = median([v.get(n) for v in results["this"]])
        line = "| %s | %s |" % (n, show(this))
        for name in references:
            ref = median([v.get(n) for v in results[name]])
            line += " %s | %s |" % (show(ref), "%.2f" % (this / ref) if this is not None and ref else "-")
        print(line)


if __name__ == "__main__":
    main()
