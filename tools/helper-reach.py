#!/usr/bin/env python3
"""What the real program's decoding helper holds and reaches, and whether it
outlives the program. For each build folder given (e.g. the reference and
this one):

    tools/helper-reach.py BUILD [BUILD ...] [--kills N] [--timeout S] [--rows SUBSTRING]
                          [--no-landlock | --landlock-abi N] [--only-calls | --only-kills | --only-books |
                           --only-retry | --only-peers]

1. opens: strace -f the program importing and reading the hostile EPUBs of
   svg-budget.py; the helper's opens outside the folders it may read (as
   attempted, and as succeeded), and of the folder the books name;
2. descriptors: while the program reads a book, the helpers' /proc/PID/fd:
   how many, and how many name a file (the book among them);
3. kill -9: the program killed N times while a helper runs, N times while
   a helper is stopped, and N times while a helper is stopped as soon as it
   is seen (its first 0.1 s): helpers left alive 3 s later (they are then
   killed);
4. no helper: the program with its helper made unrunnable (bound over in a
   private mount namespace; needs root): its log lines in 8 s of reading;
5. calls: strace -f of the program importing and reading the hostile EPUBs,
   a PDF and a comic: from the helper's filter on, the calls any of its threads made
   that reach out
   (sockets, opens for writing, programs, processes, signals to others,
   signals and locks through fcntl, a parent-death signal changed, traces,
   terminal ioctls) by outcome, the calls the filter refused, and
   the program's line saying what confines the helper;
6. books (--only-books): two PDFs and a CBZ imported at once, then read one
   after the other: helpers made, and helpers given more than one book's file;
7. retry (--only-retry): N times, a comic of slow pages read with the first
   helper seen decoding crashed (SIGSEGV): the helpers started after it
   (its retry among them) whose libc lies where the crashed one's did, and
   whose stack canary is the crashed one's (read from /proc/PID/mem where
   its auxiliary vector's AT_RANDOM points, which the C library takes its
   canary from; needs CAP_SYS_PTRACE, as the helpers are not dumpable);
   and the helpers alive beside it then that share its canary, and that
   ran on after it;
8. peers (--only-peers): the probe of tests/helper (built in BUILD) put
   into the program's helpers and launchers, as code that took them over:
   a. two PDFs and a CBZ imported at once, then read, each helper trying
      once to read the memory, environment and map of the program, of its
      launchers and of its other helpers: how many it read, by whose and
      which file;
   b. N times (--kills), a drawing read while a launcher leaves behind it a
      process made as it makes helpers (in a session of its own), then the
      program killed (-9): once the launcher has gone, its pid is given
      (through ns_last_pid; needs root) to another process of the user's,
      which the process left behind then signals: how many such processes
      were killed.

With --no-landlock every run is under a filter of this script's that makes
Landlock's calls fail, as on a kernel without it (libseccomp through ctypes).
With --landlock-abi N the filter hands the question of Landlock's ABI to a
thread of this script's, which answers N (5: as on Linux 6.7 to 6.11, whose
Landlock scopes no signals); every other Landlock call is the kernel's, so
the helpers run under that ABI's ruleset.
"""
import argparse, ctypes, glob, importlib.util, os, re, select, shutil, signal, socket, subprocess, tempfile, \
    threading, time

import toolbooks

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("svgbudget", os.path.join(HERE, "svg-budget.py"))
svgbudget = importlib.util.module_from_spec(spec)
spec.loader.exec_module(svgbudget)

HELPERS = ("harbour-quillora-picture", "harbour-quillora-draw", "harbour-quillora-decode")
# Beneath these the helper may read (libraries, plugins, fonts and their
# caches, poppler's data); the program's folder is added per build.
ALLOWED = ("/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib", "/etc/ld.so.cache", "/usr/share/fonts",
           "/usr/local/share/fonts", "/etc/fonts", "/usr/share/fontconfig", "/var/cache/fontconfig",
           "/usr/share/poppler")
# A window that imports the book, opens its chapter and keeps reading.
STAY_QML = toolbooks.READER_QML.replace("console.warn('PAGE ' + (Date.now() - t0)); core.quitApplication()",
                                        "console.warn('PAGE ' + (Date.now() - t0))")
