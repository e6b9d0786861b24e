#include "helperprocess.h"

#include "confinement.h"
#include "decodewire.h"

#include <QFile>
#include <QHash>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace HelperProcess {

namespace {

std::atomic<int> starts{0};

// The helpers running, from their start until they are reaped.
std::mutex knownMutex;
QVector<pid_t> known;

// Helpers kept at most, idle or busy: every start costs a Qt start-up, and
// more would only take turns on the same cores. A request waits for one of
// them to be free (as long as a request may take at most).
constexpr int kMostHelpers = 2;
// How long a request waits for a busy helper of its own book (or of none)
// before it starts another: a start costs a picture's request many times
// over. Another book's helper is no use to it: then it starts one at once.
constexpr int kSecondStartMilliseconds = 40;
// A helper busy for longer than this serves a slow request: one asked
// behind it gets a helper of its own beside it rather than wait: one more
// than the most, and only while they run; no more are kept idle for it.
constexpr int kSlowMilliseconds = 250 * DecodeWire::kSlowdown;
constexpr int kBesideSlow = 1;
// A fresh helper's first request waits for its start-up too.
constexpr int kStartUpMilliseconds = 1000 * DecodeWire::kSlowdown;

// How long a helper with nothing to do is kept: long enough for the next
// page of a reader turning pages, short enough that a book left open, or a
// picture book after its import, does not hold one with its memory.
std::atomic<int> idleMilliseconds{5000};

// Idle helpers, kept for the next request; all of them end with the
// program. Its thread ends those idle for longer than the idle time and
// starts one ahead of need, so that no caller waits for either.
class Idle
{
public:
    explicit Idle(Executable which) : m_which(which) {}
    ~Idle()
    {
        // The program ends: a start under way on its thread is not waited for.
        Confinement::setQuitting(true);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        for (Helper &helper : m_helpers)
            end(helper);
    }
    // False when none of book's is idle and another may be started; then
    // *evicted may hold an idle helper of another book that gave way, to
    // be ended.
    bool take(Helper *helper, quint64 book, Helper *evicted)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The book's own request comes before its helper started ahead.
        m_wanted.removeOne(book);
        // Helpers given back go to the requests in the order they came:
        // one that keeps asking cannot leave another to start a helper.
        const quint64 ticket = m_tickets++;
        m_queue.append(ticket);
        const auto now = std::chrono::steady_clock::now();
        const auto until = now + std::chrono::milliseconds(DecodeWire::kWallMilliseconds);
        // Most requests end sooner than another helper starts: a busy one of
        // the book's is waited for a moment before a second is started.
        const auto soon = now + std::chrono::milliseconds(kSecondStartMilliseconds);
        const auto ready = [&] { return suitable(book) >= 0 && m_queue.first() == ticket; };
        const auto full = [&] { return m_count + m_starting >= kMostHelpers; };
        while (!ready() && (!m_helpers.isEmpty() || m_count + m_starting > 0) && !Confinement::quitting()) {
            // Only other books' are idle, and no other may start beside
            // them: the one idle longest gives way.
            if (suitable(book) < 0 && !m_helpers.isEmpty() && full() && m_queue.first() == ticket) {
                *evicted = m_helpers.takeFirst();
                m_since.removeFirst();
                break;
            }
            const auto slow = besideSlow();
            if (full() && slow <= std::chrono::steady_clock::now())
                break;
            // One started ahead for the book comes to the pool: waited for
            // as long as its start takes, as it serves sooner than another.
            if (m_ahead.contains(book) || m_ahead.contains(0)) {
                if (m_changed.wait_until(lock, until) == std::cv_status::timeout)
                    break;
                continue;
            }
            // Nothing of its book's is busy: nothing is waited for.
            if (!full() && !servesSoon(book))
                break;
            if (m_changed.wait_until(lock, full() ? std::min(until, slow) : soon) == std::cv_status::timeout
                && !ready() && (!full() || std::chrono::steady_clock::now() >= until))
                break;
        }
        m_queue.removeOne(ticket);
        m_changed.notify_all();
        const int chosen = suitable(book);
        if (chosen < 0) {
            // The caller starts one: counted from now, so that requests
            // coming meanwhile wait for it rather than start their own.
            ++m_starting;
            m_startingBooks.append(book);
            return false;
        }
        *helper = m_helpers.takeAt(chosen);
        helper->book = book;
        m_since.removeAt(chosen);
        m_busy.insert(helper->pid, Busy{std::chrono::steady_clock::now(), book});
        return true;
    }
    // A start that take() left to its caller is over (pid is what it made,
    // -1 when it failed).
    void started(pid_t pid, quint64 book)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            --m_starting;
            m_startingBooks.removeOne(book);
            if (pid > 0)
                m_busy.insert(pid, Busy{std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartUpMilliseconds),
                                        book});
        }
        m_changed.notify_all();
    }
    // One more runs.
    void added()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }
    // One has ended: a waiting request may start another.
    void ended(pid_t pid)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_busy.remove(pid);
            --m_count;
        }
        m_changed.notify_all();
    }
    // Running, idle or busy.
    int count()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    // Also wakes the requests waiting for one, which look again.
    void clear()
    {
        QVector<Helper> helpers;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            helpers.swap(m_helpers);
            m_since.clear();
            // The next request starts what it needs.
            m_wanted.clear();
        }
        m_changed.notify_all();
        for (Helper &helper : helpers)
            end(helper);
    }
    // False when enough are idle already.
    bool give(const Helper &helper)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_busy.remove(helper.pid);
            if (m_helpers.size() >= kMostHelpers || m_stopping)
                return false;
            m_helpers.append(helper);
            m_since.append(std::chrono::steady_clock::now());
            watch();
        }
        m_changed.notify_all();
        return true;
    }
    // A helper for book is started ahead unless one that may serve it is
    // idle, busy or starting; an idle one of another book gives way when no
    // other may start beside it.
    void startAhead(quint64 book)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            if (!m_wanted.contains(book))
                m_wanted.append(book);
            watch();
        }
        m_changed.notify_all();
    }

    void keep(quint64 book)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_kept = book;
        }
        m_changed.notify_all();
    }

    // The idle time has changed.
    void wake()
    {
        { const std::lock_guard<std::mutex> lock(m_mutex); }
        m_changed.notify_all();
    }

