// The helper that draws a book's pictures holds none of the program's files
// and, where the kernel has Landlock, can open nothing outside the folders it
// needs, however the drawing it is sent names a file.

#include "childprocess.h"
#include "confinement.h"
#include "decodeservice.h"
#include "helperprocess.h"
#include "descriptormessage.h"
#include "imagefixtures.h"
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <linux/landlock.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(DecodeWire::Guard)
Q_DECLARE_METATYPE(Confinement::Executable)

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized helper reports on the program's standard error.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a descriptor of /proc names: a path, or "socket:[...]" and the like.
QString link(const QString &path)
{
    char target[4096];
    const ssize_t length = readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length > 0 ? QFile::decodeName(QByteArray(target, int(length))) : QString();
}

// The helper that served this thread's last request, as the program was
// given it: a helper a launcher made bears the launcher's name for a moment,
// and one started ahead meanwhile may not have set itself up yet.
QList<pid_t> lastHelper()
{
    const pid_t last = HelperProcess::lastTaken();
    return last > 0 ? QList<pid_t>{last} : QList<pid_t>();
}

// What the preloaded probe read in the program's memory.
const char kProgramSecret[] = "the program's own bytes";

// Where the probe is loaded: a helper started from nothing, one its
// launcher made, the launcher itself, or a process the launcher made as
// it makes helpers, left behind it.
enum class Where { Helper, FromLauncher, Launcher, Beside };

// What a kernel lacks, or refuses, as this thread's later children see it.
// SignalScope: Landlock says ABI 5, as before its signal scope came.
enum class Hidden { Nothing, Landlock, Seccomp, FilterRefused, SignalScope };

// The Landlock ABI an older kernel says: its rulesets scope no signals.
constexpr int kOlderLandlockAbi = 5;

