#!/usr/bin/env python3
"""Imports two large PDFs into the real program in one session and reads
the first page of each, one after the other: each book is 20 pages of one
3 MB unfiltered picture (60 MB), as scanned books often are.

    tools/large-pdfs.py BIN [--pages N] [--side PIXELS] [--timeout S]

Prints each step's outcome (the import's message when it fails) and its
ms, how many pages were said to be over the budget, then the CPU seconds
and the peaks of the program's and its helpers' memory together (RSS / PSS,
sampled every 20 ms).
"""
import argparse, os, re, shutil, tempfile
from importlib import util

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = util.spec_from_file_location("pdfreading", os.path.join(HERE, "pdf-reading.py"))
pdfreading = util.module_from_spec(_spec)
_spec.loader.exec_module(pdfreading)

SESSION_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property var paths: %(paths)s
 property int step: 0
 property double t0: 0
 property string chapter: ""
 function next() {
  t0 = Date.now();
  if (step < paths.length) { core.importNovel(paths[step]); return }
  var book = step - paths.length;
  if (book >= paths.length) { core.quitApplication(); return }
  var id = Qt.md5(paths[book]); var list = core.getChaptersByNovelId(id);
  if (list.length === 0) { console.warn('STEP read' + book + ' none'); step++; next(); return }
  chapter = list[0].id;
  core.openBookForReading(id, chapter, 0, -1.0, 20, 0, 360, 480, '#000000', '#ffffff', '');
 }
 ApplicationCore { id: core
  onNovelImportSucceeded: { console.warn('STEP import' + step + ' ok ' + (Date.now() - t0)); step++; next() }
  onNovelImportFailed: { console.warn('STEP import' + step + ' failed:' + message + ' ' + (Date.now() - t0)); step++; next() }
  onPoolPageRendered: if (chapterId === chapter && pageIndex === 0) {
   chapter = ""; console.warn('STEP read' + (step - paths.length) + ' page ' + (Date.now() - t0)); step++; next() }
 }
 Timer { interval: 0; running: true; onTriggered: next() }
}
"""


def write_pdf(path, pages, side, tag):
    """pages pages of side points, each one uncompressed RGB picture of side
    x side pixels filling it."""
    with open(path, "wb") as f:
        offsets = []

        def obj(body):
            offsets.append(f.tell())
            f.write(b"%d 0 obj\n" % len(offsets) + body + b"\nendobj\n")

        f.write(b"%PDF-1.4\n")
        kids = b" ".join(b"%d 0 R" % (3 + 3 * i) for i in range(pages))
        obj(b"<< /Type /Catalog /Pages 2 0 R >>")
        obj(b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, kids))
        for i in range(pages):
            pixels = bytes([(tag * 40 + i * 7 + x) % 256 for x in range(side * 3)]) * side
            content = b"q %d 0 0 %d 0 0 cm /I Do Q" % (side, side)
            obj(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /I %d 0 R >> >> "
                b"/Contents %d 0 R >>" % (side, side, 5 + 3 * i, 4 + 3 * i))
            obj(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
            obj(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (side, side, len(pixels)) + pixels + b"\nendstream")
        xref = f.tell()
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1))
        f.write(b"".join(b"%010d 00000 n \n" % o for o in offsets))
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offsets) + 1, xref))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--pages", type=int, default=20)
    ap.add_argument("--side", type=int, default=1000)
    ap.add_argument("--timeout", type=int, default=240)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="largepdfs-")
    paths = []
    for i in range(2):
        paths.append("%s/book%d.pdf" % (work, i + 1))
        write_pdf(paths[-1], a.pages, a.side, i)
    root = work + "/root"
    os.makedirs(root)
    err, wall, peak = pdfreading.run(os.path.abspath(a.binary), root, SESSION_QML % {"paths": repr(paths)}, a.timeout)
    print("| step | outcome | ms |")
    print("|---|---|---|")
    for step, outcome, ms in re.findall(r"STEP (\S+) (.*) (\d+)$", err, re.M):
        print("| %s | %s | %s |" % (step, outcome, ms))
    print("\npages said to be over the budget: %d" % err.count("页面超出处理预算"))
    cpu = re.search(r"CPU ([\d.]+) ([\d.]+)", err)
    print("%.1f MB each; wall %.1f s; CPU %s s; peak MiB RSS / PSS (program + helpers) %s" % (
        os.path.getsize(paths[0]) / 1e6, wall, "%.1f" % (float(cpu.group(1)) + float(cpu.group(2))) if cpu else "-",
        peak))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
