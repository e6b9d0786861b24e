#include "pdfdocuments.h"

#include "pdfcheck.h"

#include <poppler-qt5.h>

#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <splash/SplashBitmap.h>
#include <goo/gfile.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace PdfDocuments {

namespace {

// Poppler reports damaged files on its own channel: the program logs the
// outcome of each request itself.
void dropMessage(const QString &, const QVariant &) {}
void dropCoreMessage(ErrorCategory, Goffset, const char *) {}

// A book's file mapped read-only: the one copy of its bytes in the helper,
// pages the kernel may drop and read again.
struct Mapping {
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    Mapping(void *at, size_t length) : at(at), length(length) {}
    ~Mapping() { munmap(at, length); }
    void *const at;
    const size_t length;
};

// Heap in use now, mapped chunks included.
qint64 heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
}

// Draws pages as poppler-qt5 does, but for a sheet of more than
// kExactStrokePoints stroked points (a detailed map or plan), whose further
// lines thinner than a pixel go as one-pixel hairlines at the share of the
// pixel they cover: poppler outlines each such line and fills the outline,
// several times the work of the hairline, and on such a sheet the look is the
// same. Pages of fewer points are drawn exactly.
class SheetPainter : public SplashOutputDev
{
public:
    using SplashOutputDev::SplashOutputDev;

    void startPage(int pageNumber, GfxState *state, XRef *xref) override
    {
        m_points = 0;
        SplashOutputDev::startPage(pageNumber, state, xref);
    }

    void stroke(GfxState *state) override
    {
        const GfxPath *path = state->getPath();
        for (int i = 0; i < path->getNumSubpaths(); ++i)
            m_points += path->getSubpath(i)->getNumPoints();
        const double width = state->getTransformedLineWidth();
        double phase = 0;
        if (m_points <= kExactStrokePoints || !(width > 0 && width < 1) || !state->getLineDash(&phase).empty()) {
            SplashOutputDev::stroke(state);
            return;
        }
        const double lineWidth = state->getLineWidth();
        const double opacity = state->getStrokeOpacity();
        state->setLineWidth(0);
        updateLineWidth(state);
        state->setStrokeOpacity(opacity * width);
        updateStrokeOpacity(state);
        SplashOutputDev::stroke(state);
        state->setLineWidth(lineWidth);
        updateLineWidth(state);
        state->setStrokeOpacity(opacity);
        updateStrokeOpacity(state);
    }

private:
    qint64 m_points = 0;
};

struct Open {
    quint64 book = 0;
    // Declared first, gone last: everything below reads it.
    std::unique_ptr<Mapping> mapping;
    // The mapping as bytes (no copy), and the device the Qt wrapper reads
    // them through: given bytes, it would copy them.
    QByteArray bytes;
    std::unique_ptr<QBuffer> buffer;
    // A book too large to map: poppler reads its file.
    std::unique_ptr<QFile> file;
    std::unique_ptr<Poppler::Document> document;
    // This helper's check of it, when the program did not hold its verdict.
    bool checked = false;
    PdfAnswers::Verdict verdict;
    // Goes before the document, which holds poppler's globals.
    std::unique_ptr<GooFile> coreFile;
    std::unique_ptr<PDFDoc> core;
    // Draws the core document's pages; goes before it.
    std::unique_ptr<SheetPainter> painter;
    // Its mapping and what opening it allocated.
    qint64 cost = 0;
};

struct State {
    std::vector<Open> open;   // the most recently used last
    quint64 offeredBook = 0;
    int offered = -1;
};

State &state()
{
    static State kept;
    return kept;
}

void dropOffered()
{
    State &s = state();
    if (s.offered >= 0)
        close(s.offered);
    s.offered = -1;
    s.offeredBook = 0;
}

// A kept document closed: poppler's core before the Qt wrapper, which holds
// poppler's globals; what they read goes with them.
void closeKept(std::vector<Open> &open, size_t index)
{
    open[index].painter.reset();
    open[index].core.reset();
    open[index].document.reset();
    open.erase(open.begin() + long(index));
}

