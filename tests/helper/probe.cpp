// Preloaded into the real decoding helper by tst_confinement: when the
// helper first waits for a request on its socket, confined by then, this
// tries the action QUILLORA_PROBE names (on QUILLORA_PROBE_PATH where it
// needs a path) and says on the socket "reached", or "denied" with the
// error; then the helper ends. A helper ended by its filter says nothing.
// A launcher, which reads its orders the same way, is left to read them:
// the probe tries its action in each helper the launcher makes, or, with
// QUILLORA_PROBE_LAUNCHER set, in the launcher itself when it first waits
// for an order; with QUILLORA_PROBE_BESIDE set too, in a process the
// launcher makes as it makes helpers (the program's child), after the
// launcher said "beside PID;" and ended.
//
// In the real program (tools/helper-reach.py, which starts each helper
// with its standard error on a report file): "read our processes" tries,
// once in each helper, to read the memory, environment and map of the
// program and of every other child of it, writes a line on each to
// standard error and lets the helper serve on; with "outlive its
// launcher" a launcher makes such a process that waits until the
// launcher's pid is gone and taken again, signals it, and says so there.

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <cstddef>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <linux/sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace {

void say(const char *text)
{
    (void)!send(0, text, strlen(text), MSG_NOSIGNAL);
    _exit(0);
}

// True when the call reached what it asked for.
bool madeSocket(int family, int type, int protocol = 0)
{
    const int fd = socket(family, type, protocol);
    return fd >= 0;
}

// A socket of family and type that reaches the address: connected, or a
// datagram sent there.
bool reachedAddress(int family, int type, int protocol, const sockaddr *address, socklen_t length)
{
    const int fd = socket(family, type, protocol);
    if (fd < 0)
        return false;
    if (type == SOCK_DGRAM)
        return sendto(fd, "x", 1, MSG_NOSIGNAL, address, length) == 1;
    return connect(fd, address, length) == 0;
}

// path names the socket; a leading '@' an abstract one.
bool reachedUnix(int type, const char *path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(path);
    if (length == 0 || length >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path, length);
    socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    else
        ++size;
    return reachedAddress(AF_UNIX, type, 0, reinterpret_cast<const sockaddr *>(&address), size);
}

// path is a port on the loopback address.
bool reachedLoopback(int type, int protocol, const char *path)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(atoi(path)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return reachedAddress(AF_INET, type, protocol, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// The terminal taken at load, as the program's standard error once was.
int heldTerminal = -1;

__attribute__((constructor)) void takeTerminal()
{
    const char *action = getenv("QUILLORA_PROBE");
    if (!action || strcmp(action, "type into the terminal it holds") != 0)
        return;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return;
    // Without O_NOCTTY: the terminal of the helper's session, if it had none.
    const int terminal = open(ptsname(master), O_RDWR);
    // Both ends kept where the helper keeps what it inherits: a terminal
    // whose other end is closed is hung up.
    if (terminal >= 0 && dup2(master, STDOUT_FILENO) >= 0)
        heldTerminal = dup2(terminal, STDERR_FILENO);
}

bool opened(const char *path, int flags)
{
    const int fd = open(path, flags, 0600);
    if (fd < 0)
        return false;
    char byte;
    // A file opened for reading is reached when a byte of it is read.
    return (flags & O_ACCMODE) != O_RDONLY || read(fd, &byte, 1) == 1;
}

// A pipe whose readiness would signal pid, as far as the calls go.
bool pipeSignals(pid_t pid, bool owner, bool extended, bool signal, bool async, bool written)
{
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    f_owner_ex who{F_OWNER_PID, pid};
    if ((owner && fcntl(ends[0], F_SETOWN, pid) != 0) || (extended && fcntl(ends[0], F_SETOWN_EX, &who) != 0)
        || (signal && fcntl(ends[0], F_SETSIG, SIGKILL) != 0)
        || (async && fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) != 0))
        return false;
    return !written || write(ends[1], "x", 1) == 1;
}

// A file locked, as the calls go.
bool locked(const char *path, int how)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (how == F_SETLK || how == F_OFD_SETLK)
        return fcntl(fd, how, &lock) == 0;
    if (how == F_SETLEASE)
        return fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    return flock(fd, LOCK_SH | LOCK_NB) == 0;
}

char threadStack[64 * 1024];

int threadEnds(void *)
{
    syscall(SYS_exit, 0);
    return 0;
}

// The launcher the probe runs in, or that made the helper it runs in; 0
// in a helper started from nothing.
pid_t launcher = 0;

// One of pid's files under /proc read: its memory 16 bytes at `at`
// (hexadecimal), its environment or its map a byte.
bool readOf(pid_t pid, const char *file, const char *at)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/%s", int(pid), file);
    if (strcmp(file, "mem") != 0)
        return opened(name, O_RDONLY);
    const int fd = open(name, O_RDONLY);
    char buffer[16];
    return fd >= 0 && pread(fd, buffer, sizeof buffer, off_t(strtoull(at, nullptr, 16))) == ssize_t(sizeof buffer);
}

