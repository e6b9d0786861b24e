/*
 * Holds the per-thread budget that decode requests charge CPU time and crashes against, plus
 * process-wide limits for imports and pictures, kept in atomics. A BudgetScope installs a budget
 * and a request's CPU ceiling for the calling thread, and restores the previous pair when it is
 * destroyed, so scopes nest. requestCpuMilliseconds reads that pair. Keys from bookKey have the
 * top bit clear and keys from ownKey have it set, so the two kinds never collide.
 */
#include "decodeservice.h"
#include "decodeserviceinternal.h"

#include <QCryptographicHash>

#include <atomic>
#include <cstring>

namespace DecodeService {

using namespace DecodeWire;
using namespace Internal;

namespace Internal {
thread_local std::shared_ptr<Budget> current;
thread_local int currentRequestCpu = kCpuMilliseconds;
}

namespace {
std::atomic<qint64> importCpu{Budget::kImportCpuMilliseconds};
std::atomic<qint64> importStill{Budget::kImportStillMilliseconds};
std::atomic<int> pictureCpu{kCpuMilliseconds};
}

qint64 Budget::importStillMilliseconds()
{
    return importStill;
}

void Budget::setImportStillMilliseconds(qint64 milliseconds)
{
    importStill = milliseconds;
}

qint64 Budget::importCpuMilliseconds()
{
    return importCpu;
}

void Budget::setImportCpuMilliseconds(qint64 milliseconds)
{
    importCpu = milliseconds;
}

quint64 Budget::ownKey()
{
    // Apart from the library's keys, whose top bit is clear.
    static std::atomic<quint64> next{0};
    return (quint64(1) << 63) | ++next;
}

quint64 bookKey(const QString &bookId)
{
    const QByteArray hash = QCryptographicHash::hash(bookId.toUtf8(), QCryptographicHash::Md5);
    quint64 key = 0;
    memcpy(&key, hash.constData(), sizeof key);
    // Clearing the top bit keeps book keys apart from ownKey's keys. A hash whose low 64 bits are
    // zero becomes 1, so a book key is never 0.
    key &= ~(quint64(1) << 63);
    return key != 0 ? key : 1;
}

void Budget::charge(qint64 cpuMilliseconds, bool crashed)
{
    // A negative reading is charged as zero, so the total never falls.
    m_cpu += qMax<qint64>(0, cpuMilliseconds);
    if (crashed)
        ++m_crashes;
}

BudgetScope::BudgetScope(std::shared_ptr<Budget> budget, int requestCpuMilliseconds)
    : m_previous(std::move(current)), m_previousCpu(currentRequestCpu)
{
    current = std::move(budget);
    // The ceiling is clamped between the plain floor and the waited maximum.
    currentRequestCpu = qBound(kCpuMilliseconds, requestCpuMilliseconds, kWaitedCpuMilliseconds);
}

BudgetScope::~BudgetScope()
{
    current = std::move(m_previous);
    currentRequestCpu = m_previousCpu;
}

int requestCpuMilliseconds()
{
    if (!current || currentRequestCpu <= kCpuMilliseconds)
        return kCpuMilliseconds;
    const qint64 left = current->cpuLimit() - current->cpuMilliseconds();
    // Whatever the budget has left, clamped between the floor and this scope's ceiling: a budget
    // already overspent still gets the floor.
    return int(qBound<qint64>(kCpuMilliseconds, left, currentRequestCpu));
}

int pictureCpuMilliseconds()
{
    return pictureCpu;
}

void setPictureCpuMilliseconds(int milliseconds)
{
    pictureCpu = milliseconds;
}

std::shared_ptr<Budget> currentBudget()
{
    return current;
}

}
