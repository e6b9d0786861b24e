#pragma once

#include "decodeservice.h"

#include <QByteArray>
#include <QHash>

#include <mutex>

namespace DecodeService {
namespace Internal {

using namespace DecodeWire;

// Requests that went over their budget, or on which helpers died twice, so
// that turning back to their page does not spend it again: by bytes and size
// policy (the same bytes at another size are tried), a book's by its page,
// whatever the size. What went over a budget holds for that much CPU or
// less: the page the reader waits for is asked again with more. A book whose
// requests keep being refused is asked ever more rarely: after kInARow
// refusals in a row, one of its requests in 2, 4, ... 16 is asked, the others
// refused unasked; one answered, or one allowed more, ends the run. Once
// kWaitedInARow of a run were refused on more than a page ahead's budget,
// the book's pages the reader waits for are allowed no more than one: a book
// whose every page is hostile costs each turn what it did before.
// Helpers killed or stopped from outside, or that stopped working, are no
// verdict on anything: a book (or a picture, when its book is not known)
// whose helpers are lost one after another has the next started after a
// pause that grows, up to kMostPause ms, until one answers.
// Full, each forgets the entries used least recently.
class Refused
{
public:
    static constexpr int kInARow = 3;
    static constexpr int kMostSkipped = 16;
    // More than a book holds pictures, mostly: a second pass over a book
    // of broken pictures finds each of them.
    static constexpr int kMostKeys = 2048;
    static constexpr int kMostBooks = 64;
    static constexpr int kFirstPause = 100;
    static constexpr int kMostPause = 2000;
    static constexpr int kWaitedInARow = 2;

    // What a request of the book allowed cpu may be given.
    int allowed(quint64 book, int cpu)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto run = m_books.constFind(book);
        return run != m_books.constEnd() && run->waited >= kWaitedInARow ? qMin(cpu, kCpuMilliseconds) : cpu;
    }

    // Done when neither it nor its book is held for a request allowed cpu;
    // *heldAtCpu is what the refusal it repeats was allowed.
    Status find(const QByteArray &key, quint64 book, int cpu, int *heldAtCpu)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto held = m_keys.find(key);
        if (held != m_keys.end() && (held->status == Status::Failed || cpu <= held->cpu)) {
            held->used = ++m_clock;
            *heldAtCpu = held->status == Status::Refused ? held->cpu : 0;
            return held->status;
        }
        if (book == 0)
            return Status::Done;
        const auto run = m_books.find(book);
        if (run == m_books.end())
            return Status::Done;
        run->used = ++m_clock;
        if (run->refused < kInARow || cpu > run->cpu)
            return Status::Done;
        const int wait = qMin(kMostSkipped, 1 << qMin(run->refused - kInARow, 5));
        if (run->skipped < wait) {
            ++run->skipped;
            // Refused unasked: no verdict on that request's own work.
            *heldAtCpu = 0;
            return run->status;
        }
        run->skipped = 0;
        return Status::Done;
    }
    // Most sessions refuse nothing: then no request's bytes need hashing.
    bool empty()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys.isEmpty() && m_books.isEmpty();
    }
    void insert(const QByteArray &key, Status status, quint64 book, int cpu)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_keys.contains(key) && m_keys.size() >= kMostKeys)
            m_keys.erase(oldest(m_keys));
        m_keys.insert(key, Key{status, cpu, ++m_clock});
        if (book == 0)
            return;
        Run &run = bookRun(book);
        // Refused with more than the run so far: a new run at that much.
        if (cpu > run.cpu) {
            run.refused = 0;
            run.skipped = 0;
            run.cpu = cpu;
        }
        ++run.refused;
        run.waited += cpu > kCpuMilliseconds ? 1 : 0;
        run.status = status;
    }
    // A book's request was answered: its run of refusals is over, and so
    // is its run of helpers lost.
    void answered(quint64 book)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto run = m_books.find(book);
        if (run != m_books.end()) {
            run->refused = 0;
            run->skipped = 0;
            run->waited = 0;
            run->lost = 0;
        }
    }
    // One of the book's helpers was killed or stopped from outside, or
    // stopped working.
    void lost(quint64 book)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++bookRun(book).lost;
    }
    // How long to wait before the book's next helper is started (ms).
    int pause(quint64 book)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto run = m_books.constFind(book);
        if (run == m_books.constEnd() || run->lost == 0)
            return 0;
        return qMin(kMostPause, kFirstPause << qMin(run->lost - 1, 5));
    }

private:
    struct Key {
        Status status = Status::Refused;
        // What the request was allowed.
        int cpu = 0;
        quint64 used = 0;
    };
    struct Run {
        int refused = 0;
        int skipped = 0;
        // Its helpers lost one after another.
        int lost = 0;
        Status status = Status::Refused;
        quint64 used = 0;
        // The most CPU a refusal of the run was allowed.
        int cpu = 0;
        // Its refusals on more than a page ahead's budget.
        int waited = 0;
    };

    template <typename Hash>
    static typename Hash::iterator oldest(Hash &hash)
    {
        auto found = hash.begin();
        for (auto it = hash.begin(); it != hash.end(); ++it) {
            if (it->used < found->used)
                found = it;
        }
        return found;
    }
    Run &bookRun(quint64 book)
    {
        if (!m_books.contains(book) && m_books.size() >= kMostBooks)
            m_books.erase(oldest(m_books));
        Run &run = m_books[book];
        run.used = ++m_clock;
        return run;
    }

    std::mutex m_mutex;
    QHash<QByteArray, Key> m_keys;
    QHash<quint64, Run> m_books;
    quint64 m_clock = 0;
};

Refused &refused();

// The key a request is remembered by: its bytes and what it asks of them.
QByteArray requestKey(const Request &request, const QByteArray &bytes);

}
}
