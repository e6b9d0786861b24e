#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <cstring>
#include <limits>
#include <type_traits>

// What the program and the decoding helper say to each other over their
// stream socket. One request at a time: a Request header, then its bytes;
// one Answer header back, then the rows on the socket, or none there when a
// sealed memory descriptor came with the header and holds them; a request
// answered in bytes has them (its payload) after the header instead.
//
// A new kind of request adds a Kind here, a handler in decoder/handlers.h
// (registered in decoder/main.cpp) and, for its callers, a function beside
// DecodeService::decode that fills a Policy for it.
namespace DecodeWire {

enum class Kind : qint32 {
    Drawing = 1,
    Picture = 2,
    // A page of a PDF book: no bytes follow the request, the book's file
    // comes as a descriptor with it (PdfPart says which page and part).
    PdfPage = 3,
    // A PDF book's facts, its bytes after the answer (PdfAnswers::Book).
    PdfBook = 4,
    // One PDF page's text (PdfAnswers::PageText), pdf.page naming it: the
    // whole text, or the words with their boxes.
    PdfText = 5,
    PdfWords = 6,
    // The check of a PDF book whose verdict the program does not hold, in a
    // request of its own before the others: its verdict alone
    // (PdfAnswers::Book::checked and what follows it).
    PdfCheck = 7,
    // A comic archive's entries in archive order from ArchivePart::first on,
    // its file as a descriptor with the request: each entry's name and size,
    // and of those whose name ends in one of the suffixes the request's
    // bytes list (one a line) their bytes (kWithBytes) or their pictures'
    // natural sizes (kProbed); a suffix after "!" has its entries' bytes
    // sent whatever the flags (ArchiveAnswers::Scan, after the answer).
    ArchiveScan = 8,
    // One picture of a comic archive, the entry the request's bytes name,
    // decoded as the policy asks, as Picture decodes bytes.
    ArchivePage = 9,
};

// The kinds that read a comic archive.
inline bool fromArchive(Kind kind)
{
    return kind == Kind::ArchiveScan || kind == Kind::ArchivePage;
}

// The kinds answered in bytes after the header, never in pixels.
inline bool withPayload(Kind kind)
{
    return kind == Kind::PdfBook || kind == Kind::PdfText || kind == Kind::PdfWords || kind == Kind::PdfCheck
        || kind == Kind::ArchiveScan;
}

// The kinds that come with a book's file, and no bytes.
inline bool withBook(Kind kind)
{
    return kind == Kind::PdfPage || withPayload(kind) || fromArchive(kind);
}

// The kinds read by poppler.
inline bool fromPdf(Kind kind)
{
    return withBook(kind) && !fromArchive(kind);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's build does every decode several times slower, and its
// shadow and quarantine of freed memory stay resident: its budgets are the
// same work, not the same seconds and bytes.
constexpr int kSlowdown = 8;
#else
constexpr int kSlowdown = 1;
#endif

// The work one request may cost in the helper, however many came before it
// on that helper.
constexpr int kCpuMilliseconds = 2000 * kSlowdown;
// The most a request the reader waits for may cost (the page on screen):
// a detailed map or plan takes seconds, and nothing else is drawn meanwhile.
constexpr int kWaitedCpuMilliseconds = 8000 * kSlowdown;
constexpr qint64 kMemoryBytes = 300 * 1024 * 1024;
// The resident size the program lets a helper reach.
constexpr qint64 kResidentBytes = kMemoryBytes * kSlowdown;
// The longest a request waits for a busy helper to be free.
constexpr int kWallMilliseconds = 10000 * kSlowdown;
// CPU a helper may spend over its life (its hard limit, which can never be
// raised again); it is replaced before a request could reach it.
constexpr int kLifetimeCpuSeconds = 60 * kSlowdown;
// Largest picture, in pixels, decoded from a book's bytes.
constexpr qint64 kMaxPixels = 64 * 1000 * 1000;
// PDF documents a helper keeps open at most, fewer when their memory
// would not leave a request its own: a helper serves one book.
constexpr int kKeptBooks = 1;
// Largest request the helper reads.
constexpr qint32 kMaxRequestBytes = 64 * 1024 * 1024;

// The size a picture is read at.
enum class Fit : qint32 {
    // Its natural size and the reader's format only, no pixels.
    SizeOnly,
    Natural,
    // Inside `box`, aspect kept; `enlarge` lets smaller pictures grow to it.
    // A picture over twice as high as wide is shrunk to `stripWidth` instead
    // when that is set, never enlarged.
    Box,
    // The whole picture scaled to `drawn` (aspect as given), of which only
    // `visible` (in drawn pixels; empty: all) is kept.
    Drawn,
};

// How a request's picture is sized: travels with its bytes.
struct Policy {
    Fit fit = Fit::Natural;
    // Pixels one picture may decode to: a raster's natural size (its reader
    // allocates it whole before scaling), a drawing's size as drawn.
    qint64 maxPixels = kMaxPixels;
    QSize box;
    bool enlarge = true;
    int stripWidth = 0;
    QSize drawn;
    QRect visible;
    // The CPU the helper gives it, within kWaitedCpuMilliseconds.
    qint32 cpuMilliseconds = kCpuMilliseconds;
};
static_assert(std::is_trivially_copyable<Policy>::value, "a policy is sent as it is");

// A policy's CPU as the helper arms it: what it asks, within the bounds.
inline int cpuAllowed(const Policy &policy)
{
    return policy.cpuMilliseconds > 0 && policy.cpuMilliseconds <= kWaitedCpuMilliseconds ? policy.cpuMilliseconds
                                                                                         : kCpuMilliseconds;
}

// The bytes of a size a header or a message declares (sides, or a row's
// bytes and rows, times each's bytes), held at the largest qint64: such
// numbers may be anything, and a product past 64 bits must still compare as
// too large, never wrap. A negative number gives 0.
inline qint64 declaredBytes(qint64 width, qint64 height, qint64 each = 1)
{
    if (width <= 0 || height <= 0 || each <= 0)
        return 0;
    qint64 bytes = 0;
    if (__builtin_mul_overflow(width, height, &bytes) || __builtin_mul_overflow(bytes, each, &bytes))
        return std::numeric_limits<qint64>::max();
    return bytes;
}

// True when a positive size has at most maxPixels.
inline bool withinBudget(const QSize &size, qint64 maxPixels)
{
    return size.width() > 0 && size.height() > 0 && qint64(size.width()) * size.height() <= maxPixels;
}

// A pixel count worked out in 64 bits or in floating point (a book's or an
// answer's size times a factor), rounded half up and held to what an int
// holds: a size no budget admits stays one, and never wraps. NaN gives 0.
int pixelsOf(double value);
// A size one pixel larger each way, held the same.
QSize oneLarger(const QSize &size);

// The size a picture of natural size is scaled to; empty when none.
QSize target(const QSize &natural, const Policy &policy);
// Of a picture drawn at policy.drawn, the part kept.
QRect drawnPart(const Policy &policy);
// The size of the pixels answered for a picture of that natural size.
QSize answerSize(const QSize &natural, const Policy &policy);

// Which part of a PDF page a PdfPage request draws. The whole page would
// measure `whole` pixels, of which `part` is kept; an empty whole draws the
// whole page at `dpi`, shrunk to `longestSide` when that is set. A size-only
// request answers the page's size at `dpi`.
struct PdfPart {
    qint32 page = -1;
    QSize whole;
    QRect part;
    qint32 dpi = 0;
    qint32 longestSide = 0;
    // The book as it is (device, inode, size, change time): the helper keeps
    // its document open under it for the book's next requests.
    quint64 book = 0;
    // The program holds the book's verdict and enforces it: the helper does
    // not check the book again. Otherwise it checks it before poppler reads
    // it, and refuses what the check refuses.
    qint32 checked = 0;
};

// The size a PdfPage request answers at most for a page whose whole
// measures natural pixels (empty when it draws none).
QSize pdfAnswerBound(const PdfPart &part, const QSize &natural);

// What an ArchiveScan request asks.
struct ArchivePart {
    // The first entry answered, counted from 0 in archive order.
    qint32 first = 0;
    // kWithBytes, kProbed.
    qint32 flags = 0;
    // Entries' bytes stop once the answer holds this many; one entry's go
    // alone however many.
    qint64 payloadBytes = 0;
    // The CPU the helper may spend reaching first when it must unpack the
    // archive anew to get there (a helper that does not hold the walk):
    // the walk's work, besides the part's own budget.
    qint64 walkCpuMilliseconds = 0;
};
constexpr qint32 kWithBytes = 1;
// Pictures' natural sizes, from the head of their bytes.
constexpr qint32 kProbed = 2;
// The largest entry whose bytes a scan answers.
constexpr qint64 kMaxEntryBytes = 50 * 1024 * 1024;
// The largest answer of an ArchiveScan: one entry beside what was asked.
constexpr qint32 kMaxScanPayloadBytes = 72 * 1024 * 1024;
// Entries larger than this are unpacked only once they are asked for, not
// ahead of the walk: it may stop before them.
constexpr qint64 kAheadEntryBytes = 16 * 1024 * 1024;

struct Request {
    Kind kind = Kind::Picture;
    qint32 bytes = 0;
    Policy policy;
    // The reader to use; empty decides it from the content.
    char format[16] = {};
    PdfPart pdf;
    // A picture's or drawing's request may come with the program's own
    // sealed memory for the rows, to be written there when the answer has
    // exactly this size and format (rowBytes apart): the program reads them
    // in place instead of copying them out of the helper's memory.
    qint32 intoWidth = 0, intoHeight = 0, intoFormat = 0;
    // Of an archive's request: which entries; its book is pdf.book.
    ArchivePart archive;
};
static_assert(std::is_trivially_copyable<Request>::value, "a request is sent as it is");

enum class Outcome : qint32 {
    // Pixels follow when the policy asked for them; else the size only.
    Done = 1,
    // Not a picture of that kind (or one the helper never reads).
    Unreadable = 2,
    // Its declared size is unknown or over the policy's budget.
    SizeRefused = 3,
};

struct Answer {
    Outcome outcome = Outcome::Unreadable;
    qint32 naturalWidth = -1, naturalHeight = -1;
    char format[16] = {};
    qint32 width = 0, height = 0, imageFormat = 0, bytesPerLine = 0;
    // Where the rows are when not on the socket: kOwnRows or kLentRows.
    qint32 shared = 0;
    // Of a PdfPage request: the document's pages, and how long it took to
    // open when this request opened it (-1 when it was open already).
    qint32 pages = 0;
    qint32 openedMs = -1;
    // Bytes that follow this header, of a kind withPayload answers.
    qint32 payload = 0;
    // The books (PdfPart::book) whose documents the helper keeps open after
    // this request, the most recently used last; 0 fills the rest.
    quint64 kept[kKeptBooks] = {};
};
static_assert(std::is_trivially_copyable<Answer>::value, "an answer is sent as it is");

// In the memory whose descriptor came with the answer's header.
constexpr qint32 kOwnRows = 1;
// In the memory the program lent with the request, no descriptor back.
constexpr qint32 kLentRows = 2;

// What confines a helper, as it found it: Landlock or the system call filter.
enum class Guard : qint32 {
    Applied = 1,
    // The kernel lacks it.
    Unavailable = 2,
    // The kernel has it, and it could not be set up.
    Failed = 3,
};
bool knownGuard(Guard guard);

// A helper started as a launcher says this first, where a helper says its
// hello: then it is asked for helpers, each a socket sent to it, and it
// answers each with the new helper's pid (a child of the program's) as a
// qint32, or -errno when it could make none. Each helper it makes says its
// own pid on its socket (a qint32) before its hello.
constexpr quint64 kLauncherReady = 0x51554c4c41554e43ULL;
// The argument after the program's pid that starts a helper as a launcher.
constexpr char kLauncherArgument[] = "--launcher";

// A helper's first words, before it reads a request: what confines it. One
// whose filter failed on a kernel that has seccomp says so and serves nothing.
struct Hello {
    Guard landlock = Guard::Failed;
    // The Landlock ABI it applied; 0 when none.
    qint32 landlockAbi = 0;
    Guard filter = Guard::Failed;
    // Why the filter failed (an errno value), 0 otherwise.
    qint32 filterError = 0;
};
static_assert(std::is_trivially_copyable<Hello>::value, "a hello is sent as it is");

// Largest payload the program reads.
constexpr qint32 kMaxPayloadBytes = 24 * 1024 * 1024;
// The most bytes an answer of that kind carries.
inline qint32 payloadBound(Kind kind)
{
    return kind == Kind::ArchiveScan ? kMaxScanPayloadBytes : kMaxPayloadBytes;
}

// Rows smaller than this travel on the socket: a mapping costs more.
constexpr qint64 kSharedFromBytes = 64 * 1024;
// The memory rows are answered in is kept for the next answer up to this
// size, by the helper and the program: a larger answer's goes back at once.
// A screen's page at twice its density fits: fresh memory for every page
// costs more than drawing it.
constexpr qint64 kKeptRowsBytes = 32 * 1024 * 1024;
// Memories the program lends for rows that a helper keeps mapped (a page
// in the window, the pages cached beside it and the one to come); the
// program makes no more: lending one the helper must map anew costs more
// than copying the rows.
constexpr int kKeptLentMemories = 4;
// The helper's memory for rows grows in steps of this, so that pages of
// one book, which differ by a few rows, share it.
constexpr qint64 kSharedStepBytes = 1024 * 1024;
// The largest memory an answer of that many bytes of rows comes in.
inline qint64 sharedBytesAtMost(qint64 bytes)
{
    return qMax(kKeptRowsBytes, (bytes + kSharedStepBytes - 1) / kSharedStepBytes * kSharedStepBytes);
}

// The formats an answer's rows may have: none with a colour table, which
// the rows cannot carry. A drawing is always kDrawnFormat.
constexpr QImage::Format kDrawnFormat = QImage::Format_ARGB32_Premultiplied;
bool answerFormat(QImage::Format format);
// An answer's values that the enums name, checked before they are read as them.
bool knownImageFormat(qint32 value);
bool knownOutcome(Outcome outcome);
// Bytes of one row as QImage lays it out, for a format answerFormat takes.
qint64 rowBytes(int width, QImage::Format format);

// A format name into its fixed field, and back (empty unless it is a
// short name of lower-case letters and digits).
void putName(char (&field)[16], const QByteArray &name);
QByteArray takeName(const char (&field)[16]);

}
