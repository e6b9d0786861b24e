// The program's decoding helper: reads the pictures and drawings it is sent
// on the socket at descriptor 0, one request at a time, each under a budget
// of its own that it arms before it reads the request's bytes. A request
// that needs more ends the process (SIGPROF past its CPU time, a failed
// allocation past the memory); the program then leaves that picture out.

#include "archivebook.h"
#include "blankheap.h"
#include "channel.h"
#include "confinement.h"
#include "handlers.h"
#include "imagescale.h"
#include "launcher.h"
#include "systemcalls.h"
#ifdef QUILLORA_DECODE_PDF
#include "pdfdocuments.h"
#endif

#include <QGuiApplication>
#include <QRunnable>
#include <QThreadPool>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <poll.h>
#include <unistd.h>

using namespace DecodeWire;

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit stops the threads through ptrace from a process it
// forks, both of which the helper's filter forbids.
extern "C" const char *__lsan_default_options()
{
    return "detect_leaks=0";
}
#endif

void armBudget(int milliseconds)
{
    itimerval timer{};
    if (milliseconds > 0) {
        timer.it_value.tv_sec = milliseconds / 1000;
        timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
    }
    setitimer(ITIMER_PROF, &timer, nullptr);
}

namespace {

void limitProcess()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of address space for its shadow: an
    // address-space limit would stop it at once. The program watches this
    // process's resident size instead.
#else
    const rlimit memory{rlim_t(kMemoryBytes), rlim_t(kMemoryBytes)};
    setrlimit(RLIMIT_AS, &memory);
#endif
    // The whole life's CPU, which no later call can raise: the program
    // replaces a helper before a request could reach it. Each request's
    // own budget is its timer's.
    const rlimit cpu{rlim_t(kLifetimeCpuSeconds), rlim_t(kLifetimeCpuSeconds + 1)};
    setrlimit(RLIMIT_CPU, &cpu);
}

Handler handlerFor(Kind kind)
{
    switch (kind) {
    case Kind::Drawing:
        return &drawDrawing;
    case Kind::Picture:
        return &readPicture;
    case Kind::ArchiveScan:
        return &scanArchive;
    case Kind::ArchivePage:
        return &drawArchivePage;
#ifdef QUILLORA_DECODE_PDF
    case Kind::PdfPage:
        return &drawPdfPage;
    case Kind::PdfBook:
    case Kind::PdfCheck:
        return &readPdfBook;
    case Kind::PdfText:
    case Kind::PdfWords:
        return &readPdfText;
#else
    default:
        // The picture helper reads no PDF: the program sends it none.
        break;
#endif
    }
    return nullptr;
}

// The reply as an Answer, its rows in the shared memory when they are
// large and it is kept, else on the socket.
bool answer(const Request &request, Reply reply, SharedRows &rows)
{
    Answer header;
    putName(header.format, reply.format);
    header.naturalWidth = reply.natural.width();
    header.naturalHeight = reply.natural.height();
    header.pages = reply.pages;
    header.openedMs = reply.openedMs;
    if (fromArchive(request.kind))
        ArchiveBook::keptBooks(header.kept);
#ifdef QUILLORA_DECODE_PDF
    else
        PdfDocuments::kept(header.kept);
#endif
    // Bytes only for a kind answered in them, within what the program reads.
    qint64 payload = 0;
    for (const QByteArray &piece : reply.payload)
        payload += piece.size();
    if (!withPayload(request.kind) || payload > payloadBound(request.kind)) {
        reply.payload.clear();
        payload = 0;
    }
    if (withPayload(request.kind) && payload == 0 && reply.outcome == Outcome::Done)
        reply.outcome = Outcome::Unreadable;
    header.payload = qint32(payload);
    const bool asked = request.policy.fit != Fit::SizeOnly;
    if (asked && reply.outcome == Outcome::Done && !reply.image.isNull() && !answerFormat(reply.image.format()))
        reply.image = ImageScale::converted(reply.image, reply.image.hasAlphaChannel()
                                                             ? QImage::Format_ARGB32_Premultiplied
                                                             : QImage::Format_RGB32);
    if (asked && reply.outcome == Outcome::Done && reply.image.isNull())
        reply.outcome = Outcome::Unreadable;
    header.outcome = reply.outcome;
    if (!asked || reply.outcome != Outcome::Done)
        return Channel::writeAll(&header, sizeof header) && Channel::writeAll(reply.payload);
    QImage &image = reply.image;
    header.width = image.width();
    header.height = image.height();
    header.imageFormat = int(image.format());
    header.bytesPerLine = int(rowBytes(image.width(), image.format()));
    const qint64 bytes = qint64(header.bytesPerLine) * header.height;
    if (!rows.holds(image) && bytes >= kSharedFromBytes && rows.takesCopy(bytes)) {
        QImage shared = rows.image(image.size(), image.format(), true);
        if (!shared.isNull()) {
            for (int y = 0; y < image.height(); ++y)
                memcpy(shared.scanLine(y), image.constScanLine(y), size_t(header.bytesPerLine));
            image = shared;
        }
    }
    if (rows.holdsLent(image)) {
        header.shared = kLentRows;
        image = QImage();
        rows.letGoLent();
        return Channel::writeAll(&header, sizeof header);
    }
    if (rows.holds(image) && rows.keeps()) {
        header.shared = kOwnRows;
        return Channel::writeWith(&header, sizeof header, rows.descriptor());
    }
    if (!Channel::writeAll(&header, sizeof header))
        return false;
    if (image.bytesPerLine() == header.bytesPerLine)
        return Channel::writeAll(image.constBits(), size_t(bytes));
    for (int y = 0; y < image.height(); ++y) {
        if (!Channel::writeAll(image.constScanLine(y), size_t(header.bytesPerLine)))
            return false;
    }
    return true;
}

