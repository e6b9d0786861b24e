#!/usr/bin/env python3
"""Imports a comic in the real program over and over while each launcher's
first fork of a helper is held, as a descheduled launcher's is: strace
delays the launcher's clone() by --hold-ms (1,500 unless given), on its
return (the helper exists, its launcher has not answered) or, with
--before, on its entry (no helper yet). The program waits 1 s for a
launcher's answer.

    tools/late-launcher.py BIN [--imports 30] [--hold-ms 1500] [--before] [--book PATH]

Per build: imports stored and refused (with their messages), launches
held, and, while each import's outcome is fresh, the program's helpers
(its children that are not launchers: one is expected, two at most) and
its children ended but never reaped; a Markdown table. The book is a
stored RAR of 120 pages (bench/helper-cost.py's) unless --book names one.
Needs root (strace attaches to the program's children).
"""
import argparse, os, re, subprocess, tempfile, threading, time
from importlib import util

import toolbooks

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = util.spec_from_file_location("helpercost", os.path.join(HERE, "../bench/helper-cost.py"))
helpercost = util.module_from_spec(_spec)
_spec.loader.exec_module(helpercost)

LAUNCHER_NAME = "quillora-launch"

# Imports the book; its outcome is said, then the program stays a second
# for its children to be counted.
IMPORT_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 ApplicationCore { id: core
  onNovelImportSucceeded: { console.warn('OUTCOME ok'); quit.start() }
  onNovelImportFailed: { console.warn('OUTCOME ' + message); quit.start() }
 }
 Timer { id: quit; interval: 1000; onTriggered: core.quitApplication() }
 Timer { interval: 0; running: true; onTriggered: core.importNovel(%(path)r) }
}
"""


def stat(pid):
    """(state, parent, group, session) of pid, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    except (OSError, IndexError, ValueError):
        return None


def children(pid):
    """pid's children, zombies included: (pid, name, state)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        s = stat(int(entry))
        if s is None or s[1] != pid:
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                name = f.read().strip()
        except OSError:
            name = ""
        out.append((int(entry), name, s[0]))
    return out


def is_launcher(pid, name):
    # A launcher is started with the argument, and leads a group of its own
    # in the program's session from its exec on (it names itself later); a
    # helper it forks keeps both its name and its command line, but leaves
    # for a session of its own.
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            launcher = b"--launcher" in f.read().split(b"\0")
    except OSError:
        return False
    s = stat(pid)
    return (launcher or name == LAUNCHER_NAME) and s is not None and s[2] == pid and s[3] != pid


class Holder(threading.Thread):
    """Attaches strace to every launcher of the program as it starts."""

    def __init__(self, program, hold_ms, before, logs):
        super().__init__(daemon=True)
        self.program, self.hold_ms, self.before, self.logs = program, hold_ms, before, logs
        self.seen, self.tracers, self.stop = set(), [], False

    def run(self):
        when = "delay_enter" if self.before else "delay_exit"
        while not self.stop and self.program.poll() is None:
            for pid, name, state in children(self.program.pid):
                if pid in self.seen or state == "Z" or not is_launcher(pid, name):
                    continue
                self.seen.add(pid)
                log = os.path.join(self.logs, "launcher-%d" % pid)
                self.tracers.append(subprocess.Popen(
                    ["strace", "-qq", "-p", str(pid), "-o", log, "-e", "trace=clone",
                     "-e", "inject=clone:%s=%d:when=1" % (when, self.hold_ms * 1000)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(0.0005)

    def held(self):
        """Launches held: clones the tracers saw."""
        count = 0
        for name in os.listdir(self.logs):
            with open(os.path.join(self.logs, name), errors="replace") as f:
                count += sum(1 for line in f if "clone(" in line)
        return count


def one_import(binary, book, hold_ms, before):
    root = tempfile.mkdtemp(prefix="late-launcher-")
    logs = os.path.join(root, "strace")
    os.makedirs(logs)
    env = toolbooks.program_root(root, IMPORT_QML % {"path": book})
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    holder = Holder(p, hold_ms, before, logs)
    holder.start()
    outcome, helpers, unreaped = "timeout", 0, 0
    deadline = time.time() + 300
    for raw in p.stderr:
        line = raw.decode(errors="replace")
        m = re.search(r"OUTCOME (.*)", line)
        if m:
            outcome = m.group(1).strip()
            found = children(p.pid)
            helpers = sum(1 for pid, name, state in found if state != "Z" and not is_launcher(pid, name))
            unreaped = sum(1 for _, _, state in found if state == "Z")
        if time.time() > deadline:
            p.kill()
            break
    p.wait()
    holder.stop = True
    holder.join(5)
    for tracer in holder.tracers:
        tracer.wait()
    held = holder.held()
    subprocess.run(["rm", "-rf", root])
    return outcome, helpers, unreaped, held


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="+")
    ap.add_argument("--imports", type=int, default=30)
    ap.add_argument("--hold-ms", type=int, default=1500)
    ap.add_argument("--before", action="store_true")
    ap.add_argument("--book", default="")
    a = ap.parse_args()
    books = tempfile.mkdtemp(prefix="late-launcher-books-")
    book = a.book or os.path.join(books, "comic.cbr")
    if not a.book:
        helpercost.cbr(book)
    print("| build | stored | refused | launches held | most helpers after an import | children never reaped |")
    print("|---|---|---|---|---|---|")
    for binary in a.binary:
        stored, refused, held, most, unreaped = 0, {}, 0, 0, 0
        for _ in range(a.imports):
            outcome, helpers, zombies, holds = one_import(os.path.abspath(binary), book, a.hold_ms, a.before)
            if outcome == "ok":
                stored += 1
            else:
                refused[outcome] = refused.get(outcome, 0) + 1
            held += holds
            most = max(most, helpers)
            unreaped += zombies
        said = ", ".join("%d× %s" % (n, m) for m, n in refused.items()) or "0"
        print("| %s | %d | %s | %d | %d | %d |" % (binary, stored, said, held, most, unreaped))
    subprocess.run(["rm", "-rf", books])


if __name__ == "__main__":
    main()
