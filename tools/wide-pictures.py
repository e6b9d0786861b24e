#!/usr/bin/env python3
"""Starts the real program over books whose one drawing is sized near 2^31
(an EPUB and a CBZ each), imports the book and opens the drawing's page,
and reports what an undefined-behaviour sanitizer said on the way: build
the program with -fsanitize=undefined first, its helpers beside it. A
helper's reports go nowhere (its standard error is closed), so every
process halts at its first: a helper that halts fails its picture, which
then shows no page.

    tools/wide-pictures.py BIN [--timeout S]

Per row, in a fresh HOME/XDG tree: the outcome, whether the page was shown
and the sanitizer's reports (each "runtime error" line); a Markdown table.
"""
import argparse, os, re, subprocess, tempfile

import toolbooks
from importlib import util

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = util.spec_from_file_location("svgbudget", os.path.join(HERE, "svg-budget.py"))
svgbudget = util.module_from_spec(_spec)
_spec.loader.exec_module(svgbudget)

DRAWINGS = [("2,000,000,000 wide, 1 high", "2000000000", "1"),
            ("1 wide, 2,000,000,000 high", "1", "2000000000"),
            ("2^31 - 1 wide, 2^30 + 1 high", "2147483647", "1073741825")]


def svg(width, height):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%s" height="%s">'
            '<rect width="10" height="10" fill="#369"/></svg>' % (width, height))


def run(binary, root, book, timeout):
    env = toolbooks.program_root(root, toolbooks.READER_QML % {"path": book})
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    p = subprocess.run(["timeout", "-s", "KILL", str(timeout), binary], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    err = p.stderr.decode(errors="replace")
    outcome = re.search(r"OUTCOME (\w+)", err)
    reports = [line.strip() for line in err.splitlines() if "runtime error" in line or "解码进程崩溃" in line]
    return (outcome.group(1) if outcome else "none (exit %s)" % p.returncode,
            "yes" if re.search(r"^.*PAGE \d+", err, re.M) else "no", "; ".join(reports) or "none")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--timeout", type=int, default=60)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="widepictures-")
    print("| drawing | book | outcome | page shown | sanitizer reports |")
    print("|---|---|---|---|---|")
    for n, (name, width, height) in enumerate(DRAWINGS):
        for kind in ("epub", "cbz"):
            root = "%s/r%d-%s" % (work, n, kind)
            os.makedirs(root)
            book = "%s/book.%s" % (root, kind)
            if kind == "epub":
                svgbudget.epub(book, svg(width, height), False)
            else:
                svgbudget.cbz(book, svg(width, height))
            print("| %s | %s | %s | %s | %s |" % ((name, kind.upper()) + run(os.path.abspath(a.binary), root, book,
                                                                               a.timeout)), flush=True)


if __name__ == "__main__":
    main()
