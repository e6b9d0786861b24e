#include "confinement.h"

#include "descriptormessage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>
#include <QVector>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Confinement {

namespace {

// ---- Where the helper is ----

// Function-local: tests name theirs from a static initialiser.
struct TestPath {
    std::mutex mutex;
    QByteArray path;
};

TestPath &testPath()
{
    static TestPath named;
    return named;
}

// ---- Starting it ----

// Raised while the program quits: no start, and no wait on one, goes on.
std::atomic<int> s_quitting{0};
// How often a wait looks whether the program quits.
constexpr int kQuitCheckMilliseconds = 50;
// A child's exec, which is all a start waits for; one stopped before it is
// ended at this deadline.
constexpr int kStartMilliseconds = 2000 * DecodeWire::kSlowdown;
// A launcher's first words after its exec, and its answer to each launch.
constexpr int kLauncherAnswerMilliseconds = 1000 * DecodeWire::kSlowdown;
// The last start on this thread failed by its deadline, not for want of
// a helper to start.
thread_local bool t_late = false;

enum class Read {
    Done,
    // The other end closed before a byte came.
    Closed,
    // Late, or failed.
    Failed,
};

// Waits up to `milliseconds` for size bytes on fd (a pipe when plain, else
// a socket), and no longer once the program quits.
Read readWithin(int fd, void *data, size_t size, int milliseconds, bool plain = false)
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

// A helper started once and kept, that makes the helpers of its executable
// by forking itself: their libraries loaded and their start-up done.
// Used by one of the spawner's threads at a time.
class Launcher
{
public:
    ~Launcher() { leave(); }

    // A new helper on socket, the program's child; -1 when this launcher
    // could not make one (it is ended then, and the next call starts
    // another).
    pid_t launch(const QByteArray &path, int socket)
    {
        if (m_pid < 0 && !start(path))
            return -1;
        char order = 1;
        DescriptorMessage sent(&order, 1);
        sent.attach(socket);
        qint32 pid = -1;
        // A launcher stopped with its socket full is not waited for either.
        if (sendmsg(m_socket, &sent.message, MSG_NOSIGNAL | MSG_DONTWAIT) != 1
            || readWithin(m_socket, &pid, sizeof pid, kAnswerMilliseconds) != Read::Done || pid <= 0 || !ourChild(pid)) {
            end();
            return -1;
        }
        m_failures = 0;
        m_lastUse = std::chrono::steady_clock::now();
        return pid;
    }
    // The executable does not launch (a helper of an older kind, a test's
    // stand-in), or its launchers keep failing: start its helpers directly.
    bool useless() const { return m_refused || m_failures >= kMostFailures; }
    // Started ahead of need.
    void warm(const QByteArray &path)
    {
        if (m_pid < 0 && !useless())
            start(path);
    }
    // When it is ended for having made no helper for a while; max() when it
    // is not running.
    std::chrono::steady_clock::time_point idleUntil(std::chrono::milliseconds idle) const
    {
        return m_pid > 0 ? m_lastUse + idle : std::chrono::steady_clock::time_point::max();
    }
    // Ended for its idleness, which is no failure of its own.
    void leave()
    {
        if (m_pid > 0)
            endChild(m_pid);
        m_pid = -1;
        if (m_socket >= 0)
            close(m_socket);
        m_socket = -1;
    }

private:
    // A launcher's start and first words, and then each launch.
    static constexpr int kAnswerMilliseconds = kLauncherAnswerMilliseconds;
    static constexpr int kMostFailures = 3;

    bool start(const QByteArray &path)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        m_pid = startHelper(path, ends[1], QList<QByteArray>(), DecodeWire::kLauncherArgument);
        close(ends[1]);
        m_socket = ends[0];
        quint64 ready = 0;
        if (m_pid > 0 && readWithin(m_socket, &ready, sizeof ready, kAnswerMilliseconds) == Read::Done
            && ready == DecodeWire::kLauncherReady) {
            m_lastUse = std::chrono::steady_clock::now();
            return true;
        }
        // A helper that read the argument as nothing said its hello.
        m_refused = m_pid > 0 && ready != 0;
        end();
        return false;
    }

