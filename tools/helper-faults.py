#!/usr/bin/env python3
"""Imports a PDF into the real program again and again while its decoding
helpers are killed (SIGKILL) or stopped (SIGSTOP) at random moments of the
import, and counts the imports that stored other facts than an undisturbed
one (title, author, the cover's bytes, chapters and pages).

    tools/helper-faults.py BIN [--runs N] [--book PDF] [--pad MB] [--seed S]
    tools/helper-faults.py BIN --every [--runs N]

With --every, every helper is killed as soon as it shows until the import
ends, from its start in half the runs and from a random moment of it in the
other half, in N imports of a comic (CBZ of pages of distinct colours) and N
of the PDF: each import must store the undisturbed import's cover or be
refused; one that stores another cover, or none, is counted and listed.

The book (tests/data/pdf/outline.pdf unless named) is padded with a stream
of --pad MB (default 30) in an update of its own, so that the helper's
requests last long enough to be hit.

Each run starts the program in a fresh HOME/XDG tree; half the runs kill a
helper, half stop one, at a random moment within the undisturbed import's
time from its first helper on; a run whose import ended before the signal
is made again (and said how often). Prints one line per signal: runs, imports that
succeeded with the undisturbed facts, imports refused, imports that stored
other facts (each listed), helper signals sent.

    tools/helper-faults.py BIN --start-stops [--runs N] [--seed S]
    tools/helper-faults.py BIN --silent STANDIN

Stops (SIGSTOP) one of the program's children, a helper or a launcher, as
soon as it is seen or a random 0-15 ms after it appeared, often before its exec, in N imports
(default 20) of a CBZ and of the PDF each, and the program quits once the
import said its outcome. Prints per format: runs, children stopped before
and after their exec, imports that ended within 30 s, quits that took at
most 2 s, children left alive, and the outcomes.

With --silent, a copy of BIN imports a 3,000-page CBZ whose helpers (the
test stand-in STANDIN, build/tests/helper/tst_decodeservice_standin, as
both) read each request and never answer; prints the time and the outcome.
"""
import argparse, hashlib, os, random, re, signal, sqlite3, struct, subprocess, sys, tempfile, threading, time, shutil, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HERE = os.path.dirname(os.path.abspath(__file__))
QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 ApplicationCore { id: core
  onNovelImportSucceeded: { console.warn('RESULT ok'); core.quitApplication() }
  onNovelImportFailed: { console.warn('RESULT ' + message); core.quitApplication() }
 }
 Timer { interval: 0; running: true; onTriggered: core.importNovel(%r) }
}
"""


def helpers(root_pid):
    """The decoding and picture helpers among root_pid's children now (their
    launchers are children too, named apart)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                line = f.read()
            if int(line[line.rindex(")") + 2:].split()[1]) != root_pid:
                continue
            # A launcher makes helpers and serves none: not one of them.
            if line[line.index("(") + 1:line.rindex(")")] == "quillora-launch":
                continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read()
            # The pictures' helper too, which comics use.
            if b"harbour-quillora-decode" in command or b"harbour-quillora-picture" in command:
                found.append(int(name))
        except (OSError, ValueError):
            pass
    return found


def padded(book, out, megabytes):
    """The book with a stream of that many megabytes added in an update."""
    with open(book, "rb") as f:
        pdf = f.read()
    at = pdf.rindex(b"startxref")
    previous = pdf[at + 9:].split()[0]
    info = re.findall(rb"/Info\s+\d+\s+\d+\s+R", pdf)
    size = megabytes << 20
    obj = b"\n900 0 obj\n<< /Length %d >>\nstream\n" % size + b"q" * size + b"\nendstream\nendobj\n"
    xref = len(pdf) + len(obj)
    with open(out, "wb") as f:
        f.write(pdf + obj + b"xref\n900 1\n%010d 00000 n \ntrailer\n<< /Size 901 /Root 1 0 R %s /Prev %s >>\n"
                b"startxref\n%d\n%%%%EOF\n" % (len(pdf) + 1, info[-1] if info else b"", previous, xref))


