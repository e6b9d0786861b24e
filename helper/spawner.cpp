#include "confinement.h"
#include "confinementinternal.h"
#include "launcherclient.h"

#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace Confinement {

using namespace Internal;

namespace {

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

    QList<pid_t> launchers()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        QList<pid_t> found;
        for (const auto &launcher : m_launchers) {
            if (launcher.second.pid() > 0)
                found.append(launcher.second.pid());
        }
        return found;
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

}

namespace Internal {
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

namespace {
std::atomic<int> s_layouts[2];
}

void renewLauncher(Executable which)
{
    const QByteArray path = helperPath(which);
    ++s_layouts[which == Executable::Decoder ? 0 : 1];
    if (!path.isEmpty())
        spawner().renew(path);
}

int layout(Executable which)
{
    return s_layouts[which == Executable::Decoder ? 0 : 1].load();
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

QList<pid_t> launchers()
{
    // None runs before the spawner is made; asking makes none.
    return s_spawnerMade ? spawner().launchers() : QList<pid_t>();
}

}