    // Whether pid is a child of the program's: the launcher is believed no
    // further than the kernel confirms.
    static bool ourChild(pid_t pid)
    {
        siginfo_t info{};
        return waitid(P_PID, id_t(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0;
    }

    void end()
    {
        // Ended as the program quits: no failure of its own.
        if (m_pid > 0 && s_quitting.load() == 0)
            ++m_failures;
        leave();
    }

    pid_t m_pid = -1;
    std::chrono::steady_clock::time_point m_lastUse;
    int m_socket = -1;
    bool m_refused = false;
    int m_failures = 0;

public:
    // A spawner's thread uses it; the others leave it alone meanwhile.
    bool busy = false;
};

// PR_SET_PDEATHSIG fires when the THREAD that started the helper ends, not
// the program, and the thread pools' threads expire: every helper is
// started from the spawner's threads, which live as long as the program; so
// are the launchers, whose helpers are these threads' children too. Several
// threads: a start that waits for a stopped child until its deadline holds
// no other back.
class Spawner
{
public:
    Spawner()
    {
        for (int i = 0; i < kThreads; ++i)
            std::thread([this] { run(); }).detach();
    }

    // -1 when the start failed, or did not end by its deadline (or before
    // the program quits): then the job is abandoned, and the spawner ends
    // the helper it makes after all.
    pid_t spawn(const QByteArray &path, int socket, bool *late)
    {
        *late = true;
        // The job keeps a socket of its own: the caller closes its own once
        // it gave up.
        const int own = fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return -1;
        auto job = std::make_shared<Job>(Job{path, own});
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSpawnMilliseconds);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_jobs.push_back(job);
        m_wake.notify_all();
        while (!job->done && s_quitting.load() == 0 && std::chrono::steady_clock::now() < until)
            m_wake.wait_for(lock, std::chrono::milliseconds(kQuitCheckMilliseconds));
        if (job->done) {
            *late = job->late;
            return job->pid;
        }
        job->abandoned = true;
        // Not started yet: it never will be.
        const auto queued = std::find(m_jobs.begin(), m_jobs.end(), job);
        if (queued != m_jobs.end()) {
            m_jobs.erase(queued);
            close(job->socket);
        }
        return -1;
    }

    // The launcher of path started, unless it runs; the caller goes on.
    void warm(const QByteArray &path)
    {
        auto job = std::make_shared<Job>(Job{path, -1});
        job->ahead = true;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_wake.notify_all();
    }

    // Every launcher ended, on the spawner's thread; returns at once.
    void endLaunchers()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_leaveAll = true;
        m_wake.notify_all();
    }

    // The launcher of path ended and another started in its place: the
    // helpers it makes from now on have an address layout of their own.
    void renew(const QByteArray &path)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto job = std::make_shared<Job>(Job{path, -1});
        job->ahead = true;
        job->renew = true;
        m_jobs.push_back(job);
        m_wake.notify_all();
    }

    // The launcher of path ended, if it runs; the caller goes on.
    void leave(const QByteArray &path)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto job = std::make_shared<Job>(Job{path, -1});
        job->away = true;
        m_jobs.push_back(job);
        m_wake.notify_all();
    }

    void setIdleTime(std::chrono::milliseconds idle)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_idle = idle;
        m_wake.notify_all();
    }