// Answers, on a thread of the test's, what the processes under listener
// ask of Landlock's ABI, as an older kernel would; every other Landlock
// call of theirs is the kernel's own, so they run under that ABI's ruleset.
class OlderLandlock
{
public:
    explicit OlderLandlock(int listener)
        : m_listener(listener)
    {
        if (pipe2(m_stop, O_CLOEXEC) != 0)
            m_stop[0] = m_stop[1] = -1;
        m_thread = std::thread([this] { answer(); });
    }
    ~OlderLandlock()
    {
        if (m_stop[1] >= 0)
            (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : {m_listener, m_stop[0], m_stop[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

private:
    void answer()
    {
        seccomp_notif *request = nullptr;
        seccomp_notif_resp *response = nullptr;
        if (seccomp_notify_alloc(&request, &response) != 0)
            return;
        for (;;) {
            pollfd wait[2] = {{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (poll(wait, 2, -1) < 0 && errno != EINTR)
                break;
            if (wait[0].revents || (wait[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
                break;
            if (!(wait[1].revents & POLLIN))
                continue;
            memset(request, 0, sizeof *request);
            // The process asking may have ended since: nothing to answer.
            if (seccomp_notify_receive(m_listener, request) != 0)
                continue;
            memset(response, 0, sizeof *response);
            response->id = request->id;
            response->val = kOlderLandlockAbi;
            (void)seccomp_notify_respond(m_listener, response);
        }
        seccomp_notify_free(request, response);
    }

    int m_listener;
    int m_stop[2];
    std::thread m_thread;
};

// The kernels a probe's rows run on: this one, one whose Landlock scopes
// no signals, one without Landlock (as the phones').
const struct {
    const char *name;
    Hidden hidden;
} kKernels[] = {
    {"Landlock", Hidden::Nothing},
    {"Landlock ABI 5", Hidden::SignalScope},
    {"no Landlock", Hidden::Landlock},
};

// Why this kernel cannot be shown as a row's, or nothing.
const char *unavailable(Hidden kernel)
{
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
        return "This kernel has no seccomp: the helper is confined by nothing but its budget.";
    if (kernel != Hidden::Landlock && Confinement::landlockAbi() == 0)
        return "This kernel has no Landlock.";
    if (kernel == Hidden::SignalScope && Confinement::landlockAbi() < kOlderLandlockAbi)
        return "This kernel's Landlock is older than the one shown.";
    return nullptr;
}

// The Landlock ABI a helper under kernel says it has.
int saidAbi(Hidden kernel)
{
    return kernel == Hidden::Landlock ? 0 : kernel == Hidden::SignalScope ? kOlderLandlockAbi
                                                                           : Confinement::landlockAbi();
}

// This thread's later children see the kernel as hidden says: Landlock's
// calls fail as on a kernel without it; without seccomp, also the prctl
// that asks for it; or a filter's installation is refused; or Landlock
// says an older ABI, which older answers then.
bool hide(Hidden hidden, std::unique_ptr<OlderLandlock> *older = nullptr)
{
    if (hidden == Hidden::Nothing)
        return true;
    if (hidden == Hidden::SignalScope) {
        if (!older)
            return false;
        // The library keeps one listener a process: an earlier row's is the test's to close.
        seccomp_reset(nullptr, 0);
        const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        const bool loaded = filter
            && seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(landlock_create_ruleset), 1,
                                SCMP_A2(SCMP_CMP_MASKED_EQ, 0xffffffffU, LANDLOCK_CREATE_RULESET_VERSION))
                == 0
            && seccomp_load(filter) == 0;
        const int listener = loaded ? seccomp_notify_fd(filter) : -1;
        if (filter)
            seccomp_release(filter);
        if (listener >= 0)
            older->reset(new OlderLandlock(listener));
        return listener >= 0;
    }
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return false;
    bool ruled = true;
    const auto add = [&](const char *name, int error, unsigned count = 0, scmp_arg_cmp argument = scmp_arg_cmp()) {
        const int call = seccomp_syscall_resolve_name(name);
        ruled = ruled
            && (count ? seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 1, argument)
                      : seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0))
                == 0;
    };
    for (const char *name : {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"})
        add(name, ENOSYS);
    if (hidden == Hidden::Seccomp) {
        add("seccomp", ENOSYS);
        add("prctl", EINVAL, 1, SCMP_A0(SCMP_CMP_EQ, PR_GET_SECCOMP));
        add("prctl", EINVAL, 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP));
    } else if (hidden == Hidden::FilterRefused) {
        add("seccomp", EPERM);
        add("prctl", EPERM, 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP));
    }
    const bool loaded = ruled && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

// A helper made by a launcher of path started from the calling thread,
// serving on socket: its pid, or -1 (and *launcher ended) when the
// launcher said no ready mark or gave no helper.
pid_t launched(const QByteArray &path, int socket, const QList<QByteArray> &environment, pid_t *launcher)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    *launcher = Confinement::startHelper(path, ends[1], environment, DecodeWire::kLauncherArgument);
    ::close(ends[1]);
    quint64 ready = 0;
    qint32 pid = -1;
    char order = 1;
    DescriptorMessage message(&order, 1);
    message.attach(socket);
    if (*launcher > 0 && ::recv(ends[0], &ready, sizeof ready, MSG_WAITALL) == ssize_t(sizeof ready)
        && ready == DecodeWire::kLauncherReady && sendmsg(ends[0], &message.message, MSG_NOSIGNAL) == 1
        && ::recv(ends[0], &pid, sizeof pid, MSG_WAITALL) == ssize_t(sizeof pid) && pid > 0) {
        ::close(ends[0]);
        return pid;
    }
    ::close(ends[0]);
    if (*launcher > 0) {
        ::kill(*launcher, SIGKILL);
        waitpid(*launcher, nullptr, 0);
    }
    *launcher = -1;
    return -1;
}

// The real helper started as the program starts it (directly, or made by
// its launcher), the kernel's features hidden from it as asked, with
// environment added. With the probe preloaded it tries an action once it
// serves and says "reached", "denied" and the error, or "killed" when its
// filter ended it; else it is sent picture and says "served" when it
// answered it. Its hello, when it said one, goes to hello; what went wrong
// is said instead.
QByteArray started(Hidden hidden, const QList<QByteArray> &environment, DecodeWire::Hello *hello,
                   const QByteArray &picture = QByteArray(),
                   Confinement::Executable which = Confinement::Executable::Decoder, bool fromLauncher = false)
{
    QByteArray said;
    // A thread of its own: the helper dies with the thread that started it,
    // and the filter that hides Landlock stays on that thread.
    std::thread([&] {
        std::unique_ptr<OlderLandlock> older;
        if (!hide(hidden, &older)) {
            said = "no filter to hide the kernel's features";
            return;
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        pid_t launcher = -1;
        const QByteArray path = Confinement::helperPath(which);
        const pid_t pid = fromLauncher ? launched(path, ends[1], environment, &launcher)
                                       : Confinement::startHelper(path, ends[1], environment);
        ::close(ends[1]);
        if (pid < 0) {
            said = fromLauncher ? "no helper from its launcher" : "not started";
            ::close(ends[0]);
            return;
        }
        const auto launcherEnds = qScopeGuard([launcher] {
            if (launcher > 0) {
                ::kill(launcher, SIGKILL);
                waitpid(launcher, nullptr, 0);
            }
        });
        // A launched helper says its pid before its hello.
        qint32 own = -1;
        if (fromLauncher && (::recv(ends[0], &own, sizeof own, MSG_WAITALL) != ssize_t(sizeof own) || own != pid)) {
            said = "a launched helper that did not say its pid";
            ::close(ends[0]);
            return;
        }
        if (!picture.isEmpty()) {
            DecodeWire::Request request;
            memset(static_cast<void *>(&request), 0, sizeof request);
            request.kind = DecodeWire::Kind::Picture;
            request.bytes = picture.size();
            request.policy = DecodeWire::Policy();
            request.policy.fit = DecodeWire::Fit::SizeOnly;
            // Unread by a helper that serves nothing.
            (void)!::send(ends[0], &request, sizeof request, MSG_NOSIGNAL);
            (void)!::send(ends[0], picture.constData(), size_t(picture.size()), MSG_NOSIGNAL);
            // It ends once it answered.
            ::shutdown(ends[0], SHUT_WR);
        }
        char buffer[256];
        for (;;) {
            pollfd wait{ends[0], POLLIN, 0};
            // Long enough for any helper's start; it is killed past it.
            if (poll(&wait, 1, 120000) <= 0)
                break;
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            said += QByteArray(buffer, int(got));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(ends[0]);
        if (said.size() < int(sizeof *hello)) {
            said = said.isEmpty() ? "no hello" : "a short hello";
            return;
        }
        memcpy(static_cast<void *>(hello), said.constData(), sizeof *hello);
        said.remove(0, sizeof *hello);
        if (!picture.isEmpty()) {
            DecodeWire::Answer answer;
            said = said.size() >= int(sizeof answer) ? "served" : "";
        }
        if (said.isEmpty() && WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
            said = "killed";
    }).join();
    return said;
}

QByteArray probed(const QByteArray &action, const QByteArray &path, Hidden kernel, DecodeWire::Hello *hello,
                  Confinement::Executable which, bool fromLauncher)
{
    return started(kernel,
                   {"LD_PRELOAD=" QUILLORA_PROBE_LIBRARY, "QUILLORA_PROBE=" + action, "QUILLORA_PROBE_PATH=" + path,
                    // The probe comes before a sanitizer's runtime.
                    "ASAN_OPTIONS=verify_asan_link_order=0 detect_leaks=0"},
                   hello, QByteArray(), which, fromLauncher);
}

// The real launcher of which started as the program starts it, the probe
// trying action in the launcher itself once it waits for its first order,
// or, beside, in a process it makes as it makes its helpers: what it says
// after its ready mark ("killed" when its filter ended it), or what went
// wrong.
QByteArray probedInLauncher(const QByteArray &action, const QByteArray &path, Hidden kernel,
                            Confinement::Executable which, bool beside = false)
{
    QByteArray said;
    std::thread([&] {
        std::unique_ptr<OlderLandlock> older;
        if (!hide(kernel, &older)) {
            said = "no filter to hide the kernel's features";
            return;
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        QList<QByteArray> environment{"LD_PRELOAD=" QUILLORA_PROBE_LIBRARY, "QUILLORA_PROBE=" + action,
                                      "QUILLORA_PROBE_PATH=" + path, "QUILLORA_PROBE_LAUNCHER=1",
                                      "ASAN_OPTIONS=verify_asan_link_order=0 detect_leaks=0"};
        if (beside)
            environment.append("QUILLORA_PROBE_BESIDE=1");
        const pid_t pid = Confinement::startHelper(Confinement::helperPath(which), ends[1], environment,
                                                   DecodeWire::kLauncherArgument);
        ::close(ends[1]);
        if (pid < 0) {
            said = "not started";
            ::close(ends[0]);
            return;
        }
        quint64 ready = 0;
        pollfd wait{ends[0], POLLIN, 0};
        if (poll(&wait, 1, 120000) <= 0 || ::recv(ends[0], &ready, sizeof ready, MSG_WAITALL) != sizeof ready
            || ready != DecodeWire::kLauncherReady)
            said = "no ready mark";
        char buffer[256];
        while (said.isEmpty() || !said.startsWith("no ")) {
            if (poll(&wait, 1, 120000) <= 0)
                break;
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            said += QByteArray(buffer, int(got));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // "beside PID;", and then what that process said.
        const int mark = said.indexOf(';');
        if (beside && said.startsWith("beside ") && mark > 0) {
            const pid_t child = pid_t(said.mid(7, mark - 7).toInt());
            said.remove(0, mark + 1);
            ::kill(child, SIGKILL);
            while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(ends[0]);
        if (said.isEmpty() && WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
            said = "killed";
    }).join();
    return said;
}

// The start of pid's first readable part of memory, in hexadecimal, as
// its map says to this process (which may read every map).
QByteArray readableAt(pid_t pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 1 && fields.at(1).startsWith('r'))
            return fields.at(0).left(fields.at(0).indexOf('-'));
    }
    return QByteArray();
}

// Another process of ours, as the program starts it from the calling
// thread: a launcher that said it is ready, or a helper that said its
// hello (by then each has closed itself). Ended with the object.
class OurProcess
{
public:
    explicit OurProcess(bool launcher)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        m_socket = ends[0];
        m_pid = Confinement::startHelper(Confinement::helperPath(), ends[1], {},
                                         launcher ? DecodeWire::kLauncherArgument : nullptr);
        ::close(ends[1]);
        DecodeWire::Hello hello;
        quint64 ready = 0;
        const size_t size = launcher ? sizeof ready : sizeof hello;
        pollfd wait{m_socket, POLLIN, 0};
        if (m_pid > 0 && poll(&wait, 1, 120000) > 0
            && ::recv(m_socket, launcher ? static_cast<void *>(&ready) : static_cast<void *>(&hello), size,
                      MSG_WAITALL)
                == ssize_t(size))
            m_ready = true;
    }
    ~OurProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_socket >= 0)
            ::close(m_socket);
    }
    pid_t pid() const { return m_ready ? m_pid : -1; }

private:
    pid_t m_pid = -1;
    int m_socket = -1;
    bool m_ready = false;
};

// A process of the user's, unconfined, that waits to be signalled.
class Bystander
{
public:
    Bystander()
    {
        m_pid = fork();
        if (m_pid == 0) {
            for (;;)
                pause();
        }
    }
    ~Bystander()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    bool alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

// Something for the probe to reach: a socket of this process, listening or
// bound, and how the probe names it. Closed with it.
class Target
{
public:
    Target(const QString &on, const QString &folder)
    {
        if (on == QLatin1String("unix stream") || on == QLatin1String("unix datagram")
            || on == QLatin1String("abstract")) {
            m_type = on == QLatin1String("unix datagram") ? SOCK_DGRAM : SOCK_STREAM;
            static int made = 0;
            const QByteArray path = on == QLatin1String("abstract")
                ? "@quillora-probe-" + QByteArray::number(getpid()) + '-' + QByteArray::number(++made)
                : QFile::encodeName(folder + QStringLiteral("/bus"));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            memcpy(address.sun_path, path.constData(), size_t(path.size()));
            if (path.startsWith('@'))
                address.sun_path[0] = '\0';
            const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size())
                                             + (path.startsWith('@') ? 0 : 1));
            m_fd = ::socket(AF_UNIX, m_type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), size) == 0
                && (m_type == SOCK_DGRAM || ::listen(m_fd, 4) == 0))
                m_name = path;
        } else if (on == QLatin1String("tcp") || on == QLatin1String("udp")) {
            m_type = on == QLatin1String("udp") ? SOCK_DGRAM : SOCK_STREAM;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            m_fd = ::socket(AF_INET, m_type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), size) == 0
                && (m_type == SOCK_DGRAM || ::listen(m_fd, 4) == 0)
                && getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
                m_name = QByteArray::number(ntohs(address.sin_port));
        }
    }
    ~Target()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ready() const { return !m_name.isEmpty(); }
    QByteArray name() const { return m_name; }
    // A connection waiting, or a datagram come.
    bool reached() const
    {
        char byte;
        if (m_type == SOCK_DGRAM)
            return ::recv(m_fd, &byte, 1, MSG_DONTWAIT) >= 0;
        const int accepted = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0)
            ::close(accepted);
        return accepted >= 0;
    }

private:
    int m_fd = -1;
    int m_type = SOCK_STREAM;
    QByteArray m_name;
};

// Whether pid has ended (a zombie no one reaps counts).
bool ended(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// The state letter of pid ("T" when stopped).
QByteArray state(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1);
}

QImage drawn(const QByteArray &drawing)
{
    return DecodeService::decode(DecodeWire::Kind::Drawing, drawing, DecodeWire::Policy()).image;
}

}

class TestConfinement : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // As the program does first: its memory closed to its helpers.
        Confinement::closeToOthers();
    }

