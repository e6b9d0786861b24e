#!/usr/bin/env python3
"""Reads heavy vector pages in the real program, as a reader waits for them:

  map       the two-page map sheet of tests/data/pdf/make-map.py (1.2 M and
            1.6 M segments): imported (whether its cover was saved), opened
            on its first page, then turned to its second; each page drawn or
            refused, ms to it
  restart   a PDF whose every page is over any budget (make-heavy.py's "20
            pages of 759,375 text lines in nested forms"): imported, opened
            for 20 s, then opened again in a new run; the second run's CPU
            and helpers until its first page is there

    tools/map-pdf.py BIN [--reference REF_BIN] [--rows map,restart]

Per row and build, in a fresh HOME/XDG tree; a Markdown table.
"""
import argparse, glob, os, re, shutil, tempfile

import toolbooks


reading = toolbooks.load("pdfreading", "pdf-reading.py")
heavy = toolbooks.load("heavy", "../tests/data/pdf/make-heavy.py")
maps = toolbooks.load("maps", "../tests/data/pdf/make-map.py")
EVERY_PAGE = "20 pages of 759,375 text lines in nested forms"

# Opens the book on its first page, then turns a page at a time once each
# is there, %(pages)d pages in all; quits %(linger)d ms after the last.
READ_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property double t0: 0
 property string token: ""
 property var chapters: []
 property string chapter: ""
 property int page: 0
 property int shown: 0
 ApplicationCore { id: core
  onPoolPageRendered: if (chapterId === chapter && pageIndex === page) {
   console.warn('PAGE ' + shown + ' ' + (Date.now() - t0)); shown += 1;
   if (shown >= %(pages)d) { done.start(); return }
   if (++page >= core.getChapterPageCount(chapter)) { chapter = chapters[chapters.indexOf(chapter) + 1]; page = 0 }
   t0 = Date.now(); core.poolReportPageTurn(chapter, page, token) }
 }
 Timer { id: done; interval: %(linger)d; onTriggered: core.quitApplication() }
 Timer { interval: 0; running: true; onTriggered: {
  var id = Qt.md5(%(path)r); var list = core.getChaptersByNovelId(id);
  for (var i = 0; i < list.length; ++i) chapters.push(list[i].id);
  chapter = chapters[0]; t0 = Date.now();
  token = core.openBookForReading(id, chapter, 0, -1.0, 20, 0, 1080, 2340, '#000000', '#ffffff', '') } }
}
"""


def cpu_of(err):
    m = re.search(r"CPU ([\d.]+) ([\d.]+)", err)
    return float(m.group(1)) + float(m.group(2)) if m else None


def pages_of(err):
    """(index, ms, drawn or refused) of each page shown, in order."""
    out, refusals = [], 0
    for line in err.splitlines():
        if "页面超出处理预算" in line:
            refusals += 1
        m = re.search(r"PAGE (\d+) (\d+)", line)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), "refused" if refusals else "drawn"))
            refusals = 0
    return out


def imported(binary, root, path):
    err, _, _ = reading.run(binary, root, reading.IMPORT_QML % {"path": path}, 300)
    return "IMPORTED" in err


def map_row(binary, root):
    path = root + "/map.pdf"
    maps.write(path)
    if not imported(binary, root, path):
        return "import failed"
    cover = "cover saved" if glob.glob(root + "/data/*/*/*/cover.*") else "no cover"
    err, wall, peak = reading.run(binary, root, READ_QML % {"path": path, "pages": 2, "linger": 0}, 120)
    shown = pages_of(err)
    return "%s; %s; CPU %.1f s; peak MiB %s" % (
        cover, ", ".join("page %d %s in %d ms" % (i + 1, what, ms) for i, ms, what in shown) or "none shown",
        cpu_of(err) or 0, peak)


def restart_row(binary, root):
    path = root + "/every.pdf"
    heavy.write(path, EVERY_PAGE)
    if not imported(binary, root, path):
        return "import failed"
    err, _, _ = reading.run(binary, root, READ_QML % {"path": path, "pages": 1, "linger": 20000}, 120)
    first = cpu_of(err)
    err, _, _ = reading.run(binary, root, READ_QML % {"path": path, "pages": 1, "linger": 0}, 120)
    shown = pages_of(err)
    return "first run CPU %.1f s; after a restart: CPU %.1f s, first page %s in %s ms" % (
        first or 0, cpu_of(err) or 0, shown[0][2] if shown else "none", shown[0][1] if shown else "-")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--reference")
    ap.add_argument("--rows", default="map,restart")
    a = ap.parse_args()
    builds = ([("reference", a.reference)] if a.reference else []) + [("this", a.binary)]
    work = tempfile.mkdtemp(prefix="mappdf-")
    print("| row | build | outcome |")
    print("|---|---|---|")
    for row, fn in (("map", map_row), ("restart", restart_row)):
        if row not in a.rows.split(","):
            continue
        for name, binary in builds:
            root = os.path.join(work, "%s-%s" % (row, name))
            os.makedirs(root)
            print("| %s | %s | %s |" % (row, name, fn(os.path.abspath(binary), root)), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
