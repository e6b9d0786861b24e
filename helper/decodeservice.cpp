#include "decodeservice.h"

#include "archiveanswers.h"
#include "bookidentity.h"
#include "confinement.h"
#include "exchange.h"
#include "helperprocess.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>
#include <QHash>
#include <QSet>
#include <QtDebug>

#include <algorithm>
#include <csignal>
#include <limits>
#include <mutex>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace DecodeService {

namespace {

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
// A book (or a picture, when its book is not known) whose helpers were
// killed, stopped or silent more than kDeaths times is asked no more.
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
    static constexpr int kDeaths = 3;
    static constexpr int kWaitedInARow = 2;

    // What a request of the book allowed cpu may be given.
    int allowed(quint64 book, int cpu)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto run = m_books.constFind(book);
        return run != m_books.constEnd() && run->waited >= kWaitedInARow ? qMin(cpu, kCpuMilliseconds) : cpu;
    }

    // Done when neither it nor its book is held for a request allowed cpu;
    // *heldAtCpu is what the refusal it repeats was allowed. deaths counts
    // under another book than its run of refusals when the request names none.
    Status find(const QByteArray &key, quint64 book, quint64 deaths, int cpu, int *heldAtCpu)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto held = m_keys.find(key);
        if (held != m_keys.end() && (held->status == Status::Failed || cpu <= held->cpu)) {
            held->used = ++m_clock;
            *heldAtCpu = held->status == Status::Refused ? held->cpu : 0;
            return held->status;
        }
        const auto dead = m_books.find(deaths);
        if (dead != m_books.end() && dead->deaths > kDeaths) {
            dead->used = ++m_clock;
            *heldAtCpu = 0;
            // The helpers' failure, never a verdict on the book's bytes: a
            // cover asked now is no cover missing.
            return Status::Unavailable;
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
    // A book's request was answered: its run of refusals is over; the
    // deaths of its helpers still count.
    void answered(quint64 book)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto run = m_books.find(book);
        if (run != m_books.end()) {
            run->refused = 0;
            run->skipped = 0;
            run->waited = 0;
        }
    }
    // One of the book's helpers was killed, stopped or silent: true the
    // first time that makes too many.
    bool died(quint64 book)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Run &run = bookRun(book);
        return ++run.deaths == kDeaths + 1;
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
        int deaths = 0;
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

Refused &refused()
{
    static Refused keys;
    return keys;
}

thread_local std::shared_ptr<Budget> current;
thread_local int currentRequestCpu = kCpuMilliseconds;

QByteArray requestKey(const Request &request, const QByteArray &bytes)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (request.pdf.book != 0 && fromArchive(request.kind)) {
        // An archive's scan by where it starts, a page by its entry at any size.
        const qint64 part[] = {qint64(request.kind), qint64(request.pdf.book),
                               request.kind == Kind::ArchiveScan ? request.archive.first : 0};
        hash.addData(reinterpret_cast<const char *>(part), sizeof part);
        hash.addData(bytes);
        return hash.result();
    }
    if (request.pdf.book != 0) {
        // A page that costs too much at one size costs as much at another.
        const qint64 page[] = {qint64(request.kind), qint64(request.pdf.book), request.pdf.page, request.pdf.checked};
        hash.addData(reinterpret_cast<const char *>(page), sizeof page);
        return hash.result();
    }
    const Policy &p = request.policy;
    const qint64 fields[] = {qint64(request.kind), qint64(p.fit), p.maxPixels, p.box.width(), p.box.height(),
                             p.enlarge, p.stripWidth, p.drawn.width(), p.drawn.height(), p.visible.x(),
                             p.visible.y(), p.visible.width(), p.visible.height()};
    hash.addData(reinterpret_cast<const char *>(fields), sizeof fields);
    hash.addData(request.format, sizeof request.format);
    const PdfPart &pdf = request.pdf;
    const qint64 page[] = {pdf.page, pdf.whole.width(), pdf.whole.height(), pdf.part.x(), pdf.part.y(),
                           pdf.part.width(), pdf.part.height(), pdf.dpi, pdf.longestSide, qint64(pdf.book), pdf.checked};
    hash.addData(reinterpret_cast<const char *>(page), sizeof page);
    hash.addData(bytes);
    return hash.result();
}