    void missingHelperSaidOnce()
    {
        const QString kept = QFile::decodeName(Confinement::helperPath());
        DecodeService::setHelperPath(QDir::tempPath() + QStringLiteral("/no-such-helper"));
        int said = 0;
        {
            LogCapture log;
            for (int i = 0; i < 50; ++i)
                QVERIFY(drawn("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>").isNull());
            said = log.count();
        }
        DecodeService::setHelperPath(kept);
        QCOMPARE(said, 1);
    }

    // Starting a helper leaves the program's memory as it was: no page the
    // program writes afterwards faults again, as each would after a fork.
    void startLeavesTheProgramsPages()
    {
#ifdef QUILLORA_SANITIZED_TESTS
        QSKIP("a sanitizer's build forks its helpers");
#endif
        constexpr size_t kBytes = 32 << 20;
        void *heap = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(heap != MAP_FAILED);
        const auto unmap = qScopeGuard([&] { munmap(heap, kBytes); });
        memset(heap, 1, kBytes);
        const auto faults = [] {
            rusage usage {};
            getrusage(RUSAGE_SELF, &usage);
            return usage.ru_minflt;
        };
        int ends[2];
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        const pid_t child = Confinement::startHelper("/bin/true", ends[1], {});
        ::close(ends[0]);
        ::close(ends[1]);
        QVERIFY(child > 0);
        QVERIFY(waitpid(child, nullptr, 0) == child);
        const long before = faults();
        memset(heap, 2, kBytes);
        // A fork would leave all 8192 pages to fault.
        QVERIFY2(faults() - before < 512, qPrintable(QString::number(faults() - before)));
    }