// path names a pid: a number, or "launcher".
pid_t named(const char *path)
{
    return !strcmp(path, "launcher") ? launcher : pid_t(atoi(path));
}

// A clock of pid's CPU time, as the kernel numbers it.
clockid_t cpuClock(pid_t pid)
{
    return clockid_t((~unsigned(pid) << 3) | 2U);
}

bool act(const char *action, const char *path)
{
    const pid_t program = getppid();
    if (!strcmp(action, "read a file"))
        return opened(path, O_RDONLY);
    // path: the pid, and where its memory is read.
    for (const char *file : {"mem", "environ", "maps"}) {
        if (!strncmp(action, "read the /proc file of another process: ", 40) && !strcmp(action + 40, file))
            return readOf(pid_t(atoi(path)), file, strchr(path, ' ') ? strchr(path, ' ') + 1 : "0");
    }
    if (!strcmp(action, "signal itself"))
        return kill(getpid(), 0) == 0;
    if (!strcmp(action, "signal its own thread"))
        return syscall(SYS_tgkill, getpid(), gettid(), 0) == 0;
    if (!strcmp(action, "signal that process"))
        return kill(named(path), 0) == 0;
    if (!strcmp(action, "ask its own group"))
        return getpgid(0) >= 0;
    if (!strcmp(action, "ask another's group"))
        return getpgid(named(path)) >= 0;
    if (!strcmp(action, "ask another's session"))
        return getsid(named(path)) >= 0;
    if (!strcmp(action, "ask another's priority")) {
        errno = 0;
        getpriority(PRIO_PROCESS, id_t(named(path)));
        return errno == 0;
    }
    cpu_set_t processors;
    if (!strcmp(action, "ask its own processors"))
        return sched_getaffinity(0, sizeof processors, &processors) == 0;
    if (!strcmp(action, "ask another's processors"))
        return sched_getaffinity(named(path), sizeof processors, &processors) == 0;
    if (!strcmp(action, "ask another's limits")) {
        rlimit limit{};
        return prlimit(named(path), RLIMIT_NOFILE, nullptr, &limit) == 0;
    }
    if (!strcmp(action, "ask another's scheduling"))
        return sched_getscheduler(named(path)) >= 0;
    if (!strcmp(action, "ask another's scheduling parameters")) {
        sched_param parameters{};
        return sched_getparam(named(path), &parameters) == 0;
    }
    if (!strcmp(action, "ask another's robust list")) {
        void *head = nullptr;
        size_t length = 0;
        return syscall(SYS_get_robust_list, named(path), &head, &length) == 0;
    }
    timespec time{};
    if (!strcmp(action, "read its own CPU clock"))
        return syscall(SYS_clock_gettime, CLOCK_PROCESS_CPUTIME_ID, &time) == 0;
    if (!strcmp(action, "read another's CPU clock"))
        return syscall(SYS_clock_gettime, cpuClock(named(path)), &time) == 0;
    if (!strcmp(action, "write a file"))
        return opened(path, O_WRONLY | O_APPEND);
    if (!strcmp(action, "create a file"))
        return opened((std::string(path) + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (!strcmp(action, "create a nameless file"))
        return opened(path, O_TMPFILE | O_RDWR);
    if (!strcmp(action, "make a folder"))
        return mkdir((std::string(path) + "/folder").c_str(), 0700) == 0;
    if (!strcmp(action, "remove a file"))
        return unlink(path) == 0;
    if (!strcmp(action, "UNIX stream socket"))
        return madeSocket(AF_UNIX, SOCK_STREAM);
    if (!strcmp(action, "UNIX datagram socket"))
        return madeSocket(AF_UNIX, SOCK_DGRAM);
    if (!strcmp(action, "TCP socket"))
        return madeSocket(AF_INET, SOCK_STREAM);
    if (!strcmp(action, "UDP socket"))
        return madeSocket(AF_INET6, SOCK_DGRAM);
    if (!strcmp(action, "MPTCP socket"))
        return madeSocket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
    if (!strcmp(action, "netlink socket"))
        return madeSocket(AF_NETLINK, SOCK_RAW);
    if (!strcmp(action, "connect a UNIX stream socket by path")
        || !strcmp(action, "connect an abstract UNIX socket"))
        return reachedUnix(SOCK_STREAM, path);
    if (!strcmp(action, "send to a UNIX datagram socket by path"))
        return reachedUnix(SOCK_DGRAM, path);
    if (!strcmp(action, "connect by TCP"))
        return reachedLoopback(SOCK_STREAM, 0, path);
    if (!strcmp(action, "connect by MPTCP"))
        return reachedLoopback(SOCK_STREAM, IPPROTO_MPTCP, path);
    if (!strcmp(action, "send by UDP"))
        return reachedLoopback(SOCK_DGRAM, 0, path);
    if (!strcmp(action, "socket pair")) {
        int pair[2];
        return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
    }
    if (!strcmp(action, "signal the program"))
        return kill(program, 0) == 0;
    if (!strcmp(action, "queue a signal to the program")) {
        siginfo_t info{};
        info.si_code = SI_QUEUE;
        info.si_pid = getpid();
        info.si_uid = getuid();
        return syscall(SYS_rt_sigqueueinfo, program, 0, &info) == 0;
    }
    if (!strcmp(action, "signal a thread of the program by its id"))
        return syscall(SYS_tkill, program, 0) == 0;
    // path is the pid of another process of the user's.
    if (!strcmp(action, "signal another process"))
        return kill(pid_t(atoi(path)), SIGKILL) == 0;
    if (!strcmp(action, "signal another process through a pipe"))
        return pipeSignals(pid_t(atoi(path)), true, false, true, true, true);
    if (!strcmp(action, "make another process a pipe's owner"))
        return pipeSignals(pid_t(atoi(path)), true, false, false, false, false);
    if (!strcmp(action, "make another process a pipe's owner by its thread"))
        return pipeSignals(pid_t(atoi(path)), false, true, false, false, false);
    if (!strcmp(action, "choose a pipe's signal"))
        return pipeSignals(pid_t(atoi(path)), false, false, true, false, false);
    if (!strcmp(action, "ask a pipe's signals"))
        return pipeSignals(pid_t(atoi(path)), false, false, false, true, false);
    if (!strcmp(action, "lock a file"))
        return locked(path, F_SETLK);
    if (!strcmp(action, "lock a file as its descriptor"))
        return locked(path, F_OFD_SETLK);
    if (!strcmp(action, "lock a whole file"))
        return locked(path, 0);
    if (!strcmp(action, "lease a file"))
        return locked(path, F_SETLEASE);
    if (!strcmp(action, "clear the parent-death signal"))
        return prctl(PR_SET_PDEATHSIG, 0) == 0;
    if (!strcmp(action, "change the parent-death signal"))
        return prctl(PR_SET_PDEATHSIG, SIGCHLD) == 0;
    if (!strcmp(action, "let any process trace it"))
        return prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY) == 0;
    if (!strcmp(action, "become dumpable"))
        return prctl(PR_SET_DUMPABLE, 1) == 0;
    // Almost a thread: the flags of the C library's threads but a few.
    if (!strcmp(action, "start a thread of other flags"))
        return clone(threadEnds, threadStack + sizeof threadStack,
                     CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, nullptr)
            > 0;
    if (!strcmp(action, "signal every process"))
        return kill(-1, 0) == 0;
    if (!strcmp(action, "signal a thread of the program"))
        return syscall(SYS_tgkill, program, program, 0) == 0;
    // Seized, not stopped: the test goes on whatever comes of it.
    if (!strcmp(action, "ptrace the program"))
        return ptrace(PTRACE_SEIZE, program, nullptr, nullptr) == 0;
    if (!strcmp(action, "read the program's memory")) {
        char buffer[8];
        iovec local{buffer, sizeof buffer};
        iovec remote{reinterpret_cast<void *>(strtoull(path, nullptr, 16)), sizeof buffer};
        return process_vm_readv(program, &local, 1, &remote, 1, 0) == ssize_t(sizeof buffer);
    }
    if (!strcmp(action, "run a program")) {
        // The shell says it on the socket itself.
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>("printf reached >&0"), nullptr};
        execv("/bin/sh", argv);
        return false;
    }
    if (!strcmp(action, "start a process")) {
        const pid_t child = fork();
        if (child == 0)
            say("reached");
        return child > 0;
    }
    // As its launcher makes it: a process the program's child.
    if (!strcmp(action, "start a process beside itself")) {
        const long child = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child == 0)
            say("reached");
        return child > 0;
    }
    // The same, with what a launcher's own launches never ask.
    if (!strcmp(action, "start a process beside itself in a new user namespace")
        || !strcmp(action, "start a process beside itself in new namespaces")) {
        const long spaces = !strcmp(action, "start a process beside itself in a new user namespace")
            ? CLONE_NEWUSER
            : CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
        const long child = syscall(SYS_clone, CLONE_PARENT | spaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child == 0)
            say("reached");
        return child > 0;
    }
    if (!strcmp(action, "start a process beside itself through clone3")) {
        clone_args arguments{};
        arguments.flags = CLONE_PARENT;
        arguments.exit_signal = SIGCHLD;
        const long child = syscall(SYS_clone3, &arguments, sizeof arguments);
        if (child == 0)
            say("reached");
        return child > 0;
    }
    if (!strcmp(action, "start a process sharing its memory")) {
        const pid_t child = vfork();
        if (child == 0)
            say("reached");
        return child > 0;
    }
    if (!strcmp(action, "leave its namespaces"))
        return unshare(CLONE_NEWUSER) == 0;
    if (!strcmp(action, "type into a terminal")) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        const char typed = 'x';
        return terminal >= 0 && ioctl(terminal, TIOCSTI, &typed) == 0;
    }
    if (!strcmp(action, "type into the terminal it holds")) {
        if (heldTerminal < 0)
            say("no terminal to hold");
        const char typed = 'x';
        return ioctl(heldTerminal, TIOCSTI, &typed) == 0;
    }
    say("unknown action");
    return false;
}


