#include "decodeservice.h"

#include "archiveanswers.h"
#include "bookidentity.h"
#include "confinement.h"
#include "decodeserviceinternal.h"
#include "exchange.h"
#include "helperprocess.h"
#include "lentmemory.h"
#include "refusalmemory.h"

#include <QFile>
#include <QImageReader>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtDebug>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace DecodeService {

namespace {

using namespace DecodeWire;
using namespace Internal;

enum class Turn {
    // The result stands.
    Answered,
    // The helper did not start, or refused to say what confines it, or
    // its book has waited for its helpers as long as it may: another may
    // do it.
    Again,
    // The helper was killed or stopped from outside, or neither worked
    // nor answered: no fault of the request; another may do it after a
    // pause.
    Lost,
    // The helper died of the request (a crash, an abort, an error): the
    // request's fault; another may do it, once.
    Crashed,
    // Its budget was cancelled: the helper was ended, no other asked.
    Cancelled,
};

// Why a helper that closed its socket ended, for the log.
QString cause(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("信号 %1").arg(WTERMSIG(status));
    return QStringLiteral("退出码 %1").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The signals a helper dies of by its own fault: what a decoder's bug, or
// its seccomp filter, raises.
bool crashSignal(int signal)
{
    return signal == SIGSEGV || signal == SIGABRT || signal == SIGBUS || signal == SIGSYS || signal == SIGILL
        || signal == SIGFPE || signal == SIGTRAP;
}

// The CPU a request may cost its helper: its own, and for a walk, reaching
// where it starts.
int cpuOf(const Request &request)
{
    return cpuAllowed(request.policy)
        + (request.kind == Kind::ArchiveScan ? int(request.archive.walkCpuMilliseconds) : 0);
}

// What a helper answered a request.
struct Reply {
    Answer answer;
    QImage image;
    QByteArray payload;
    // The exchange held, and the answer was in order too.
    bool ok = false;
    bool inOrder = false;
};

// The helper's answer to sent read to its end: its picture in the memory
// under reuse when it was lent (lent >= 0), else where readRows or
// answerImage put it.
void readAnswer(HelperProcess::Helper &helper, Exchange &exchange, const Request &request, const Request &sent,
                int lent, bool lendable, QImage &reuse, Reply *reply)
{
    Answer &answer = reply->answer;
    int descriptor = -1;
    bool ok = exchange.receive(&answer, sizeof answer, &descriptor);
    const QSize natural(answer.naturalWidth, answer.naturalHeight);
    // Rows in the lent memory only of exactly its size and format.
    const bool inLent = answer.shared == kLentRows;
    bool inOrder = ok && acceptable(request, answer, natural)
        && (descriptor >= 0) == (answer.shared == kOwnRows)
        && (!inLent
            || (lent >= 0 && answer.width == sent.intoWidth && answer.height == sent.intoHeight
                && answer.imageFormat == sent.intoFormat && answer.bytesPerLine == reuse.bytesPerLine()));
    if (inOrder && answer.payload > 0) {
        reply->payload = QByteArray(answer.payload, Qt::Uninitialized);
        ok = exchange.receive(reply->payload.data(), size_t(reply->payload.size()));
    }
    QImage &image = reply->image;
    if (ok && inOrder && answer.outcome == Outcome::Done && request.policy.fit != Fit::SizeOnly) {
        if (inLent) {
            // Final once the helper holds it no more.
            if (letGo(reuse, helper.pid))
                image = std::move(reuse);
            // The helper lets its own memory go after a few such answers:
            // it is not kept mapped here meanwhile.
            helper.rows.reset();
        } else if (answer.shared) {
            image = readRows(descriptor, answer, reuse, lendable, helper.pid, helper.rows);
        } else {
            image = answerImage(answer, reuse, lendable, helper.pid);
            ok = !image.isNull() && exchange.receive(image.bits(), size_t(image.sizeInBytes()));
            if (!ok)
                image = QImage();
        }
        inOrder = !image.isNull();
    }
    if (descriptor >= 0)
        close(descriptor);
    reply->ok = ok;
    reply->inOrder = inOrder;
}

// Whether its book's archive stays open in it: only its own book's counts,
// and a page sent by name to a helper that lied about it just comes back
// unread.
void noteKept(HelperProcess::Helper &helper, const Request &request, const Answer &answer)
{
    if (fromArchive(request.kind))
        helper.holdsBook = helper.book != 0
            && std::find(std::begin(answer.kept), std::end(answer.kept), helper.book) != std::end(answer.kept);
}

// The helpers whose answers are read to their end after their requests
// were cancelled; the program quitting ends them at once.
struct Drains {
    Drains() { pool.setExpiryTimeout(1000); }
    ~Drains()
    {
        // The program ends: what is still read is not waited for.
        Confinement::setQuitting(true);
        pool.waitForDone();
    }
    QThreadPool pool;
    std::atomic<int> count{0};
};

Drains &drains()
{
    static Drains owned;
    return owned;
}

// The helper working on a cancelled request keeps its book open for the
// next: its answer is read to its end and dropped off the caller's thread,
// on the watch the request had (its CPU, its progress), and only then is
// it given back; ended when anything is out of order. lent holds the
// memory lent to it, which no other request is lent meanwhile. False while
// the program quits.
bool drain(const HelperProcess::Helper &helper, const Exchange &exchange, const Request &request,
           const Request &sent, const QImage &lent)
{
    if (Confinement::quitting())
        return false;
    ++drains().count;
    drains().pool.start([helper = helper, exchange = exchange, request, sent, memory = lent]() mutable {
        exchange.release();
        Reply reply;
        readAnswer(helper, exchange, request, sent, memory.isNull() ? -1 : 0, false, memory, &reply);
        if (reply.ok && reply.inOrder) {
            noteKept(helper, request, reply.answer);
            // What it worked for the cancelled request is no one's.
            helper.charged = -1;
            HelperProcess::give(helper);
        } else if (exchange.failure() == Exchange::Failure::Closed) {
            HelperProcess::reap(helper);
        } else {
            HelperProcess::end(helper);
        }
        --drains().count;
    });
    return true;
}

// One request on one helper; the helper is kept for the next when all was
// in order, else ended. Its CPU time, and a crash, are charged to budget;
// what a helper killed from outside spent is not the book's.
Turn ask(HelperProcess::Helper helper, const Request &request, const QByteArray &bytes, QImage &reuse,
         bool recycled, Result *result, int file, Budget *budget)
{
    HelperProcess::State before;
    if (!HelperProcess::state(helper.pid, &before))
        before.cpuMilliseconds = 0;
    if (helper.charged >= 0 && helper.charged < before.cpuMilliseconds)
        before.cpuMilliseconds = helper.charged;
    // A fresh helper says what confines it before it is given a byte: as
    // soon as it has loaded, however slowly a busy machine lets it.
    if (!helper.greeted) {
        DecodeWire::Hello hello;
        Exchange greeting(helper, 0, budget);
        if (!greeting.receive(&hello, sizeof hello)) {
            const Exchange::Failure failure = greeting.failure();
            // Cancelled before a byte of its hello came: it is kept as it
            // is, its hello read by the next request.
            if (failure == Exchange::Failure::Cancelled && greeting.received() == 0)
                HelperProcess::give(helper);
            else if (failure == Exchange::Failure::Closed)
                HelperProcess::reap(helper);
            else
                HelperProcess::end(helper);
            if (failure == Exchange::Failure::Quitting || (failure == Exchange::Failure::Late && budget
                                                          && budget->late()))
                return Turn::Again;
            if (failure == Exchange::Failure::Cancelled)
                return Turn::Cancelled;
            qWarning().noquote() << "[DecodeService] 解码进程没有问好，换一个重试";
            return Turn::Lost;
        }
        if (!Confinement::heard(hello)) {
            HelperProcess::end(helper);
            return Turn::Again;
        }
        helper.greeted = true;
    }
    Exchange exchange(helper, cpuOf(request), budget);
    // A picture to be read where reuse's rows are: that memory goes with it.
    // Only a recycled picture is made in memory it can lend: such memory
    // costs more to make than a copy of the rows, and pays only when the
    // helper writes into it again and again.
    const bool lendable = recycled && file < 0 && lendsRows(request.kind) && request.policy.fit != Fit::SizeOnly;
    // Not when the size drawn tells the answer will not fit it.
    const bool fits = request.policy.fit != Fit::Drawn || drawnPart(request.policy).size() == reuse.size();
    const int lent = lendable && fits ? lentFile(reuse, helper.pid) : -1;
    Request sent = request;
    if (lent >= 0) {
        sent.intoWidth = reuse.width();
        sent.intoHeight = reuse.height();
        sent.intoFormat = qint32(reuse.format());
    }
    const int with = file >= 0 ? file : lent;
    const bool sentAll = (with >= 0 ? exchange.sendWith(&sent, sizeof sent, with) : exchange.send(&sent, sizeof sent))
        && exchange.send(bytes.constData(), size_t(bytes.size()));
    Reply reply;
    if (sentAll)
        readAnswer(helper, exchange, request, sent, lent, lendable, reuse, &reply);
    // Cancelled while the helper works on it, before a byte of its answer
    // came: the answer is read to its end elsewhere, and the helper kept.
    if (sentAll && !reply.ok && exchange.failure() == Exchange::Failure::Cancelled && exchange.received() == 0
        && drain(helper, exchange, request, sent, lent >= 0 ? reuse : QImage())) {
        // What it worked up to now was for its budget; the rest is no one's.
        HelperProcess::State now;
        if (budget && HelperProcess::state(helper.pid, &now))
            budget->charge(now.cpuMilliseconds - before.cpuMilliseconds, false);
        return Turn::Cancelled;
    }
    const Answer &answer = reply.answer;
    if (reply.ok && reply.inOrder) {
        HelperProcess::State after;
        helper.charged = -1;
        if (budget && HelperProcess::state(helper.pid, &after)) {
            budget->charge(after.cpuMilliseconds - before.cpuMilliseconds, false);
            helper.charged = after.cpuMilliseconds;
        }
        noteKept(helper, request, answer);
        HelperProcess::give(helper);
        result->pages = answer.pages;
        result->openedMs = answer.openedMs;
        result->natural = QSize(answer.naturalWidth, answer.naturalHeight);
        result->format = takeName(answer.format);
        result->image = reply.image;
        result->payload = reply.payload;
        result->status = answer.outcome == Outcome::Done ? Status::Done
            : answer.outcome == Outcome::SizeRefused      ? Status::SizeRefused
                                                          : Status::Unreadable;
        return Turn::Answered;
    }
    const Exchange::Failure failure = exchange.failure();
    const HelperProcess::Ending ending
        = failure == Exchange::Failure::Closed ? HelperProcess::reap(helper) : HelperProcess::end(helper);
    const int status = ending.status;
    // A helper that ended by itself on its CPU budget's signal (SIGPROF,
    // SIGXCPU) spent the request's CPU; on a crash's signal, or with an
    // error, it died of a decoder's fault; on any other signal (SIGKILL:
    // by hand, or the kernel short of memory) it was killed from outside,
    // no fault of the request at all.
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bool overCpu = ending.ownAccord && (signal == SIGPROF || signal == SIGXCPU);
    const bool crashed = ending.ownAccord
        && (crashSignal(signal) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
    const bool killed = ending.ownAccord && signal != 0 && !overCpu && !crashed;
    const bool lost = killed || failure == Exchange::Failure::Stopped || failure == Exchange::Failure::Still
        || failure == Exchange::Failure::Late;
    if (budget && !lost)
        budget->charge(ending.cpuMilliseconds - before.cpuMilliseconds, crashed);
    if (failure == Exchange::Failure::Quitting)
        return Turn::Again;
    if (failure == Exchange::Failure::Cancelled)
        return Turn::Cancelled;
    // The book waited for its helpers as long as it may: no verdict on
    // either.
    if (failure == Exchange::Failure::Late && budget && budget->late())
        return Turn::Again;
    // Time is no verdict: a helper stopped, killed, or neither working nor
    // answering is the helper's failure, however much it had worked.
    if (lost) {
        qWarning().noquote() << "[DecodeService] 解码进程被外部结束、停止或不再工作，换一个重试";
        return Turn::Lost;
    }
    if (crashed) {
        qWarning().noquote() << "[DecodeService] 解码进程崩溃:" << cause(status);
        return Turn::Crashed;
    }
    // What it spent itself, its CPU or its memory, or an answer out of
    // turn: the request's own doing.
    result->status = Status::Refused;
    result->refusedAtCpu = cpuAllowed(request.policy);
    if (overCpu || failure == Exchange::Failure::Budget || failure == Exchange::Failure::Cpu)
        qWarning().noquote() << "[DecodeService] 拒绝图片: 超出解码预算";
    else
        qWarning().noquote() << "[DecodeService] 解码进程的回答不合规，已结束它";
    return Turn::Answered;
}

// A request refused for its own work on less CPU than a waited one gets
// counts on the budget it ran under.
void noteRefusal(Budget *budget, const Result &result)
{
    if (budget && result.status == Status::Refused && result.refusedAtCpu > 0
        && result.refusedAtCpu < kWaitedCpuMilliseconds)
        budget->noteShortRefusal();
}

// The book at path as it is now, open for one request, or -1 when it is no
// plain file; identity is its identity.
int openBook(const QString &path, quint64 *identity);

// Waits that long, unless the program quits or budget is cancelled
// meanwhile: false then.
bool pause(int milliseconds, const Budget *budget)
{
    QDeadlineTimer until(milliseconds);
    while (!until.hasExpired()) {
        if (Confinement::quitting() || (budget && budget->cancelled()))
            return false;
        QThread::msleep(ulong(qBound<qint64>(1, until.remainingTime(), 20)));
    }
    return !Confinement::quitting() && !(budget && budget->cancelled());
}

// The request on a helper (the one holding its book when it has one),
// again on a fresh one when the first died or did not start: a book's
// request then goes with a fresh descriptor of the book, whose offset no
// dead helper moved. Only what fails the same way twice is refused.
Result run(Request &request, const QByteArray &bytes, QImage &reuse, bool recycled, int file,
           const QString &path = QString(), bool fileUnlessHeld = false)
{
    Result result;
    if (Confinement::quitting())
        return result;
    const std::shared_ptr<Budget> budget = current && current->refuses() ? current : nullptr;
    Budget *const charged = current.get();
    const quint64 book = request.pdf.book;
    // Whose helper it goes to: its file's, else its budget's book.
    const quint64 owner = book != 0 ? book : current ? current->book() : 0;
    // Hashed only when needed: most sessions remember nothing.
    QByteArray key;
    const auto keyOf = [&]() -> const QByteArray & {
        if (key.isEmpty())
            key = requestKey(request, bytes);
        return key;
    };
    // The book whose helpers' losses this request's count under: a
    // picture's, when nothing names its book, is its own.
    const auto lossBook = [&] {
        if (owner != 0)
            return owner;
        quint64 own = 0;
        memcpy(&own, keyOf().constData(), sizeof own);
        return own | 1;
    };
    // A PDF page is one request, however much it draws; a page of pictures
    // is many, each held to a page ahead's budget.
    request.policy.cpuMilliseconds
        = request.kind == Kind::PdfPage ? requestCpuMilliseconds() : pictureCpuMilliseconds();
    if (book != 0 && request.policy.cpuMilliseconds > kCpuMilliseconds)
        request.policy.cpuMilliseconds = refused().allowed(book, request.policy.cpuMilliseconds);
    const int cpu = request.policy.cpuMilliseconds;
    // Unpacking a solid archive anew up to where a walk's part starts is
    // the walk's work, as it was the first time: its book's budget pays for
    // it, not the part's own.
    if (request.kind == Kind::ArchiveScan && request.archive.first > 0)
        request.archive.walkCpuMilliseconds = charged
            ? qBound<qint64>(0, charged->cpuLimit() - charged->cpuMilliseconds(), Budget::importCpuMilliseconds())
            : Budget::importCpuMilliseconds();
    if (charged && charged->cancelled())
        return result;
    if (!refused().empty()) {
        const Status held = refused().find(keyOf(), book, cpu, &result.refusedAtCpu);
        if (held != Status::Done) {
            result.status = held;
            noteRefusal(charged, result);
            return result;
        }
    }
    if (budget && budget->spent()) {
        result.status = budget->crashedOut() ? Status::Failed : Status::Refused;
        return result;
    }
    // The import has waited for its helpers as long as it may.
    if (budget && budget->late()) {
        if (budget->sayLate())
            qWarning().noquote() << "[DecodeService] 这本书等待解码进程已超时，余下的请求暂不解码";
        return result;
    }
    int crashes = 0;
    bool tried = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Helpers killed from outside, one after another (the kernel short
        // of memory): the next is started after a pause that grows.
        if (!refused().empty() && !pause(refused().pause(lossBook()), charged))
            break;
        int fresh = -1;
        if (attempt > 0 && file >= 0) {
            quint64 identity = 0;
            fresh = openBook(path, &identity);
            // Another file in the book's place is not read on its verdict.
            if (fresh >= 0 && identity != request.pdf.book)
                close(fresh);
            if (fresh < 0 || identity != request.pdf.book)
                break;
        }
        const HelperProcess::Executable which = HelperProcess::executableFor(request.kind);
        // A retry never runs where a fault may have learnt the layout: its
        // helper comes from a launcher executed anew.
        // Those idle from the old launcher share its layout: they go too.
        if (attempt > 0 && tried) {
            Confinement::renewLauncher(which);
            HelperProcess::endIdle();
        }
        HelperProcess::Helper helper
            = attempt == 0 ? HelperProcess::take(which, owner) : HelperProcess::start(which, owner);
        tried = helper.valid();
        // A helper that holds the book's archive is asked for the page by
        // name alone; another is sent the file, still the book asked.
        if (fileUnlessHeld && helper.valid() && !helper.holdsBook) {
            quint64 identity = 0;
            fresh = openBook(path, &identity);
            if (fresh >= 0 && identity != request.pdf.book) {
                close(fresh);
                fresh = -1;
            }
            if (fresh < 0) {
                HelperProcess::give(helper);
                result.status = Status::Unreadable;
                return result;
            }
        }
        Turn turn = Turn::Again;
        if (helper.valid())
            turn = ask(helper, request, bytes, reuse, recycled, &result, fresh >= 0 ? fresh : file, charged);
        if (fresh >= 0)
            close(fresh);
        if (turn == Turn::Answered) {
            if (result.status == Status::Refused)
                refused().insert(keyOf(), Status::Refused, book, cpu);
            else if (!refused().empty())
                refused().answered(lossBook());
            noteRefusal(charged, result);
            return result;
        }
        if (turn == Turn::Cancelled)
            return Result();
        crashes += turn == Turn::Crashed ? 1 : 0;
        if (turn == Turn::Lost)
            refused().lost(lossBook());
        if (Confinement::quitting() || (budget && (budget->spent() || budget->late())))
            break;
    }
    result = Result();
    result.status = crashes == 2 ? Status::Failed : Status::Unavailable;
    if (crashes == 2) {
        qWarning().noquote() << "[DecodeService] 解码失败: 解码进程两次死于同一请求";
        refused().insert(keyOf(), Status::Failed, book, cpu);
    } else if (budget && budget->crashedOut()) {
        qWarning().noquote() << "[DecodeService] 解码失败: 这本书已令解码进程崩溃" << budget->crashes() << "次";
        result.status = Status::Failed;
    }
    return result;
}

// A request with no stray bytes of this process in its padding.
Request blankRequest(Kind kind, const Policy &policy)
{
    Request request;
    memset(static_cast<void *>(&request), 0, sizeof request);
    request.kind = kind;
    request.policy = policy;
    request.pdf = PdfPart();
    return request;
}

int openBook(const QString &path, quint64 *identity)
{
    // Not blocking on a FIFO put in the book's place; only a plain file is sent.
    const int file = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (file >= 0)
            close(file);
        return -1;
    }
    *identity = BookIdentity::key(BookIdentity::of(info));
    return file;
}

// A request about the book at path, sent with its open file; Unreadable
// when it is no plain file.
Result runOnBook(const QString &path, Request &request, const QByteArray &bytes = QByteArray(), QImage reuse = QImage(),
                 bool recycled = false)
{
    Result result;
    result.status = Status::Unreadable;
    quint64 book = 0;
    // A comic's page needs its file only where no helper holds the archive
    // open: its identity is then all the request takes here.
    const bool fileUnlessHeld = request.kind == Kind::ArchivePage;
    const QByteArray identity = fileUnlessHeld ? BookIdentity::ofPath(path) : QByteArray();
    if (fileUnlessHeld && !identity.isEmpty())
        book = BookIdentity::key(identity);
    const int file = request.pdf.page < 0 || fileUnlessHeld ? -1 : openBook(path, &book);
    if (file < 0 && book == 0)
        return result;
    // A request names the book as its caller saw it, whose verdict it holds:
    // another file in its place is not read on that verdict.
    if (request.pdf.book != 0 && request.pdf.book != book) {
        if (file >= 0)
            close(file);
        return result;
    }
    if (request.pdf.book == 0)
        request.pdf.checked = 0;
    request.pdf.book = book;
    request.bytes = bytes.size();
    result = run(request, bytes, reuse, recycled, file, path, fileUnlessHeld);
    if (file >= 0)
        close(file);
    return result;
}

} // namespace

Result drawPdfPage(const QString &path, const PdfPart &pdf, const Policy &policy)
{
    Request request = blankRequest(Kind::PdfPage, policy);
    request.pdf = pdf;
    return runOnBook(path, request);
}

Result readPdf(Kind kind, const QString &path, const PdfPart &pdf)
{
    if (!withPayload(kind)) {
        Result result;
        result.status = Status::Unreadable;
        return result;
    }
    Policy policy;
    policy.fit = Fit::SizeOnly;
    Request request = blankRequest(kind, policy);
    request.pdf.page = kind == Kind::PdfBook ? 0 : pdf.page;
    request.pdf.book = pdf.book;
    request.pdf.checked = pdf.checked;
    return runOnBook(path, request);
}

Result scanArchive(const QString &path, quint64 book, const ArchivePart &part, const QByteArray &suffixes,
                   ArchiveAnswers::Scan *scan)
{
    *scan = ArchiveAnswers::Scan();
    Policy policy;
    policy.fit = Fit::SizeOnly;
    Request request = blankRequest(Kind::ArchiveScan, policy);
    request.pdf.page = 0;
    request.pdf.book = book;
    request.archive = part;
    Result result = runOnBook(path, request, suffixes);
    if (result.status == Status::Done && !ArchiveAnswers::read(std::move(result.payload), part, scan)) {
        qWarning().noquote() << "[DecodeService] 漫画归档的回答不合规";
        *scan = ArchiveAnswers::Scan();
        result.status = Status::Unreadable;
    }
    result.payload.clear();
    return result;
}

Result drawArchivePage(const QString &path, quint64 book, const QByteArray &name, const Policy &policy, QImage reuse,
                       bool recycled)
{
    Result result;
    result.status = Status::Unreadable;
    if (name.isEmpty() || name.size() > kMaxRequestBytes)
        return result;
    Request request = blankRequest(Kind::ArchivePage, policy);
    request.pdf.page = 0;
    request.pdf.book = book;
    return runOnBook(path, request, name, std::move(reuse), recycled);
}

Result decode(Kind kind, const QByteArray &bytes, const Policy &policy, const QByteArray &format, QImage reuse,
              bool recycled)
{
    Result result;
    if (bytes.isEmpty() || bytes.size() > kMaxRequestBytes) {
        result.status = Status::Unreadable;
        return result;
    }
    Request request = blankRequest(kind, policy);
    request.bytes = bytes.size();
    putName(request.format, format.toLower());
    return run(request, bytes, reuse, recycled, -1);
}

void prepare(Kind kind, quint64 book)
{
    if (book != 0)
        HelperProcess::keep(HelperProcess::executableFor(kind), book);
    HelperProcess::startAhead(HelperProcess::executableFor(kind), book);
}

void warm(Kind kind)
{
    Confinement::warm(HelperProcess::executableFor(kind));
}

void cool(Kind kind)
{
    Confinement::leave(HelperProcess::executableFor(kind));
    HelperProcess::keep(HelperProcess::executableFor(kind), 0);
}

void setIdleTime(int milliseconds)
{
    HelperProcess::setIdleTime(milliseconds);
}

void setStillTime(int milliseconds)
{
    Exchange::setStillMilliseconds(milliseconds);
}

int draining()
{
    return drains().count;
}

void setHelperPath(const QString &path)
{
    HelperProcess::setPath(path);
}

Quitting::Quitting()
{
    Confinement::setQuitting(true);
    // The answers read to their end see it at their next look.
    drains().pool.waitForDone();
    HelperProcess::endIdle();
}

Quitting::~Quitting()
{
    Confinement::setQuitting(false);
}

const QSet<QByteArray> &readableFormats()
{
    static const QSet<QByteArray> formats = [] {
        QSet<QByteArray> names;
        for (const QByteArray &format : QImageReader::supportedImageFormats())
            names.insert(format.toLower());
        return names;
    }();
    return formats;
}

}