def facts(root, book_id):
    db = root + "/config/com.tivex/harbour-Quillora/db/novel_info.db"
    if not os.path.exists(db):
        return None
    con = sqlite3.connect(db)
    try:
        row = con.execute("SELECT title, author, cover_path, chapters_count FROM novel_info WHERE id=?",
                          (book_id,)).fetchone()
        pages = con.execute("SELECT COUNT(*) FROM unified_paragraph WHERE novel_id=?", (book_id,)).fetchone()[0]
    finally:
        con.close()
    if not row:
        return None
    cover = None
    if row[2] and os.path.exists(row[2]):
        with open(row[2], "rb") as f:
            cover = hashlib.md5(f.read()).hexdigest()[:12]
    return (row[0], row[1], cover, row[3], pages)


def png(width, height, rgb):
    """A PNG of one colour."""
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def comic(out, pages=12):
    """A CBZ whose pages each have a colour of their own: a later page taken
    for the cover shows in its bytes."""
    import toolbooks
    toolbooks.cbz(out, [("p%02d.png" % i, png(600, 900, (20 * i, 255 - 20 * i, 90))) for i in range(pages)])


def run(binary, work, n, book, sig, rnd, window=0.15, every=False):
    """One import; sig None imports undisturbed; every: each helper is sent
    sig as soon as it shows, from window seconds after the first one showed
    until the import ends. Returns (outcome, facts, signals sent, seconds)."""
    root = "%s/r%d" % (work, n)
    os.makedirs(root + "/share/qml")
    path = root + "/book" + os.path.splitext(book)[1]
    shutil.copy(book, path)
    with open(root + "/share/qml/harbour-quillora.qml", "w") as f:
        f.write(QML % path)
    env = dict(os.environ, HOME=root + "/home", XDG_CONFIG_HOME=root + "/config", XDG_DATA_HOME=root + "/data",
               XDG_CACHE_HOME=root + "/cache", QUILLORA_DATA_ROOT=root + "/share", QT_QPA_PLATFORM="offscreen",
               QT_QUICK_BACKEND="software", LANG="C.UTF-8")
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # stderr is read as it comes, so that a signal counts only when it
    # reached a helper before the import said how it ended.
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(p.stderr), daemon=True)
    reader.start()
    sent = 0
    # A moment into the import, the newest helper alive then.
    delay = rnd.uniform(0, window) if sig is not None else None
    first = None
    deadline = time.time() + 60
    while every and p.poll() is None and time.time() < deadline:
        if any(b"RESULT" in line for line in lines):
            break
        alive = helpers(p.pid)
        if alive and first is None:
            first = time.time()
        # From that moment after the first helper showed, each one dies.
        for pid in alive if alive and time.time() >= first + window else []:
            try:
                os.kill(pid, sig)
                sent += 1
            except OSError:
                pass
        time.sleep(0.0005)
    while not every and p.poll() is None and time.time() < deadline and not sent:
        alive = helpers(p.pid)
        if alive and first is None:
            first = time.time()
        if delay is not None and first is not None and time.time() >= first + delay and alive:
            if any(b"RESULT" in line for line in lines):
                break
            try:
                os.kill(max(alive), sig)
                sent += 1
            except OSError:
                pass
        time.sleep(0.001)
    p.wait(timeout=300)
    took = time.time() - first if first is not None else 0
    reader.join(timeout=10)
    err = b"".join(lines)
    outcome = re.search(rb"RESULT (.*)", err)
    outcome = outcome.group(1).decode("utf-8", "replace") if outcome else "none"
    return outcome, facts(root, hashlib.md5(path.encode()).hexdigest()), sent, took