// The least recently used documents go until one of cost more fits; the
// documents read their file until they are gone, so they go first.
void makeRoom(qint64 cost)
{
    std::vector<Open> &open = state().open;
    qint64 kept = 0;
    for (const Open &one : open)
        kept += one.cost;
    while (!open.empty() && (kept + cost > kKeptBytes || open.size() >= size_t(DecodeWire::kKeptBooks))) {
        kept -= open.front().cost;
        closeKept(open, 0);
    }
    // What the documents gave back goes back to the system for the request.
    malloc_trim(0);
}

} // namespace

void warm()
{
    // Held for good: the count poppler keeps of its users never falls to
    // nothing, so its parameters are made once.
    static const GlobalParamsIniter params(dropCoreMessage);
    // The first lookup of a font not in the book loads fontconfig's
    // configuration and caches.
    if (globalParams)
        globalParams->findSystemFontFileForFamilyAndStyle("Helvetica", "Regular");
}

void offer(quint64 book, int descriptor)
{
    dropOffered();
    State &s = state();
    s.offered = descriptor;
    s.offeredBook = book;
}

Poppler::Document *document(const DecodeWire::PdfPart &pdf, int *openedMs)
{
    const quint64 book = pdf.book;
    State &s = state();
    if (openedMs)
        *openedMs = -1;
    for (size_t i = 0; book != 0 && i < s.open.size(); ++i) {
        if (s.open[i].book != book)
            continue;
        if (!pdf.checked && !s.open[i].checked) {
            // Opened on a verdict the program held and has since lost: it is
            // checked now, as by a helper that never held it, not answered
            // unchecked because this helper happened to keep it.
            closeKept(s.open, i);
            break;
        }
        std::rotate(s.open.begin() + long(i), s.open.begin() + long(i) + 1, s.open.end());
        dropOffered();
        return s.open.back().document.get();
    }
    struct stat info {};
    if (book == 0 || s.offered < 0 || s.offeredBook != book || fstat(s.offered, &info) != 0 || info.st_size <= 0) {
        dropOffered();
        return nullptr;
    }
    static const bool silenced = [] {
        Poppler::setDebugErrorFunction(dropMessage, QVariant());
        return true;
    }();
    Q_UNUSED(silenced);
    QElapsedTimer timer;
    timer.start();
    const bool mapped = info.st_size <= kMappedBytes;
    makeRoom(mapped ? qint64(info.st_size) : 0);
    const qint64 heapBefore = heapBytes();
    Open opened;
    opened.book = book;
    if (mapped) {
        // Read from offset 0 whatever the descriptor's offset is.
        void *at = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, s.offered, 0);
        dropOffered();
        if (at == MAP_FAILED)
            return nullptr;
        opened.mapping = std::make_unique<Mapping>(at, size_t(info.st_size));
        opened.bytes = QByteArray::fromRawData(static_cast<const char *>(at), int(info.st_size));
        opened.buffer = std::make_unique<QBuffer>();
        opened.buffer->setData(opened.bytes);
        opened.buffer->open(QIODevice::ReadOnly);
    } else {
        opened.file = std::make_unique<QFile>();
        if (!opened.file->open(s.offered, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            dropOffered();
            return nullptr;
        }
        // The file is the document's now.
        s.offered = -1;
        s.offeredBook = 0;
    }
    if (!pdf.checked) {
        // The same bytes poppler reads next: whatever table it ends up with
        // is one the check walked.
        const GlobalParamsIniter params(dropCoreMessage);
        opened.checked = true;
        if (!PdfCheck::run(opened.bytes, opened.file ? opened.file->handle() : -1, &opened.verdict))
            return nullptr;
    }
    if (!opened.verdict.refusesBook()) {
        QIODevice *device = opened.buffer ? static_cast<QIODevice *>(opened.buffer.get()) : opened.file.get();
        opened.document.reset(Poppler::Document::load(device));
    }
    if (opened.document && opened.document->isLocked())
        opened.document.reset();
    // A refused book is kept closed, with its verdict, so that its next
    // requests are answered without another walk.
    if (!opened.document && !(opened.checked && opened.verdict.refusesBook()))
        return nullptr;
    if (opened.document) {
        // Poppler draws without antialiasing unless told otherwise.
        opened.document->setRenderHint(Poppler::Document::Antialiasing, true);
        opened.document->setRenderHint(Poppler::Document::TextAntialiasing, true);
    }
    opened.cost = (opened.mapping ? qint64(opened.mapping->length) : 0) + qMax<qint64>(0, heapBytes() - heapBefore);
    s.open.push_back(std::move(opened));
    if (openedMs)
        *openedMs = int(timer.elapsed());
    return s.open.back().document.get();
}