// The GUI application, which only drawings need (their text needs fonts,
// fonts a platform): most of a start's CPU time, so a helper that reads
// only pictures never makes it. The main thread makes it when asked.
enum class Gui { None, Wanted, Made, Served };
std::mutex guiMutex;
std::condition_variable guiChanged;
Gui gui = Gui::None;

void setGui(Gui stage)
{
    {
        const std::lock_guard<std::mutex> lock(guiMutex);
        gui = stage;
    }
    guiChanged.notify_all();
}

void needGui()
{
    std::unique_lock<std::mutex> lock(guiMutex);
    if (gui == Gui::Made)
        return;
    gui = Gui::Wanted;
    guiChanged.notify_all();
    guiChanged.wait(lock, [] { return gui == Gui::Made; });
}

// Makes the application when the serve loop asks, until the loop ends.
std::unique_ptr<QGuiApplication> madeWhenWanted(int &argc, char **argv)
{
    std::unique_lock<std::mutex> lock(guiMutex);
    guiChanged.wait(lock, [] { return gui == Gui::Wanted || gui == Gui::Served; });
    if (gui == Gui::Served)
        return nullptr;
    lock.unlock();
    std::unique_ptr<QGuiApplication> app(new QGuiApplication(argc, argv));
    setGui(Gui::Made);
    return app;
}

// A request, or the program's leaving, waits on the socket.
bool requestWaiting()
{
    pollfd socket{0, POLLIN, 0};
    return poll(&socket, 1, 0) != 0;
}

// One request: false when the program has gone or is out of step.
bool serve()
{
    Request request;
    int descriptor = -1;
    const bool read = Channel::readWith(&request, sizeof request, &descriptor);
    // Only a book's request comes with its file; a PDF's with no bytes.
    // A comic's page to the helper that holds its book comes with the rows'
    // memory instead of the book.
    const bool lending = request.intoWidth > 0 && request.intoHeight > 0;
    // An archive's walk reads no picture, nor does a book's opening.
    const BlankHeap::Scope blank(!read || !fromArchive(request.kind));
    if (read && fromArchive(request.kind) && descriptor >= 0 && !lending) {
        ArchiveBook::offer(request.pdf.book, descriptor);
        descriptor = -1;
    }
#ifdef QUILLORA_DECODE_PDF
    if (read && fromPdf(request.kind)) {
        PdfDocuments::offer(request.pdf.book, descriptor);
        descriptor = -1;
    }
#endif
    // One memory for the answers of this helper's life.
    static SharedRows rows;
    rows.forgetGone();
    // A picture's may come with the program's memory for its rows.
    if (read && descriptor >= 0
        && (request.kind == Kind::Picture || request.kind == Kind::Drawing || request.kind == Kind::ArchivePage)
        && lending && knownImageFormat(request.intoFormat)) {
        rows.lend(descriptor, QSize(request.intoWidth, request.intoHeight), QImage::Format(request.intoFormat));
        descriptor = -1;
    }
    if (descriptor >= 0)
        close(descriptor);
    if (!read || request.bytes < (withBook(request.kind) ? 0 : 1) || request.bytes > kMaxRequestBytes) {
        rows.giveBack();
        return false;
    }
    const Handler handler = handlerFor(request.kind);
    QByteArray bytes(handler ? request.bytes : 0, Qt::Uninitialized);
    if (!handler || !Channel::readAll(bytes.data(), size_t(bytes.size()))) {
        rows.giveBack();
        return false;
    }
    if (request.kind == Kind::Drawing)
        needGui();
    armBudget(cpuAllowed(request.policy));
    const bool sent = answer(request, handler(request, bytes, rows), rows);
    rows.giveBack();
    rows.trim();
    // The next part of an archive's walk is read while the program takes
    // in this one, under a budget of its own, until a request comes.
    if (sent && request.kind == Kind::ArchiveScan) {
        armBudget(cpuAllowed(request.policy));
        ArchiveBook::readAhead(requestWaiting);
    }
    armBudget(0);
    return sent;
}

}

int main(int argc, char **argv)
{
    Confinement::holdNothing(argc, argv);
    // No window is shown: the minimal platform with fonts loads least.
    qputenv("QT_QPA_PLATFORM", "minimal:enable_fonts");
    signal(SIGPIPE, SIG_IGN);
    // One heap for every thread: each further arena reserves 64 MiB of the
    // address space the budget allows.
    mallopt(M_ARENA_MAX, 1);
    // Blank for the helper's life, but where a request reads no pictures.
    static const BlankHeap::Scope blank(true);
    limitProcess();
    // The program hears what holds; a helper left without its filter on a
    // kernel that has seccomp is given no book, and ends.
    bool confined = false;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer runs a thread of its own, which a fork past its
    // hooks would leave holding its locks: helpers start from nothing.
    const bool launcher = false;
#else
    const bool launcher = argc > 2 && strcmp(argv[2], kLauncherArgument) == 0;
#endif
    if (launcher) {
        // From here on in each helper the launcher makes.
        Confinement::Restriction landlock = Confinement::Restriction::Failed;
        Launcher::serve(&landlock);
        confined = SystemCalls::confine(landlock);
    } else {
        confined = SystemCalls::confine();
    }
    if (!confined)
        return 0;
    // Requests are served on the only thread of Qt's pool, where Qt's own
    // image work stays on the calling thread: no thread is started under
    // the memory limit, none waited for.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->start(QRunnable::create([] {
        while (serve()) {
        }
        setGui(Gui::Served);
    }));
    const std::unique_ptr<QGuiApplication> app = madeWhenWanted(argc, argv);
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