// Pictures' rows in memory of ours that a helper can be lent, so that the
// next picture of that size is written where it is read: when its image
// comes back as the one to reuse, its memory goes with the request. Sealed
// at its size, so no helper can make reading it fault; a helper only ever
// writes pixels there, and only ever one helper: none sees a picture
// another read. A helper lets the memory go before it answers in it, and
// the answer stands only once it holds it no more: nothing it does then
// repaints the picture. A helper that answered otherwise may keep it
// mapped: one let go is sealed against writing, which tells it to unmap
// it. By the rows' address, while an image stands on them.
struct LentMemory {
    int file = -1;
    uchar *rows = nullptr;
    size_t length = 0;
    // The helper it went to (0: none yet).
    pid_t helper = 0;
};

// Beyond these, pictures get plain memory: each holds a descriptor, and
// memory of this kind is not shared with the heap's other uses.
constexpr int kMostLendable = kKeptLentMemories;

std::mutex lentMutex;
// Never destroyed: images may outlive it at exit.
QHash<const uchar *, LentMemory *> &lentMemories = *new QHash<const uchar *, LentMemory *>;

void releaseLent(void *info)
{
    auto *memory = static_cast<LentMemory *>(info);
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        lentMemories.remove(memory->rows);
    }
    // Its pages go now, whatever a helper still maps. Before the seal,
    // which forbids this too.
    fallocate(memory->file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(memory->length));
    fcntl(memory->file, F_ADD_SEALS, F_SEAL_FUTURE_WRITE);
    munmap(memory->rows, memory->length);
    close(memory->file);
    delete memory;
}

// Null when no such memory could be made.
QImage lendableImage(int width, int height, QImage::Format format, int bytesPerLine)
{
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        if (lentMemories.size() >= kMostLendable)
            return QImage();
    }
    const size_t length = size_t(bytesPerLine) * size_t(height);
    const int file = memfd_create("quillora-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0)
        return QImage();
    if (ftruncate(file, off_t(length)) != 0
        || fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        close(file);
        return QImage();
    }
    void *at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file, 0);
    if (at == MAP_FAILED) {
        close(file);
        return QImage();
    }
    auto *memory = new LentMemory{file, static_cast<uchar *>(at), length, 0};
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        lentMemories.insert(memory->rows, memory);
    }
    return QImage(memory->rows, width, height, bytesPerLine, format, &releaseLent, memory);
}

// The memory under image, to be lent to that helper, when it is one of
// ours, whole, that nothing else shares and no other helper had; -1
// otherwise.
int lentFile(const QImage &image, pid_t helper)
{
    if (image.isNull() || !image.isDetached() || !answerFormat(image.format())
        || image.bytesPerLine() != rowBytes(image.width(), image.format()))
        return -1;
    const std::lock_guard<std::mutex> lock(lentMutex);
    LentMemory *memory = lentMemories.value(image.constBits());
    if (!memory || size_t(image.sizeInBytes()) != memory->length || (memory->helper && memory->helper != helper))
        return -1;
    memory->helper = helper;
    return memory->file;
}

