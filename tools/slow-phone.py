#!/usr/bin/env python3
"""Runs the real program and its helpers as a slow or busy phone would:

  --cpu-share P    in a cgroup of its own limited to P % of one CPU (cgroup
                   v1: a child of /sys/fs/cgroup/cpu with cpu.cfs_period_us
                   100000 and cpu.cfs_quota_us P * 1000; cgroup v2: cpu.max),
                   entered before the program's exec, so that its launchers
                   and helpers are in it too; removed afterwards (root only)
  --nice-busy N    at nice 19 beside N busy processes of nice 0

Both may be given: each is a load of its own, run after the other.

CPU is counted by a cgroup of each run (cpuacct, or the limit's own on
cgroup v2), processes that ended included.

Without --soak, each book is imported and read to the first page of its
picture chapter (else its first) once unrestricted and --runs times under
each load, each run in a fresh HOME/XDG tree; every stored row (all tables,
times left out, ids and the tree's own path made alike) and every file of
the book's folder (toolbooks' kill-import comparison) is compared with the
unrestricted run's. One line per book and run, then a summary per load.

    tools/slow-phone.py [BIN] --cpu-share 10 [--nice-busy 16] [--runs N]
                        [--books cb7,cbz,cbr,cbt,pdf,epub,fb2,mobi] [--keep-books DIR]

With --soak, the book (--book) is imported unrestricted, then opened under
each load and read: --turns page turns and --jumps jumps among them, one
every --interval ms; prints the helpers and launchers started (processes of
the program's tree, told apart by the name each settles on: a helper bears
its launcher's name for a moment after its fork), the most alive at once,
the pages ready when turned to and those ready by the next turn.

    tools/slow-phone.py [BIN] --soak --book cb7 --turns 3000 --jumps 600 --interval 1000 --cpu-share 10

With --kill-every MS (a load of its own), the busiest helper is killed every
MS ms through the first half of the soak's turns, as the kernel short of
memory would; the pages ready in the second half are counted apart.

    tools/slow-phone.py [BIN] --soak --book pdf --turns 200 --jumps 20 --interval 300 --kill-every 400

Books (written by bench/helper-cost.py's makers unless said): cb7 the
400-page solid 7z, cb7big 400 noisy pages in a solid 7z of 44 MB (not
in the default list), cbz and cbr its 120 pages, cbt the same as a tar, pdf
the 361-page PDF, epub 40 chapters of two large pictures, fb2 51 pictures,
mobi tests/data/mobi/images.mobi.
"""
import argparse, hashlib, io, os, random, re, shutil, signal, sqlite3, subprocess, sys, tarfile, tempfile, threading, time

import toolbooks

hc = toolbooks.load("helpercost", "../bench/helper-cost.py")
killimport = toolbooks.load("killimport", "kill-import.py")

TIMES = re.compile(r"(^|_)(time|date|duration_seconds)$|^start_(year|month|day|hour|minute|second)$")
# A launcher's process name (the program's Confinement::kLauncherName);
# the helpers' executables are harbour-quillora-*, 15 characters of it.
LAUNCHER = "quillora-launch"
HELPER = "harbour-quillor"


def cbt(path):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in hc.comic_pages():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))


def mobi(path):
    shutil.copyfile(os.path.join(toolbooks.HERE, "../tests/data/mobi/images.mobi"), path)


def noisy_cb7(path):
    """A solid 7z of 400 pages that pack no smaller than their pixels (44 MB):
    reaching a late page unpacks all before it."""
    with tempfile.TemporaryDirectory() as pages:
        for i in range(400):
            with open(os.path.join(pages, "page%03d.png" % (i + 1)), "wb") as f:
                f.write(hc.noisy_png(200, 180, i))
        subprocess.run(["7z", "a", "-t7z", "-ms=on", "-mx=1", os.path.abspath(path), "."], cwd=pages, check=True,
                       stdout=subprocess.DEVNULL)


BOOKS = {"cb7": ("pages400.cb7", hc.comic400), "cb7big": ("noisy400.cb7", noisy_cb7), "cbz": ("comic.cbz", hc.cbz), "cbr": ("comic.cbr", hc.cbr),
         "cbt": ("comic.cbt", cbt), "pdf": ("book.pdf", hc.pdf), "epub": ("large.epub", hc.epubpic),
         "fb2": ("pictures.fb2", hc.fb2), "mobi": ("images.mobi", mobi)}

