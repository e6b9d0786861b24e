#pragma once

#include "decodewire.h"
#include "helperprocess.h"

#include <QDeadlineTimer>

#include <atomic>
#include <cstddef>

// One request's exchange with a helper over its socket, against the
// request's wall-clock deadline and memory budget (which sanitized helpers
// cannot set themselves), watching for a helper that was stopped.
class Exchange
{
public:
    enum class Failure {
        None,
        // Over the request's memory.
        Budget,
        // Past the deadline (the helper may have worked, or only waited).
        Late,
        // The program quits: nothing is waited for any more.
        Quitting,
        // Stopped from outside for longer than a request waits for it.
        Stopped,
        // The socket closed or failed: the helper ended, or is ending.
        Closed,
        // Its caller wants it no more (cancelled was set).
        Cancelled,
    };

    // Within the request's wall-clock time unless a deadline is given;
    // cancelled, when given, is looked at while the helper works.
    explicit Exchange(const HelperProcess::Helper &helper,
                      QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever),
                      const std::atomic<bool> *cancelled = nullptr);

    bool send(const void *data, size_t size);
    // The same, with descriptor going along with the first byte.
    bool sendWith(const void *data, size_t size, int descriptor);
    // descriptor, when given, takes one that came with the first byte
    // (-1 when none did); the caller closes it.
    bool receive(void *data, size_t size, int *descriptor = nullptr);
    Failure failure() const { return m_failure; }

private:
    bool move(void *data, size_t size, short event, int *descriptor);
    ssize_t receiveWith(void *data, size_t size, int *descriptor);
    // False, with the failure set, when the helper must not be waited for.
    bool watch();

    HelperProcess::Helper m_helper;
    QDeadlineTimer m_deadline;
    QDeadlineTimer m_stoppedSince;
    const std::atomic<bool> *m_cancelled;
    Failure m_failure = Failure::None;
};
