#pragma once

#include "archiveanswers.h"
#include "decodewire.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QImage>
#include <QSet>
#include <QSize>
#include <QString>

#include <atomic>
#include <memory>

// Decodes a book's untrusted bytes only in a helper process beside the
// program, "harbour-quillora-decode", whose every request is bounded by its
// own CPU time and memory, and ended when its helper stops working on it: whatever Qt's image plugins or
// Qt SVG make of the bytes costs at most that, and whatever the helper sends
// back is checked before the program takes it. Idle helpers are kept for the
// next request, one per concurrent caller. Re-entrant; called from any thread.
namespace DecodeService {

enum class Status {
    // Decoded, or sized when the policy asked for the size only.
    Done,
    // Not a picture the helper reads.
    Unreadable,
    // Its declared size is unknown or over the policy's budget.
    SizeRefused,
    // Over its budget (the CPU time or memory its helper spent on it), or
    // it drove the helper to answer out of turn; it is not tried again at
    // that size this session. Also every request once the budget current
    // on the thread is spent. Never for time alone.
    Refused,
    // The helper died on it (a crash, an abort, an error) in two helpers
    // one after the other: a decoder's fault, not tried again at that size
    // this session. Also every request once the current budget has seen
    // too many of them.
    Failed,
    // No helper could do it (none started, or it was killed or stopped
    // from outside, or did not work on it, twice, or the program quits):
    // worth trying again later, never a verdict on the bytes.
    Unavailable,
};

// The helper work one book's import, or one page turn, may cost in all,
// besides each request's own budget. The requests a thread makes while a
// budget is current there (BudgetScope) charge it their helper's CPU time
// and the helpers that crashed on them; once it is spent, the next are
// refused without asking a helper. Shared by the threads of one book.
class Budget
{
public:
    // What one book's import may cost: its cover search and contents scan
    // included, and a decoder that crashes on every request ends it after a
    // few helpers.
    static constexpr int kImportCpuMilliseconds = 10000 * DecodeWire::kSlowdown;
    static constexpr int kCrashes = 4;
    // What one page turn's pages, the one shown and those drawn ahead, may
    // cost before the rest waits for the next turn: the page shown its
    // waited-for request, and a page ahead.
    static constexpr int kTurnCpuMilliseconds = DecodeWire::kWaitedCpuMilliseconds + DecodeWire::kCpuMilliseconds;

    // How long one book's import may wait for its helpers while none of
    // them works or answers: past it, its requests are the helpers'
    // failure (Unavailable). A slow helper that works is waited for.
    static constexpr int kImportStillMilliseconds = 20000 * DecodeWire::kSlowdown;

    // An import's, kImportCpuMilliseconds unless a test set another.
    static qint64 importCpuMilliseconds();
    static void setImportCpuMilliseconds(qint64 milliseconds);
    // An import's, kImportStillMilliseconds unless a test set another.
    static qint64 importStillMilliseconds();
    static void setImportStillMilliseconds(qint64 milliseconds);

