#pragma once

#include "decodewire.h"
#include "helperprocess.h"

#include <QDeadlineTimer>

#include <atomic>
#include <cstddef>

namespace DecodeService {
class Budget;
}

// One request's exchange with a helper over its socket, watching what the
// helper does rather than the clock: one that works (its CPU time grows,
// it wants the CPU, or its bytes come) is waited for up to its CPU budget,
// however slowly a busy machine lets it work; one that is stopped, or
// neither works nor answers for a few seconds, is given up. Its memory,
// which sanitized helpers cannot bound themselves, and its CPU time are
// held to the request's budget besides the helper's own limits.
class Exchange
{
public:
    enum class Failure {
        None,
        // Over the request's memory.
        Budget,
        // Over the request's CPU time, as the program counts it.
        Cpu,
        // Past the safety bound, which a helper that works cannot reach, or
        // its book waited too long for its helpers in all.
        Late,
        // Neither worked nor answered for a few seconds.
        Still,
        // The program quits: nothing is waited for any more.
        Quitting,
        // Stopped from outside for longer than a request waits for it.
        Stopped,
        // The socket closed or failed: the helper ended, or is ending.
        Closed,
        // Its caller wants it no more (cancelled was set).
        Cancelled,
    };

    // The request is allowed cpuMilliseconds of the helper's CPU time (0:
    // none is counted, only whether it works); budget, when given, is told
    // of its helper's progress and of the time it waited without any, and
    // cancels it.
    explicit Exchange(const HelperProcess::Helper &helper, int cpuMilliseconds = 0,
                      DecodeService::Budget *budget = nullptr);

    bool send(const void *data, size_t size);
    // The same, with descriptor going along with the first byte.
    bool sendWith(const void *data, size_t size, int descriptor);
    // descriptor, when given, takes one that came with the first byte
    // (-1 when none did); the caller closes it.
    bool receive(void *data, size_t size, int *descriptor = nullptr);
    Failure failure() const { return m_failure; }
    // Bytes received so far.
    qint64 received() const { return m_received; }
    // Its caller wants the answer no more, but the helper is kept: the rest
    // is read on the same watch, with no budget to cancel or tell of it.
    void release();

    // How long a helper may go without working or answering.
    static int stillMilliseconds();
    // Tests shorten it.
    static void setStillMilliseconds(int milliseconds);

private:
    bool move(void *data, size_t size, short event, int *descriptor);
    ssize_t receiveWith(void *data, size_t size, int *descriptor);
    // False, with the failure set, when the helper must not be waited for.
    bool watch(bool moved);

    HelperProcess::Helper m_helper;
    const int m_cpuAllowed;
    DecodeService::Budget *m_budget;
    QDeadlineTimer m_bound;
    QDeadlineTimer m_stoppedSince;
    QDeadlineTimer m_still;
    qint64 m_startCpuNs = -1;
    qint64 m_lastCpuNs = -1;
    qint64 m_lastLook = 0;
    qint64 m_received = 0;
    Failure m_failure = Failure::None;
};
