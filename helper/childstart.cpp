#include "confinement.h"
#include "confinementinternal.h"

#include <QFile>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Confinement {

namespace Internal {

std::atomic<int> s_quitting{0};
thread_local bool t_late = false;

Read readWithin(int fd, void *data, size_t size, int milliseconds, bool plain)
{
    char *at = static_cast<char *>(data);
    bool any = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (size > 0) {
        if (s_quitting.load() > 0)
            return Read::Failed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Read::Failed;
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, int(std::min<qint64>(left.count(), kQuitCheckMilliseconds)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Read::Failed;
        if (ready == 0)
            continue;
        const ssize_t got = plain ? read(fd, at, size) : recv(fd, at, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got == 0 && !any)
            return Read::Closed;
        if (got <= 0)
            return Read::Failed;
        any = true;
        at += got;
        size -= size_t(got);
    }
    return Read::Done;
}

void endChild(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void endHolders(ino_t socket)
{
    const QByteArray link = "socket:[" + QByteArray::number(quint64(socket)) + ']';
    const QByteArray self = QByteArray::number(qint64(getpid()));
    DIR *processes = opendir("/proc");
    if (!processes)
        return;
    QVector<pid_t> holders;
    while (const dirent *process = readdir(processes)) {
        const pid_t pid = pid_t(atoi(process->d_name));
        if (pid <= 0)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The name in parentheses may hold spaces: its parent is the second
        // field after it.
        const QByteArray line = stat.read(512);
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1) != self)
            continue;
        const QByteArray folder = "/proc/" + QByteArray::number(qint64(pid)) + "/fd";
        DIR *descriptors = opendir(folder.constData());
        if (!descriptors)
            continue;
        while (const dirent *descriptor = readdir(descriptors)) {
            char target[64];
            const ssize_t length = readlinkat(dirfd(descriptors), descriptor->d_name, target, sizeof target);
            if (length > 0 && QByteArray(target, int(length)) == link) {
                holders.append(pid);
                break;
            }
        }
        closedir(descriptors);
    }
    closedir(processes);
    for (pid_t pid : qAsConst(holders))
        endChild(pid);
}

}

using namespace Internal;

namespace {

// The program's environment the helper keeps: where the user's fonts and
// their caches are, how names are encoded, how its libraries are found, a
// sanitizer's options, and the stand-in helpers' orders in tests. No bus
// address, no runtime folder, no display.
const char *const kKeptEnvironment[] = {
    "HOME", "LANG", "LC_ALL", "LC_CTYPE", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "FONTCONFIG_FILE", "FONTCONFIG_PATH", "QT_PLUGIN_PATH",
    "LD_LIBRARY_PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
    "QUILLORA_STANDIN_MARK", "QUILLORA_STANDIN_PAYLOAD", "QUILLORA_STANDIN_TEXT", "QUILLORA_STANDIN_HELLO",
    "QUILLORA_STANDIN_COMMANDS",
};

// A descriptor's copy at 3 or above, so that moving it to 0, 1 or 2 in the
// child cannot overwrite another of them.
int above2(int fd)
{
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUILLORA_SANITIZE_UNDEFINED)
// A sanitizer's reports are the point of its build: they go where the program's do.
constexpr bool kKeepsStandardError = true;
#else
constexpr bool kKeepsStandardError = false;
#endif

// What the child needs, all made before it starts: it shares the program's
// memory until its exec and may only make plain system calls.
struct Child {
    const char *program;
    char **argv;
    char **envp;
    pid_t parent;
    pid_t group;
    bool launcher;
    int in, out, err;
    int failure;
    bool stopFirst;
};

// Tests stop the children of the next starts just before their exec.
std::atomic<int> s_stopBeforeExec{0};

int runChild(void *data)
{
    const Child &c = *static_cast<const Child *>(data);
    // The program's handlers are its own code, which must not run here:
    // whatever comes before the exec is taken as the kernel takes it.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN
            && action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(signal, &action, nullptr);
        }
    }
    // Dies with the program even when stopped before it could run a line
    // of its own; the program may have died before this call.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != c.parent)
        _exit(127);
    // No controlling terminal, no process group of the program's. The
    // group the program gave this process is left first: a group's
    // leader cannot start a session. The program may give it only once.
    // A launcher keeps a group of its own in the program's session: a
    // helper it made, stopped before it has its parent-death signal and
    // its own session, is then in a group the program's death orphans,
    // and the kernel hangs it up.
    if (c.launcher) {
        if (setpgid(0, 0) != 0)
            _exit(127);
    } else {
        for (int tries = 0; setsid() < 0; ++tries) {
            if (tries == 2 || setpgid(0, c.group) != 0)
                _exit(127);
        }
    }
    if (dup2(c.in, STDIN_FILENO) < 0 || dup2(c.out, STDOUT_FILENO) < 0 || dup2(c.err, STDERR_FILENO) < 0)
        _exit(127);
    // All but the failure's pipe, which closes on exec.
    const unsigned kept = unsigned(c.failure);
    if (kept > STDERR_FILENO + 1)
        syscall(SYS_close_range, unsigned(STDERR_FILENO + 1), kept - 1, 0U);
    syscall(SYS_close_range, kept + 1, ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Not raise(): this child has the program's thread's memory, and its tid.
    if (c.stopFirst)
        syscall(SYS_kill, pid_t(syscall(SYS_getpid)), SIGSTOP);
    execve(c.program, c.argv, c.envp);
    const int error = errno;
    (void)!write(c.failure, &error, sizeof error);
    _exit(127);
}

