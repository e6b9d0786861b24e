#!/usr/bin/env python3
"""Starts the real program over books whose pictures test the decoding
helper's budget per request and its answers:

    tools/decode-budget.py BIN [--timeout S] [--rows SUBSTRING] [--standin HELPER]

- an EPUB of 100 chapters, each opening with a light drawing (about 80 ms),
  every chapter's first page opened three times over;
- an EPUB of 12 chapters, each opening with a drawing of about 1.2 s;
- CBZs whose first page is a progressive 4000x4000 JPEG whose last scan is
  there 2,000 and 10,000 times (a page of its own follows);
- a CBZ of 32 PNG pages, each turned to: good ones around pages cut, whose
  image data's CRC fails, without an end, with a preset dictionary or an
  unknown row filter, 16-bit, grey with alpha, RGBA, grey, 60,000 x 2, and
  20 changed at random with their CRCs made good (the helper reads plain
  PNGs itself, and leaves whatever is amiss to Qt's reader);
- a CBZ of 40 such pages (10,000 times: 2,000 is about a request's whole
  budget here, and then decodes), each a little different, and a PDF of 12 pages
  whose text is slow to read (tests/data/pdf/make-heavy.py), imported only:
  the book's whole budget, not one a page;
- the PDF of 12 slow pages turned 3 times, and a PDF of 20 pages each over
  a request's budget turned 10 times: a turn's budget, not one a page;
- with --standin, a CBZ read by BIN copied beside that stand-in helper
  (tests/helper's tst_decodeservice_standin), whose pages make it answer out
  of turn: indexed rows, a wrong size, stride, rows cut short, memory not
  sealed or shorter than the rows, a crash; and a CBZ of 3,000 pages on
  each of which that helper crashes, imported only.

Per row, in a fresh HOME/XDG tree: the outcome, ms to it, ms to the first
page (or to the last page opened), pictures lost (distinct pictures the
page renderer failed to load), refusals the log tells, helpers started
(decoder and picture helpers; for the stand-in rows every start, counted by
strace, since a helper that crashes at once lives too short to be seen),
CPU seconds of the program and its helpers, the exit status; a Markdown
table. --keep leaves the rows' folders and logs.
"""
import argparse, os, random, re, shutil, struct, subprocess, tempfile, time, zlib

import toolbooks
from importlib import util

_spec = util.spec_from_file_location("heavy", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "../tests/data/pdf/make-heavy.py"))
heavy = util.module_from_spec(_spec)
_spec.loader.exec_module(heavy)

OPEN = ('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
        'width="640" height="480">')

# Opens, after the import, the first page of chapters 0..count-1 in turn,
# passes times over, then quits: "OUTCOME ok|failed <ms>", "PAGED <n> <ms>".
# With turns > 0 it instead turns the first chapter's pages 1..turns.
PAGING_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property double t0: 0
 property var list: []
 property int at: 0
 property int opened: 0
 property string chapter: ""
 property string token: ""
 property string id: Qt.md5(%(path)r)
 function open() {
  if (opened >= %(passes)d * list.length) { console.warn('PAGED ' + opened + ' ' + (Date.now() - t0)); core.quitApplication(); return }
  chapter = list[opened %% list.length].id; opened++;
  token = core.openBookForReading(id, chapter, 0, -1.0, 20, 0, 360, 480, '#000000', '#ffffff', '') }
 ApplicationCore { id: core
  onNovelImportSucceeded: { console.warn('OUTCOME ok ' + (Date.now() - t0)); t0 = Date.now();
   list = core.getChaptersByNovelId(id); if (%(turns)d > 0) { list = [list[0]]; open() } else open() }
  onNovelImportFailed: { console.warn('OUTCOME failed ' + (Date.now() - t0)); core.quitApplication() }
  onPoolPageRendered: if (chapterId === chapter) {
   if (%(turns)d === 0 && pageIndex === 0) open();
   else if (%(turns)d > 0 && pageIndex === at) {
    if (at === %(turns)d) { console.warn('PAGED ' + at + ' ' + (Date.now() - t0)); core.quitApplication(); return }
    at++; core.poolReportPageTurn(chapter, at, token) } }
 }
 Timer { interval: 0; running: true; onTriggered: { t0 = Date.now(); core.importNovel(%(path)r) } }
}
"""


def drawing(uses, tag):
    """A drawing of a 2,000-segment path used `uses` times: about 1.5 ms a
    use drawn at page size on this machine, 50 ms for the rest."""
    path = '<path id="p" fill="none" stroke="#345" d="M0 0' + "".join(
        " L%d %d" % (i * 37 % 640, i * 7 % 480) for i in range(2000)) + '"/>'
    return (OPEN + "<!-- %d --><defs>" % tag + path + "</defs>" + '<use xlink:href="#p"/>' * uses + "</svg>").encode()


def drawings_epub(path, count, uses):
    """count chapters, each opening with a drawing; a small JPEG cover, so
    that the drawings are drawn only at their pages' sizes."""
    items = [("cover", "cover.jpg", "image/jpeg")] + [("d%d" % i, "d%d.svg" % i, "image/svg+xml") for i in range(count)]
    bodies = ['<p><img src="d%d.svg" alt="A"/></p><p>After the picture.</p>' % i for i in range(count)]
    files = {"d%d.svg" % i: drawing(uses, i) for i in range(count)}
    files["cover.jpg"] = toolbooks.progressive_jpeg(1024, 1)
    toolbooks.epub(path, items, bodies, files)