// Whether the helper holds the memory under image no longer, mapped or as a
// descriptor: then nothing it does can change what stands there. Asked once
// it answered in that memory, which it lets go before.
bool letGo(const QImage &image, pid_t helper)
{
    struct stat lent {};
    {
        const std::lock_guard<std::mutex> lock(lentMutex);
        const LentMemory *memory = lentMemories.value(image.constBits());
        if (!memory || fstat(memory->file, &lent) != 0)
            return false;
    }
    const QByteArray folder = "/proc/" + QByteArray::number(helper) + "/fd";
    DIR *fds = opendir(folder.constData());
    if (!fds)
        return false;
    bool held = false;
    while (const dirent *entry = readdir(fds)) {
        struct stat file {};
        held = held
            || (entry->d_name[0] != '.' && fstatat(dirfd(fds), entry->d_name, &file, 0) == 0
                && file.st_dev == lent.st_dev && file.st_ino == lent.st_ino);
    }
    closedir(fds);
    QFile maps(QStringLiteral("/proc/%1/maps").arg(helper));
    if (held || !maps.open(QIODevice::ReadOnly))
        return false;
    // "start-end perms offset major:minor inode path": the memory's device
    // and inode, then the spaces before its name.
    const QByteArray mapped = ' ' + QByteArray::number(major(lent.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(minor(lent.st_dev), 16).rightJustified(2, '0') + ' '
        + QByteArray::number(quint64(lent.st_ino)) + ' ';
    return !maps.readAll().contains(mapped);
}

// True when image stands on memory another helper than that one may still write.
bool lentElsewhere(const QImage &image, pid_t helper)
{
    const std::lock_guard<std::mutex> lock(lentMutex);
    const LentMemory *memory = lentMemories.value(image.constBits());
    return memory && memory->helper && memory->helper != helper;
}

// An image of the answer's size and format: reuse when it is one and no
// other image shares it (nor another helper), else a new one, a picture's
// in memory a helper can later be lent.
QImage answerImage(const Answer &answer, QImage &reuse, bool lendable, pid_t helper)
{
    const QImage::Format format = QImage::Format(answer.imageFormat);
    QImage image;
    if (reuse.width() == answer.width && reuse.height() == answer.height && reuse.format() == format
        && reuse.bytesPerLine() == answer.bytesPerLine && reuse.isDetached() && !lentElsewhere(reuse, helper))
        image = std::move(reuse);
    if (image.isNull() && lendable && qint64(answer.bytesPerLine) * answer.height >= kSharedFromBytes)
        image = lendableImage(answer.width, answer.height, format, answer.bytesPerLine);
    if (image.isNull())
        image = QImage(answer.width, answer.height, format);
    if (image.bytesPerLine() != answer.bytesPerLine)
        return QImage();
    return image;
}

// The kinds whose answers may be written into memory the program lends.
bool lendsRows(Kind kind)
{
    return kind == Kind::Picture || kind == Kind::Drawing || kind == Kind::ArchivePage;
}

// The rows copied from the start of the helper's memory, which it may keep
// for its next answers (so no image of ours may stand on it), mapped for
// as long as the helper keeps it, no more of it than the rows: a memory
// larger than the helper ever keeps for them is refused unmapped. Null
// when the memory is not a sealed file that holds them.
QImage readRows(int descriptor, const Answer &answer, QImage &reuse, bool lendable, pid_t helper,
                std::shared_ptr<const HelperProcess::RowsMapping> &mapping)
{
    struct stat file {};
    const qint64 bytes = qint64(answer.bytesPerLine) * answer.height;
    const int seals = fcntl(descriptor, F_GET_SEALS);
    if (fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < bytes
        || file.st_size > sharedBytesAtMost(bytes) || seals < 0 || !(seals & F_SEAL_SHRINK))
        return QImage();
    // Sealed against shrinking: every byte mapped stays there.
    if (!mapping || mapping->device != file.st_dev || mapping->inode != file.st_ino
        || qint64(mapping->length) < bytes) {
        mapping.reset();
        void *at = mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED | MAP_POPULATE, descriptor, 0);
        if (at == MAP_FAILED)
            return QImage();
        mapping = std::make_shared<const HelperProcess::RowsMapping>(static_cast<const uchar *>(at),
                                                                     size_t(bytes), file.st_dev, file.st_ino);
    }
    QImage image = answerImage(answer, reuse, lendable, helper);
    if (!image.isNull())
        memcpy(image.bits(), mapping->rows, size_t(bytes));
    // The helper lets a large answer's memory go: so does the program.
    if (qint64(mapping->length) > kKeptRowsBytes)
        mapping.reset();
    return image;
}

// The helper's pixels, when its header is exactly what the request allows.
bool acceptable(const Request &request, const Answer &answer, const QSize &natural)
{
    // Only a value the enums name is ever read as one.
    if (!knownOutcome(answer.outcome) || !knownImageFormat(answer.imageFormat))
        return false;
    if (answer.pages < 0 || (!withBook(request.kind) && (answer.pages != 0 || answer.openedMs != -1)))
        return false;
    // Bytes come only of a kind answered in them, once done, and never with pixels.
    if (answer.payload < 0 || answer.payload > payloadBound(request.kind)
        || (answer.payload > 0 && (!withPayload(request.kind) || answer.outcome != Outcome::Done)))
        return false;
    if (withPayload(request.kind))
        return answer.width == 0 && answer.height == 0 && !answer.shared
            && (answer.outcome != Outcome::Done || answer.payload > 0);
    if (answer.outcome != Outcome::Done)
        return answer.width == 0 && answer.height == 0 && !answer.shared;
    if (answer.shared != 0 && answer.shared != kOwnRows && answer.shared != kLentRows)
        return false;
    const bool pixels = answer.width != 0 || answer.height != 0 || answer.shared;
    if (request.policy.fit == Fit::SizeOnly)
        return !pixels;
    const QSize size(answer.width, answer.height);
    const QImage::Format format = QImage::Format(answer.imageFormat);
    if (request.kind == Kind::PdfPage) {
        // A part of a page sized by the program comes at exactly that size;
        // a whole page at the book's dpi is sized by poppler, within the bound.
        const PdfPart &pdf = request.pdf;
        const QSize bound = pdfAnswerBound(pdf, natural);
        return pixels && withinBudget(bound, request.policy.maxPixels) && size.width() > 0 && size.height() > 0
            && size.width() <= bound.width() && size.height() <= bound.height()
            && (pdf.whole.isEmpty() || size == bound)
            && (pdf.whole.isEmpty() || natural == pdf.whole) && answerFormat(format)
            && answer.bytesPerLine == rowBytes(answer.width, format);
    }
    // A raster's reader allocates its natural size; a drawing is drawn at the size asked.
    const QSize counted = request.kind == Kind::Drawing ? target(natural, request.policy) : natural;
    return pixels && natural.width() > 0 && natural.height() > 0 && withinBudget(counted, request.policy.maxPixels)
        && size == answerSize(natural, request.policy) && !size.isEmpty()
        && (request.kind == Kind::Drawing ? format == kDrawnFormat : answerFormat(format))
        && answer.bytesPerLine == rowBytes(answer.width, format)
        && qint64(answer.bytesPerLine) * answer.height <= std::numeric_limits<int>::max();
}

// A fresh helper's hello, which a launcher's helper says at once and one
// started from nothing once its libraries are loaded.
constexpr int kHelloMilliseconds = 2000 * kSlowdown;

enum class Turn {
    // The result stands.
    Answered,
    // The helper did not start, or refused to say what confines it:
    // another may do it.
    Again,
    // The helper was killed or stopped, or stayed silent past its deadline
    // without working on the request: another may do it, and the book
    // counts it.
    Lost,
    // The helper died of the request (a crash, an abort, out of memory):
    // another may do it, once.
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

// One request on one helper; the helper is kept for the next when all was
// in order, else ended. Its CPU time, and a crash, are charged to budget.
Turn ask(HelperProcess::Helper helper, const Request &request, const QByteArray &bytes, QImage &reuse,
         bool recycled, Result *result, int file, Budget *budget)
{
    HelperProcess::State before;
    if (!HelperProcess::state(helper.pid, &before))
        before.cpuMilliseconds = 0;
    // A fresh helper says what confines it before it is given a byte, soon.
    if (!helper.greeted) {
        DecodeWire::Hello hello;
        Exchange greeting(helper, QDeadlineTimer(kHelloMilliseconds));
        if (!greeting.receive(&hello, sizeof hello)) {
            const Exchange::Failure failure = greeting.failure();
            if (failure == Exchange::Failure::Closed)
                HelperProcess::reap(helper);
            else
                HelperProcess::end(helper);
            if (failure == Exchange::Failure::Quitting)
                return Turn::Again;
            qWarning().noquote() << "[DecodeService] 解码进程没有按时问好，换一个重试";
            return Turn::Lost;
        }
        if (!Confinement::heard(hello)) {
            HelperProcess::end(helper);
            return Turn::Again;
        }
        helper.greeted = true;
    }
    // The request's own time, and no later than its budget's.
    QDeadlineTimer deadline(wallAllowed(cpuAllowed(request.policy)));
    const bool budgetFirst
        = budget && !budget->wallDeadline().isForever() && budget->wallDeadline() < deadline;
    if (budgetFirst)
        deadline = budget->wallDeadline();
    Exchange exchange(helper, deadline, budget ? budget->cancelFlag() : nullptr);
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
    Answer answer;
    int descriptor = -1;
    bool ok = (with >= 0 ? exchange.sendWith(&sent, sizeof sent, with) : exchange.send(&sent, sizeof sent))
        && exchange.send(bytes.constData(), size_t(bytes.size()))
        && exchange.receive(&answer, sizeof answer, &descriptor);
    const QSize natural(answer.naturalWidth, answer.naturalHeight);
    // Rows in the lent memory only of exactly its size and format.
    const bool inLent = answer.shared == kLentRows;
    bool inOrder = ok && acceptable(request, answer, natural)
        && (descriptor >= 0) == (answer.shared == kOwnRows)
        && (!inLent
            || (lent >= 0 && answer.width == sent.intoWidth && answer.height == sent.intoHeight
                && answer.imageFormat == sent.intoFormat && answer.bytesPerLine == reuse.bytesPerLine()));
    QByteArray payload;
    if (inOrder && answer.payload > 0) {
        payload = QByteArray(answer.payload, Qt::Uninitialized);
        ok = exchange.receive(payload.data(), size_t(payload.size()));
    }
    QImage image;
    if (inOrder && answer.outcome == Outcome::Done && request.policy.fit != Fit::SizeOnly) {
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
    if (ok && inOrder) {
        HelperProcess::State after;
        if (budget && HelperProcess::state(helper.pid, &after))
            budget->charge(after.cpuMilliseconds - before.cpuMilliseconds, false);
        HelperProcess::give(helper);
        result->pages = answer.pages;
        result->openedMs = answer.openedMs;
        result->natural = natural;
        result->format = takeName(answer.format);
        result->image = image;
        result->payload = payload;
        result->status = answer.outcome == Outcome::Done ? Status::Done
            : answer.outcome == Outcome::SizeRefused      ? Status::SizeRefused
                                                          : Status::Unreadable;
        return Turn::Answered;
    }
    const Exchange::Failure failure = exchange.failure();
    const HelperProcess::Ending ending
        = failure == Exchange::Failure::Closed ? HelperProcess::reap(helper) : HelperProcess::end(helper);
    const int status = ending.status;
    // A helper that ended by itself on a signal other than its CPU budget's
    // (SIGPROF, SIGXCPU), or with an error, died of a decoder's fault; one
    // killed from outside (SIGKILL: by hand, or the kernel short of memory)
    // or stopped is no fault of the request at all.
    const bool killed = ending.ownAccord && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const bool overCpu = ending.ownAccord && WIFSIGNALED(status)
        && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGXCPU);
    const bool crashed = ending.ownAccord && !killed && !overCpu
        && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
    const qint64 worked = ending.cpuMilliseconds - before.cpuMilliseconds;
    if (budget)
        budget->charge(worked, crashed);
    if (failure == Exchange::Failure::Quitting)
        return Turn::Again;
    if (failure == Exchange::Failure::Cancelled)
        return Turn::Cancelled;
    if (failure == Exchange::Failure::Stopped || killed) {
        qWarning().noquote() << "[DecodeService] 解码进程被外部结束或停止，换一个重试";
        return Turn::Lost;
    }
    // The book's time ran out, not the request's: no verdict on either.
    if (failure == Exchange::Failure::Late && budgetFirst)
        return Turn::Again;
    // Waiting is the helper's, work is the request's: one that ran out of
    // time having worked little on it was starved, stopped or silent.
    if (failure == Exchange::Failure::Late && worked < cpuAllowed(request.policy) / 2) {
        qWarning().noquote() << "[DecodeService] 解码进程超时未回答（用时" << worked << "ms CPU），换一个重试";
        return Turn::Lost;
    }
    if (crashed) {
        qWarning().noquote() << "[DecodeService] 解码进程崩溃:" << cause(status);
        return Turn::Crashed;
    }
    result->status = Status::Refused;
    result->refusedAtCpu = cpuAllowed(request.policy);
    if (overCpu || failure == Exchange::Failure::Budget || failure == Exchange::Failure::Late)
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

// The request on a helper (the one holding its book when it has one),
// again on a fresh one when the first died or did not start: a book's
// request then goes with a fresh descriptor of the book, whose offset no
// dead helper moved. Only what fails the same way twice is refused.
Result run(Request &request, const QByteArray &bytes, QImage &reuse, bool recycled, int file,
           const QString &path = QString())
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
    // The book whose helpers' deaths this request's count under: a
    // picture's, when nothing names its book, is its own.
    const auto deathBook = [&] {
        if (owner != 0)
            return owner;
        quint64 own = 0;
        memcpy(&own, keyOf().constData(), sizeof own);
        return own | 1;
    };
    // A PDF page is one request, however much it draws; a page of pictures
    // is many, each held to a page ahead's budget.
    request.policy.cpuMilliseconds = request.kind == Kind::PdfPage ? requestCpuMilliseconds() : kCpuMilliseconds;
    if (book != 0 && request.policy.cpuMilliseconds > kCpuMilliseconds)
        request.policy.cpuMilliseconds = refused().allowed(book, request.policy.cpuMilliseconds);
    const int cpu = request.policy.cpuMilliseconds;
    if (charged && charged->cancelled())
        return result;
    if (!refused().empty()) {
        const Status held = refused().find(keyOf(), book, deathBook(), cpu, &result.refusedAtCpu);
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
        if (attempt > 0 && tried)
            Confinement::renewLauncher(which);
        HelperProcess::Helper helper
            = attempt == 0 ? HelperProcess::take(which, owner) : HelperProcess::start(which, owner);
        tried = helper.valid();
        Turn turn = Turn::Again;
        if (helper.valid())
            turn = ask(helper, request, bytes, reuse, recycled, &result, fresh >= 0 ? fresh : file, charged);
        if (fresh >= 0)
            close(fresh);
        if (turn == Turn::Answered) {
            if (result.status == Status::Refused)
                refused().insert(keyOf(), Status::Refused, book, cpu);
            else if (book != 0)
                refused().answered(book);
            noteRefusal(charged, result);
            return result;
        }
        if (turn == Turn::Cancelled)
            return Result();
        crashes += turn == Turn::Crashed ? 1 : 0;
        if (turn == Turn::Lost && refused().died(deathBook()))
            qWarning().noquote() << "[DecodeService] 解码失败: 这本书的解码进程屡次被结束、停止或超时，余下的请求不再解码";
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
    const int file = request.pdf.page < 0 ? -1 : openBook(path, &book);
    if (file < 0)
        return result;
    // A request names the book as its caller saw it, whose verdict it holds:
    // another file in its place is not read on that verdict.
    if (request.pdf.book != 0 && request.pdf.book != book) {
        close(file);
        return result;
    }
    if (request.pdf.book == 0)
        request.pdf.checked = 0;
    request.pdf.book = book;
    request.bytes = bytes.size();
    result = run(request, bytes, reuse, recycled, file, path);
    close(file);
    return result;
}

} // namespace

namespace {
std::atomic<qint64> importCpu{Budget::kImportCpuMilliseconds};
std::atomic<qint64> importWall{Budget::kImportWallMilliseconds};
}

qint64 Budget::importWallMilliseconds()
{
    return importWall;
}

void Budget::setImportWallMilliseconds(qint64 milliseconds)
{
    importWall = milliseconds;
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
    key &= ~(quint64(1) << 63);
    return key != 0 ? key : 1;
}

void Budget::charge(qint64 cpuMilliseconds, bool crashed)
{
    m_cpu += qMax<qint64>(0, cpuMilliseconds);
    if (crashed)
        ++m_crashes;
}

BudgetScope::BudgetScope(std::shared_ptr<Budget> budget, int requestCpuMilliseconds)
    : m_previous(std::move(current)), m_previousCpu(currentRequestCpu)
{
    current = std::move(budget);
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
    return int(qBound<qint64>(kCpuMilliseconds, left, currentRequestCpu));
}

std::shared_ptr<Budget> currentBudget()
{
    return current;
}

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
    if (result.status == Status::Done && !ArchiveAnswers::read(result.payload, part, scan)) {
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

void prepare(Kind kind)
{
    HelperProcess::startAhead(HelperProcess::executableFor(kind));
}

void warm(Kind kind)
{
    Confinement::warm(HelperProcess::executableFor(kind));
}

void cool(Kind kind)
{
    Confinement::leave(HelperProcess::executableFor(kind));
}

void setIdleTime(int milliseconds)
{
    HelperProcess::setIdleTime(milliseconds);
}

void setHelperPath(const QString &path)
{
    HelperProcess::setPath(path);
}

Quitting::Quitting()
{
    Confinement::setQuitting(true);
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
