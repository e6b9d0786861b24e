#pragma once

#include "confinementinternal.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <sys/types.h>

namespace Confinement {
namespace Internal {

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
    pid_t launch(const QByteArray &path, int socket);
    // The executable does not launch (a helper of an older kind, a test's
    // stand-in), or its launchers keep failing: start its helpers directly.
    bool useless() const { return m_refused || m_failures >= kMostFailures; }
    // Started ahead of need.
    void warm(const QByteArray &path);
    // When it is ended for having made no helper for a while; max() when it
    // is not running.
    std::chrono::steady_clock::time_point idleUntil(std::chrono::milliseconds idle) const
    {
        return m_pid > 0 ? m_lastUse + idle : std::chrono::steady_clock::time_point::max();
    }
    // Ended for its idleness, which is no failure of its own.
    void leave();
    // Its pid while it runs, else -1; read from any thread.
    pid_t pid() const { return m_pid; }

private:
    // A launcher's start and first words, and then each launch.
    static constexpr int kAnswerMilliseconds = kLauncherAnswerMilliseconds;
    static constexpr int kMostFailures = 3;

    bool start(const QByteArray &path);

    // Whether pid is a child of the program's: the launcher is believed no
    // further than the kernel confirms.
    static bool ourChild(pid_t pid);

    void end();

    std::atomic<pid_t> m_pid{-1};
    std::chrono::steady_clock::time_point m_lastUse;
    int m_socket = -1;
    bool m_refused = false;
    int m_failures = 0;

public:
    // A spawner's thread uses it; the others leave it alone meanwhile.
    bool busy = false;
};

}
}