const PdfAnswers::Verdict *verdict(quint64 book)
{
    const State &s = state();
    for (const Open &open : s.open) {
        if (open.book == book && book != 0)
            return open.checked ? &open.verdict : nullptr;
    }
    return nullptr;
}

PDFDoc *coreDocument(quint64 book)
{
    State &s = state();
    if (book == 0 || s.open.empty() || s.open.back().book != book)
        return nullptr;
    Open &open = s.open.back();
    // Never a book the check refused.
    if (!open.document)
        return nullptr;
    if (!open.core) {
        BaseStream *stream = nullptr;
        if (open.file) {
            open.coreFile = GooFile::open(dup(open.file->handle()));
            if (!open.coreFile)
                return nullptr;
            stream = new FileStream(open.coreFile.get(), 0, false, open.coreFile->size(), Object(objNull));
        } else {
            stream = new MemStream(open.bytes.constData(), 0, open.bytes.size(), Object(objNull));
        }
        open.core = std::make_unique<PDFDoc>(stream);
    }
    return open.core->isOk() ? open.core.get() : nullptr;
}

bool drawPage(quint64 book, int page, double xres, double yres, int x, int y, int w, int h, QImage *image)
{
    *image = QImage();
    PDFDoc *core = coreDocument(book);
    if (!core)
        return false;
    if (page < 0 || page >= core->getNumPages())
        return true;
    Open &open = state().open.back();
    if (!open.painter) {
        // As poppler-qt5 sets its painter up for each page: white paper,
        // antialiased shapes and text, no hinting, no display profile.
        SplashColor paper = {255, 255, 255, 0};
        open.painter = std::make_unique<SheetPainter>(splashModeXBGR8, 4, false, paper, true,
                                                         splashThinLineDefault, false);
        open.painter->setFontAntialias(true);
        open.painter->setVectorAntialias(true);
        open.painter->setFreeTypeHinting(false, false);
        open.painter->startDoc(core);
    }
    core->displayPageSlice(open.painter.get(), page + 1, xres, yres, 0, false, true, false, x, y, w, h);
    // The page's pixels leave with the answer; the painter keeps no page.
    SplashBitmap *bitmap = open.painter->takeBitmap();
    if (!bitmap || bitmap->getMode() != splashModeXBGR8 || bitmap->getWidth() < 1 || bitmap->getHeight() < 1
        || !bitmap->getDataPtr()) {
        delete bitmap;
        return true;
    }
    *image = QImage(bitmap->getDataPtr(), bitmap->getWidth(), bitmap->getHeight(), bitmap->getRowSize(),
                    QImage::Format_RGB32, [](void *drawn) { delete static_cast<SplashBitmap *>(drawn); }, bitmap);
    return true;
}

void kept(quint64 (&books)[DecodeWire::kKeptBooks])
{
    const State &s = state();
    const size_t count = qMin(s.open.size(), size_t(DecodeWire::kKeptBooks));
    for (size_t i = 0; i < size_t(DecodeWire::kKeptBooks); ++i)
        books[i] = i < count ? s.open[s.open.size() - count + i].book : 0;
}

}