def png_page(width, height, seed, colour=2, depth=8, cut=0, data_crc=True, end=True, dictionary=False,
             bad_filter=False, changes=0):
    """A PNG of noisy rows under every filter, or one amiss as asked; with
    changes, that many bytes changed after the signature and every chunk's
    CRC made good again, so that the change reaches the stream and rows."""
    rnd = random.Random(seed)
    step = {0: 1, 2: 3, 4: 2, 6: 4}[colour] * depth // 8
    raw = bytearray()
    for y in range(height):
        raw.append(5 if bad_filter and y == height // 2 else y % 5)
        raw += bytes(rnd.randrange(256) for _ in range(width * step))
    stream = bytearray(zlib.compress(bytes(raw), 6))
    if dictionary:
        flags = (stream[1] & 0xc0) | 0x20
        stream[1] = flags | (31 - ((stream[0] << 8 | flags) % 31)) % 31
    stream = bytes(stream[:len(stream) - cut])
    chunk = toolbooks.png_chunk
    out = bytearray(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
                    + chunk(b"IDAT", stream, data_crc) + (chunk(b"IEND", b"") if end else b""))
    for _ in range(changes):
        out[8 + rnd.randrange(len(out) - 8)] = rnd.randrange(256)
    at = 8
    while changes and at + 12 <= len(out):
        length = struct.unpack(">I", out[at:at + 4])[0]
        if length > len(out) - at - 12:
            break
        out[at + 8 + length:at + 12 + length] = struct.pack(">I", zlib.crc32(bytes(out[at + 4:at + 8 + length])))
        at += 12 + length
    return bytes(out)


def png_pages():
    """A CBZ's pages: good PNGs around PNGs cut, checked wrong, filtered
    wrong, of kinds Qt's reader alone reads, and changed at random."""
    pages = [png_page(600, 900, 1)]
    pages += [png_page(600, 900, 2, cut=400), png_page(600, 900, 3, data_crc=False), png_page(600, 900, 4, end=False),
              png_page(600, 900, 5, dictionary=True), png_page(600, 900, 6, bad_filter=True),
              png_page(300, 450, 7, depth=16), png_page(300, 450, 8, colour=4), png_page(600, 900, 9, colour=6),
              png_page(600, 900, 10, colour=0), png_page(60000, 2, 11)]
    pages += [png_page(200, 300, 20 + i, changes=1 + i % 3) for i in range(20)]
    pages.append(png_page(600, 900, 12))
    return [("p%02d.png" % i, page) for i, page in enumerate(pages)]


def rows(standin):
    yield "100 light drawings, each chapter opened 3 times", "epub", lambda p: drawings_epub(p, 100, 20), 3, 0
    yield "12 drawings of about 1.2 s", "epub", lambda p: drawings_epub(p, 12, 780), 1, 0
    for repeats in (2000, 10000):
        yield ("CBZ: progressive 4000x4000 JPEG, last scan %d times" % repeats, "cbz",
               lambda p, r=repeats: toolbooks.cbz(p, [("p1.jpg", toolbooks.progressive_jpeg(4000, r)),
                                                       ("p2.jpg", toolbooks.progressive_jpeg(1024, 1))]), 1, 0)
    yield ("CBZ of 32 PNG pages, 29 cut, checked or filtered wrong, unusual or changed, each turned to", "cbz",
           lambda p: toolbooks.cbz(p, png_pages()), 1, 31)
    yield ("CBZ of 40 distinct pages over the budget, import only", "cbz",
           lambda p: toolbooks.cbz(p, [("p%02d.jpg" % i, toolbooks.progressive_jpeg(4000, 10000 + i)) for i in range(40)]),
           0, 0)
    yield ("PDF of 12 pages of slow text, import only", "pdf",
           lambda p: heavy.write(p, "12 pages of 50,625 text lines in nested forms"), 0, 0)
    yield ("PDF of 12 pages of slow text, 3 turns", "pdf",
           lambda p: heavy.write(p, "12 pages of 50,625 text lines in nested forms"), 1, 3)
    yield ("PDF of 20 pages each over the budget, 10 turns", "pdf",
           lambda p: heavy.write(p, "20 pages of 759,375 text lines in nested forms"), 1, 10)
    if standin:
        bad = ["indexed", "tall", "stride", "natural", "short-rows", "unsealed", "short-memory", "crash"]
        pages = [("p00.png", b"good")] + [("p%02d.png" % (i + 1), b) for i, b in enumerate(bad)] \
            + [("p%02d.png" % (len(bad) + 1), b"good")]
        yield "stand-in helper: %d bad answers" % len(bad), "cbz", lambda p: toolbooks.cbz(p, pages), 1, len(bad) + 1
        yield ("stand-in helper: a CBZ of 3,000 pages, a crash on every request, import only", "cbz",
               lambda p: toolbooks.cbz(p, [("p%04d.png" % i, b"crash %d" % i) for i in range(3000)]), 0, 0)


def helper_pids(root_pid):
    """Helpers among the descendants of root_pid now."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    line = f.read()
                parents[int(name)] = int(line[line.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    found, frontier = set(), {root_pid}
    while frontier:
        children = {pid for pid, parent in parents.items() if parent in frontier}
        found |= children
        frontier = children
    helpers = set()
    for pid in found:
        try:
            with open("/proc/%d/comm" % pid, "rb") as f:
                # A launcher makes helpers and serves none.
                if f.read().strip() == b"quillora-launch":
                    continue
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if re.search(rb"harbour-quillora-(draw|decode|picture)\0", f.read()):
                    helpers.add(pid)
        except OSError:
            pass
    return helpers


def run(binary, root, book, passes, turns, timeout, count_starts):
    qml = toolbooks.READER_QML % {"path": book} if book.endswith(".cbz") and turns == 0 and passes > 0 else \
        PAGING_QML % {"path": book, "passes": passes, "turns": turns}
    env = toolbooks.program_root(root, qml)
    # Helpers that crash at once live too short for sampling: their starts
    # are counted from the program's execs, which strace stops on alone.
    trace = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=execve,clone", "-e", "signal=none", "-o", root + "/execs"]
    cmd = ["timeout", "-s", "KILL", str(timeout), "/usr/bin/time", "-v"] + (trace if count_starts else []) + [binary]
    with open(root + "/log", "wb") as log:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=log)
        helpers = set()
        while p.poll() is None:
            helpers |= helper_pids(p.pid)
            time.sleep(0.02)
    with open(root + "/log", errors="replace") as f:
        err = f.read()
    starts = 0
    if count_starts:
        with open(root + "/execs", errors="replace") as f:
            execs = f.read()
        # Started from nothing, or made by a launcher (the only process
        # cloned as its parent's sibling); a launcher's own start is none.
        execs_done = re.findall(r'^.*execve\("[^"]*harbour-quillora-(?:draw|decode|picture)".*= 0$', execs, re.M)
        starts = len([line for line in execs_done if '"--launcher"' not in line])
        starts += len(re.findall(r"clone\([^)]*CLONE_PARENT[^)]*\) += \d+", execs))
    started = max(len(helpers), starts)
    outcome = re.search(r"OUTCOME (\w+) (\d+)", err)
    page = re.search(r"PAGE (\d+)", err) or re.search(r"PAGED \d+ (\d+)", err)
    paged = re.search(r"PAGED (\d+)", err)
    cpu = "%.1f" % sum(float(t) for t in re.findall(r"(?:User|System) time \(seconds\): ([\d.]+)", err))
    refused = len(re.findall(r"超出(?:绘制|解码)预算", err))
    lost = len(set(re.findall(r"图片加载失败: (\S+)", err)))
    status = re.search(r"Exit status: (\d+)", err)
    signal = re.search(r"Command terminated by signal (\d+)", err)
    ended = "signal %s" % signal.group(1) if signal else ("exit %s" % status.group(1) if status else "killed")
    return (outcome.group(1) if outcome else "none", outcome.group(2) if outcome else "-",
            page.group(1) if page else "-", paged.group(1) if paged else "-", lost, refused, started, cpu, ended)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--rows", default="")
    ap.add_argument("--standin", default="")
    ap.add_argument("--keep", action="store_true", help="keep the rows' folders and logs")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="decodebudget-")
    print("| book | outcome | ms to outcome | ms to page | pages opened | pictures lost | refusals logged | helpers | CPU s | end |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n, (name, kind, make, passes, turns) in enumerate(rows(a.standin)):
        if a.rows not in name:
            continue
        root = "%s/r%d" % (work, n)
        os.makedirs(root)
        book = root + "/book." + kind
        make(book)
        binary = os.path.abspath(a.binary)
        if name.startswith("stand-in"):
            # The program looks for its helper beside itself only.
            os.makedirs(root + "/bin")
            shutil.copy(binary, root + "/bin/harbour-quillora")
            shutil.copy(a.standin, root + "/bin/harbour-quillora-decode")
            binary = root + "/bin/harbour-quillora"
        r = run(binary, root, book, passes, turns, a.timeout, name.startswith("stand-in"))
        print("| %s | %s | %s | %s | %s | %d | %d | %d | %s | %s |" % ((name,) + r), flush=True)
    if a.keep:
        print("\nkept:", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