private:
    struct Job {
        QByteArray path;
        int socket;
        pid_t pid = -1;
        bool done = false;
        // Its caller no longer waits.
        bool abandoned = false;
        // It failed by a deadline.
        bool late = false;
        // Only a launcher is wanted, and nobody waits for it.
        bool ahead = false;
        // A new one, whatever runs.
        bool renew = false;
        // The launcher is wanted no more.
        bool away = false;
    };

    // How long a start waits for the launcher another thread uses before it
    // starts its helper from nothing: as long as that launcher's own start
    // may take (a launch takes milliseconds). A helper from nothing loads
    // its libraries and fonts on its first request, within its budget.
    static constexpr int kLauncherWaitMilliseconds = kStartMilliseconds + kLauncherAnswerMilliseconds;
    // A start through a launcher takes a fraction of a second; through a
    // launcher that has to be replaced, or from nothing, a second or two.
    // Each of its waits has a deadline of its own: this is the caller's,
    // past which it takes the start for failed (a busy launcher waited for,
    // then a start from nothing).
    static constexpr int kSpawnMilliseconds = kLauncherWaitMilliseconds + kStartMilliseconds;

    static constexpr int kThreads = 3;

    // A launcher that made no helper for this long is ended: it holds its
    // libraries' memory (more than a helper of its adds beside it, 18 to 28
    // MiB PSS), and a helper can always be started without it. The helpers
    // a book opened or imported needs at once are made by then, and they
    // serve its next pages.
    std::chrono::milliseconds m_idle{1000 * DecodeWire::kSlowdown};

    // The launcher of path, marked busy for the caller, locked; null when
    // it is of no use or another thread kept it busy for too long.
    Launcher *takeLauncher(const QByteArray &path, std::unique_lock<std::mutex> &lock)
    {
        Launcher &launcher = m_launchers[path];
        m_wake.wait_for(lock, std::chrono::milliseconds(kLauncherWaitMilliseconds),
                        [&launcher] { return !launcher.busy; });
        if (launcher.busy || launcher.useless())
            return nullptr;
        launcher.busy = true;
        return &launcher;
    }
    void giveLauncher(Launcher &launcher)
    {
        launcher.busy = false;
        // Quitting, it goes: the others went while it was busy.
        if (s_quitting.load() > 0)
            launcher.leave();
        m_wake.notify_all();
    }

    void run()
    {
        // Signals for the program go to its other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            auto until = std::chrono::steady_clock::time_point::max();
            for (const auto &launcher : m_launchers) {
                if (!launcher.second.busy)
                    until = std::min(until, launcher.second.idleUntil(m_idle));
            }
            // Woken by a job, a new idle time or the program quitting; the
            // loop looks again.
            if (m_jobs.empty() && !m_leaveAll && until == std::chrono::steady_clock::time_point::max())
                m_wake.wait(lock);
            else if (m_jobs.empty() && !m_leaveAll)
                m_wake.wait_until(lock, until);
            if (m_leaveAll) {
                m_leaveAll = false;
                for (auto &launcher : m_launchers) {
                    if (!launcher.second.busy)
                        launcher.second.leave();
                }
            }
            if (m_jobs.empty()) {
                const auto now = std::chrono::steady_clock::now();
                for (auto &launcher : m_launchers) {
                    if (!launcher.second.busy && launcher.second.idleUntil(m_idle) <= now)
                        launcher.second.leave();
                }
                continue;
            }
            const std::shared_ptr<Job> job = m_jobs.front();
            m_jobs.pop_front();
            if (job->ahead || job->away) {
                Launcher &launcher = m_launchers[job->path];
                if (s_quitting.load() == 0 && !launcher.busy) {
                    launcher.busy = true;
                    lock.unlock();
                    if (job->renew || job->away)
                        launcher.leave();
                    if (job->ahead)
                        launcher.warm(job->path);
                    lock.lock();
                    giveLauncher(launcher);
                } else if (s_quitting.load() == 0 && (job->renew || job->away)) {
                    // Once the start that holds it is done.
                    m_jobs.push_back(job);
                    m_wake.wait_for(lock, std::chrono::milliseconds(10));
                }
                continue;
            }
            t_late = s_quitting.load() > 0;
            pid_t pid = t_late ? -1 : start(job->path, job->socket, lock);
            const bool late = t_late;
            close(job->socket);
            // Made for nobody: it is ended, as the caller took it for failed.
            if (job->abandoned && pid > 0) {
                lock.unlock();
                endChild(pid);
                pid = -1;
                lock.lock();
            }
            job->pid = pid;
            job->late = late;
            job->done = true;
            m_wake.notify_all();
        }
    }

    // Through the executable's launcher, twice at most (a launcher may
    // have died since its last helper), else started from nothing. Called
    // and returns locked.
    pid_t start(const QByteArray &path, int socket, std::unique_lock<std::mutex> &lock)
    {
        Launcher *launcher = takeLauncher(path, lock);
        pid_t pid = -1;
        if (launcher) {
            lock.unlock();
            for (int tries = 0; tries < 2 && pid <= 0 && !launcher->useless(); ++tries)
                pid = launcher->launch(path, socket);
            lock.lock();
            giveLauncher(*launcher);
        }
        if (pid <= 0) {
            lock.unlock();
            pid = startHelper(path, socket, QList<QByteArray>());
            lock.lock();
        }
        return pid;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_leaveAll = false;
    // By the executable's path; each used by one thread at a time (busy).
    std::map<QByteArray, Launcher> m_launchers;
};