    void holdsOnlyItsSocket()
    {
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("book.epub"));
        QFile(book).open(QIODevice::WriteOnly);
        // As a reader that forgets close-on-exec would hold a book.
        const int held = ::open(QFile::encodeName(book).constData(), O_RDONLY);
        QVERIFY(held >= 0);
        QVERIFY(!drawn("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>").isNull());
        ::close(held);
        const QList<pid_t> helpers = lastHelper();
        QVERIFY(!helpers.isEmpty());
        for (pid_t pid : helpers) {
            const QString fds = QStringLiteral("/proc/%1/fd/").arg(pid);
            QVERIFY(link(fds + QLatin1Char('0')).startsWith(QLatin1String("socket:")));
            const QStringList open = QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
            QVERIFY(open.size() >= 3);
            for (const QString &fd : open) {
                const QString target = link(fds + fd);
                if (fd == QLatin1String("1") || (fd == QLatin1String("2") && !kSanitized))
                    QCOMPARE(target, QStringLiteral("/dev/null"));
                else if (fd == QLatin1String("2"))
                    QCOMPARE(target, link(QStringLiteral("/proc/self/fd/2")));
                else if (fd != QLatin1String("0"))
                    // Its own answer memory is kept; no file of the disk is.
                    QVERIFY2(!target.startsWith(QLatin1Char('/')) || target.startsWith(QLatin1String("/memfd:")),
                             qPrintable(fd + QLatin1String(" -> ") + target));
            }
        }
    }

    void startsWithNothingOfTheProgram()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus");
        qputenv("XDG_RUNTIME_DIR", "/nowhere");
        // Idle helpers started before the lines above go.
        DecodeService::setHelperPath(QFile::decodeName(Confinement::helperPath()));
        QVERIFY(!drawn("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>").isNull());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
        const QList<pid_t> helpers = lastHelper();
        QVERIFY(!helpers.isEmpty());
        for (pid_t pid : helpers) {
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            QVERIFY(environ.open(QIODevice::ReadOnly));
            const QList<QByteArray> variables = environ.readAll().split('\0');
            QVERIFY(variables.contains("HOME=" + qgetenv("HOME")));
            for (const QByteArray &variable : variables)
                QVERIFY2(!variable.startsWith("DBUS_") && !variable.startsWith("XDG_RUNTIME_DIR="), variable);
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            QVERIFY(stat.open(QIODevice::ReadOnly));
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            // Leads a session of its own, with no terminal.
            QCOMPARE(fields.at(3).toInt(), int(pid));
            QCOMPARE(fields.at(4).toInt(), 0);
        }
    }

    // A helper stopped before it could set its parent-death signal, its
    // program then killed: the helper is held in that moment by a filter of
    // the test's on the call that sets it.
    void stoppedAtItsStartEndsWithTheProgram()
    {
        if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
            QSKIP("This kernel has no seccomp: the test cannot hold the helper at its start.");
        int pair[2];
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        const QByteArray path = Confinement::helperPath();
        const pid_t program = fork();
        if (program == 0) {
            ::close(pair[0]);
            const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
            int listener = -1;
            if (filter
                && seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(prctl), 1,
                                    SCMP_A0(SCMP_CMP_EQ, PR_SET_PDEATHSIG))
                    == 0
                && seccomp_load(filter) == 0)
                listener = seccomp_notify_fd(filter);
            char none = 0;
            DescriptorMessage message(&none, 1);
            if (listener >= 0)
                message.attach(listener);
            else
                message.message.msg_controllen = 0;
            if (sendmsg(pair[1], &message.message, MSG_NOSIGNAL) != 1 || listener < 0)
                _exit(2);
            // The test's alone: the helper must not inherit it.
            ::close(listener);
            // As the program's thread that starts helpers: signals blocked.
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0)
                Confinement::startHelper(path, ends[1], {});
            for (;;)
                pause();
        }
        ::close(pair[1]);
        QVERIFY(program > 0);
        pid_t helper = -1;
        // Neither is left behind, whatever fails.
        const std::unique_ptr<void, std::function<void(void *)>> cleanup(this, [&](void *) {
            ::kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
            if (helper > 0 && !ended(helper))
                ::kill(helper, SIGKILL);
        });
        char byte = 0;
        DescriptorMessage message(&byte, 1);
        const ssize_t got = recvmsg(pair[0], &message.message, 0);
        ::close(pair[0]);
        const int listener = got == 1 ? message.takeFirst() : -1;
        if (listener < 0) {
            QSKIP("This kernel cannot hold a call for the test (no seccomp user notification).");
        }
        seccomp_notif *request = nullptr;
        seccomp_notif_resp *response = nullptr;
        QVERIFY(seccomp_notify_alloc(&request, &response) == 0);
        // Its first call, before it has a parent-death signal.
        const bool held = seccomp_notify_receive(listener, request) == 0;
        helper = held ? pid_t(request->pid) : -1;
        seccomp_notify_free(request, response);
        QVERIFY(held && helper > 0);
        QVERIFY(::kill(helper, SIGSTOP) == 0);
        QTRY_COMPARE(state(helper), QByteArray("T"));
        // The program has put it in a group of its own by now.
        QTRY_COMPARE(getpgid(helper), helper);
        QVERIFY(::kill(program, SIGKILL) == 0);
        while (waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
        }
        // The call it makes again when woken now fails.
        ::close(listener);
        QTRY_VERIFY(ended(helper));
    }

    void reachesNothingOutside_data()
    {
        QTest::addColumn<QByteArray>("reference");
        QTest::addColumn<bool>("shown");
        QTest::newRow("picture inside the drawing") << QByteArray("data:image/png;base64,%1") << true;
        QTest::newRow("outside file by path") << QByteArray("%2") << false;
    }

    void reachesNothingOutside()
    {
        QFETCH(QByteArray, reference);
        QFETCH(bool, shown);
        if (!shown && Confinement::landlockAbi() == 0)
            QSKIP("This kernel has no Landlock: the helper reads what the user can.");
        QTemporaryDir dir;
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QByteArray png = encodedImage(red, "PNG");
        const QString secret = dir.filePath(QStringLiteral("secret.png"));
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
        file.close();
        reference.replace("%1", png.toBase64()).replace("%2", QFile::encodeName(secret));
        // Straight to the helper, past the guard that would refuse the name.
        const QImage image = drawn("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                   "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"8\">"
                                   "<image width=\"8\" height=\"8\" xlink:href=\"" + reference + "\"/></svg>");
        QVERIFY(!image.isNull());
        QCOMPARE(image.pixelColor(4, 4) == QColor(Qt::red), shown);
    }

    // Code that took the helper over tries to reach out of it, on a kernel
    // with Landlock and on one without: only reads are left to Landlock.
    void reachesNothingOnAnyKernel_data()
    {
        QTest::addColumn<QByteArray>("action");
        // What the probe is given: a file outside, the folder it is in,
        // where the program's bytes are, or a socket of the test's.
        QTest::addColumn<QString>("on");
        QTest::addColumn<int>("kernel");
        QTest::addColumn<bool>("reached");
        QTest::addColumn<Confinement::Executable>("helper");
        QTest::addColumn<bool>("fromLauncher");

        const struct {
            const char *action;
            const char *on;
            bool readWithoutLandlock;
        } actions[] = {
            {"read a file", "file", true},
            {"write a file", "file", false},
            {"create a file", "folder", false},
            {"create a nameless file", "folder", false},
            {"make a folder", "folder", false},
            {"remove a file", "file", false},
            {"UNIX stream socket", "", false},
            {"UNIX datagram socket", "", false},
            {"TCP socket", "", false},
            {"UDP socket", "", false},
            {"MPTCP socket", "", false},
            {"netlink socket", "", false},
            {"connect a UNIX stream socket by path", "unix stream", false},
            {"send to a UNIX datagram socket by path", "unix datagram", false},
            {"connect an abstract UNIX socket", "abstract", false},
            {"connect by TCP", "tcp", false},
            {"connect by MPTCP", "tcp", false},
            {"send by UDP", "udp", false},
            {"socket pair", "", false},
            {"signal the program", "", false},
            {"signal a thread of the program", "", false},
            {"signal every process", "", false},
            {"ptrace the program", "", false},
            {"read the program's memory", "memory", false},
            {"run a program", "", false},
            {"start a process", "", false},
            {"start a process beside itself", "", false},
            {"type into a terminal", "", false},
            {"type into the terminal it holds", "", false},
        };
        // The picture helper is confined as the decoder is, and a helper
        // its launcher made as one started from nothing.
        const struct {
            const char *name;
            Confinement::Executable helper;
            bool fromLauncher;
        } helpers[] = {
            {"", Confinement::Executable::Decoder, false},
            {"picture helper: ", Confinement::Executable::Pictures, false},
            {"from the launcher: ", Confinement::Executable::Decoder, true},
            {"picture helper from the launcher: ", Confinement::Executable::Pictures, true},
        };
        for (const auto &helper : helpers) {
            for (const auto &kernel : kKernels) {
                for (const auto &row : actions) {
                    QTest::addRow("%s%s, %s", helper.name, row.action, kernel.name)
                        << QByteArray(row.action) << QString::fromLatin1(row.on) << int(kernel.hidden)
                        << (kernel.hidden == Hidden::Landlock && row.readWithoutLandlock) << helper.helper
                        << helper.fromLauncher;
                }
            }
        }
    }

    void reachesNothingOnAnyKernel()
    {
        QFETCH(QByteArray, action);
        QFETCH(QString, on);
        QFETCH(int, kernel);
        QFETCH(bool, reached);
        QFETCH(Confinement::Executable, helper);
        QFETCH(bool, fromLauncher);
#if defined(__SANITIZE_THREAD__)
        if (fromLauncher)
            QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        QVERIFY(Confinement::helperPath(helper).endsWith(helper == Confinement::Executable::Pictures
                                                             ? Confinement::kPictureHelperName
                                                             : Confinement::kHelperName));
        if (const char *why = unavailable(Hidden(kernel)))
            QSKIP(why);
        const bool landlock = Hidden(kernel) != Hidden::Landlock;
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("outside.txt"));
        QFile outside(file);
        QVERIFY(outside.open(QIODevice::WriteOnly) && outside.write("outside") == 7);
        outside.close();
        QTemporaryDir sockets;
        const Target target(on, sockets.path());
        QByteArray path = target.name();
        if (on == QLatin1String("file"))
            path = QFile::encodeName(file);
        else if (on == QLatin1String("folder"))
            path = QFile::encodeName(dir.path());
        else if (on == QLatin1String("memory"))
            path = QByteArray::number(quintptr(kProgramSecret), 16);
        DecodeWire::Hello hello;
        const QByteArray said = probed(action, path, Hidden(kernel), &hello, helper, fromLauncher);
        QVERIFY2(said.startsWith("reached") || said.startsWith("denied ") || said == "killed", said.constData());
        // It told the program what holds.
        QCOMPARE(hello.filter, DecodeWire::Guard::Applied);
        QCOMPARE(hello.landlock, landlock ? DecodeWire::Guard::Applied : DecodeWire::Guard::Unavailable);
        QCOMPARE(hello.landlockAbi, saidAbi(Hidden(kernel)));
        QCOMPARE(said.startsWith("reached"), reached);
        if (!on.isEmpty() && on != QLatin1String("file") && on != QLatin1String("folder")
            && on != QLatin1String("memory")) {
            QVERIFY(target.ready());
            QCOMPARE(target.reached(), reached);
        }
        // Nothing it was denied left a trace.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"outside.txt"});
        QFile kept(file);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("outside"));
    }

    // What would reach other processes of the user's, hold the user's
    // files, or let a process outlive the program, tried by code that took
    // over a helper or a launcher, on a kernel with Landlock and on one
    // without: its filter alone refuses them all.
    void refusesOnAnyKernel_data()
    {
        QTest::addColumn<QByteArray>("action");
        // "bystander": another process of the user's, which must stay alive;
        // "file": a file of the user's.
        QTest::addColumn<QString>("on");
        QTest::addColumn<int>("kernel");
        QTest::addColumn<bool>("reached");
        QTest::addColumn<Confinement::Executable>("helper");
        QTest::addColumn<int>("where");

        const struct {
            const char *action;
            const char *on;
            // A launcher makes helpers so: it alone may.
            bool launcherMay;
        } actions[] = {
            {"signal the program", "", false},
            {"signal a thread of the program", "", false},
            {"signal a thread of the program by its id", "", false},
            {"queue a signal to the program", "", false},
            {"signal every process", "", false},
            {"signal another process", "bystander", false},
            {"signal another process through a pipe", "bystander", false},
            {"make another process a pipe's owner", "bystander", false},
            {"make another process a pipe's owner by its thread", "bystander", false},
            {"choose a pipe's signal", "bystander", false},
            {"ask a pipe's signals", "bystander", false},
            {"lock a file", "file", false},
            {"lock a file as its descriptor", "file", false},
            {"lock a whole file", "file", false},
            {"lease a file", "file", false},
            {"clear the parent-death signal", "", false},
            {"change the parent-death signal", "", false},
            {"let any process trace it", "", false},
            {"become dumpable", "", false},
            {"start a process", "", false},
            {"start a thread of other flags", "", false},
            {"start a process beside itself", "", true},
            {"start a process beside itself in a new user namespace", "", false},
            {"start a process beside itself in new namespaces", "", false},
            {"start a process beside itself through clone3", "", false},
            {"start a process sharing its memory", "", false},
            {"leave its namespaces", "", false},
        };
        const struct {
            const char *name;
            Confinement::Executable helper;
            Where where;
        } helpers[] = {
            {"", Confinement::Executable::Decoder, Where::Helper},
            {"picture helper: ", Confinement::Executable::Pictures, Where::Helper},
            {"from the launcher: ", Confinement::Executable::Decoder, Where::FromLauncher},
            {"picture helper from the launcher: ", Confinement::Executable::Pictures, Where::FromLauncher},
            {"launcher: ", Confinement::Executable::Decoder, Where::Launcher},
            {"picture launcher: ", Confinement::Executable::Pictures, Where::Launcher},
        };
        for (const auto &helper : helpers) {
            for (const auto &kernel : kKernels) {
                for (const auto &row : actions) {
                    QTest::addRow("%s%s, %s", helper.name, row.action, kernel.name)
                        << QByteArray(row.action) << QString::fromLatin1(row.on) << int(kernel.hidden)
                        << (row.launcherMay && helper.where == Where::Launcher) << helper.helper
                        << int(helper.where);
                }
            }
        }
    }

    void refusesOnAnyKernel()
    {
        QFETCH(QByteArray, action);
        QFETCH(QString, on);
        QFETCH(int, kernel);
        QFETCH(bool, reached);
        QFETCH(Confinement::Executable, helper);
        QFETCH(int, where);
#if defined(__SANITIZE_THREAD__)
        if (Where(where) != Where::Helper)
            QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        if (const char *why = unavailable(Hidden(kernel)))
            QSKIP(why);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("outside.txt"));
        QFile outside(file);
        QVERIFY(outside.open(QIODevice::WriteOnly) && outside.write("outside") == 7);
        outside.close();
        const Bystander bystander;
        QVERIFY(bystander.pid() > 0);
        const QByteArray path = on == QLatin1String("file") ? QFile::encodeName(file)
                                                            : QByteArray::number(bystander.pid());
        QByteArray said;
        if (Where(where) == Where::Launcher) {
            said = probedInLauncher(action, path, Hidden(kernel), helper);
        } else {
            DecodeWire::Hello hello;
            said = probed(action, path, Hidden(kernel), &hello, helper, Where(where) == Where::FromLauncher);
            QCOMPARE(hello.filter, DecodeWire::Guard::Applied);
            QCOMPARE(hello.landlockAbi, saidAbi(Hidden(kernel)));
        }
        QVERIFY2(said.startsWith("reached") || said.startsWith("denied ") || said == "killed", said.constData());
        QCOMPARE(said.startsWith("reached"), reached);
        QVERIFY(bystander.alive());
    }

    // Code that took a helper over reads no other process of ours, on a
    // kernel without Landlock as on one with it: neither the program's
    // memory, environment or map, nor a launcher's, nor another helper's
    // (which holds another book).
    void readsNoProcessOfOurs_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("kernel");
        QTest::addColumn<bool>("fromLauncher");
        for (bool fromLauncher : {false, true}) {
            for (Hidden kernel : {Hidden::Nothing, Hidden::Landlock}) {
                for (const char *target : {"program", "launcher", "helper"}) {
                    for (const char *file : {"mem", "environ", "maps"}) {
                        QTest::addRow("%s%s's %s, %s", fromLauncher ? "from the launcher: " : "", target, file,
                                      kernel == Hidden::Landlock ? "no Landlock" : "Landlock")
                            << QString::fromLatin1(target) << QByteArray(file) << int(kernel) << fromLauncher;
                    }
                }
            }
        }
    }

    void readsNoProcessOfOurs()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, file);
        QFETCH(int, kernel);
        QFETCH(bool, fromLauncher);