// The child, made as posix_spawn makes it, in the program's memory, on a
// stack of its own: a fork would copy the page tables of the whole program,
// to tear them down at the exec, and leave every page the program writes
// afterwards to fault once more. Unlike vfork the calling thread goes on,
// to put the child in a group of its own however early the child stops.
class Spawn
{
public:
    Spawn()
    {
        // The child starts with this thread's mask, every signal blocked:
        // none reaches it before it has set the program's handlers back.
        // This thread keeps them blocked until the child's exec, as the two
        // share this thread's errno.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_before);
    }
    ~Spawn()
    {
        // The child is past its exec or gone: the stack is no one's.
        if (m_stack != MAP_FAILED)
            munmap(m_stack, kStack);
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    pid_t start(Child &child)
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer keeps state of its own per thread, which a child
        // sharing the thread's memory would share too.
        const pid_t pid = fork();
        if (pid == 0)
            runChild(&child);
        return pid;
#else
        m_stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m_stack == MAP_FAILED)
            return -1;
        return clone(runChild, static_cast<char *>(m_stack) + kStack, CLONE_VM | SIGCHLD, &child);
#endif
    }

private:
    static constexpr size_t kStack = 64 * 1024;
    sigset_t m_before;
    void *m_stack = MAP_FAILED;
};

} // namespace

pid_t startHelper(const QByteArray &path, int socket, const QList<QByteArray> &environment, const char *argument)
{
    // Everything the child needs is made before it starts.
    // What the caller gives comes first, and so wins.
    QList<QByteArray> kept = environment;
    for (const char *name : kKeptEnvironment) {
        if (qEnvironmentVariableIsSet(name))
            kept.append(QByteArray(name) + '=' + qgetenv(name));
    }
    QVector<char *> envp;
    for (QByteArray &variable : kept)
        envp.append(variable.data());
    envp.append(nullptr);
    QByteArray program = path;
    QByteArray parentText = QByteArray::number(qint64(getpid()));
    QByteArray argumentText(argument ? argument : "");
    char *argv[] = {program.data(), parentText.data(), argument ? argumentText.data() : nullptr, nullptr};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    Child child{program.constData(), argv, envp.data(), getpid(), getpgrp(),
                argumentText == DecodeWire::kLauncherArgument, above2(socket), above2(null),
                kKeepsStandardError ? above2(STDERR_FILENO) : above2(null), -1, false};
    for (int stops = s_stopBeforeExec.load(); stops > 0 && !child.stopFirst;)
        child.stopFirst = s_stopBeforeExec.compare_exchange_weak(stops, stops - 1);
    if (null >= 0)
        close(null);
    // Closed by a successful exec; a failed one writes its errno there.
    int failure[2] = {-1, -1};
    pid_t pid = -1;
    Spawn spawn;
    if (child.in >= 0 && child.out >= 0 && child.err >= 0 && pipe2(failure, O_CLOEXEC) == 0) {
        child.failure = failure[1];
        pid = spawn.start(child);
    }
    // A group of its own until it has its parent-death signal: stopped
    // before that and orphaned by the program's death, the kernel wakes it
    // (SIGCONT), and it then finds its parent gone and ends. Refused once it
    // has a session of its own, which it makes after that signal is set
    // (a launcher keeps the group).
    if (pid > 0)
        setpgid(pid, pid);
    for (int fd : {child.in, child.out, child.err, failure[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (pid > 0) {
        // Done once the exec closed the pipe, or the child wrote why it
        // failed; a child stopped before its exec does neither, and is
        // ended at the deadline: a start never waits longer.
        int error = 0;
        const Read exec = readWithin(failure[0], &error, sizeof error, kStartMilliseconds, true);
        t_late = exec == Read::Failed;
        if (exec != Read::Closed) {
            endChild(pid);
            pid = -1;
        }
    }
    if (failure[0] >= 0)
        close(failure[0]);
    return pid;
}

void stopBeforeExecForTests(int starts)
{
    s_stopBeforeExec = starts;
}

}
