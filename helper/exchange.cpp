#include "exchange.h"

#include "confinement.h"

#include "decodeservice.h"
#include "decodewire.h"
#include "descriptormessage.h"

#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long a stopped helper is waited for before its request goes to
// another one.
constexpr int kStoppedMilliseconds = 1000;
// How long a helper that neither works nor answers is waited for: a
// starved one still wants the CPU, and is waited for.
std::atomic<int> stillMilliseconds{3000 * DecodeWire::kSlowdown};
// The share of a CPU a helper is surely given, however busy the machine
// (at nice 19 beside two busy processes a core it gets 0.7 %): a request's
// safety bound is its CPU at that share, which no helper that works
// reaches before its CPU budget ends it.
constexpr int kLeastShare = 1000;
// What the helper may work past its request's CPU, as the program counts
// it, before the program ends it: the helper's own timer ends it sooner,
// and what it read ahead before it saw the request counts too.
constexpr int kCpuSlackMilliseconds = 1000 * DecodeWire::kSlowdown;
// How often a helper is looked at while its bytes keep coming.
constexpr qint64 kLookMilliseconds = 50;

qint64 nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}

int Exchange::stillMilliseconds()
{
    return ::stillMilliseconds;
}

void Exchange::setStillMilliseconds(int milliseconds)
{
    ::stillMilliseconds = milliseconds;
}

Exchange::Exchange(const HelperProcess::Helper &helper, int cpuMilliseconds, DecodeService::Budget *budget)
    : m_helper(helper)
    , m_cpuAllowed(cpuMilliseconds)
    , m_budget(budget)
    , m_bound(qint64(qMax(cpuMilliseconds, DecodeWire::kCpuMilliseconds)) * kLeastShare)
    , m_stoppedSince(QDeadlineTimer::Forever)
    , m_still(::stillMilliseconds)
    , m_startCpuNs(HelperProcess::cpuNanoseconds(helper.pid))
    , m_lastCpuNs(m_startCpuNs)
    , m_lastLook(nowMilliseconds())
{
}

bool Exchange::send(const void *data, size_t size)
{
    return move(const_cast<void *>(data), size, POLLOUT, nullptr);
}

bool Exchange::sendWith(const void *data, size_t size, int descriptor)
{
    DescriptorMessage sent(data, size);
    sent.attach(descriptor);
    msghdr &message = sent.message;
    // A fresh socket holds a whole header: the first part goes at once or fails.
    ssize_t done = -1;
    do {
        done = sendmsg(m_helper.socket, &message, MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    if (done <= 0) {
        m_failure = Failure::Closed;
        return false;
    }
    return send(static_cast<const char *>(data) + done, size - size_t(done));
}

bool Exchange::receive(void *data, size_t size, int *descriptor)
{
    if (descriptor)
        *descriptor = -1;
    return move(data, size, POLLIN, descriptor);
}

void Exchange::release()
{
    m_budget = nullptr;
    if (m_failure == Failure::Cancelled)
        m_failure = Failure::None;
}

bool Exchange::watch(bool moved)
{
    if (Confinement::quitting()) {
        m_failure = Failure::Quitting;
        return false;
    }
    if (m_budget && m_budget->cancelled()) {
        m_failure = Failure::Cancelled;
        return false;
    }
    const qint64 look = nowMilliseconds();
    const qint64 since = look - m_lastLook;
    m_lastLook = look;
    HelperProcess::State now;
    const bool known = HelperProcess::state(m_helper.pid, &now);
    if (m_bound.hasExpired()) {
        m_failure = known && now.stopped ? Failure::Stopped : Failure::Late;
        return false;
    }
    // Gone: its socket says so.
    if (!known)
        return true;
    if (now.residentBytes > DecodeWire::kResidentBytes) {
        m_failure = Failure::Budget;
        return false;
    }
    const qint64 cpu = HelperProcess::cpuNanoseconds(m_helper.pid);
    if (m_cpuAllowed > 0 && cpu >= 0 && m_startCpuNs >= 0
        && cpu - m_startCpuNs > qint64(m_cpuAllowed + kCpuSlackMilliseconds) * 1000000) {
        m_failure = Failure::Cpu;
        return false;
    }
    // Working: its CPU time grew, or it wants the CPU a busy machine does
    // not give it yet, or its bytes came.
    const bool worked = !now.stopped && (moved || cpu > m_lastCpuNs || now.running);
    m_lastCpuNs = qMax(m_lastCpuNs, cpu);
    if (worked) {
        m_still = QDeadlineTimer(::stillMilliseconds);
        if (m_budget)
            m_budget->progressed();
    } else if (m_budget) {
        m_budget->waited(since);
    }
    if (!now.stopped) {
        m_stoppedSince = QDeadlineTimer(QDeadlineTimer::Forever);
    } else if (m_stoppedSince.isForever()) {
        m_stoppedSince = QDeadlineTimer(kStoppedMilliseconds);
    } else if (m_stoppedSince.hasExpired()) {
        m_failure = Failure::Stopped;
        return false;
    }
    if (!now.stopped && m_still.hasExpired()) {
        m_failure = Failure::Still;
        return false;
    }
    if (m_budget && m_budget->late()) {
        m_failure = Failure::Late;
        return false;
    }
    return true;
}

bool Exchange::move(void *data, size_t size, short event, int *descriptor)
{
    char *at = static_cast<char *>(data);
    while (m_failure == Failure::None && size > 0) {
        pollfd wait{m_helper.socket, event, 0};
        const int ready = poll(&wait, 1, int(kLookMilliseconds));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            watch(false);
            continue;
        }
        // A helper that keeps the socket busy is held to the bound too.
        if (Confinement::quitting() || m_bound.hasExpired()) {
            watch(false);
            break;
        }
        ssize_t done = -1;
        if (ready > 0) {
            done = event == POLLIN ? receiveWith(at, size, descriptor)
                                   : ::send(m_helper.socket, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (done < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (done <= 0) {
            m_failure = Failure::Closed;
            break;
        }
        if (event == POLLIN)
            m_received += done;
        // Only the first part read may bring a descriptor.
        descriptor = nullptr;
        at += done;
        size -= size_t(done);
        // Its memory and CPU are looked at while its bytes keep coming too.
        if (nowMilliseconds() - m_lastLook >= kLookMilliseconds && !watch(true))
            break;
    }
    return m_failure == Failure::None;
}

ssize_t Exchange::receiveWith(void *data, size_t size, int *descriptor)
{
    if (!descriptor)
        return recv(m_helper.socket, data, size, MSG_DONTWAIT);
    DescriptorMessage received(data, size);
    msghdr &message = received.message;
    const ssize_t done = recvmsg(m_helper.socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (done <= 0)
        return done;
    // A descriptor is asked for once: any other that came is closed.
    const int first = received.takeFirst();
    if (*descriptor < 0)
        *descriptor = first;
    else if (first >= 0)
        close(first);
    return done;
}