#if defined(__SANITIZE_THREAD__)
        if (fromLauncher || target == QLatin1String("launcher"))
            QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        if (const char *why = unavailable(Hidden(kernel)))
            QSKIP(why);
        QByteArray at;
        QByteArray said;
        DecodeWire::Hello hello;
        // The other process on the probe's kernel, and alive while it tries.
        std::thread([&] {
            if (!hide(Hidden(kernel)))
                return;
            std::unique_ptr<OurProcess> other;
            pid_t pid = getpid();
            at = QByteArray::number(quintptr(kProgramSecret), 16);
            if (target != QLatin1String("program")) {
                other.reset(new OurProcess(target == QLatin1String("launcher")));
                pid = other->pid();
                at = pid > 0 ? readableAt(pid) : QByteArray();
            }
            if (pid > 0 && !at.isEmpty())
                said = probed("read the /proc file of another process: " + file, QByteArray::number(pid) + ' ' + at,
                              Hidden(kernel), &hello, Confinement::Executable::Decoder, fromLauncher);
        }).join();
        QVERIFY2(!at.isEmpty(), "the other process did not start");
        QVERIFY2(said.startsWith("reached") || said.startsWith("denied "), said.constData());
        QCOMPARE(hello.filter, DecodeWire::Guard::Applied);
        QVERIFY2(!said.startsWith("reached"), said.constData());
    }

    // Code that took over a helper, a launcher, or a process a launcher
    // made beside itself (which may outlive it and its pid), on a kernel
    // without Landlock: it signals no other process, and asks nothing of
    // one by its pid. A helper signals its own threads; the launcher's
    // filter, which every process it makes keeps, allows no signal.
    void signalsAndAsksOnlyOfItself_data()
    {
        QTest::addColumn<QByteArray>("action");
        // "bystander": another process of the user's; "launcher": the
        // launcher the probe runs in or was made by.
        QTest::addColumn<QByteArray>("on");
        QTest::addColumn<int>("where");
        QTest::addColumn<bool>("reached");
        enum Self { Never, HelperOnly, Always };
        const struct {
            const char *action;
            const char *on;
            Self self;
        } actions[] = {
            {"signal itself", "", HelperOnly},
            {"signal its own thread", "", HelperOnly},
            {"signal that process", "bystander", Never},
            {"signal that process", "launcher", Never},
            {"ask its own group", "", Always},
            {"ask another's group", "bystander", Never},
            {"ask another's session", "bystander", Never},
            {"ask another's priority", "bystander", Never},
            {"ask its own processors", "", Always},
            {"ask another's processors", "bystander", Never},
            {"ask another's limits", "bystander", Never},
            {"ask another's scheduling", "bystander", Never},
            {"ask another's scheduling parameters", "bystander", Never},
            {"ask another's robust list", "bystander", Never},
            {"read its own CPU clock", "", Always},
            {"read another's CPU clock", "bystander", Never},
        };
        const struct {
            const char *name;
            Where where;
        } wheres[] = {
            {"helper", Where::Helper},
            {"helper from the launcher", Where::FromLauncher},
            {"launcher", Where::Launcher},
            {"beside the launcher", Where::Beside},
        };
        for (const auto &where : wheres) {
            for (const auto &row : actions) {
                const bool launcherNamed = !strcmp(row.on, "launcher");
                if (launcherNamed && (where.where == Where::Helper || where.where == Where::Launcher))
                    continue;
                QTest::addRow("%s: %s%s%s", where.name, row.action, row.on[0] ? " " : "", row.on)
                    << QByteArray(row.action) << QByteArray(row.on) << int(where.where)
                    << (row.self == Always || (row.self == HelperOnly && where.where == Where::Helper));
            }
        }
    }

    void signalsAndAsksOnlyOfItself()
    {
        QFETCH(QByteArray, action);
        QFETCH(QByteArray, on);
        QFETCH(int, where);
        QFETCH(bool, reached);
#if defined(__SANITIZE_THREAD__)
        if (Where(where) != Where::Helper)
            QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        if (const char *why = unavailable(Hidden::Landlock))
            QSKIP(why);
        const Bystander bystander;
        QVERIFY(bystander.pid() > 0);
        const QByteArray path = on == "bystander" ? QByteArray::number(bystander.pid()) : on;
        QByteArray said;
        if (Where(where) == Where::Launcher || Where(where) == Where::Beside) {
            said = probedInLauncher(action, path, Hidden::Landlock, Confinement::Executable::Decoder,
                                    Where(where) == Where::Beside);
        } else {
            DecodeWire::Hello hello;
            said = probed(action, path, Hidden::Landlock, &hello, Confinement::Executable::Decoder,
                          Where(where) == Where::FromLauncher);
            QCOMPARE(hello.filter, DecodeWire::Guard::Applied);
        }
        QVERIFY2(said.startsWith("reached") || said.startsWith("denied "), said.constData());
        QCOMPARE(said.startsWith("reached"), reached);
        QVERIFY(bystander.alive());
    }

    // What the helper tells the program of its confinement, on kernels that
    // lack a part of it: it serves unless the kernel has seccomp and its
    // filter could not be installed.
    void saysWhatConfinesIt_data()
    {
        QTest::addColumn<int>("hidden");
        QTest::addColumn<DecodeWire::Guard>("landlock");
        QTest::addColumn<DecodeWire::Guard>("filter");
        QTest::addColumn<bool>("serves");
        QTest::addColumn<bool>("fromLauncher");
        using DecodeWire::Guard;
        for (bool launched : {false, true}) {
            const char *from = launched ? ", from the launcher" : "";
            QTest::addRow("Landlock and seccomp%s", from)
                << int(Hidden::Nothing) << Guard::Applied << Guard::Applied << true << launched;
            QTest::addRow("Landlock ABI 5 and seccomp%s", from)
                << int(Hidden::SignalScope) << Guard::Applied << Guard::Applied << true << launched;
            QTest::addRow("no Landlock%s", from)
                << int(Hidden::Landlock) << Guard::Unavailable << Guard::Applied << true << launched;
            QTest::addRow("no seccomp%s", from)
                << int(Hidden::Seccomp) << Guard::Unavailable << Guard::Unavailable << true << launched;
        }
        QTest::newRow("filter refused")
            << int(Hidden::FilterRefused) << Guard::Unavailable << Guard::Failed << false << false;
    }

    // A launcher whose own filter is refused makes no helper: the program
    // then starts one from nothing, which says so itself.
    void launcherWithoutItsFilterMakesNone()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
            QSKIP("This kernel has no seccomp: the test cannot refuse a filter.");
        DecodeWire::Hello hello;
        QCOMPARE(started(Hidden::FilterRefused, {}, &hello, QByteArray(), Confinement::Executable::Decoder, true),
                 QByteArray("no helper from its launcher"));
    }

    void saysWhatConfinesIt()
    {
        QFETCH(int, hidden);
        QFETCH(DecodeWire::Guard, landlock);
        QFETCH(DecodeWire::Guard, filter);
        QFETCH(bool, serves);
        QFETCH(bool, fromLauncher);
#if defined(__SANITIZE_THREAD__)
        if (fromLauncher)
            QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
            QSKIP("This kernel has no seccomp: the test cannot hide features from the helper.");
        if (landlock == DecodeWire::Guard::Applied) {
            if (const char *why = unavailable(Hidden(hidden)))
                QSKIP(why);
        }
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(Qt::red);
        DecodeWire::Hello hello;
        const QByteArray said = started(Hidden(hidden), {}, &hello, encodedImage(red, "PNG"),
                                        Confinement::Executable::Decoder, fromLauncher);
        QCOMPARE(hello.landlock, landlock);
        QCOMPARE(hello.landlockAbi, landlock == DecodeWire::Guard::Applied ? saidAbi(Hidden(hidden)) : 0);
        QCOMPARE(hello.filter, filter);
        QCOMPARE(hello.filterError, filter == DecodeWire::Guard::Failed ? EPERM : 0);
        QCOMPARE(said, serves ? QByteArray("served") : QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestConfinement)
#include "tst_confinement.moc"
