// A stand-in for the decoding helper that answers a request for pixels as
// its bytes tell it: "good", one way of answering out of turn (sizes are
// answered plainly, 200x100; "wide" and "high" a natural side of 2^31 - 1),
// or one way of dying first ("kill", "stop", "crash", "abort", "oom", "exit",
// "overcpu"); "lent", "lent-mapped", "lent-readonly" and "lent-descriptor"
// answer in the memory the program lent, when it did, letting it go first,
// or keeping it mapped (or mapped read-only, as shared), or its descriptor.
// "burn:N;" before a command
// spends N ms of CPU first; "steady:N;" spends them as a helper starved by a
// busy machine does, a few milliseconds at a time, at an eighth of a CPU. "once:" before a command does it only when the
// file named by QUILLORA_STANDIN_MARK does not exist yet (then creates it),
// and answers "good" afterwards. A request answered in bytes (a PDF book's)
// is answered as QUILLORA_STANDIN_PAYLOAD says: "good" (a three-page book
// whose subject counts the bytes read from the book's descriptor), "pages:N"
// (N pages, no outline), "read-kill" (reads the book, then is killed), a way
// of dying, or one way of breaking its bytes. A page's text or words are
// answered as QUILLORA_STANDIN_TEXT says: "good" (none), or as above.
// "silent" reads the request and never answers; "late:N;" before a command
// sleeps N ms first; "die-after" answers, then is killed.
// While the file named by QUILLORA_STANDIN_COMMANDS holds a command, every
// request for pixels (a PDF page's too) obeys it whatever its bytes: read at
// each request, so a test changes it for helpers already running.
// A comic archive is listed as it is, each picture 200x100; a page of it is
// answered as its entry's bytes tell. Its hello says "seccomp only", or as
// QUILLORA_STANDIN_HELLO says:
// "unfiltered" (its filter failed) or "garbage"; it serves all the same,
// and a request that reaches it after such a hello creates the mark's file.
// "stop" stops it before its hello, "silent" leaves it unsaid.
// Started as a launcher, it serves as one when QUILLORA_STANDIN_HELLO says
// "launch-before:N:T" or "launch-after:N:T": it forks a stand-in for each
// socket it is sent, and the first T launches (counted in the bytes of the
// mark's file, across launchers) wait N ms before, or after, the fork; else
// it says a helper's hello, which the program takes for a refusal.

#include "archiveanswers.h"
#include "channel.h"
#include "decodewire.h"
#include "descriptormessage.h"
#include "pdfanswers.h"

#include <QByteArray>
#include <QList>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <new>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace DecodeWire;