def grey_png(width, height, shade):
    """A plain grey PNG."""
    import struct, zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + bytes([shade]) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def children(pid, tasks):
    """The program's children now, its helpers and launchers, read from the
    threads in tasks (refreshed when empty): quickly enough to see a child
    before its exec now and then."""
    if not tasks:
        try:
            tasks.extend(os.listdir("/proc/%d/task" % pid))
        except OSError:
            return []
    found = []
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def start_stop(binary, root, book, rnd):
    """One import whose helper or launcher is stopped early in its start.
    Returns (stopped before its exec or None, outcome, seconds to the
    outcome or None, seconds to quit after it or None, children left)."""
    import toolbooks
    env = toolbooks.program_root(root, toolbooks.IMPORT_QML % {"path": book})
    started = time.time()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []

    def read():
        for line in p.stderr:
            lines.append((time.time(), line))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # The first, second or third child to appear is stopped, a moment into
    # its life; half of them at once, as a start's exec comes within a
    # millisecond or two. An import that starts fewer is not stopped.
    target, delay = rnd.randrange(3), rnd.choice((0, rnd.uniform(0, 0.015)))
    seen, order, before_exec, stopped = set(), [], None, False
    tasks, rounds = [], 0
    while p.poll() is None and time.time() < started + 60:
        now = time.time()
        rounds += 1
        if rounds % 10 == 0:
            del tasks[:]
        for c in children(p.pid, tasks):
            if c not in seen:
                seen.add(c)
                order.append((c, now))
        if not stopped and len(order) > target and now >= order[target][1] + delay:
            c = order[target][0]
            try:
                before_exec = os.readlink("/proc/%d/exe" % c) == os.path.realpath(binary)
                os.kill(c, signal.SIGSTOP)
                stopped = True
            except OSError:
                stopped = True
        if any(b"OUTCOME" in line for _, line in lines):
            break
        time.sleep(0.0005)
    outcome, ended = "none", None
    for at, line in lines:
        if b"OUTCOME" in line:
            outcome = line.split(b"OUTCOME ", 1)[1].strip().decode("utf-8", "replace")
            ended = at
            break
    quit_took = None
    try:
        p.wait(timeout=max(1, started + 60 - time.time()))
        if ended is not None:
            quit_took = time.time() - ended
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join(timeout=5)
    time.sleep(0.2)
    left = 0
    for c in seen:
        try:
            with open("/proc/%d/stat" % c) as f:
                left += f.read().split(")")[-1].split()[0] != "Z"
        except OSError:
            pass
    return (before_exec if stopped else None, outcome, ended - started if ended else None, quit_took, left)


def start_stops(binary, runs, seed):
    rnd = random.Random(seed)
    work = tempfile.mkdtemp(prefix="startstops-")
    cbz = work + "/book.cbz"
    import toolbooks
    toolbooks.cbz(cbz, [("p%03d.png" % i, grey_png(600, 900, 40 + i)) for i in range(30)])
    books = (("CBZ", cbz), ("PDF", os.path.join(HERE, "../tests/data/pdf/outline.pdf")))
    for name, book in books:
        counts = dict(before=0, after=0, ended=0, quick=0, left=0)
        outcomes = {}
        for i in range(runs):
            root = "%s/%s%d" % (work, name, i)
            os.makedirs(root)
            path = root + "/book." + name.lower()
            shutil.copy(book, path)
            before_exec, outcome, ended, quit_took, left = start_stop(binary, root, path, rnd)
            if before_exec is not None:
                counts["before" if before_exec else "after"] += 1
            counts["ended"] += ended is not None and ended <= 30
            counts["quick"] += quit_took is not None and quit_took <= 2
            counts["left"] += left
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            shutil.rmtree(root, ignore_errors=True)
        print("%s: runs %d, stopped before exec %d, after %d, none (fewer children) %d; import ended within 30 s"
              " %d; quit within 2 s %d; children left alive %d; outcomes %s"
              % (name, runs, counts["before"], counts["after"], runs - counts["before"] - counts["after"],
                 counts["ended"], counts["quick"], counts["left"], outcomes))
    shutil.rmtree(work, ignore_errors=True)