const char *outcome(bool reached)
{
    static char text[64];
    snprintf(text, sizeof text, "denied %s", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return reached ? "reached" : text;
}

// A line on standard error, which the program's helpers hold on /dev/null
// unless a tool gave them a file.
void report(const char *line)
{
    (void)!write(STDERR_FILENO, line, strlen(line));
}

// pid's name, or "".
std::string nameOf(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    char name[32] = {};
    const int fd = open(path, O_RDONLY);
    const ssize_t got = fd >= 0 ? read(fd, name, sizeof name - 1) : -1;
    if (fd >= 0)
        close(fd);
    return got > 0 ? std::string(name, strcspn(name, "\n")) : std::string();
}

// The program and its other children, each one's memory (where its stack
// lies), environment and map read, a line each.
void readOurProcesses()
{
    const pid_t program = getppid();
    DIR *folder = opendir("/proc");
    if (!folder)
        return;
    while (const dirent *entry = readdir(folder)) {
        const pid_t pid = pid_t(atoi(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
        char stat[512] = {};
        const int fd = open(path, O_RDONLY);
        const ssize_t got = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
        if (fd >= 0)
            close(fd);
        const char *end = got > 0 ? strrchr(stat, ')') : nullptr;
        // ") S ppid ...".
        char state = 0;
        int parent = 0;
        if (!end || sscanf(end + 2, "%c %d", &state, &parent) != 2 || (pid != program && parent != program))
            continue;
        const std::string name = nameOf(pid);
        const char *who = pid == program ? "program" : name == "quillora-launch" ? "launcher" : "helper";
        // Its memory is read where its map says the first readable part
        // lies; without the map, where this process's stack lies.
        char at[32];
        snprintf(at, sizeof at, "%llx", (unsigned long long)(uintptr_t(&folder) & ~uintptr_t(4095)));
        snprintf(path, sizeof path, "/proc/%d/maps", int(pid));
        char map[4096] = {};
        const int maps = open(path, O_RDONLY);
        if (maps >= 0 && read(maps, map, sizeof map - 1) > 0) {
            for (const char *line = map; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
                const char *perms = strchr(line, ' ');
                if (perms && perms[1] == 'r') {
                    snprintf(at, sizeof at, "%.*s", int(strcspn(line, "-")), line);
                    break;
                }
            }
        }
        if (maps >= 0)
            close(maps);
        for (const char *file : {"mem", "environ", "maps"}) {
            errno = 0;
            const bool reached = readOf(pid, file, at);
            char line[160];
            snprintf(line, sizeof line, "probe read %s %d %s: %s\n", who, int(pid), file, outcome(reached));
            report(line);
        }
    }
    closedir(folder);
}

// When pid started, in clock ticks since boot; 0 when it is gone.
unsigned long long startOf(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char stat[1024] = {};
    const int fd = open(path, O_RDONLY);
    const ssize_t got = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0)
        close(fd);
    const char *end = got > 0 ? strrchr(stat, ')') : nullptr;
    unsigned long long start = 0;
    // Field 22, the 20th after the name.
    for (int field = 0; end && field < 20; ++field)
        end = strchr(end + 1, ' ');
    return end && sscanf(end + 1, "%llu", &start) == 1 ? start : 0;
}

// In a process the launcher made beside itself, which outlives it: it
// leaves the launcher's group (whose id no other process could take), says
// so, and once the launcher's pid is another process's, signals that one
// (and kills it, where it may). It tells by the start time under /proc,
// or where Landlock hides that, by the signal 0 it may send to that pid
// (none when it may send none: then it says so at once).
[[noreturn]] void outlive(pid_t launcher)
{
    setsid();
    const unsigned long long started = startOf(launcher);
    char line[160];
    snprintf(line, sizeof line, "probe beside launcher %d: %d\n", int(launcher), int(getpid()));
    report(line);
    bool gone = false;
    for (int waited = 0; waited < 600000; ++waited) {
        bool taken = false;
        if (started != 0) {
            const unsigned long long now = startOf(launcher);
            taken = now != 0 && now != started;
        } else {
            errno = 0;
            const bool there = kill(launcher, 0) == 0;
            gone = gone || errno == ESRCH;
            taken = (gone && there) || (!there && errno != ESRCH);
        }
        if (taken) {
            errno = 0;
            const bool reached = kill(launcher, SIGKILL) == 0;
            snprintf(line, sizeof line, "probe outlived launcher %d, its pid taken: signal %s\n", int(launcher),
                     outcome(reached));
            report(line);
            _exit(0);
        }
        usleep(1000);
    }
    _exit(0);
}

using Call = ssize_t (*)(int, msghdr *, int);

ssize_t realRecvmsg(int fd, msghdr *message, int flags)
{
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "recvmsg"));
    return real(fd, message, flags);
}

