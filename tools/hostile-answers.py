#!/usr/bin/env python3
"""Reads a comic in the real program beside a helper that answers as a
helper taken over might (tests/helper's tst_decodeservice_standin), and
watches what the program holds of its answers.

    tools/hostile-answers.py BIN STANDIN [--pages N] [--timeout S]

Rows, each a CBZ of N pages after a good first page, paged through to its
end in a fresh HOME/XDG tree, BIN copied beside the stand-in (the program
looks for its helper beside itself only):
  1 GiB memory     every page answered with its rows in a sealed memory
                   file of 1 GiB (sparse past the rows)
  two descriptors  every page answered in shared memory with a second
                   memory file beside it
  good             every page answered in order, for comparison

Per row: pages shown, the program's peak shared memory (RssShmem) and peak
resident size, its open descriptors while it pages (first and last seen, and
the most), helpers started, answers the log refuses, and how it ended; a
Markdown table.
"""
import argparse, importlib.util, os, re, shutil, subprocess, tempfile, time

import toolbooks

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("decodebudget", os.path.join(HERE, "decode-budget.py"))
decodebudget = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(decodebudget)

ROWS = (("1 GiB memory", b"oversized"), ("two descriptors", b"two-descriptors"), ("good", b"good"))


def status(pid):
    """RssShmem and VmRSS in KiB, and the open descriptors, of pid now."""
    try:
        with open("/proc/%d/status" % pid) as f:
            text = f.read()
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None
    fields = [re.search(name + r":\s+(\d+)", text) for name in ("RssShmem", "VmRSS")]
    # Gone meanwhile: a zombie has no memory to show.
    return None if None in fields else (int(fields[0].group(1)), int(fields[1].group(1)), fds)


def run(binary, standin, root, command, pages, timeout):
    os.makedirs(root + "/bin")
    shutil.copy(binary, root + "/bin/harbour-quillora")
    shutil.copy(standin, root + "/bin/harbour-quillora-decode")
    book = root + "/book.cbz"
    # Words after the command tell the pages apart.
    toolbooks.cbz(book, [("p000.png", b"good")]
                  + [("p%03d.png" % i, command + b" %d" % i) for i in range(1, pages + 1)])
    qml = decodebudget.PAGING_QML % {"path": book, "passes": 1, "turns": pages}
    env = toolbooks.program_root(root, qml)
    p = subprocess.Popen(["timeout", "-s", "KILL", str(timeout), root + "/bin/harbour-quillora"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # timeout execs nothing: the program is its child.
    program = None
    shmem = rss = most = 0
    first = last = None
    helpers = set()
    lines = []
    os.set_blocking(p.stderr.fileno(), False)
    pending = b""
    while p.poll() is None:
        if program is None:
            kids = [int(t) for t in open("/proc/%d/task/%d/children" % (p.pid, p.pid)).read().split()]
            program = kids[0] if kids else None
        chunk = p.stderr.read() or b""
        pending += chunk
        *done, pending = pending.split(b"\n")
        lines += [l.decode(errors="replace") for l in done]
        if program:
            helpers |= decodebudget.helper_pids(program)
            now = status(program)
            # Descriptors while it pages: from the import's end to the last page.
            reading = any("OUTCOME" in l for l in lines) and not any("PAGED" in l for l in lines)
            if now:
                shmem, rss = max(shmem, now[0]), max(rss, now[1])
            if now and reading:
                most = max(most, now[2])
                last = now[2]
                if first is None:
                    first = now[2]
        time.sleep(0.02)
    lines += [l.decode(errors="replace") for l in (pending + (p.stderr.read() or b"")).split(b"\n")]
    err = "\n".join(lines)
    paged = re.search(r"PAGED (\d+)", err)
    ended = "exit %d" % p.returncode if p.returncode >= 0 else "signal %d" % -p.returncode
    return (paged.group(1) if paged else "-", shmem / 1024, rss / 1024, first, last, most, len(helpers), ended,
            len(re.findall(r"回答不合规", err)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("standin")
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--timeout", type=int, default=600)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="hostileanswers-")
    print("| answers | pages shown | peak shared memory MiB | peak RSS MiB | descriptors paging: first | last "
          "| most | helpers | answers refused (log) | end |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n, (name, command) in enumerate(ROWS):
        r = run(os.path.abspath(a.binary), os.path.abspath(a.standin), "%s/r%d" % (work, n), command, a.pages,
                a.timeout)
        print("| %s | %s | %.1f | %.0f | %s | %s | %d | %d | %d | %s |" % ((name,) + r[:7] + (r[8], r[7])), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