# toolbooks' reading window, its refusal with the message.
READER_QML = toolbooks.READER_QML.replace("'OUTCOME failed ' + (Date.now() - t0)",
                                          "'OUTCOME failed ' + (Date.now() - t0) + ' ' + message")

# Opens the book at its first chapter; once its first page is drawn, every
# %(interval)d ms turns a page forward (to the next chapter at a chapter's
# end, to the first at the book's) or, %(jumps)d times spread over the
# %(turns)d, jumps to a random chapter (a random page when it has one);
# counts the pages ready when turned to, and by the next turn.
SOAK_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property string token: ""
 property var chapters: []
 property int chapter: 0
 property int page: 0
 property int done: 0
 property int jumped: 0
 property int readyAtTurn: 0
 property int readyByNext: 0
 property int lateTurns: 0
 property int lateReady: 0
 property double t0: 0
 function bookId() { return Qt.md5(%(path)r) }
 function open(index) {
  chapter = index; page = 0;
  token = core.openBookForReading(bookId(), chapters[index], 0, -1.0, 40, 0, %(width)d, %(height)d,
                                  '#000000', '#ffffff', '') }
 function jump() {
  var index = Math.floor(Math.random() * chapters.length);
  if (index === chapter) {
   var count = core.getChapterPageCount(chapters[chapter]);
   page = count > 0 ? Math.floor(Math.random() * count) : 0;
   core.poolReportPageTurn(chapters[chapter], page, token); return }
  chapter = index; page = 0;
  token = core.poolJumpToChapter(bookId(), chapters[index], 0, 40, 0, %(width)d, %(height)d,
                                 '#000000', '#ffffff', '') }
 ApplicationCore { id: core
  onPoolPageRendered: if (t0 > 0 && !turner.running) {
   console.warn('FIRST ' + (Date.now() - t0)); turner.start() }
 }
 Timer { id: turner; interval: %(interval)d; repeat: true; onTriggered: {
  var ready = done > 0 && core.isPageReady(chapters[chapter], page);
  if (ready) readyByNext += 1;
  // The second half, after any faults of the first have stopped.
  if (done * 2 > %(turns)d) { lateTurns += 1; if (ready) lateReady += 1 }
  if (done >= %(turns)d) { stop();
   console.warn('SOAK turns ' + done + ' jumps ' + jumped + ' readyAtTurn ' + readyAtTurn
                + ' readyByNext ' + readyByNext + ' secondHalfReadyByNext ' + lateReady + '/' + lateTurns); core.quitApplication(); return }
  done += 1;
  if (jumped < %(jumps)d && done * %(jumps)d >= (jumped + 1) * %(turns)d) { jumped += 1; jump() }
  else if (page + 1 < core.getChapterPageCount(chapters[chapter])) {
   page += 1; core.poolReportPageTurn(chapters[chapter], page, token) }
  else if (chapter + 1 < chapters.length) {
   chapter += 1; page = 0; core.poolReportPageTurn(chapters[chapter], page, token) }
  else open(0);
  if (core.isPageReady(chapters[chapter], page)) readyAtTurn += 1 } }
 Timer { interval: 300; running: true; onTriggered: {
  var list = core.getChaptersByNovelId(bookId()); for (var i = 0; i < list.length; ++i) chapters.push(list[i].id);
  t0 = Date.now(); open(0) } }
}
"""


# ---- loads ----------------------------------------------------------------------


class CpuShare(hc.Group):
    """A cgroup limited to percent of one CPU; its processes in it from
    their exec on (entered as the bench's, by the child before its exec)."""
    counts = False

    def ms(self):
        with open(os.path.join(self.path, "cpu.stat")) as f:
            return int(re.search(r"usage_usec (\d+)", f.read()).group(1)) / 1000

    def __init__(self, percent):
        self.name = "cpu share %d%%" % percent
        period, quota = 100000, percent * 1000
        leaf = "quillora-slow-%d" % os.getpid()
        if os.path.isdir("/sys/fs/cgroup/cpu") and os.path.exists("/sys/fs/cgroup/cpu/cgroup.procs"):
            self.path = os.path.join("/sys/fs/cgroup/cpu", leaf)
            os.mkdir(self.path)
            self.write("cpu.cfs_period_us", period)
            self.write("cpu.cfs_quota_us", quota)
            return
        with open("/proc/mounts") as f:
            unified = [line.split()[1] for line in f if line.split()[2] == "cgroup2"]
        if not unified:
            raise SystemExit("no cpu cgroup controller to write")
        parent = unified[0]
        try:
            self.write_at(os.path.join(parent, "cgroup.subtree_control"), "+cpu")
        except OSError:
            pass
        self.path = os.path.join(parent, leaf)
        os.mkdir(self.path)
        self.write("cpu.max", "%d %d" % (quota, period))
        # One cgroup of a hierarchy per process: this one counts its CPU too.
        self.counts = True

    def write(self, name, value):
        self.write_at(os.path.join(self.path, name), value)

    @staticmethod
    def write_at(path, value):
        with open(path, "w") as f:
            f.write(str(value))

    def close(self):
        self.remove()
        if os.path.isdir(self.path):
            print("cgroup %s left behind" % self.path, file=sys.stderr)


class NiceBusy:
    """count busy processes of nice 0, the program at nice 19 beside them.
    Each leads a session of its own, as an application would: where the
    kernel groups sessions (autogroup) it weighs each group as one, and the
    program's group is made nice 19 as well. (Its helpers lead sessions of
    their own, whose groups keep nice 0.)"""

    def __init__(self, count):
        self.name = "nice 19 beside %d busy" % count
        self.busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
                     for _ in range(count)]

    @staticmethod
    def enter():
        os.setsid()
        os.nice(19)
        try:
            with open("/proc/self/autogroup", "w") as f:
                f.write("19")
        except OSError:
            pass

    def close(self):
        for p in self.busy:
            p.kill()
        for p in self.busy:
            p.wait()