def silent(binary, standin):
    """Imports a 3,000-page CBZ with the test stand-in, which never answers,
    as both helpers beside a copy of the program; prints how long the
    program ran and the outcome it said."""
    import toolbooks
    work = tempfile.mkdtemp(prefix="silent-")
    os.makedirs(work + "/prog")
    shutil.copy(binary, work + "/prog/")
    for name in ("harbour-quillora-decode", "harbour-quillora-picture"):
        shutil.copy(standin, work + "/prog/" + name)
    book = work + "/book.cbz"
    toolbooks.cbz(book, [("p%05d.png" % i, b"silent %d" % i) for i in range(3000)])
    env = toolbooks.program_root(work + "/root", toolbooks.IMPORT_QML % {"path": book})
    env["QUILLORA_STANDIN_PAYLOAD"] = "silent"
    start = time.time()
    p = subprocess.run([work + "/prog/" + os.path.basename(binary)], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=300)
    outcome = [l.split("OUTCOME ", 1)[1] for l in p.stderr.decode("utf-8", "replace").splitlines() if "OUTCOME" in l]
    print("never answered, 3,000-page CBZ: %.1f s, outcome %s" % (time.time() - start, outcome))
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--start-stops", action="store_true")
    ap.add_argument("--silent", metavar="STANDIN")
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--book", default=os.path.join(HERE, "../tests/data/pdf/outline.pdf"))
    ap.add_argument("--pad", type=int, default=30)
    ap.add_argument("--seed", type=int, default=73)
    ap.add_argument("--every", action="store_true")
    a = ap.parse_args()
    if a.silent:
        silent(os.path.abspath(a.binary), a.silent)
        return
    if a.start_stops:
        start_stops(os.path.abspath(a.binary), a.runs or 20, a.seed)
        return
    a.runs = a.runs or 40
    rnd = random.Random(a.seed)
    work = tempfile.mkdtemp(prefix="helperfaults-")
    if a.pad > 0:
        padded(a.book, work + "/book.pdf", a.pad)
        a.book = work + "/book.pdf"
    binary = os.path.abspath(a.binary)
    if a.every:
        every(binary, work, a, rnd)
        return
    outcome, undisturbed, _, took = run(binary, work, 0, a.book, None, rnd)
    if undisturbed is None:
        raise SystemExit("the undisturbed import stored nothing: " + outcome)
    # The path differs per run; the facts do not depend on it.
    print("undisturbed:", outcome, undisturbed, "%.0f ms from the first helper" % (took * 1000))
    count = 0
    for name, sig in (("SIGKILL", signal.SIGKILL), ("SIGSTOP", signal.SIGSTOP)):
        same = refused = 0
        wrong, signals = [], 0
        missed = 0
        for i in range(a.runs // 2):
            # A run counts once its signal reached a helper during the import.
            for attempt in range(10):
                count += 1
                outcome, stored, sent, _ = run(binary, work, count, a.book, sig, rnd, took)
                shutil.rmtree("%s/r%d" % (work, count), ignore_errors=True)
                if sent:
                    break
                missed += 1
            signals += sent
            if outcome != "ok":
                refused += 1
            elif stored == undisturbed:
                same += 1
            else:
                wrong.append(stored)
        print("%s: runs %d, undisturbed facts %d, refused %d, other facts stored %d, signals sent %d"
              " (runs whose import ended before the signal, not counted: %d)"
              % (name, a.runs // 2, same, refused, len(wrong), signals, missed))
        for w in wrong:
            print("   stored:", w)
    shutil.rmtree(work, ignore_errors=True)


def every(binary, work, a, rnd):
    """Imports of a comic and of the PDF with every helper killed."""
    comic(work + "/comic.cbz")
    count = 0
    for book in (work + "/comic.cbz", a.book):
        count += 1
        outcome, undisturbed, _, took = run(binary, work, count, book, None, rnd)
        if undisturbed is None or undisturbed[2] is None:
            raise SystemExit("the undisturbed import stored no cover: %s %s" % (outcome, undisturbed))
        print("%s undisturbed: %s %s, %.0f ms" % (os.path.basename(book), outcome, undisturbed, took * 1000))
        same = refused = 0
        wrong, messages, signals = [], {}, 0
        for i in range(a.runs):
            count += 1
            # Half from the first helper on, half from a random moment of
            # the import on: a PDF's facts answered, its cover not.
            start = 0 if i < a.runs // 2 else rnd.uniform(0, took)
            outcome, stored, sent, _ = run(binary, work, count, book, signal.SIGKILL, rnd, start, every=True)
            shutil.rmtree("%s/r%d" % (work, count), ignore_errors=True)
            signals += sent
            if outcome != "ok":
                refused += 1
                messages[outcome] = messages.get(outcome, 0) + 1
            elif stored is not None and stored[2] == undisturbed[2]:
                same += 1
            else:
                wrong.append(stored)
        print("%s, every helper killed: imports %d, the undisturbed cover %d, refused %d, another cover or none %d,"
              " helpers killed %d" % (os.path.basename(book), a.runs, same, refused, len(wrong), signals))
        for message, times in sorted(messages.items()):
            print("   refused %d: %s" % (times, message))
        for w in wrong:
            print("   stored:", w)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