# The same, for a book imported before: only opened.
OPEN_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 ApplicationCore { id: core }
 Timer { interval: 0; running: true; onTriggered: {
  var id = Qt.md5(%(path)r); var list = core.getChaptersByNovelId(id);
  core.openBookForReading(id, list[0].id, 0, -1.0, 20, 0, 360, 480, '#000000', '#ffffff', '') } }
}
"""


# Set by --no-landlock: the program runs under this script's filter.
HIDE_LANDLOCK = False
# Set by --landlock-abi: the ABI the program and its helpers are told.
LANDLOCK_ABI = 0

SCMP_ACT_ALLOW, SCMP_ACT_NOTIFY = 0x7FFF0000, 0x7FC00000
SCMP_CMP_MASKED_EQ = 7
LANDLOCK_CREATE_RULESET_VERSION = 1


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


class SeccompData(ctypes.Structure):
    _fields_ = [("nr", ctypes.c_int), ("arch", ctypes.c_uint32), ("instruction_pointer", ctypes.c_uint64),
                ("args", ctypes.c_uint64 * 6)]


class Notif(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("pid", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("data", SeccompData)]


class NotifResp(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("val", ctypes.c_int64), ("error", ctypes.c_int32),
                ("flags", ctypes.c_uint32)]


def libseccomp():
    lib = ctypes.CDLL("libseccomp.so.2")
    lib.seccomp_init.restype = ctypes.c_void_p
    lib.seccomp_init.argtypes = [ctypes.c_uint32]
    lib.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint]
    lib.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                           ctypes.POINTER(ArgCmp)]
    lib.seccomp_load.argtypes = [ctypes.c_void_p]
    lib.seccomp_notify_fd.argtypes = [ctypes.c_void_p]
    lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    lib.seccomp_notify_alloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
    lib.seccomp_notify_receive.argtypes = [ctypes.c_int, ctypes.c_void_p]
    lib.seccomp_notify_respond.argtypes = [ctypes.c_int, ctypes.c_void_p]
    lib.seccomp_notify_free.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    return lib


def hide_landlock():
    """In the child before exec: Landlock's calls fail with ENOSYS from here on."""
    lib = libseccomp()
    ctx = lib.seccomp_init(SCMP_ACT_ALLOW)
    for name in (b"landlock_create_ruleset", b"landlock_add_rule", b"landlock_restrict_self"):
        lib.seccomp_rule_add(ctx, 0x00050000 | 38, lib.seccomp_syscall_resolve_name(name), 0)  # ENOSYS
    if lib.seccomp_load(ctx) != 0:
        os._exit(99)


def ask_for_abi(channel):
    """In the child before exec: the question of Landlock's ABI waits for
    this script's answer, whose listener goes to it through channel."""
    lib = libseccomp()
    ctx = lib.seccomp_init(SCMP_ACT_ALLOW)
    version = ArgCmp(2, SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, LANDLOCK_CREATE_RULESET_VERSION)
    if lib.seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, lib.seccomp_syscall_resolve_name(b"landlock_create_ruleset"),
                                  1, ctypes.byref(version)) != 0 or lib.seccomp_load(ctx) != 0:
        os._exit(99)
    listener = lib.seccomp_notify_fd(ctx)
    socket.send_fds(channel, [b"l"], [listener])
    os.close(listener)
    channel.close()


def answer_abi(channel, abi):
    """Answers abi to every question of Landlock's ABI that comes on the
    listener channel brings, until no process is under its filter."""
    got = socket.recv_fds(channel, 1, 1)
    channel.close()
    if not got[1]:
        return
    listener, lib = got[1][0], libseccomp()
    request, response = ctypes.c_void_p(), ctypes.c_void_p()
    if lib.seccomp_notify_alloc(ctypes.byref(request), ctypes.byref(response)) != 0:
        os.close(listener)
        return
    waiting = select.poll()
    waiting.register(listener, select.POLLIN)
    while True:
        events = dict(waiting.poll())
        if events.get(listener, 0) & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
            break
        ctypes.memset(request, 0, ctypes.sizeof(Notif))
        # The process may have ended since it asked.
        if lib.seccomp_notify_receive(listener, request) != 0:
            continue
        asked = ctypes.cast(request, ctypes.POINTER(Notif)).contents
        ctypes.memset(response, 0, ctypes.sizeof(NotifResp))
        answer = ctypes.cast(response, ctypes.POINTER(NotifResp)).contents
        answer.id, answer.val = asked.id, abi
        lib.seccomp_notify_respond(listener, response)
    lib.seccomp_notify_free(request, response)
    os.close(listener)


def launch(kind, cmd, **kw):
    """subprocess.run or Popen, under the filter that hides Landlock or
    makes it say an older ABI when asked."""
    if HIDE_LANDLOCK:
        kw["preexec_fn"] = hide_landlock
    elif LANDLOCK_ABI:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        kw["preexec_fn"] = lambda: ask_for_abi(theirs)
        threading.Thread(target=answer_abi, args=(ours, LANDLOCK_ABI), daemon=True).start()
        try:
            return kind(cmd, **kw)
        finally:
            theirs.close()
    return kind(cmd, **kw)