// Whether the spawner's threads run (none before the first start).
std::atomic<bool> s_spawnerMade{false};

Spawner &spawner()
{
    // Never destroyed: its threads serve until the program ends.
    static Spawner *const instance = [] {
        s_spawnerMade = true;
        return new Spawner;
    }();
    return *instance;
}

// ---- Closing what was inherited ----

void closeFrom(int first)
{
    if (syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0)
        return;
    // Kernels before 5.9: every open descriptor by name.
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = dirfd(folder);
    int open[1024];
    int count = 0;
    while (const dirent *entry = readdir(folder)) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd >= first && fd != own && count < 1024)
            open[count++] = fd;
    }
    closedir(folder);
    for (int i = 0; i < count; ++i)
        close(open[i]);
}

// ---- Landlock, through its system calls ----

// The kernel's records as of ABI 7; an older kernel reads the prefix it knows.
struct RulesetAttr {
    quint64 handledAccessFs = 0;
    quint64 handledAccessNet = 0;
    quint64 scoped = 0;
};
struct __attribute__((packed)) PathBeneathAttr {
    quint64 allowedAccess = 0;
    qint32 parentFd = -1;
};

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr quint64 FsReadFile = 1ULL << 2;
constexpr quint64 FsReadDir = 1ULL << 3;
// ABI 1: execute, write, read, read dir, remove dir and file, make char, dir,
// reg, sock, fifo, block and sym; 2: refer; 3: truncate; 5: ioctl on devices.
constexpr quint64 FsAbi1 = (1ULL << 13) - 1;
constexpr quint64 FsRefer = 1ULL << 13;
constexpr quint64 FsTruncate = 1ULL << 14;
constexpr quint64 FsIoctlDev = 1ULL << 15;
constexpr quint64 NetBindTcp = 1ULL << 0;
constexpr quint64 NetConnectTcp = 1ULL << 1;
constexpr quint64 ScopeAbstractUnixSocket = 1ULL << 0;
constexpr quint64 ScopeSignal = 1ULL << 1;

long createRuleset(const RulesetAttr *attr, size_t size, unsigned flags)
{
    return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Read-only beneath path, as far as what it is (a folder or a file) allows.
void allowReading(int ruleset, const QByteArray &path, quint64 handled)
{
    const int fd = open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat file{};
    PathBeneathAttr rule;
    rule.parentFd = fd;
    if (fstat(fd, &file) == 0) {
        rule.allowedAccess = (S_ISDIR(file.st_mode) ? FsReadFile | FsReadDir : FsReadFile) & handled;
        syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0U);
    }
    close(fd);
}