private:
    // The idle helper kept past the idle time: the latest given back of
    // the book kept (-1: none).
    int keptIndex() const
    {
        for (int i = m_helpers.size() - 1; i >= 0 && m_kept != 0; --i) {
            if (m_helpers.at(i).book == m_kept)
                return i;
        }
        return -1;
    }

    // A busy helper of book's (or of none), or a start for it under way,
    // may serve it soon.
    bool servesSoon(quint64 book) const
    {
        for (const Busy &busy : m_busy) {
            if (busy.book == 0 || busy.book == book)
                return true;
        }
        return m_startingBooks.contains(book) || m_startingBooks.contains(0);
    }

    // The idle helper for a request of book: the latest given back of its
    // own, else of none (-1: neither is idle).
    int suitable(quint64 book) const
    {
        int none = -1;
        for (int i = m_helpers.size() - 1; i >= 0; --i) {
            const quint64 own = m_helpers.at(i).book;
            if (book != 0 && own == book)
                return i;
            if (own == 0 && none < 0)
                none = i;
        }
        return none;
    }

    // When a request may start a helper beside the busy ones, all slow by
    // then; never while one is idle or starting, or past the most.
    std::chrono::steady_clock::time_point besideSlow() const
    {
        if (!m_helpers.isEmpty() || m_starting > 0 || m_count >= kMostHelpers + kBesideSlow || m_busy.isEmpty())
            return std::chrono::steady_clock::time_point::max();
        auto newest = std::chrono::steady_clock::time_point::min();
        for (const Busy &busy : m_busy)
            newest = std::max(newest, busy.since);
        return newest + std::chrono::milliseconds(kSlowMilliseconds);
    }

    void watch()
    {
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (!m_wanted.isEmpty()) {
                const quint64 book = m_wanted.takeFirst();
                // For any book, one starts only when none of the kind runs.
                const bool none = m_count + m_starting == 0 && m_helpers.isEmpty();
                if (book == 0 ? !none : suitable(book) >= 0 || servesSoon(book))
                    continue;
                Helper evicted;
                if (m_count + m_starting >= kMostHelpers) {
                    if (m_helpers.isEmpty())
                        continue;
                    evicted = m_helpers.takeFirst();
                    m_since.removeFirst();
                }
                ++m_starting;
                m_ahead.append(book);
                m_startingBooks.append(book);
                lock.unlock();
                end(evicted);
                const Helper helper = start(m_which, book);
                lock.lock();
                m_ahead.removeOne(book);
                lock.unlock();
                started(helper.pid, book);
                if (helper.valid())
                    HelperProcess::give(helper);
                lock.lock();
                continue;
            }
            const auto idle = std::chrono::milliseconds(int(idleMilliseconds));
            const auto now = std::chrono::steady_clock::now();
            QVector<Helper> expired;
            const int kept = keptIndex();
            auto next = std::chrono::steady_clock::time_point::max();
            for (int i = m_helpers.size() - 1; i >= 0; --i) {
                if (i == kept)
                    continue;
                if (m_since.at(i) + idle <= now) {
                    expired.append(m_helpers.takeAt(i));
                    m_since.removeAt(i);
                } else {
                    next = std::min(next, m_since.at(i) + idle);
                }
            }
            if (!expired.isEmpty()) {
                lock.unlock();
                for (Helper &helper : expired)
                    end(helper);
                lock.lock();
                continue;
            }
            if (next == std::chrono::steady_clock::time_point::max())
                m_changed.wait(lock);
            else
                m_changed.wait_until(lock, next);
        }
    }

    const Executable m_which;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QVector<Helper> m_helpers;
    // When each was given back.
    QVector<std::chrono::steady_clock::time_point> m_since;
    struct Busy {
        std::chrono::steady_clock::time_point since;
        quint64 book;
    };
    // Since when each busy one is, and for which book, by pid.
    QHash<pid_t, Busy> m_busy;
    std::thread m_thread;
    // The requests waiting for a helper, in the order they came.
    QVector<quint64> m_queue;
    quint64 m_tickets = 0;
    // Helpers of this kind running, idle or busy.
    int m_count = 0;
    // Starts under way, not yet counted among the helpers running, with
    // their books; those started ahead, which come to the pool.
    int m_starting = 0;
    QVector<quint64> m_startingBooks;
    QVector<quint64> m_ahead;
    // Books a helper is wanted ahead for.
    QVector<quint64> m_wanted;
    // The book at hand, one of whose idle helpers is kept.
    quint64 m_kept = 0;
    bool m_stopping = false;
};