class Unrestricted:
    name = "unrestricted"
    enter = None

    def close(self):
        pass


class KillEvery:
    """The busiest helper killed (SIGKILL, as the kernel short of memory
    does) every ms milliseconds for the first seconds of the run."""
    enter = None

    def __init__(self, ms, seconds):
        self.name = "a helper killed every %d ms for %.0f s" % (ms, seconds)
        self.every, self.until, self.last, self.kills = ms / 1000, seconds, 0, 0

    def look(self, pids, elapsed):
        if elapsed > self.until or elapsed - self.last < self.every:
            return
        self.last = elapsed
        busiest = None
        for pid in pids:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    text = f.read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            if text[text.index("(") + 1:text.rindex(")")] == HELPER:
                cpu = int(fields[11]) + int(fields[12])
                busiest = max(busiest or (cpu, pid), (cpu, pid))
        if busiest:
            try:
                os.kill(busiest[1], signal.SIGKILL)
                self.kills += 1
            except OSError:
                pass

    def close(self):
        pass


# ---- running --------------------------------------------------------------------


def started(pid):
    """The start time of pid (clock ticks since boot), with its name; None
    when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[19]), text[text.index("(") + 1:text.rindex(")")]


def run(binary, root, qml, load, timeout):
    """The program under load in a fresh tree at root, its log, wall
    seconds, and per process of its tree ever seen the name it was last seen
    with, by (pid, start time); the most helpers alive at once."""
    env = toolbooks.program_root(root, qml)
    # The CPU of every process of the run, those that ended included.
    group = load if getattr(load, "counts", False) else hc.Group.make()
    before = group.ms() if group else 0

    def enter():
        if group and group is not load:
            group.enter()
        if load.enter:
            load.enter()
    t0 = time.monotonic()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=enter)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(raw.decode(errors="replace") for raw in p.stderr),
                              daemon=True)
    reader.start()
    # By (pid, start time): the name last seen, the first and last look
    # that saw it.
    seen, looks = {}, 0
    look = getattr(load, "look", None)
    while p.poll() is None:
        looks += 1
        tree = toolbooks.tree(p.pid)[1:]
        if look:
            look(tree, time.monotonic() - t0)
        for pid in tree:
            info = started(pid)
            if info:
                first = seen.get((pid, info[0]), (None, looks))[1]
                seen[(pid, info[0])] = (info[1], first, looks)
        if time.monotonic() - t0 > timeout:
            p.kill()
            lines.append("TIMEOUT\n")
        time.sleep(0.02)
    reader.join(5)
    cpu = None
    if group:
        cpu = round((group.ms() - before) / 1000, 1)
        if group is not load:
            group.remove()
    alive = [0] * (looks + 2)
    for name, first, last in seen.values():
        if name == HELPER:
            alive[first] += 1
            alive[last + 1] -= 1
    most = now = 0
    for change in alive:
        now += change
        most = max(most, now)
    return ("".join(lines), time.monotonic() - t0, {key: value[0] for key, value in seen.items()}, most,
            cpu)


def rows(root):
    """Every row of every table, times left out, ids made alike; by table,
    sorted."""
    db = os.path.join(root, "config", "com.tivex", "harbour-Quillora", "db", "novel_info.db")
    if not os.path.exists(db):
        return {}
    con = sqlite3.connect(db)
    out = {}
    try:
        for (table,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"):
            cursor = con.execute('SELECT * FROM "%s"' % table)
            names = [d[0] for d in cursor.description]
            kept = [i for i, n in enumerate(names) if not TIMES.search(n)]
            out[table] = sorted(killimport.UUID.sub("U", repr([row[i] for i in kept])) for row in cursor)
    finally:
        con.close()
    return out


def files(root, book):
    """kill-import's sums of the book folder's files (a check file's first
    line, the identity of the book's copy: its inode and times, left out),
    and the text of the small ones."""
    lib = killimport.Library(root, None)
    folder = os.path.join(lib.data, killimport.book_id(book))
    sums, texts = lib.files(killimport.book_id(book)), {}
    for name in sums:
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or os.path.getsize(path) > 65536:
            continue
        with open(path, "rb") as f:
            data = f.read()
        if name.endswith(".check"):
            data = data.split(b"\n", 1)[-1]
            sums[name] = hashlib.sha1(data).hexdigest()
        try:
            texts[name] = data.decode().splitlines()
        except UnicodeDecodeError:
            pass
    return sums, texts


def outcome_of(log):
    """The reading window's outcome: ok, refused: <message>, timeout or no
    answer."""
    outcome = re.search(r"OUTCOME (ok|failed \d+ ?.*)", log)
    if not outcome:
        return "timeout" if "TIMEOUT" in log else "no answer"
    if outcome.group(1).startswith("ok"):
        return "ok"
    return "refused: " + outcome.group(1).split(" ", 2)[-1].strip()


def snapshot(binary, root, book, load, timeout):
    """One run in a fresh tree at root (the same for every run, so that the
    paths stored are alike), left behind empty."""
    shutil.rmtree(root, ignore_errors=True)
    log, wall, _, _, cpu = run(binary, root, READER_QML % {"path": book}, load, timeout)
    outcome = outcome_of(log)
    page = re.search(r"PAGE (\d+)", log)
    sums, texts = files(root, book)
    taken = dict(outcome=outcome, page=int(page.group(1)) if page else None, wall=wall, cpu=cpu,
                 rows=rows(root), files=sums, texts=texts)
    shutil.rmtree(root, ignore_errors=True)
    return taken


def text_change(ref, got, name):
    """The first line of a small text file that differs, both ways; empty
    when it is no such file."""
    if name not in ref["texts"] or name not in got["texts"]:
        return ""
    a, b = ref["texts"][name], got["texts"][name]
    for x, y in zip(a + [""] * len(b), b + [""] * len(a)):
        if x != y:
            return " [%r, unrestricted %r]" % (y[:120], x[:120])
    return ""


def differences(ref, got):
    said = []
    if got["outcome"] != ref["outcome"]:
        said.append(got["outcome"])
    tables = [t for t in sorted(set(ref["rows"]) | set(got["rows"])) if ref["rows"].get(t) != got["rows"].get(t)]
    if tables:
        said.append("rows of " + ", ".join("%s (%d vs %d)" % (t, len(got["rows"].get(t, [])),
                                                                len(ref["rows"].get(t, []))) for t in tables))
    names = sorted(set(ref["files"]) | set(got["files"]))
    changed = [n for n in names if ref["files"].get(n) != got["files"].get(n)]
    if changed:
        said.append("%d of %d files (%s)" % (len(changed), len(names), ", ".join(
            n + text_change(ref, got, n) for n in changed[:4])))
    return said


def make_books(names, folder):
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for name in names:
        file, make = BOOKS[name]
        paths[name] = os.path.join(folder, file)
        if not os.path.exists(paths[name]):
            make(paths[name])
    return paths


def loads(args):
    made = []
    if args.cpu_share:
        made.append(lambda: CpuShare(args.cpu_share))
    if args.nice_busy:
        made.append(lambda: NiceBusy(args.nice_busy))
    if args.kill_every:
        made.append(lambda: KillEvery(args.kill_every, args.turns * args.interval / 2000))
    return made or [Unrestricted]


def compare(args, binary, books, work):
    refs = {}
    for name, book in books.items():
        refs[name] = snapshot(binary, os.path.join(work, "tree"), book, Unrestricted(), args.timeout)
        ref = refs[name]
        print("%-5s unrestricted: %s, first page %s ms, %.1f s (%s s CPU), %d rows, %d files" % (
            name, ref["outcome"], ref["page"], ref["wall"], ref["cpu"], sum(len(r) for r in ref["rows"].values()),
            len(ref["files"])), flush=True)
    for make in loads(args):
        load = make()
        same = {name: 0 for name in books}
        try:
            for r in range(args.runs):
                for name, book in books.items():
                    got = snapshot(binary, os.path.join(work, "tree"), book, load, args.timeout)
                    said = differences(refs[name], got)
                    same[name] += not said
                    print("%-5s %s run %d: %s; first page %s ms, %.1f s (%s s CPU)" % (
                        name, load.name, r + 1, "same" if not said else "different: " + "; ".join(said),
                        got["page"], got["wall"], got["cpu"]), flush=True)
        finally:
            load.close()
        print("SUMMARY %s: %d of %d runs the same as unrestricted (%s)" % (
            load.name, sum(same.values()), args.runs * len(books),
            ", ".join("%s %d/%d" % (n, same[n], args.runs) for n in books)), flush=True)


def soak(args, binary, books, work):
    name, book = next(iter(books.items()))
    root = os.path.join(work, "soak")
    log = run(binary, root, READER_QML % {"path": book}, Unrestricted(), args.timeout)[0]
    print("%s imported unrestricted: %s" % (name, outcome_of(log)), flush=True)
    qml = SOAK_QML % {"path": book, "turns": args.turns, "jumps": args.jumps, "interval": args.interval,
                      "width": hc.WIDTH, "height": hc.HEIGHT}
    for make in loads(args):
        load = make()
        try:
            log, wall, seen, most, cpu = run(binary, root, qml, load, args.timeout)
        finally:
            load.close()
        launchers = sum(1 for n in seen.values() if n == LAUNCHER)
        helpers = sum(1 for n in seen.values() if n == HELPER)
        first = re.search(r"FIRST (\d+)", log)
        result = re.search(r"SOAK (.*)", log)
        print("SOAK %s, %s, turn every %d ms: %s; first page %s ms; %d helpers and %d launchers started, "
              "at most %d helpers at once; %.0f s, %s s CPU%s" % (
                  name, load.name, args.interval, result.group(1) if result else "did not finish",
                  first.group(1) if first else "-", helpers, launchers, most, wall, cpu,
                  "" if result else " (log: %s)" % log.strip().splitlines()[-3:]), flush=True)
        if isinstance(load, KillEvery):
            print("  %d helpers killed; the book refused for the session: %s" % (
                load.kills, "yes" if "不再解码" in log else "no"), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", nargs="?", default="build/app/harbour-quillora")
    ap.add_argument("--cpu-share", type=int, metavar="PERCENT")
    ap.add_argument("--nice-busy", type=int, metavar="N")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--books", default=",".join(n for n in BOOKS if n != "cb7big"))
    ap.add_argument("--keep-books", help="a folder the books are written to once and kept")
    ap.add_argument("--soak", action="store_true")
    ap.add_argument("--book", default="cb7", help="the soak's book")
    ap.add_argument("--turns", type=int, default=3000)
    ap.add_argument("--jumps", type=int, default=600)
    ap.add_argument("--interval", type=int, default=150, help="ms between turns")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds a run may take")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kill-every", type=int, metavar="MS",
                    help="with --soak: the busiest helper killed every MS ms through the first half of the turns")
    args = ap.parse_args()
    random.seed(args.seed)
    binary = os.path.abspath(args.binary)
    if args.cpu_share and os.geteuid() != 0:
        raise SystemExit("--cpu-share needs root: the cgroup is made under /sys/fs/cgroup")
    work = tempfile.mkdtemp(prefix="slow-phone-")
    try:
        names = [args.book] if args.soak else args.books.split(",")
        unknown = [n for n in names if n not in BOOKS]
        if unknown:
            raise SystemExit("unknown books: %s (known: %s)" % (", ".join(unknown), ", ".join(BOOKS)))
        books = make_books(names, args.keep_books or os.path.join(work, "books"))
        (soak if args.soak else compare)(args, binary, books, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