QByteArray environmentOr(const char *name, const QString &fallback)
{
    const QByteArray value = qgetenv(name);
    return value.startsWith('/') ? value : QFile::encodeName(fallback);
}

// What the helper reads after it has started: plugins and the libraries they
// pull in, fonts fontconfig finds, its configuration and caches, poppler's
// character maps and fonts.
QList<QByteArray> readable()
{
    const QString home = QDir::homePath();
    const QByteArray cache = environmentOr("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
    const QByteArray data = environmentOr("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    QList<QByteArray> paths{
        "/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib", "/etc/ld.so.cache",
        "/usr/share/fonts", "/usr/local/share/fonts", "/etc/fonts", "/usr/share/fontconfig",
        "/var/cache/fontconfig", "/usr/share/poppler",
        cache + "/fontconfig", data + "/fonts",
        QFile::encodeName(home + QStringLiteral("/.fonts")),
        QFile::encodeName(home + QStringLiteral("/.fontconfig")),
        QFile::encodeName(QLibraryInfo::location(QLibraryInfo::LibrariesPath)),
        QFile::encodeName(QLibraryInfo::location(QLibraryInfo::PluginsPath)),
    };
    if (QCoreApplication::instance()) {
        paths.append(QFile::encodeName(QCoreApplication::applicationDirPath()));
        for (const QString &folder : QCoreApplication::libraryPaths())
            paths.append(QFile::encodeName(folder));
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reads its own memory map when it reports, and its own
    // file (through /proc/self/exe) to name the functions.
    paths.append("/proc/self");
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length > 0 && size_t(length) < sizeof self)
        paths.append(QByteArray(self, int(length)));
#endif
    return paths;
}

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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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

QByteArray helperPath(Executable which)
{
    QByteArray path;
    {
        TestPath &named = testPath();
        const std::lock_guard<std::mutex> lock(named.mutex);
        path = named.path;
    }
    if (path.isEmpty() && QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kHelperName);
        if (QFileInfo(beside).isExecutable())
            path = QFile::encodeName(beside);
    }
    if (which == Executable::Pictures && !path.isEmpty()) {
        const QString pictures = QFileInfo(QFile::decodeName(path)).absolutePath() + QLatin1Char('/')
            + QLatin1String(kPictureHelperName);
        if (QFileInfo(pictures).isExecutable())
            return QFile::encodeName(pictures);
    }
    return path;
}

void useHelperForTests(const QByteArray &path)
{
    TestPath &named = testPath();
    const std::lock_guard<std::mutex> lock(named.mutex);
    named.path = path;
}

namespace {
std::atomic<bool> s_cannotStart{false};
}

pid_t spawn(int socket, Executable which)
{
    static std::atomic<bool> said{false};
    const QByteArray path = helperPath(which);
    bool late = false;
    const pid_t pid = path.isEmpty() ? -1 : spawner().spawn(path, socket, &late);
    // A start past its deadline tells nothing of the helper's install.
    if (late)
        return pid;
    s_cannotStart.store(pid < 0);
    // A missing helper fails every picture of the session the same way.
    if (pid < 0 && !said.exchange(true))
        qWarning().noquote() << "[DecodeService] 无法启动解码进程:"
                             << (path.isEmpty() ? QString::fromLatin1(kHelperName) : QFile::decodeName(path));
    return pid;
}

void warm(Executable which)
{
    const QByteArray path = helperPath(which);
    if (!path.isEmpty())
        spawner().warm(path);
}

void renewLauncher(Executable which)
{
    const QByteArray path = helperPath(which);
    if (!path.isEmpty())
        spawner().renew(path);
}

void stopBeforeExecForTests(int starts)
{
    s_stopBeforeExec = starts;
}

