// PDF pages: the part of a page the program asks for, drawn by poppler
// from the book's document, which stays open for the book's next pages.

#include "handlers.h"
#include "pdfdocuments.h"

#include <poppler-qt5.h>

#include <cstring>
#include <memory>

using namespace DecodeWire;

namespace {

// Poppler rounds the page's edge its own way: a part that reaches it may
// come a pixel short. The program takes only the size it asked, so the
// missing edge is filled with the paper's white; anything further off is
// no answer.
QImage atSize(const QImage &image, const QSize &size)
{
    if (qAbs(image.width() - size.width()) > 2 || qAbs(image.height() - size.height()) > 2)
        return QImage();
    QImage exact(size, image.format());
    if (exact.isNull() || image.depth() % 8 != 0)
        return QImage();
    exact.fill(Qt::white);
    const int width = qMin(image.width(), size.width());
    const size_t bytes = size_t(width) * size_t(image.depth() / 8);
    for (int y = 0; y < qMin(image.height(), size.height()); ++y)
        memcpy(exact.scanLine(y), image.constScanLine(y), bytes);
    return exact;
}

// The part of the page (all of it when part is -1, -1, -1, -1) at xres x
// yres dpi, by the book's kept painter, else as the Qt wrapper draws it.
QImage drawn(const PdfPart &pdf, Poppler::Page &page, double xres, double yres, const QRect &part)
{
    QImage image;
    if (PdfDocuments::drawPage(pdf.book, pdf.page, xres, yres, part.x(), part.y(), part.width(), part.height(),
                               &image))
        return image;
    return page.renderToImage(xres, yres, part.x(), part.y(), part.width(), part.height(), Poppler::Page::Rotate0);
}

}

Reply drawPdfPage(const Request &request, QByteArray &, SharedRows &)
{
    Reply reply;
    const PdfPart &pdf = request.pdf;
    Poppler::Document *document = PdfDocuments::document(pdf, &reply.openedMs);
    if (!document)
        return reply;
    reply.pages = document->numPages();
    if (pdf.page < 0 || pdf.page >= reply.pages)
        return reply;
    const std::unique_ptr<Poppler::Page> page(document->page(pdf.page));
    const QSizeF points = page ? page->pageSizeF() : QSizeF();
    if (!(points.width() > 0 && points.height() > 0))
        return reply;
    reply.format = "pdf";
    const bool whole = !pdf.whole.isEmpty();
    if (!whole && pdf.dpi <= 0)
        return reply;
    reply.natural = whole ? pdf.whole
                          : QSize(pixelsOf(points.width() / 72.0 * pdf.dpi),
                                  pixelsOf(points.height() / 72.0 * pdf.dpi));
    reply.outcome = Outcome::Done;
    if (request.policy.fit == Fit::SizeOnly)
        return reply;
    const QSize bound = pdfAnswerBound(pdf, reply.natural);
    if (!withinBudget(bound, request.policy.maxPixels)) {
        reply.outcome = Outcome::SizeRefused;
        return reply;
    }
    QImage image;
    if (whole) {
        // The resolution at which the whole page measures pdf.whole.
        const QRect part = pdf.part & QRect(QPoint(0, 0), pdf.whole);
        image = drawn(pdf, *page, pdf.whole.width() * 72.0 / points.width(),
                      pdf.whole.height() * 72.0 / points.height(), part);
    } else {
        // A huge page (a poster, a 200-inch sheet) at the book's dpi would need
        // gigabytes: it is drawn at the resolution that fits the longest side.
        const double longer = qMax(points.width(), points.height());
        double resolution = pdf.dpi;
        if (pdf.longestSide > 0 && longer * pdf.dpi / 72.0 > pdf.longestSide)
            resolution = pdf.longestSide * 72.0 / longer * (1.0 - 1e-6);
        image = drawn(pdf, *page, resolution, resolution, QRect(-1, -1, -1, -1));
    }
    if (whole && !image.isNull() && image.size() != bound)
        image = atSize(image, bound);
    if (image.isNull() || image.width() > bound.width() || image.height() > bound.height()) {
        reply.outcome = Outcome::Unreadable;
        return reply;
    }
    reply.image = image;
    return reply;
}
