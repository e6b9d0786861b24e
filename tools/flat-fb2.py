#!/usr/bin/env python3
"""Imports an FB2 of many flat sections (350,000 by default, 9.45 MB) into the
real program and prints the outcome, the time to it and to the first page,
CPU seconds and the peaks of the program's and its helpers' memory together
(RSS and PSS, sampled every 20 ms), under a 4 GiB address-space limit: one
peak up to the import's outcome, one from then to the first page.

The book is opened as the program's window opens one, from its chapter ids;
with --chapter-objects from the chapter objects instead, as a contents page
listing every chapter would.

    tools/flat-fb2.py BIN [--sections N] [--timeout S] [--reference BIN] [--chapter-objects]
"""
import argparse, os, re, shutil, subprocess, tempfile, threading, time

from importlib import util

HERE = os.path.dirname(os.path.abspath(__file__))
spec = util.spec_from_file_location("pdfreading", os.path.join(HERE, "pdf-reading.py"))
sampler = util.module_from_spec(spec)
spec.loader.exec_module(sampler)
toolbooks = sampler.toolbooks


def write(path, sections):
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">'
                '<description><title-info><book-title>Flat</book-title></title-info></description><body>\n')
        for n in range(sections):
            f.write("<section><p>%d</p></section>\n" % n)
        f.write("</body></FictionBook>\n")


# The reading window's first steps: the ids of the book's chapters, the first one opened.
IDS_QML = toolbooks.READER_QML.replace(
    "var list = core.getChaptersByNovelId(id);\n"
    "   for (var i = 0; i < list.length; ++i) if (list[i].title === 'Picture') chapter = list[i].id;\n"
    "   if (chapter === '') chapter = list[0].id;",
    "chapter = core.getChapterIdsByNovelId(id)[0];")
assert IDS_QML != toolbooks.READER_QML


def run(binary, root, book, timeout, objects=False):
    env = toolbooks.program_root(root, (toolbooks.READER_QML if objects else IDS_QML) % {"path": book})
    cmd = ["timeout", "-s", "KILL", str(timeout), "prlimit", "--as=%d" % (4 << 30),
           "/usr/bin/time", "-f", "CPU %U %S", binary]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Read as it comes, so that samples after the outcome count towards the opening.
    lines, imported = [], threading.Event()

    def read():
        for line in p.stderr:
            line = line.decode(errors="replace")
            lines.append(line)
            if "OUTCOME " in line:
                imported.set()
    reader = threading.Thread(target=read)
    reader.start()
    peaks = [[0, 0], [0, 0]]  # to the outcome, from then to the first page
    start = time.time()
    while p.poll() is None:
        sizes = [sampler.memory_kib(q) for q in toolbooks.tree(p.pid)]
        peak = peaks[1 if imported.is_set() else 0]
        for i in range(2):
            peak[i] = max(peak[i], sum(size[i] for size in sizes))
        time.sleep(0.02)
    reader.join()
    err = "".join(lines)
    wall = time.time() - start
    outcome = re.search(r"OUTCOME (\w+) (\d+)", err)
    page = re.search(r"PAGE (\d+)", err)
    cpu = re.search(r"CPU ([\d.]+) ([\d.]+)", err)
    cpu = "%.1f" % (float(cpu.group(1)) + float(cpu.group(2))) if cpu else "-"
    memory = ["%d / %d" % (peak[0] // 1024, peak[1] // 1024) if peak[0] else "-" for peak in peaks]
    if not outcome:
        status = "killed at %d s" % timeout if wall >= timeout else \
            "no outcome (%s)" % ("bad_alloc" if "bad_alloc" in err else "exit %s" % p.returncode)
        return (status, "-", "-", cpu) + tuple(memory)
    first = str(int(outcome.group(2)) + int(page.group(1))) if page else "-"
    return (outcome.group(1), outcome.group(2), first, cpu) + tuple(memory)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sections", type=int, default=350000)
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--reference")
    ap.add_argument("--chapter-objects", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="flatfb2-")
    builds = ([("reference", a.reference)] if a.reference else []) + [("this", a.binary)]
    print("| build | sections | bytes | outcome | ms to outcome | ms to first page (from the start) | CPU s "
          "| peak MiB RSS / PSS to the outcome (program + helpers) "
          "| peak MiB RSS / PSS from the outcome to the first page (program + helpers) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for b, (name, binary) in enumerate(builds):
        root = "%s/r%d" % (work, b)
        os.makedirs(root)
        book = root + "/flat.fb2"
        write(book, a.sections)
        r = run(os.path.abspath(binary), root, book, a.timeout, a.chapter_objects)
        print("| %s | %d | %d | %s | %s | %s | %s | %s | %s |" % ((name, a.sections, os.path.getsize(book)) + r),
              flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