void setQuitting(bool quitting)
{
    s_quitting += quitting ? 1 : -1;
    // At the program's end, no spawner is made only to end nothing.
    if (quitting && s_spawnerMade)
        spawner().endLaunchers();
}

bool quitting()
{
    return s_quitting.load() > 0;
}

void leave(Executable which)
{
    const QByteArray path = helperPath(which);
    if (!path.isEmpty())
        spawner().leave(path);
}

void setLauncherIdleTime(int milliseconds)
{
    spawner().setIdleTime(std::chrono::milliseconds(milliseconds));
}

bool heard(const DecodeWire::Hello &hello)
{
    using DecodeWire::Guard;
    if (!DecodeWire::knownGuard(hello.landlock) || !DecodeWire::knownGuard(hello.filter)) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            qWarning().noquote() << "[DecodeService] 解码进程没有说明它的限制，不交给它任何内容";
        return false;
    }
    const bool landlock = hello.landlock == Guard::Applied;
    QString what;
    if (hello.filter == Guard::Applied && landlock)
        what = QStringLiteral("Landlock ABI %1 + seccomp").arg(hello.landlockAbi);
    else if (hello.filter == Guard::Applied)
        what = QStringLiteral("seccomp only");
    else
        what = QStringLiteral("unconfined: ")
            + (hello.filter == Guard::Unavailable
                   ? QStringLiteral("this kernel has no seccomp")
                   : QStringLiteral("the helper could not install its seccomp filter (errno %1)")
                         .arg(hello.filterError))
            + (landlock ? QStringLiteral(", Landlock ABI %1 alone").arg(hello.landlockAbi) : QString());
    if (hello.landlock == Guard::Failed)
        what += QStringLiteral(" (Landlock failed)");
    if (hello.filter == Guard::Failed) {
        static std::atomic<bool> refused{false};
        if (!refused.exchange(true))
            qWarning().noquote() << "[DecodeService] 解码进程的限制:" << what << "——不交给它书的内容";
        return false;
    }
    // Warned, not merely told: the default level shows it, once a session.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        qWarning().noquote() << "[DecodeService] 解码进程的限制:" << what;
    return true;
}

bool cannotStart()
{
    return s_cannotStart.load();
}

void holdNothing(int argc, char **argv)
{
    // The start set this already; a helper started by other means needs it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have died before the line above: then this process
    // has another parent already.
    if (argc > 1 && getppid() != pid_t(atoll(argv[1])))
        _exit(0);
    closeFrom(STDERR_FILENO + 1);
}

int landlockAbi()
{
    // Asked once: a launcher's helpers, whose filter forbids the call, know it.
    static const int abi = [] {
        const long asked = createRuleset(nullptr, 0, kCreateRulesetVersion);
        return asked > 0 ? int(asked) : 0;
    }();
    return abi;
}

Restriction restrict()
{
    const int abi = landlockAbi();
    if (abi <= 0)
        return Restriction::Unavailable;
    RulesetAttr attr;
    size_t size = sizeof attr.handledAccessFs;
    attr.handledAccessFs = FsAbi1 | (abi >= 2 ? FsRefer : 0) | (abi >= 3 ? FsTruncate : 0)
        | (abi >= 5 ? FsIoctlDev : 0);
    if (abi >= 4) {
        // Handled and never allowed: no TCP port can be bound or reached.
        attr.handledAccessNet = NetBindTcp | NetConnectTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = ScopeAbstractUnixSocket | ScopeSignal;
        size = sizeof attr;
    }
    const int ruleset = int(createRuleset(&attr, size, 0));
    if (ruleset < 0)
        return Restriction::Failed;
    for (const QByteArray &path : readable())
        allowReading(ruleset, path, attr.handledAccessFs);
    const bool applied = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && syscall(SYS_landlock_restrict_self, ruleset, 0U) == 0;
    close(ruleset);
    return applied ? Restriction::Applied : Restriction::Failed;
}

}