namespace {

void writeAll(const void *data, size_t size)
{
    if (!Channel::writeAll(data, size))
        _exit(1);
}

void sendWith(const Answer &answer, int descriptor)
{
    if (!Channel::writeWith(&answer, sizeof answer, descriptor))
        _exit(1);
}

// Two descriptors in one header: the rows' and another.
void sendWithTwo(const Answer &answer, int descriptor)
{
    const int other = memfd_create("standin-extra", 0);
    iovec part{const_cast<Answer *>(&answer), sizeof answer};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int both[] = {descriptor, other};
    memcpy(CMSG_DATA(header), both, sizeof both);
    if (sendmsg(0, &message, MSG_NOSIGNAL) != ssize_t(sizeof answer))
        _exit(1);
    close(other);
}

// bytes of rows in a memory of at least that size (sparse past the rows).
int memory(qint64 bytes, bool seal, qint64 size = 0)
{
    const int file = memfd_create("standin", MFD_ALLOW_SEALING);
    const QByteArray rows(int(bytes), '\x7f');
    if (file < 0 || write(file, rows.constData(), size_t(rows.size())) != rows.size())
        _exit(1);
    if (size > bytes && ftruncate(file, off_t(size)) != 0)
        _exit(1);
    if (seal)
        fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return file;
}

void burn(int milliseconds)
{
    const auto now = [] {
        timespec at{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
        return qint64(at.tv_sec) * 1000 + at.tv_nsec / 1000000;
    };
    const qint64 until = now() + milliseconds;
    volatile quint64 spin = 0;
    while (now() < until)
        spin = spin + 1;
}

// Dies, or is stopped, as the command says; else the command, after any CPU
// it said to spend first.
QByteArray act(QByteArray command)
{
    if (command.startsWith("burn:")) {
        const int end = command.indexOf(';');
        burn(command.mid(5, end < 0 ? -1 : end - 5).toInt());
        command = end < 0 ? QByteArray("good") : command.mid(end + 1);
    }
    if (command.startsWith("steady:")) {
        const int end = command.indexOf(';');
        for (int left = command.mid(7, end < 0 ? -1 : end - 7).toInt(); left > 0; left -= 5) {
            burn(5);
            usleep(35000);
        }
        command = end < 0 ? QByteArray("good") : command.mid(end + 1);
    }
    if (command.startsWith("late:")) {
        const int end = command.indexOf(';');
        usleep(useconds_t(command.mid(5, end < 0 ? -1 : end - 5).toInt()) * 1000);
        command = end < 0 ? QByteArray("good") : command.mid(end + 1);
    }
    if (command == "silent") {
        for (;;)
            pause();
    }
    if (command == "kill")
        raise(SIGKILL);
    if (command == "stop")
        raise(SIGSTOP);
    if (command == "crash")
        raise(SIGSEGV);
    if (command == "abort")
        abort();
    if (command == "oom")
        throw std::bad_alloc();
    if (command == "exit")
        _exit(1);
    if (command == "overcpu")
        raise(SIGPROF);
    return command;
}

bool firstTime()
{
    const char *mark = getenv("QUILLORA_STANDIN_MARK");
    if (!mark)
        return true;
    const int file = open(mark, O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (file < 0)
        return false;
    close(file);
    return true;
}

// The bytes the book's descriptor reads from where its offset stands.
qint64 readToEnd(int descriptor)
{
    qint64 total = 0;
    char block[4096];
    for (ssize_t done; descriptor >= 0 && (done = read(descriptor, block, sizeof block)) > 0;)
        total += done;
    return total;
}

QByteArray once(const QByteArray &command)
{
    if (!command.startsWith("once:"))
        return command;
    return firstTime() ? command.mid(5) : QByteArray("good");
}

void servePayload(const Request &request, int descriptor)
{
    const bool text = request.kind == Kind::PdfText || request.kind == Kind::PdfWords;
    const QByteArray command = act(once(qgetenv(text ? "QUILLORA_STANDIN_TEXT" : "QUILLORA_STANDIN_PAYLOAD")));
    PdfAnswers::Book book;
    book.pages = 3;
    book.title = QStringLiteral("Stand-in");
    book.pagePoints = {QSizeF(595, 842), QSizeF(595, 842), QSizeF(595, 842)};
    book.outline = {{QStringLiteral("One"), 0}, {QStringLiteral("Two"), 2}};
    // A check request's answer, as the real helper gives it once it ran the names check.
    book.checked = request.kind == Kind::PdfCheck;
    if (command.startsWith("pages:")) {
        book.pages = command.mid(6).toInt();
        book.pagePoints = QVector<QSizeF>(book.pages, QSizeF(595, 842));
        book.outline.clear();
    }
    book.subject = QString::number(readToEnd(descriptor));
    if (command == "read-kill")
        raise(SIGKILL);
    QByteArray payload = text ? PdfAnswers::write(PdfAnswers::PageText()) : PdfAnswers::write(book);
    if (command == "garbage")
        payload = QByteArray(payload.size(), '\xa5');
    else if (command == "cut short")
        payload.chop(4);
    else if (command == "trailing")
        payload += "more";
    else if (command == "count past the bytes")
        // The outline's count, after the tag, pages, information and sizes: 99,999.
        payload.replace(4 + 4 + (4 + 8) + 4 + 4 + 4 + 3 * 16, 4, QByteArray("\x00\x01\x86\x9f", 4));
    Answer answer;
    answer.outcome = Outcome::Done;
    answer.pages = book.pages;
    answer.payload = command == "too long" ? kMaxPayloadBytes + 1 : payload.size();
    writeAll(&answer, sizeof answer);
    if (command == "too long")
        return;
    writeAll(payload.constData(), size_t(command == "truncated" ? payload.size() / 2 : payload.size()));
    if (command == "truncated")
        _exit(0);
    if (command == "die-after")
        raise(SIGKILL);
}

// The command the file named by QUILLORA_STANDIN_COMMANDS holds; empty when none.
QByteArray commanded()
{
    const char *path = getenv("QUILLORA_STANDIN_COMMANDS");
    const int file = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (file < 0)
        return QByteArray();
    char text[64];
    const ssize_t got = read(file, text, sizeof text);
    close(file);
    return got > 0 ? QByteArray(text, int(got)).trimmed() : QByteArray();
}

// The entries of a comic archive as the helper lists them, each picture
// 200x100, their bytes (the commands of their pages) when asked; or, with
// name, that entry's bytes alone.
QByteArray archiveEntries(const Request &request, int descriptor, const QByteArray &name, ArchiveAnswers::Scan *scan)
{
    QByteArray found;
    const int file = descriptor >= 0 ? dup(descriptor) : -1;
    if (file < 0 || lseek(file, 0, SEEK_SET) != 0)
        return found;
    archive *reader = archive_read_new();
    archive_read_support_filter_all(reader);
    archive_read_support_format_all(reader);
    if (archive_read_open_fd(reader, file, 65536) == ARCHIVE_OK) {
        scan->container = ArchiveAnswers::Container::Zip;
        scan->done = true;
        archive_entry *header = nullptr;
        for (int index = 0; archive_read_next_header(reader, &header) == ARCHIVE_OK; ++index) {
            ArchiveAnswers::Entry entry;
            entry.index = index;
            entry.type = ArchiveAnswers::Type::File;
            entry.utf8 = true;
            entry.name = archive_entry_pathname(header);
            entry.size = archive_entry_size(header);
            QByteArray bytes(int(entry.size), '\0');
            archive_read_data(reader, bytes.data(), size_t(bytes.size()));
            if (!name.isEmpty() && entry.name == name) {
                found = bytes;
                break;
            }
            entry.pixels = QSize(200, 100);
            entry.bytesSent = request.archive.flags & kWithBytes;
            if (entry.bytesSent)
                entry.bytes = bytes;
            if (index >= request.archive.first)
                scan->entries.append(entry);
        }
    }
    archive_read_free(reader);
    close(file);
    return found;
}

void serve(const Request &request, QByteArray command, int &descriptor)
{
    if (request.kind == Kind::ArchiveScan) {
        ArchiveAnswers::Scan scan;
        archiveEntries(request, descriptor, QByteArray(), &scan);
        const QByteArray payload = ArchiveAnswers::write(scan);
        Answer answer;
        answer.outcome = Outcome::Done;
        answer.payload = payload.size();
        writeAll(&answer, sizeof answer);
        writeAll(payload.constData(), size_t(payload.size()));
        return;
    }
    // A comic's page is the command its entry holds.
    if (request.kind == Kind::ArchivePage) {
        ArchiveAnswers::Scan scan;
        command = archiveEntries(request, descriptor, command, &scan);
    }
    if (withPayload(request.kind)) {
        servePayload(request, descriptor);
        return;
    }
    const QByteArray forced = request.policy.fit == Fit::SizeOnly ? QByteArray() : commanded();
    if (!forced.isEmpty())
        command = forced;
    // Words after the command only tell pages apart.
    const int space = command.indexOf(' ');
    if (space >= 0)
        command.truncate(space);
    command = once(command);
    // The picture is always 200x100; its answer as the policy sizes it, a
    // PDF page's as its part, a row short on page 1, a column wider on page 2
    // (a whole page, a cover, as the policy sizes it).
    const QSize natural(200, 100);
    QSize size = answerSize(natural, request.policy);
    if (request.kind == Kind::PdfPage && !request.pdf.whole.isEmpty()) {
        size = (request.pdf.part & QRect(QPoint(0, 0), request.pdf.whole)).size();
        size += request.pdf.page == 1 ? QSize(0, -1) : request.pdf.page == 2 ? QSize(1, 0) : QSize(0, 0);
    }
    Answer answer;
    answer.outcome = Outcome::Done;
    answer.naturalWidth = natural.width();
    answer.naturalHeight = natural.height();
    putName(answer.format, "png");
    answer.width = size.width();
    answer.height = size.height();
    answer.imageFormat = request.kind == Kind::Drawing ? kDrawnFormat : QImage::Format_RGB32;
    answer.bytesPerLine = size.width() * 4;
    // Sizes are answered plainly: the commands are for pixels.
    if (request.policy.fit == Fit::SizeOnly) {
        answer.width = answer.height = answer.imageFormat = answer.bytesPerLine = 0;
        writeAll(&answer, sizeof answer);
        return;
    }
    command = act(command);
    if (command == "indexed") {
        answer.imageFormat = QImage::Format_Indexed8;
        answer.bytesPerLine = (size.width() + 3) / 4 * 4;
    } else if (command == "tall") {
        answer.width = 3;
        answer.height = 5000;
        answer.bytesPerLine = 12;
    } else if (command == "stride") {
        answer.bytesPerLine += 4;
    } else if (command == "natural") {
        answer.naturalWidth = 100000;
        answer.naturalHeight = 100000;
    } else if (command == "wide" || command == "high") {
        answer.naturalWidth = command == "wide" ? INT_MAX : 1;
        answer.naturalHeight = command == "wide" ? 1 : INT_MAX;
    }
    const qint64 bytes = qint64(answer.bytesPerLine) * answer.height;
    if (command == "unsealed" || command == "short-memory" || command == "shared") {
        answer.shared = 1;
        sendWith(answer, memory(command == "short-memory" ? bytes / 2 : bytes, command != "unsealed"));
        return;
    }
    if (command == "oversized") {
        answer.shared = 1;
        sendWith(answer, memory(bytes, true, qint64(1) << 30));
        return;
    }
    if (command == "two-descriptors") {
        answer.shared = 1;
        sendWithTwo(answer, memory(bytes, true));
        return;
    }
    // The rows in the memory the program lent: let go before the answer as
    // the helper does, or still mapped, or its descriptor still held.
    if (command.startsWith("lent") && descriptor >= 0 && request.intoWidth == size.width()
        && request.intoHeight == size.height() && request.intoFormat == answer.imageFormat) {
        void *at = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (at == MAP_FAILED)
            _exit(1);
        memset(at, 0x7f, size_t(bytes));
        if (command == "lent-readonly")
            mprotect(at, size_t(bytes), PROT_READ);
        else if (command != "lent-mapped")
            munmap(at, size_t(bytes));
        // Held for the stand-in's life, or closed.
        if (command != "lent-descriptor")
            close(descriptor);
        descriptor = -1;
        answer.shared = kLentRows;
        writeAll(&answer, sizeof answer);
        return;
    }
    if (command == "format") {
        answer.imageFormat = 1000;
    }
    // Alone, as an answer without pixels comes.
    if (command == "outcome") {
        answer.outcome = Outcome(77);
        answer.width = answer.height = answer.bytesPerLine = 0;
        writeAll(&answer, sizeof answer);
        return;
    }
    if (command == "payload")
        answer.payload = 16;
    writeAll(&answer, sizeof answer);
    const QByteArray rows(int(command == "short-rows" ? bytes / 2 : bytes), '\x7f');
    writeAll(rows.constData(), size_t(rows.size()));
    if (command == "payload")
        writeAll(rows.constData(), 16);
    if (command == "short-rows")
        _exit(0);
    if (command == "die-after")
        raise(SIGKILL);
}

}

// Whether this launch waits: one more of the first `times`.
bool holdsLaunch(int times)
{
    const char *mark = getenv("QUILLORA_STANDIN_MARK");
    const int file = mark ? open(mark, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600) : -1;
    if (file < 0)
        return false;
    struct stat known {};
    const bool holds = fstat(file, &known) == 0 && known.st_size < times && write(file, "x", 1) == 1;
    close(file);
    return holds;
}

void sleepFor(int milliseconds)
{
    timespec left{milliseconds / 1000, long(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Serves as a launcher, as said; returns in each stand-in it forks, with
// its socket at descriptor 0.
void launch(const QList<QByteArray> &said)
{
    const bool before = said.value(0) == "launch-before";
    const int milliseconds = said.value(1).toInt();
    const int times = said.value(2).toInt();
    const quint64 ready = kLauncherReady;
    writeAll(&ready, sizeof ready);
    for (;;) {
        char order = 0;
        DescriptorMessage received(&order, 1);
        if (recvmsg(0, &received.message, MSG_CMSG_CLOEXEC) <= 0)
            _exit(0);
        const int socket = received.takeFirst();
        if (socket < 0)
            _exit(0);
        const bool holds = holdsLaunch(times);
        if (holds && before)
            sleepFor(milliseconds);
        // The program's child, as a launcher's helpers are.
        const pid_t pid = pid_t(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (dup2(socket, 0) != 0)
                _exit(127);
            close(socket);
            const qint32 self = qint32(getpid());
            writeAll(&self, sizeof self);
            return;
        }
        close(socket);
        if (holds && !before)
            sleepFor(milliseconds);
        const qint32 answer = pid > 0 ? qint32(pid) : -qint32(errno);
        writeAll(&answer, sizeof answer);
    }
}

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    QByteArray said = qgetenv("QUILLORA_STANDIN_HELLO");
    if (argc > 2 && strcmp(argv[2], kLauncherArgument) == 0 && said.startsWith("launch-")) {
        launch(said.split(':'));
        said.clear();
    }
    Hello hello;
    hello.landlock = Guard::Unavailable;
    hello.filter = said == "unfiltered" ? Guard::Failed : said == "garbage" ? Guard(77) : Guard::Applied;
    hello.filterError = said == "unfiltered" ? EPERM : 0;
    if (said == "stop")
        raise(SIGSTOP);
    while (said == "silent")
        pause();
    writeAll(&hello, sizeof hello);
    Request request;
    int descriptor = -1;
    while (Channel::readWith(&request, sizeof request, &descriptor)) {
        if (said == "unfiltered" || said == "garbage")
            firstTime();
        QByteArray bytes(request.bytes, '\0');
        if (!Channel::readAll(bytes.data(), size_t(bytes.size())))
            return 0;
        serve(request, bytes, descriptor);
        if (descriptor >= 0)
            close(descriptor);
        descriptor = -1;
    }
    return 0;
}