// One pool for each executable: a picture never waits for a PDF's helper.
Idle &idle(Executable which)
{
    static Idle decoders(Executable::Decoder);
    static Idle pictures(Executable::Pictures);
    return which == Executable::Pictures ? pictures : decoders;
}

} // namespace

void endIdle()
{
    idle(Executable::Decoder).clear();
    idle(Executable::Pictures).clear();
}

void setPath(const QString &path)
{
    Confinement::useHelperForTests(QFile::encodeName(path));
    // The next request goes to the helper named.
    idle(Executable::Decoder).clear();
    idle(Executable::Pictures).clear();
}

RowsMapping::RowsMapping(const uchar *rows, size_t length, dev_t device, ino_t inode)
    : rows(rows), length(length), device(device), inode(inode)
{
}

RowsMapping::~RowsMapping()
{
    munmap(const_cast<uchar *>(rows), length);
}

Executable executableFor(DecodeWire::Kind kind)
{
    return DecodeWire::fromPdf(kind) ? Executable::Decoder : Executable::Pictures;
}

namespace {
thread_local pid_t taken = -1;
}

pid_t lastTaken()
{
    return taken;
}

Helper start(Executable which, quint64 book)
{
    Helper helper;
    helper.which = which;
    // Read before the spawn: a renewal meanwhile makes it old, never new.
    helper.layout = Confinement::layout(which);
    helper.pid = Confinement::spawn(&helper.socket, which);
    if (!helper.valid())
        return Helper();
    helper.book = book;
    idle(which).added();
    {
        const std::lock_guard<std::mutex> lock(knownMutex);
        known.append(helper.pid);
    }
    ++starts;
    taken = helper.pid;
    return helper;
}

