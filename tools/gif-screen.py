#!/usr/bin/env python3
"""Gives the real program a 35-byte GIF whose logical screen is 7000x7000 and
whose one frame is 1x1, as an EPUB's picture and as a CBZ's first page:
imports the book, then opens the picture's page.

    tools/gif-screen.py BIN [--reference BIN] [--timeout S]

Per row, in a fresh HOME/XDG tree: the outcome, ms to it, ms to the first
page, CPU seconds and peak RSS of the program and its helpers; a Markdown
table.
"""
import argparse, os, shutil, struct, tempfile, zipfile
from importlib import util

import toolbooks

HERE = os.path.dirname(os.path.abspath(__file__))
spec = util.spec_from_file_location("svgbudget", os.path.join(HERE, "svg-budget.py"))
driver = util.module_from_spec(spec)
spec.loader.exec_module(driver)


def gif(screen, frame):
    """A GIF of one frame at the top left of its logical screen."""
    return (b"GIF89a" + struct.pack("<HH", screen, screen) + b"\x80\0\0" + b"\0\0\0\xff\xff\xff" +
            b"," + struct.pack("<HHHH", 0, 0, frame, frame) + b"\0" + b"\x02\x02\x44\x01\0" + b";")


def books(root, picture):
    epub = root + "/screen.epub"
    toolbooks.epub(epub, [("g", "g.gif", "image/gif")], '<p>Before.</p><p><img src="g.gif" alt="G"/></p>',
                   {"g.gif": picture})
    cbz = root + "/screen.cbz"
    with zipfile.ZipFile(cbz, "w") as z:
        z.writestr("001.gif", picture)
        z.writestr("002.png", driver.png(64))
    return [("EPUB picture", epub), ("CBZ first page", cbz)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--reference")
    ap.add_argument("--timeout", type=int, default=120)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="gifscreen-")
    picture = gif(7000, 1)
    builds = ([("reference", a.reference)] if a.reference else []) + [("this", a.binary)]
    print("GIF of %d bytes, logical screen 7000x7000, one 1x1 frame" % len(picture))
    print("| book | build | outcome | ms to outcome | ms to first page | CPU s | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    for b, (name, binary) in enumerate(builds):
        for n in range(2):
            root = "%s/r%d-%d" % (work, b, n)
            os.makedirs(root)
            row, book = books(root, picture)[n]
            r = driver.run(os.path.abspath(binary), root, book, a.timeout, work + "/none/x")
            print("| %s | %s | %s | %s | %s | %s | %s |" % ((row, name) + tuple(r[:5])), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
