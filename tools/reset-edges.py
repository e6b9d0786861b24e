#!/usr/bin/env python3
"""Drives the real program through the edges of an application reset:

- a window (the stand-in, qml/harbour-quillora.qml) left open on a library
  of one book while a second copy of the program resets that library: what
  the window lists afterwards, whether the book still opens, what it says;
- a reset whose library folder cannot be changed (immutable, as root; read-
  only otherwise): its answer, and the books the next start lists once the
  folder can be changed again;
- a folder standing where the reset's mark goes: the reset's answer.

    tools/reset-edges.py BIN [--reference BIN]

Prints a Markdown table per build.
"""
import argparse, os, re, shutil, subprocess, tempfile, time

import toolbooks
from toolbooks import WINDOW_DRIVER

HERE = os.path.dirname(os.path.abspath(__file__))
REAL_QML = os.path.join(HERE, "..", "qml", "harbour-quillora.qml")


RESET_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 ApplicationCore { id: core
  onApplicationResetFinished: {
   console.warn('RESET ' + success + ' ' + (core.getResetMessage ? core.getResetMessage() : '-'))
   core.quitApplication() }
 }
 Timer { interval: 0; running: true; onTriggered: core.resetApplication() }
}
"""

LIST_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 ApplicationCore { id: core }
 Timer { interval: 0; running: true; onTriggered: { console.warn('LISTED ' + core.getNovelList().length); core.quitApplication() } }
}
"""

# The window lists the library, waits while the other copy resets, then
# tries the book it listed: "BEFORE n", "AFTER n", "OPENED yes|no", "SAID text".
WINDOW = WINDOW_DRIVER + """
  property int step: 0
  property var listed: []
  Timer {
    interval: 500; repeat: true; running: window.status === Loader.Ready
    onTriggered: {
      var root = window.item
      var library = find(root, "library")
      step++
      if (step === 2) { listed = library.model; console.warn("BEFORE " + library.count) }
      if (step === 30) {
        console.warn("AFTER " + library.count)
        if (listed.length > 0) root.openBook(listed[0].id)
      }
      if (step === 32) {
        console.warn("OPENED " + (root.openBookId !== "" ? "yes" : "no"))
        console.warn("SAID " + find(root, "importStatus").text)
        var items = root.resources
        for (var i = 0; i < items.length; ++i)
          if (items[i].quitApplication) { items[i].quitApplication(); return }
      }
    }
  }
}
"""


def run(binary, root, qml, timeout=120):
    env = toolbooks.program_root(root, qml)
    p = subprocess.run(["timeout", "-s", "KILL", str(timeout), binary], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return p.stderr.decode(errors="replace")


def said(pattern, err):
    found = re.search(pattern, err)
    return found.group(1) if found else "-"


def library(binary, root):
    book = root + "/book.txt"
    with open(book, "w", encoding="utf-8") as f:
        f.write("第一章\n正文。\n")
    return said(r"OUTCOME (.*)", run(binary, root, toolbooks.IMPORT_QML % {"path": book}))


def other_copy(binary, root):
    library(binary, root)
    env = toolbooks.program_root(root, "")
    with open(REAL_QML) as f:
        real = f.read()
    with open(root + "/share/qml/Window.qml", "w") as f:
        f.write(real)
    with open(root + "/share/qml/harbour-quillora.qml", "w") as f:
        f.write(WINDOW)
    window = subprocess.Popen(["timeout", "-s", "KILL", "120", binary], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    time.sleep(4)
    other = root + "/other"
    os.makedirs(other + "/share/qml")
    with open(other + "/share/qml/harbour-quillora.qml", "w") as f:
        f.write(RESET_QML)
    reset = subprocess.run(["timeout", "-s", "KILL", "60", binary], env=dict(env, QUILLORA_DATA_ROOT=other + "/share"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode(errors="replace")
    err = window.communicate()[1].decode(errors="replace")
    return "other copy: %s; window listed %s, then %s; opened %s; says \"%s\"" % (
        said(r"RESET (\w+)", reset), said(r"BEFORE (\d+)", err), said(r"AFTER (\d+)", err),
        said(r"OPENED (\w+)", err), said(r"SAID (.*)", err))


def locked_library(binary, root):
    library(binary, root)
    db = root + "/config/com.tivex/harbour-Quillora/db"
    root_user = os.geteuid() == 0
    subprocess.run(["chattr", "+i", db] if root_user else ["chmod", "a-w", db], check=True)
    answer = said(r"RESET (.*)", run(binary, root, RESET_QML))
    subprocess.run(["chattr", "-i", db] if root_user else ["chmod", "u+w", db], check=True)
    return "reset: %s; next start lists %s" % (answer, said(r"LISTED (\d+)", run(binary, root, LIST_QML)))


def folder_at_mark(binary, root):
    library(binary, root)
    os.makedirs(root + "/config/com.tivex/harbour-Quillora.reset/inner")
    err = run(binary, root, RESET_QML)
    return "reset: %s; the log names it: %s" % (said(r"RESET (.*)", err),
                                                "yes" if "harbour-Quillora.reset" in err else "no")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--reference")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="resetedges-")
    builds = ([("reference", a.reference)] if a.reference else []) + [("this", a.binary)]
    print("| case | build | what happened |")
    print("|---|---|---|")
    for c, (case, step) in enumerate([("reset by another copy", other_copy), ("library folder locked", locked_library),
                                      ("folder at the mark", folder_at_mark)]):
        for b, (name, binary) in enumerate(builds):
            root = "%s/c%d-%d" % (work, c, b)
            os.makedirs(root)
            print("| %s | %s | %s |" % (case, name, step(os.path.abspath(binary), root)), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