int started()
{
    return starts;
}

namespace {

// Reaped, with what its life cost.
Ending reaped(Helper &helper, int status, const rusage &usage, bool ownAccord)
{
    Ending ending;
    ending.status = status;
    ending.ownAccord = ownAccord;
    ending.cpuMilliseconds = (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    close(helper.socket);
    const pid_t pid = helper.pid;
    const Executable which = helper.which;
    helper = Helper();
    {
        const std::lock_guard<std::mutex> lock(knownMutex);
        known.removeOne(pid);
    }
    idle(which).ended(pid);
    return ending;
}

}

Ending end(Helper &helper)
{
    if (!helper.valid())
        return Ending();
    kill(helper.pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(helper.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return reaped(helper, status, usage, false);
}

Helper take(Executable which, quint64 book)
{
    Helper helper;
    Helper evicted;
    if (idle(which).take(&helper, book, &evicted)) {
        taken = helper.pid;
        return helper;
    }
    end(evicted);
    taken = -1;
    helper = start(which, book);
    idle(which).started(helper.pid, book);
    return helper;
}

void give(Helper helper)
{
    State now;
    // Its hard CPU limit is its life's: past this a whole request might not
    // fit under it, and the limit would end a request that kept its budget.
    const qint64 last = qint64(DecodeWire::kLifetimeCpuSeconds) * 1000 - DecodeWire::kWaitedCpuMilliseconds
        - DecodeWire::kCpuMilliseconds;
    if (helper.layout != Confinement::layout(helper.which) || !state(helper.pid, &now) || now.cpuMilliseconds > last
        || !idle(helper.which).give(helper))
        end(helper);
}

void startAhead(Executable which, quint64 book)
{
    idle(which).startAhead(book);
}

void keep(Executable which, quint64 book)
{
    idle(which).keep(book);
}

void setIdleTime(int milliseconds)
{
    idleMilliseconds = milliseconds;
    idle(Executable::Decoder).wake();
    idle(Executable::Pictures).wake();
}

int running()
{
    return idle(Executable::Decoder).count() + idle(Executable::Pictures).count();
}

QVector<pid_t> pids()
{
    const std::lock_guard<std::mutex> lock(knownMutex);
    return known;
}

bool state(pid_t pid, State *state)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.read(1024);
    // The name in parentheses may hold spaces: fields count from its end.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // state is field 3; utime, stime 14 and 15; rss 24 (in pages).
    if (fields.size() < 22)
        return false;
    static const qint64 tick = sysconf(_SC_CLK_TCK);
    static const qint64 page = sysconf(_SC_PAGESIZE);
    // "t", stopped by a tracer, is a helper being traced, not one stopped.
    state->stopped = fields.at(0) == "T";
    state->running = fields.at(0) == "R" || fields.at(0) == "D";
    state->cpuMilliseconds = (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / tick;
    state->residentBytes = fields.at(21).toLongLong() * page;
    return true;
}

qint64 cpuNanoseconds(pid_t pid)
{
    clockid_t clock;
    timespec now{};
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return -1;
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Ending reap(Helper &helper)
{
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    // It closed its socket: it is ending, or means to stay and be no use.
    for (int i = 0; i < 40; ++i) {
        done = wait4(helper.pid, &status, WNOHANG, &usage);
        if (done != 0 && !(done < 0 && errno == EINTR))
            break;
        QThread::msleep(5);
    }
    if (done != helper.pid)
        return end(helper);
    return reaped(helper, status, usage, true);
}

}