    // A budget that does not refuse only counts: its caller decides what
    // to ask no more once it is spent. stillMilliseconds bounds the time its
    // requests may wait for helpers that neither work nor answer, since one
    // last did (-1: only each request its own).
    explicit Budget(qint64 cpuMilliseconds = importCpuMilliseconds(), int crashes = kCrashes, bool refuses = true,
                    qint64 stillMilliseconds = -1)
        : m_cpuLimit(cpuMilliseconds), m_crashLimit(crashes), m_refuses(refuses), m_stillLimit(stillMilliseconds)
    {
    }
    // Its time to wait is over.
    bool late() const { return m_stillLimit >= 0 && m_still >= m_stillLimit; }
    // True the first time it is asked once late, for the log.
    bool sayLate() { return !m_saidLate.exchange(true); }
    // One of its helpers worked or answered: its wait starts again.
    void progressed() { m_still = 0; }
    // Its requests waited that long for helpers that did neither.
    void waited(qint64 milliseconds) { m_still += qMax<qint64>(0, milliseconds); }
    bool refuses() const { return m_refuses; }
    // The book whose requests charge it: a helper serves one book all its
    // life. Unless set, a key of this budget's own, which no other shares.
    quint64 book() const { return m_book; }
    void setBook(quint64 book) { m_book = book; }
    bool spent() const { return m_cpu >= m_cpuLimit || m_crashes >= m_crashLimit; }
    // Spent by crashes rather than by work.
    bool crashedOut() const { return m_crashes >= m_crashLimit; }
    qint64 cpuMilliseconds() const { return m_cpu; }
    qint64 cpuLimit() const { return m_cpuLimit; }
    int crashes() const { return m_crashes; }
    void charge(qint64 cpuMilliseconds, bool crashed);
    // Its work is wanted no more: a request under way under it ends at once
    // (its helper with it), and the next are not asked; both Unavailable,
    // no verdict on the bytes. Any thread.
    void cancel() { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }
    // Requests under it refused for their own work on less CPU than one the
    // reader waits for is allowed: worth asking again when it waits for them.
    int shortRefusals() const { return m_short; }
    void noteShortRefusal() { ++m_short; }

private:
    const qint64 m_cpuLimit;
    const int m_crashLimit;
    const bool m_refuses;
    const qint64 m_stillLimit;
    std::atomic<qint64> m_still{0};
    std::atomic<bool> m_saidLate{false};
    std::atomic<qint64> m_cpu{0};
    std::atomic<int> m_crashes{0};
    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_short{0};
    std::atomic<quint64> m_book{ownKey()};
    static quint64 ownKey();
};

// The key of the book the library knows by that id, for Budget::setBook.
quint64 bookKey(const QString &bookId);

// Makes budget the one current on this thread for the scope's life (none:
// requests are bounded by their own budgets only); the one before comes back.
// Each PDF page the thread draws meanwhile may cost requestCpuMilliseconds
// in its helper (DecodeWire::Policy::cpuMilliseconds): more for the page the
// reader waits for, within what is left of the budget, never less than
// DecodeWire::kCpuMilliseconds; any other request that much.
class BudgetScope
{
public:
    explicit BudgetScope(std::shared_ptr<Budget> budget,
                         int requestCpuMilliseconds = DecodeWire::kCpuMilliseconds);
    ~BudgetScope();
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;

private:
    std::shared_ptr<Budget> m_previous;
    int m_previousCpu;
};

// The CPU a PDF page drawn now on this thread is allowed in its helper.
int requestCpuMilliseconds();
// The CPU any other request is allowed in its helper: kCpuMilliseconds
// unless a test set another.
int pictureCpuMilliseconds();
void setPictureCpuMilliseconds(int milliseconds);

// The budget current on this thread; null when none.
std::shared_ptr<Budget> currentBudget();

struct Result {
    Status status = Status::Unavailable;
    QImage image;
    // (-1, -1) when not known.
    QSize natural{-1, -1};
    QByteArray format;
    // Of a PDF page: the document's pages (0: not known), and how long the
    // helper took to open it for this request (-1: it was open).
    int pages = 0;
    int openedMs = -1;
    // Of a request answered in bytes (DecodeWire::withPayload): as the
    // helper sent them, within kMaxPayloadBytes, to be read as hostile.
    QByteArray payload;
    // Refused for its own work (over its CPU, memory or time, or out of
    // turn): the CPU it was allowed. 0 for any other outcome, and for a
    // request refused because the budget current on the thread was spent.
    int refusedAtCpu = 0;
};

// The bytes as a picture of that kind, sized by policy; format names the
// reader (empty: decided from the content). reuse takes the rows when it
// has their size and format and they come on the socket. recycled: the
// caller hands the picture back as reuse for its next one, so a large one
// is made in memory a helper can then be lent to write the next into.
Result decode(DecodeWire::Kind kind, const QByteArray &bytes, const DecodeWire::Policy &policy,
              const QByteArray &format = QByteArray(), QImage reuse = QImage(), bool recycled = false);

// The part of a PDF page that pdf names, drawn from the book at path, sized
// as policy allows: natural is the whole page's size in pixels. The helper
// is sent the book's open file, never its name, and keeps its document open
// for the book's next pages, which go to it. pdf.checked holds only with
// pdf.book, the key (BookIdentity::key) of the file the caller holds the
// verdict of: when the file at path is another by then, nothing is read
// (Unreadable).
Result drawPdfPage(const QString &path, const DecodeWire::PdfPart &pdf, const DecodeWire::Policy &policy);

// A request about the PDF book at path answered in bytes: its facts
// (Kind::PdfBook), one page's text or words (Kind::PdfText, Kind::PdfWords;
// pdf.page names it). Sent, routed and kept open as drawPdfPage's; only
// pdf.page, pdf.book and pdf.checked are read.
Result readPdf(DecodeWire::Kind kind, const QString &path, const DecodeWire::PdfPart &pdf = DecodeWire::PdfPart());

// A comic archive's entries from part.first on, in archive order, read by
// a helper from the file at path (sent as drawPdfPage sends a book, under
// book, the key BookIdentity gives, or the file's own when 0): their names
// and sizes, the bytes (part.flags kWithBytes) or the pictures' sizes
// (kProbed) of those whose names end in one of suffixes (one a line), the
// container and why it was refused. *scan is the answer once checked
// against part; Unreadable, and *scan empty, when it does not pass. A book's
// scan goes on where the last answer ended, on the helper that holds it.
Result scanArchive(const QString &path, quint64 book, const DecodeWire::ArchivePart &part,
                   const QByteArray &suffixes, ArchiveAnswers::Scan *scan);
// The picture of that comic archive's entry, named as a ZIP stores it, or,
// in any other container, by its normalised path (ArchiveAnswers), read and
// decoded in one helper request as decode() decodes bytes (reuse and
// recycled as there).
Result drawArchivePage(const QString &path, quint64 book, const QByteArray &name, const DecodeWire::Policy &policy,
                       QImage reuse = QImage(), bool recycled = false);

// Starts a helper for requests of that kind on another thread, so that its
// start overlaps the caller's other work once a request is foreseen; returns
// at once. For the book whose helpers they go to (a file's BookIdentity
// key, else bookKey's): unless one that may serve it is idle, busy or
// starting, and one of its helpers is kept idle until cool(); for none (0),
// only when none of the kind runs.
void prepare(DecodeWire::Kind kind = DecodeWire::Kind::Picture, quint64 book = 0);
// Starts the warm parent of the helpers for requests of that kind, so that
// the first request of a book soon to be opened does not wait for a helper's
// libraries; returns at once.
void warm(DecodeWire::Kind kind);
// Ends that warm parent, and lets that kind's helpers go when idle: no book
// at hand needs them. Returns at once.
void cool(DecodeWire::Kind kind);

// A helper idle for this long is ended, its memory with it (5 s unless set).
void setIdleTime(int milliseconds);

// A helper that neither works nor answers for this long is given up (a
// few seconds unless set).
void setStillTime(int milliseconds);

// Helpers whose answers to cancelled requests are still being read, to be
// given back once read.
int draining();

// The helper the program starts; beside the program unless set (tests name
// their own). Idle helpers of another are ended.
void setHelperPath(const QString &path);

// While one lives (the program quits), every request under way ends at
// once, and every new one too, as Unavailable; no helper or launcher
// starts, and those running are ended.
class Quitting
{
public:
    Quitting();
    ~Quitting();
    Quitting(const Quitting &) = delete;
    Quitting &operator=(const Quitting &) = delete;
};

// The formats Qt's image plugins read, lower-cased (a list of names: no
// bytes are read for it).
const QSet<QByteArray> &readableFormats();

}
