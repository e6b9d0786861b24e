#!/usr/bin/env python3
"""Reads a picture book in the real program once its decoding helper is gone:
the book is imported by BIN with its helper beside it, then BIN copied alone
to another folder opens it and turns 250 pages (across chapters), and
imports it again.

    tools/helper-gone.py BIN [--reference BIN] [--turns N] [--timeout S]

Per build: pages turned, the lines the log has of the helper not starting
and of pictures failing to load, and the message the import is refused with;
a Markdown table.
"""
import argparse, os, re, shutil, subprocess, tempfile
from importlib import util

import toolbooks

HERE = os.path.dirname(os.path.abspath(__file__))
spec = util.spec_from_file_location("svgbudget", os.path.join(HERE, "svg-budget.py"))
driver = util.module_from_spec(spec)
spec.loader.exec_module(driver)


# Turns pages through the chapters of the imported book, then imports it again.
TURN_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property var list: []
 property int chapter: 0
 property int page: 0
 property int turned: 0
 property string token: ""
 property string id: Qt.md5(%(path)r)
 function open() {
  token = core.openBookForReading(id, list[chapter].id, 0, -1.0, 20, 0, 360, 480, '#000000', '#ffffff', '') }
 function done() { console.warn('TURNED ' + turned); core.importNovel(%(path)r) }
 ApplicationCore { id: core
  onNovelImportSucceeded: { console.warn('OUTCOME ok'); core.quitApplication() }
  onNovelImportFailed: { console.warn('OUTCOME ' + message); core.quitApplication() }
  onPoolPageRendered: if (chapterId === list[chapter].id && pageIndex === page) {
   if (turned >= %(turns)d) { done(); return }
   turned++
   if (page + 1 < core.getChapterPageCount(chapterId)) { page++; core.poolReportPageTurn(chapterId, page, token) }
   else if (chapter + 1 < list.length) { chapter++; page = 0; open() }
   else { done() } }
 }
 Timer { interval: 0; running: true; onTriggered: { list = core.getChaptersByNovelId(id); open() } }
}
"""


def run(binary, root, qml, timeout):
    env = toolbooks.program_root(root, qml)
    p = subprocess.run(["timeout", "-s", "KILL", str(timeout), binary], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return p.stderr.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--reference")
    ap.add_argument("--turns", type=int, default=250)
    ap.add_argument("--timeout", type=int, default=300)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="helpergone-")
    builds = ([("reference", a.reference)] if a.reference else []) + [("this", a.binary)]
    print("| build | pages turned | helper-start lines | picture-failure lines | import again |")
    print("|---|---|---|---|---|")
    for b, (name, binary) in enumerate(builds):
        root = "%s/r%d" % (work, b)
        os.makedirs(root + "/alone")
        book = root + "/pages.cbz"
        toolbooks.cbz(book, [("p%03d.png" % i, driver.png(64 + i)) for i in range(a.turns + 10)])
        err = run(os.path.abspath(binary), root, toolbooks.IMPORT_QML % {"path": book}, a.timeout)
        if "OUTCOME ok" not in err:
            print("| %s | import failed | | | |" % name)
            continue
        alone = root + "/alone/harbour-quillora"
        shutil.copy(os.path.abspath(binary), alone)
        err = run(alone, root, TURN_QML % {"path": book, "turns": a.turns}, a.timeout)
        turned = re.search(r"TURNED (\d+)", err)
        outcome = re.search(r"OUTCOME (.*)", err)
        print("| %s | %s | %d | %d | %s |" % (name, turned.group(1) if turned else "-", err.count("无法启动解码进程"),
                                              err.count("图片加载失败"), outcome.group(1) if outcome else "-"), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