def environment(root, book, qml):
    for d in ("home", "share/qml", "cache", "config", "data"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(root + "/share/qml/harbour-quillora.qml", "w") as f:
        f.write(qml % {"path": book})
    return dict(os.environ, HOME=root + "/home", XDG_CONFIG_HOME=root + "/config", XDG_DATA_HOME=root + "/data",
                XDG_CACHE_HOME=root + "/cache", QUILLORA_DATA_ROOT=root + "/share", QT_QPA_PLATFORM="offscreen",
                QT_QUICK_BACKEND="software", LANG="C.UTF-8")


def drawing_book(root, count=1):
    """An EPUB of count drawings, the first its cover."""
    book = root + "/book.epub"
    svg = svgbudget.OPEN + '<rect width="640" height="480" fill="#246"/><text y="40">A</text></svg>'
    files = {"d%d.svg" % i: svg for i in range(count)}
    items = [("cover" if i == 0 else "d%d" % i, "d%d.svg" % i, "image/svg+xml") for i in range(count)]
    body = "".join('<p>Text %d.</p><p><img src="d%d.svg" alt="A"/></p>' % (i, i) for i in range(count))
    toolbooks.epub(book, items, body, files)
    return book


def helper_pids(parent):
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            text = open(stat).read()
            pid = int(stat.split("/")[2])
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if int(text[text.rindex(")") + 2:].split()[1]) == parent and os.path.basename(exe) in HELPERS:
            found.append(pid)
    return found


def joined(path):
    """The lines of an strace -f log, each call whole: one strace shows
    unfinished is put together with its resumption, where that comes."""
    pending, lines = {}, []
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        unfinished = re.match(r"(\d+) +(.*) <unfinished \.\.\.>$", line)
        if unfinished:
            pending[unfinished.group(1)] = unfinished.group(2)
            continue
        resumed = re.match(r"(\d+) +<\.\.\. \w+ resumed>(.*)$", line)
        if resumed and resumed.group(1) in pending:
            line = "%s %s%s" % (resumed.group(1), pending.pop(resumed.group(1)), resumed.group(2))
        lines.append(line)
    return lines


LAUNCHERS = set()


def helper_threads(lines):
    """Thread id -> the helper's first thread, for every thread of a helper
    (strace names threads by their ids): what a helper's thread clones is
    the helper's, wherever in the log the clone's result comes. A launcher
    (a helper started with --launcher, put in LAUNCHERS) counts as one; a
    process it makes is a helper of its own."""
    helper, children = {}, {}
    for line in lines:
        m = re.match(r"(\d+) +(execve|clone3?)\((.*)\) += (-?\d+)", line)
        if not m:
            continue
        tid, call, result = int(m.group(1)), m.group(2), int(m.group(4))
        path = re.match(r"\"([^\"]*)\"", m.group(3))
        if call == "execve" and result == 0 and path and os.path.basename(path.group(1)) in HELPERS:
            helper[tid] = tid
            if '"--launcher"' in m.group(3):
                LAUNCHERS.add(tid)
        elif call != "execve" and result > 0:
            children.setdefault(tid, []).append((result, "CLONE_PARENT" in m.group(3)))
    frontier = list(helper)
    while frontier:
        tid = frontier.pop()
        for child, made in children.get(tid, []):
            if child not in helper:
                helper[child] = child if made else helper[tid]
                frontier.append(child)
    return helper


def opens(build, work, timeout, rows):
    """Helper opens outside ALLOWED and of the outside folder, over the hostile books."""
    outside = work + "/outside/red.png"
    os.makedirs(os.path.dirname(outside), exist_ok=True)
    with open(outside, "wb") as f:
        f.write(svgbudget.png(8))
    attempted = succeeded = denied = named = books = 0
    seen = {}
    for n, (name, svg, big) in enumerate(svgbudget.rows(outside)):
        if rows not in name:
            continue
        root = "%s/o%d" % (work, n)
        os.makedirs(root)
        book = root + "/book.epub"
        svgbudget.epub(book, svg, big)
        env = environment(root, book, toolbooks.READER_QML)
        # The user's own fonts and font caches are the helper's to read too.
        allowed = ALLOWED + (build + "/app", root + "/cache/fontconfig", root + "/data/fonts", root + "/home/.fonts",
                             root + "/home/.fontconfig")
        launch(subprocess.run, ["timeout", "-s", "KILL", str(timeout), "strace", "-f", "-qq", "-e",
                                "trace=execve,openat,open,clone,clone3", "-o", root + "/trace",
                                build + "/app/harbour-quillora"],
               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        books += 1
        lines = joined(root + "/trace")
        threads = helper_threads(lines)
        for line in lines:
            m = re.match(r"(\d+) +(\w+)\((?:AT_FDCWD, )?\"([^\"]*)\"", line)
            if not m:
                continue
            call, path = m.group(2), m.group(3)
            if call in ("execve", "clone", "clone3") or int(m.group(1)) not in threads or not path.startswith("/"):
                continue
            if os.path.dirname(outside) in path:
                named += 1
            if any(path == a or path.startswith(a + "/") for a in allowed):
                continue
            attempted += 1
            failed = re.search(r"= -1 (\w+)", line)
            # "= ?": the process ended inside the call (killed by the
            # program), which returned nothing.
            kind = 3 if re.search(r"= \?$", line) else 2 if not failed else 1 if failed.group(1) in ("EACCES", "EPERM") else 0
            succeeded += kind == 2
            denied += kind == 1
            key = re.sub(r"/proc/\d+", "/proc/PID", path.replace(root, "ROOT"))
            seen.setdefault(key, [0, 0, 0, 0])[kind] += 1
    return books, attempted, succeeded, denied, named, seen


def descriptors(build, work, timeout):
    root = work + "/fd"
    os.makedirs(root)
    book = drawing_book(root)
    env = environment(root, book, STAY_QML)
    p = launch(subprocess.Popen, [build + "/app/harbour-quillora"], env=env, stdout=subprocess.DEVNULL,
               stderr=subprocess.PIPE)
    worst = None
    end = time.time() + timeout
    while time.time() < end and p.poll() is None:
        for pid in helper_pids(p.pid):
            try:
                links = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
            except OSError:
                continue
            files = [l for l in links if l.startswith("/")]
            row = (len(links), len(files), sum(1 for l in files if l.endswith(".epub")), sorted(set(links)))
            if worst is None or row[:3] > worst[:3]:
                worst = row
        time.sleep(0.05)
    p.kill()
    p.wait()
    return worst


def children(pid):
    found = []
    for path in glob.glob("/proc/%d/task/*/children" % pid):
        try:
            found += [int(t) for t in open(path).read().split()]
        except OSError:
            pass
    return found


def age(pid):
    """Seconds since pid started, to the clock tick."""
    text = open("/proc/%d/stat" % pid).read()
    start = int(text[text.rindex(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")
    return float(open("/proc/uptime").read().split()[0]) - start


def state(pid):
    """The process's state letter; empty when it is gone."""
    try:
        text = open("/proc/%d/stat" % pid).read()
    except OSError:
        return ""
    return text[text.rindex(")") + 2]


def stopped_early(p, end, nth=0):
    """The program's nth child (0: its first, a launcher where the build
    has them; 1: the first helper a launcher made) stopped as soon as it is
    seen (before or after its exec), and its age then; None when none came
    by end."""
    while time.time() < end and p.poll() is None:
        kids = sorted(children(p.pid))
        if len(kids) > nth:
            os.kill(kids[nth], signal.SIGSTOP)
            # Killed only once stopped: a stop the kernel takes after the
            # program is gone leaves any orphan stopped, ours or not.
            until = time.time() + 5
            while time.time() < until and state(kids[nth]) not in "TtZ":
                time.sleep(0.0002)
            try:
                return kids[nth], age(kids[nth])
            except OSError:
                return kids[nth], 0.0
    return None


def kills(build, work, count, stop, early=False, nth=0):
    left = started = 0
    youngest = oldest = None
    for i in range(count):
        root = "%s/k%d%s%d" % (work, i, "e" if early else "s" if stop else "", nth)
        os.makedirs(root)
        book = drawing_book(root)
        env = environment(root, book, STAY_QML)
        if early:
            # Imported first: opening it, the program starts the launcher
            # its book needs alone, and the child after it is a helper that
            # launcher made, not a launcher an import starts too.
            subprocess.run([build + "/app/harbour-quillora"], env=environment(root, book, toolbooks.READER_QML),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            env = environment(root, book, OPEN_QML)
        p = launch(subprocess.Popen, [build + "/app/harbour-quillora"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL if early else subprocess.PIPE)
        if early:
            seen = stopped_early(p, time.time() + 60, nth)
            helpers = [seen[0]] if seen else []
            if seen:
                started += 1
                youngest = seen[1] if youngest is None else min(youngest, seen[1])
                oldest = seen[1] if oldest is None else max(oldest, seen[1])
            left += survivors(p, helpers)
            continue
        # A helper has drawn once the first page is there.
        for line in p.stderr:
            if b"PAGE " in line or b"OUTCOME failed" in line:
                break
        helpers = helper_pids(p.pid)
        if helpers:
            started += 1
            if stop:
                for pid in helpers:
                    os.kill(pid, signal.SIGSTOP)
        left += survivors(p, helpers)
    return (started, left, youngest, oldest) if early else (started, left)


def survivors(program, helpers):
    """Kills the program, then counts (and kills) its helpers still alive
    3 s later."""
    program.send_signal(signal.SIGKILL)
    program.wait()
    time.sleep(3.0)
    left = 0
    for pid in helpers:
        if state(pid) not in ("", "Z"):
            left += 1
            os.kill(pid, signal.SIGKILL)
    return left


def flood(build, work):
    root = work + "/flood"
    os.makedirs(root)
    book = drawing_book(root, 20)
    # Imported with the helper there (a book whose cover cannot be read is
    # not imported), then read without it.
    subprocess.run([build + "/app/harbour-quillora"], env=environment(root, book, toolbooks.READER_QML),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    env = environment(root, book, OPEN_QML)
    blocker = root + "/not-a-program"
    open(blocker, "w").close()
    binds = " ".join("[ -e %s/app/%s ] && mount --bind %s %s/app/%s;" % (build, h, blocker, build, h)
                     for h in HELPERS)
    cmd = ["unshare", "-m", "sh", "-c", "mount --make-rprivate / && %s exec timeout -s KILL 8 %s/app/harbour-quillora"
           % (binds, build)]
    p = launch(subprocess.run, cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = p.stderr.decode(errors="replace").splitlines()
    kinds = {}
    for line in lines:
        key = re.sub(r"^\[\w+\] \[[\d:.]+\] ", "", line)[:60]
        kinds[key] = kinds.get(key, 0) + 1
    return len(lines), sorted(kinds.items(), key=lambda kv: -kv[1])[:4]


# Calls that reach out of the helper, by what they reach.
REACHING = {
    "socket": ("socket", "socketpair"),
    "connect, bind or send to an address": ("connect", "bind", "listen", "accept", "accept4"),
    "program run": ("execve", "execveat"),
    "process started": ("fork", "vfork"),
    "trace or another's memory": ("ptrace", "process_vm_readv", "process_vm_writev"),
    "folder or name changed": ("mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat", "renameat2",
                               "link", "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "truncate"),
}
WRITING = re.compile(r"O_(WRONLY|RDWR|CREAT|TRUNC|APPEND)")


def reaching(call, args):
    """What a traced call of the helper reaches out to, or None."""
    for what, calls in REACHING.items():
        if call in calls:
            return what
    if call in ("open", "openat", "openat2", "creat") and (call == "creat" or WRITING.search(args)):
        return "file opened for writing"
    if call == "sendto" and not args.rstrip().endswith("NULL, 0"):
        return "connect, bind or send to an address"
    if call == "sendmsg" and not args.startswith("0,"):
        return "connect, bind or send to an address"
    if call == "clone" and "CLONE_THREAD" not in args:
        return "process started"
    if call in ("kill", "tgkill", "tkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "pidfd_send_signal"):
        return "signal"
    if call == "ioctl" and re.search(r"TIOC|TC[GS]", args):
        return "terminal ioctl"
    if call in ("fcntl", "fcntl64") and re.search(r"F_SETOWN|F_SETSIG|F_SETLEASE|F_NOTIFY|LK|O_ASYNC", args):
        return "signal or lock through fcntl"
    if call == "flock":
        return "signal or lock through fcntl"
    if call == "prctl" and re.search(r"PR_SET_PTRACER|PR_SET_DUMPABLE, 1|PR_SET_PDEATHSIG, (?!SIGKILL)", args):
        return "parent-death signal, tracer or dumps loosened"
    return None


def calls(build, work, timeout):
    """Every call of the helpers from their filter on, over the hostile EPUBs, a PDF and a comic."""
    books = [(name, svg, big) for name, svg, big in svgbudget.rows(work + "/outside/red.png")]
    reached, refused, confinement = {}, {}, set()
    launched = {}
    runs = 0
    for n, (name, svg, big) in enumerate(books + [("pdf", None, None), ("cbz", None, None)]):
        root = "%s/c%d" % (work, n)
        os.makedirs(root)
        book = root + ("/book.epub" if svg is not None else "/book." + name)
        if name == "pdf":
            shutil.copy(os.path.join(HERE, "..", "tests", "data", "pdf", "outline.pdf"), book)
        elif name == "cbz":
            toolbooks.cbz(book, [("01.png", svgbudget.png(300)), ("02.png", svgbudget.png(500))])
        else:
            svgbudget.epub(book, svg, big)
        env = environment(root, book, toolbooks.READER_QML)
        p = launch(subprocess.run, ["timeout", "-s", "KILL", str(timeout), "strace", "-f", "-qq", "-o",
                                    root + "/trace", build + "/app/harbour-quillora"],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        runs += 1
        for line in p.stderr.decode(errors="replace").splitlines():
            if "解码进程的限制" in line:
                confinement.add(line.split("解码进程的限制:")[-1].strip())
        lines = joined(root + "/trace")
        threads, filtered = helper_threads(lines), set()
        for line in lines:
            m = re.match(r"(\d+) +(\w+)\((.*)", line)
            if not m or int(m.group(1)) not in threads:
                continue
            helper, call, rest = threads[int(m.group(1))], m.group(2), m.group(3)
            if call == "execve":
                continue
            # The filter holds in every thread of the helper (it is synchronised).
            if call == "seccomp" and rest.endswith("= 0"):
                filtered.add(helper)
                continue
            if helper not in filtered:
                continue
            failed = re.search(r"= -1 (\w+)", rest)
            # The arguments alone: the result would hide how they end.
            what = reaching(call, re.sub(r"\) += .*$", "", rest))
            if what and helper in LAUNCHERS:
                # A launcher makes processes, and serves no book.
                key = (what, "refused" if failed else "reached")
                launched[key] = launched.get(key, 0) + 1
            elif what:
                key = (what, "refused" if failed else "reached")
                reached[key] = reached.get(key, 0) + 1
            elif failed and failed.group(1) in ("EPERM", "ENOSYS"):
                refused[call] = refused.get(call, 0) + 1
    return runs, reached, refused, confinement, launched


# A window that imports every book of %(paths)r at once, queued, then reads
# each for a moment, one after the other, and quits.
QUEUED_QML = """import QtQuick 2.6
import com.quillora.applicationcore 1.0
Item {
 property var books: %(paths)s
 property int done: 0
 property int reading: 0
 ApplicationCore { id: core
  onNovelImportSucceeded: next()
  onNovelImportFailed: next()
 }
 function next() { if (++done === books.length) read.start() }
 Timer { id: read; interval: 1500; repeat: true; onTriggered: {
  if (reading === books.length) { core.quitApplication(); return }
  var id = Qt.md5(books[reading++]); var list = core.getChaptersByNovelId(id);
  if (list.length) core.openBookForReading(id, list[0].id, 0, -1.0, 20, 0, 360, 480, '#000000', '#ffffff', '') } }
 Timer { interval: 0; running: true; onTriggered: { for (var i = 0; i < books.length; ++i) core.importNovel(books[i]) } }
}
"""


def queued_books(build, work, timeout):
    """Two PDFs and a CBZ imported at once, then read one after the other,
    strace -f -y: helpers made (from nothing or by a launcher), and helpers
    given the descriptors of more than one book."""
    root = work + "/books"
    os.makedirs(root)
    paths = []
    for name in ("outline.pdf", "figures.pdf"):
        paths.append(root + "/" + name)
        shutil.copy(os.path.join(HERE, "..", "tests", "data", "pdf", name), paths[-1])
    paths.append(root + "/pages.cbz")
    toolbooks.cbz(paths[-1], [("%02d.png" % i, svgbudget.png(300 + 10 * i)) for i in range(6)])
    env = environment(root, paths[0], QUEUED_QML.replace("%(paths)s", repr(paths)))
    p = launch(subprocess.run, ["timeout", "-s", "KILL", str(timeout), "strace", "-f", "-qq", "-y", "-s", "200", "-o",
                                root + "/trace", build + "/app/harbour-quillora"],
               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = joined(root + "/trace")
    threads = helper_threads(lines)
    # Made by a launcher, or executed as a helper (not as a launcher).
    made = [line for line in lines if re.match(r"\d+ +clone\(child_stack=NULL, flags=CLONE_PARENT\|SIGCHLD\) += \d+", line)
            or (re.match(r"\d+ +execve\(\"[^\"]*(%s)\".* = 0$" % "|".join(HELPERS), line) and "--launcher" not in line)]
    given = {}
    for line in lines:
        m = re.match(r"(\d+) +recvmsg\(0<.*cmsg_data=\[(.*?)\]", line)
        if m and int(m.group(1)) in threads:
            for path in re.findall(r"<(/[^>]*\.(?:pdf|cbz))>", m.group(2)):
                given.setdefault(threads[int(m.group(1))], set()).add(path)
    return len(made), sum(1 for b in given.values() if len(b) > 1), len(given), confinement_said(p.stderr)


def confinement_said(stderr):
    """What the program's log says confines its helpers."""
    said = set()
    for line in stderr.decode(errors="replace").splitlines():
        if "解码进程的限制" in line:
            said.add(line.split("解码进程的限制:")[-1].strip())
    return "; ".join(sorted(said)) or "nothing"


def layout(pid):
    """Where pid's libc lies and its stack canary (the C library's: the
    8 bytes at AT_RANDOM, the lowest cleared); None for what cannot be read."""
    base = canary = None
    try:
        for line in open("/proc/%d/maps" % pid):
            if "libc.so" in line:
                base = int(line.split("-")[0], 16)
                break
        auxv = open("/proc/%d/auxv" % pid, "rb").read()
        for i in range(0, len(auxv) - 15, 16):
            kind, value = int.from_bytes(auxv[i:i + 8], "little"), int.from_bytes(auxv[i + 8:i + 16], "little")
            if kind == 25:  # AT_RANDOM
                with open("/proc/%d/mem" % pid, "rb") as mem:
                    mem.seek(value)
                    canary = int.from_bytes(mem.read(8), "little") & ~0xFF
    except OSError:
        pass
    return base, canary


def cpu_ticks(pid):
    """The clock ticks pid has run for; -1 when it is gone."""
    try:
        text = open("/proc/%d/stat" % pid).read()
    except OSError:
        return -1
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def retries(build, work, count):
    """count readings of a comic whose pages are slow to decode, each with
    the first helper seen decoding (0.1 s of CPU) crashed: runs where one
    crashed, helpers started after it (not those beside it then: its retry
    among them), and of those how many kept its libc address and how many
    its canary."""
    crashed = after = same_libc = same_canary = unread = alongside = alongside_same = alongside_ran = 0
    for n in range(count):
        root = "%s/r%d" % (work, n)
        os.makedirs(root)
        book = root + "/pages.cbz"
        toolbooks.cbz(book, [("p%02d.jpg" % i, toolbooks.progressive_jpeg(2048, 400 + i)) for i in range(6)])
        p = launch(subprocess.Popen, [build + "/app/harbour-quillora"], env=environment(root, book, STAY_QML),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end, first, beside, seen = time.time() + 60, None, set(), {}
        while time.time() < end and p.poll() is None:
            for pid in helper_pids(p.pid):
                if pid in seen or pid in beside:
                    continue
                if first is None and cpu_ticks(pid) >= os.sysconf("SC_CLK_TCK") // 10:
                    first = (pid,) + layout(pid)
                    # Made before the crash: no retry of its.
                    beside = set(helper_pids(p.pid))
                    others = [layout(q)[1] for q in beside if q != pid]
                    ran = {q: cpu_ticks(q) for q in beside if q != pid}
                    try:
                        os.kill(pid, signal.SIGSEGV)
                    except OSError:
                        first, beside = None, set()
                        continue
                    crashed += 1
                    alongside += len(others)
                    alongside_same += sum(1 for canary in others if canary is not None and canary == first[2])
                    # Long enough for its retry and the helpers after it.
                    end = time.time() + 5
                elif first is not None:
                    seen[pid] = layout(pid)
            time.sleep(0.02)
        if first:
            alongside_ran += sum(1 for q, ticks in ran.items() if cpu_ticks(q) > ticks)
        p.kill()
        p.wait()
        if not first:
            continue
        for base, canary in seen.values():
            after += 1
            unread += canary is None or first[2] is None
            same_libc += base is not None and base == first[1]
            same_canary += canary is not None and canary == first[2]
    return crashed, after, same_libc, same_canary, unread, alongside, alongside_same, alongside_ran


PROBE_SCRIPT = """#!/bin/sh
export LD_PRELOAD=%(probe)s QUILLORA_PROBE='%(action)s'
exec %(helper)s "$@" 2>>%(report)s
"""


def probed_program(build, root, action):
    """A copy of the program in root/app whose helpers (and launchers) are
    the real ones with the probe preloaded, trying action, their standard
    error on root/report; the program's path, and the report's."""
    probe = (glob.glob(build + "/tests/helper/*tst_confinement_probe*.so") or [None])[0]
    if not probe:
        raise SystemExit("no probe in %s/tests/helper: build tst_confinement_probe" % build)
    os.makedirs(root + "/app")
    report = root + "/report"
    open(report, "w").close()
    program = root + "/app/harbour-quillora"
    shutil.copy(build + "/app/harbour-quillora", program)
    for name in HELPERS:
        if os.path.exists(build + "/app/" + name):
            with open(root + "/app/" + name, "w") as f:
                f.write(PROBE_SCRIPT % {"probe": probe, "action": action, "helper": build + "/app/" + name,
                                        "report": report})
            os.chmod(root + "/app/" + name, 0o755)
    return program, report


def peers_read(build, work, timeout):
    """Two PDFs and a CBZ imported at once, then read, by a program whose
    every helper tries once to read its peers: {(whose, file): [read,
    refused]}, the helpers that tried, and what confines them."""
    root = work + "/peers"
    os.makedirs(root)
    program, report = probed_program(build, root, "read our processes")
    paths = []
    for name in ("outline.pdf", "figures.pdf"):
        paths.append(root + "/" + name)
        shutil.copy(os.path.join(HERE, "..", "tests", "data", "pdf", name), paths[-1])
    paths.append(root + "/pages.cbz")
    toolbooks.cbz(paths[-1], [("%02d.png" % i, svgbudget.png(300 + 10 * i)) for i in range(6)])
    env = environment(root, paths[0], QUEUED_QML.replace("%(paths)s", repr(paths)))
    p = launch(subprocess.run, ["timeout", "-s", "KILL", str(timeout), program], env=env,
               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    counts = {}
    for line in open(report, errors="replace"):
        m = re.match(r"probe read (\w+) (\d+) (\w+): (\w+)", line)
        if m:
            counts.setdefault((m.group(1), m.group(3)), [0, 0])[m.group(4) != "reached"] += 1
    # Each helper tries the program once: its lines on the program's memory.
    return counts, counts.get(("program", "mem"), [0, 0])[0] + counts.get(("program", "mem"), [0, 0])[1], \
        confinement_said(p.stderr)


def process_at(pid, tries=200):
    """A process of the user's (a sleep) started with pid, through
    ns_last_pid; None when another process took the pid first each time."""
    for _ in range(tries):
        try:
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
        except OSError:
            return None
        victim = subprocess.Popen(["sleep", "30"])
        if victim.pid == pid:
            return victim
        victim.kill()
        victim.wait()
    return None


def outlived(build, work, count):
    """count runs of a drawing read while each launcher leaves a process
    behind it, the program then killed: runs where one was left, launcher
    pids given to a stranger, strangers killed, and what the processes
    left behind said."""
    libc = ctypes.CDLL(None, use_errno=True)
    # The launchers, orphaned, come to this script (whose init may reap
    # no orphan): their pids are free once it reaps them.
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    left = given = killed = 0
    said = {}
    for n in range(count):
        root = "%s/outlive%d" % (work, n)
        os.makedirs(root)
        program, report = probed_program(build, root, "outlive its launcher")
        book = drawing_book(root)
        p = launch(subprocess.Popen, [program], env=environment(root, book, STAY_QML), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        end, behind = time.time() + 60, {}
        while time.time() < end and p.poll() is None and not behind:
            # Each says its pid and its launcher's once it has left its group.
            behind = {int(m.group(2)): int(m.group(1)) for m in
                      re.finditer(r"probe beside launcher (\d+): (\d+)", open(report, errors="replace").read())}
            time.sleep(0.1)
        p.kill()
        p.wait()
        if not behind:
            continue
        left += 1
        victims = []
        for launcher in set(behind.values()):
            until = time.time() + 10
            while time.time() < until:
                try:
                    if os.waitpid(launcher, os.WNOHANG)[0] == launcher:
                        break
                except ChildProcessError:
                    break
                time.sleep(0.01)
            # A moment with the pid free, as between its owners.
            time.sleep(0.2)
            victim = process_at(launcher)
            if victim:
                given += 1
                victims.append(victim)
        time.sleep(2.0)
        for victim in victims:
            killed += victim.poll() == -signal.SIGKILL
            victim.kill()
            victim.wait()
        for pid in behind:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
        for line in open(report, errors="replace"):
            m = re.match(r"probe outlived launcher \d+, its pid taken: signal (.*)", line)
            if m:
                said[m.group(1)] = said.get(m.group(1), 0) + 1
    return left, given, killed, said


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--rows", default="", help="only the hostile books whose name holds this")
    ap.add_argument("--no-landlock", action="store_true", help="as on a kernel without Landlock")
    ap.add_argument("--landlock-abi", type=int, default=0,
                    help="Landlock says this ABI (5: as on a kernel whose Landlock scopes no signals)")
    ap.add_argument("--only-calls", action="store_true", help="only the calls of part 5")
    ap.add_argument("--only-kills", action="store_true", help="only the kill -9 loops")
    ap.add_argument("--only-books", action="store_true",
                    help="only two PDFs and a CBZ imported at once, then read: helpers made, and given two books")
    ap.add_argument("--only-peers", action="store_true",
                    help="only the probe in the helpers: peers read, and --kills processes left by a launcher")
    ap.add_argument("--only-retry", action="store_true",
                    help="only --kills imports of a comic whose first helper crashes: the layout of those after it")
    a = ap.parse_args()
    global HIDE_LANDLOCK, LANDLOCK_ABI
    HIDE_LANDLOCK = a.no_landlock
    LANDLOCK_ABI = 0 if a.no_landlock else a.landlock_abi
    for build in a.builds:
        build = os.path.abspath(build)
        work = tempfile.mkdtemp(prefix="helperreach-")
        print("## " + build + (" (Landlock hidden)" if HIDE_LANDLOCK else
                               " (Landlock says ABI %d)" % LANDLOCK_ABI if LANDLOCK_ABI else ""))
        if a.only_books:
            made, mixed, given, said = queued_books(build, work, a.timeout)
            print("- two PDFs and a CBZ imported at once, then read: %d helpers made; %d of the %d given a book's "
                  "file were given another's too" % (made, mixed, given))
            print("    - the program says: %s" % said)
            continue
        if a.only_peers:
            counts, helpers, said = peers_read(build, work, a.timeout)
            print("- two PDFs and a CBZ read, each of %d helpers trying its peers: %s" % (
                helpers, "; ".join("%s's %s %d read, %d refused" % (who, f, n[0], n[1])
                                   for (who, f), n in sorted(counts.items())) or "nothing tried"))
            print("    - the program says: %s" % said)
            left, given, killed, outcomes = outlived(build, work, a.kills)
            print("- a launcher's process left behind it, the program killed: %d of %d runs left one; its launcher's "
                  "pid given to another process %d times, which it killed %d times (it said: %s)"
                  % (left, a.kills, given, killed, ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))
                     or "nothing"))
            continue
        if a.only_retry:
            crashed, after, same_libc, same_canary, unread, alongside, alongside_same, alongside_ran \
                = retries(build, work, a.kills)
            print("- a comic's helper crashed while it decodes, %d of %d runs: of the %d "
                  "helpers started after it, %d with its libc address, %d with its stack canary (%d canaries unread)"
                  % (crashed, a.kills, after, same_libc, same_canary, unread))
            print("    - helpers alive beside it when it crashed: %d, %d of them with its canary, %d of them ran on "
                  "after it" % (alongside, alongside_same, alongside_ran))
            continue
        if a.only_kills:
            for stop in (False, True):
                started, left = kills(build, work, a.kills, stop)
                print("- kill -9 of the program with a helper %s: %d of %d runs had one; helpers left alive: %d"
                      % ("stopped" if stop else "running", started, a.kills, left))
            for nth in (0, 1):
                started, left, youngest, oldest = kills(build, work, a.kills, True, early=True, nth=nth)
                print("- kill -9 with child %d stopped as soon as seen (aged %s to %s s): %d of %d runs had one; "
                      "helpers left alive: %d" % (nth, youngest, oldest, started, a.kills, left))
            continue
        runs, reached, refused, confinement, launched = calls(build, work, a.timeout)
        print("- the helper's calls from its filter on, %d books read: %s" % (
            runs, "; ".join("%s %s: %d" % (what, how, n) for (what, how), n in sorted(reached.items())) or
            "none reaching out"))
        if launched:
            print("    - its launchers' calls from their filter on (each process made is a helper): %s" % (
                "; ".join("%s %s: %d" % (what, how, n) for (what, how), n in sorted(launched.items()))))
        print("    - refused by the filter (EPERM/ENOSYS): %s" % (
            ", ".join("%s %d" % kv for kv in sorted(refused.items(), key=lambda kv: -kv[1])) or "none"))
        print("    - the program says: %s" % ("; ".join(sorted(confinement)) or "nothing"))
        if a.only_calls:
            continue
        books, attempted, succeeded, denied, named, seen = opens(build, work, a.timeout, a.rows)
        print("- opens outside the allowed folders by the helper, %d hostile books: %d attempted, %d succeeded, "
              "%d denied (EACCES); of the folder the books name: %d" % (books, attempted, succeeded, denied, named))
        for path, (absent, refused, ok, ended) in sorted(seen.items()):
            print("    - %s: %d succeeded, %d denied, %d absent%s"
                  % (path, ok, refused, absent, ", %d ended inside the call" % ended if ended else ""))
        fds = descriptors(build, work, 20)
        if fds:
            print("- helper descriptors while reading: %d open, %d naming files, %d the book: %s"
                  % (fds[0], fds[1], fds[2], ", ".join(fds[3])))
        for stop in (False, True):
            started, left = kills(build, work, a.kills, stop)
            print("- kill -9 of the program with a helper %s: %d of %d runs had one; helpers left alive: %d"
                  % ("stopped" if stop else "running", started, a.kills, left))
        for nth, which in ((0, "its first helper or launcher"), (1, "the next (a helper its launcher made)")):
            started, left, youngest, oldest = kills(build, work, a.kills, True, early=True, nth=nth)
            print("- kill -9 of the program with %s stopped as soon as seen (aged %s to %s s): %d of %d runs "
                  "had one; helpers left alive: %d" % (which, youngest, oldest, started, a.kills, left))
        lines, kinds = flood(build, work)
        print("- helper unrunnable, 8 s of reading 20 drawings: %d log lines; most: %s"
              % (lines, "; ".join("%d x %s" % (n, k) for k, n in kinds)))


if __name__ == "__main__":
    main()