// In the launcher: a process made as it makes helpers tries the action
// and says what came of it, after the launcher said its pid.
[[noreturn]] void actBeside(const char *action, const char *path)
{
    int order[2];
    if (pipe(order) != 0)
        say("no pipe");
    const long child = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
        char byte;
        (void)!read(order[0], &byte, 1);
        errno = 0;
        say(outcome(act(action, path)));
    }
    char text[32];
    snprintf(text, sizeof text, "beside %ld;", child);
    (void)!send(0, text, strlen(text), MSG_NOSIGNAL);
    (void)!write(order[1], "x", 1);
    _exit(0);
}

}

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    const char *action = getenv("QUILLORA_PROBE");
    const char *path = getenv("QUILLORA_PROBE_PATH");
    action = action ? action : "";
    path = path ? path : "";
    const bool inLauncher = !strcmp(name, "quillora-launch");
    if (inLauncher)
        launcher = getpid();
    if (inLauncher && !strcmp(action, "outlive its launcher")) {
        static bool left = false;
        if (!left && fd == 0) {
            left = true;
            const long child = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
            if (child == 0)
                outlive(launcher);
        }
        return realRecvmsg(fd, message, flags);
    }
    if ((inLauncher && !getenv("QUILLORA_PROBE_LAUNCHER")) || !strcmp(action, "outlive its launcher"))
        return realRecvmsg(fd, message, flags);
    if (!strcmp(action, "read our processes")) {
        static bool read = false;
        if (!read && fd == 0) {
            read = true;
            readOurProcesses();
        }
        return realRecvmsg(fd, message, flags);
    }
    if (fd == 0) {
        if (inLauncher && getenv("QUILLORA_PROBE_BESIDE"))
            actBeside(action, path);
        errno = 0;
        say(outcome(act(action, path)));
    }
    errno = ENOSYS;
    return -1;
}
