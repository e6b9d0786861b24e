#!/usr/bin/env python3
"""Imports a 400-page solid 7z comic (bench/helper-cost.py's comic400) into
the real program again and again while one of its picture helpers is killed
(SIGKILL) or stopped (SIGSTOP) a random 0-500 ms after the first appears:
the archive is then walked in parts, each part read ahead by the helper
while the program takes in the last, so the signal falls on a part, on the
reading ahead or between them. Every import must store the undisturbed
import's pages and cover, or be refused; prints the count of each outcome
(with the pages stored and the page files written).

    tools/walk-faults.py BIN [--runs N] [--seed S]
"""
import argparse, glob, importlib.util, os, random, shutil, signal, sqlite3, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("hc", os.path.join(HERE, "../bench/helper-cost.py"))
hc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(hc)

QML = hc.IMPORT_QML.replace("console.warn('FAILED')", "console.warn('FAILED ' + message)")


def helpers(binary):
    """The build's picture helpers: its launcher's forks, all but the oldest process."""
    found = []
    picture = os.path.join(os.path.dirname(binary), "harbour-quillora-picture")
    for folder in glob.glob("/proc/[0-9]*"):
        try:
            exe = os.readlink(folder + "/exe")
            stat = open(folder + "/stat").read()
        except OSError:
            continue
        if exe == picture:
            found.append((int(stat[stat.rindex(")") + 2:].split()[19]), int(folder[6:])))
    return [pid for _, pid in sorted(found)[1:]]


def outcome(run, root):
    for line in run.lines:
        if "FAILED" in line:
            return "refused: " + line.split("FAILED", 1)[1].strip()
        if "WALL" in line:
            db = sqlite3.connect(glob.glob(root + "/config/*/*/db/novel_info.db")[0])
            pages = db.execute("SELECT count(*) FROM unified_paragraph").fetchone()[0]
            files = len(glob.glob(root + "/**/*.png", recursive=True))
            return "stored %d pages, %d page files" % (pages, files)
    return "no answer"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="walk-faults-")
    counts = {}
    try:
        book = os.path.join(work, "pages400.cb7")
        hc.comic400(book)
        root = os.path.join(work, "plain")
        run = hc.Run(binary, hc.toolbooks.program_root(root, QML % {"path": book}), 120)
        print("undisturbed:", outcome(run, root))
        for i in range(args.runs):
            sig = signal.SIGKILL if i % 2 == 0 else signal.SIGSTOP
            delay = rng.uniform(0.0, 0.5)
            root = os.path.join(work, "run%d" % i)
            sent = []

            def signaller():
                start = time.time()
                while time.time() - start < 10:
                    if helpers(binary):
                        time.sleep(delay)
                        alive = helpers(binary)
                        if alive:
                            pid = rng.choice(alive)
                            try:
                                os.kill(pid, sig)
                                sent.append(pid)
                            except OSError:
                                pass
                        return
                    time.sleep(0.002)

            thread = threading.Thread(target=signaller)
            thread.start()
            run = hc.Run(binary, hc.toolbooks.program_root(root, QML % {"path": book}), 120)
            thread.join()
            for pid in sent:
                for s in (signal.SIGCONT, signal.SIGKILL):
                    try:
                        os.kill(pid, s)
                    except OSError:
                        pass
            key = ("kill" if sig == signal.SIGKILL else "stop", "signalled" if sent else "ended before the signal",
                   outcome(run, root))
            counts[key] = counts.get(key, 0) + 1
            shutil.rmtree(root, ignore_errors=True)
        for key, count in sorted(counts.items()):
            print(count, " | ".join(key))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
