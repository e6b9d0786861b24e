#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

// A parsed "pdf://path?page=N&dpi=D" image source.
struct PdfPageUrl
{
    QString path;
    int page = -1;
    int dpi = 0;
    bool valid = false;
};

// Rasterises PDF pages through the PDF client (PdfClient), on the book's
// verdict, by the decoding helper, where poppler reads the book under the
// budget of each request. The helper keeps a book's document open across
// requests, so consecutive pages load the file once. Any thread.
class PdfPageLoader
{
public:
    PdfPageLoader();
    ~PdfPageLoader();
    PdfPageLoader(const PdfPageLoader &) = delete;
    PdfPageLoader &operator=(const PdfPageLoader &) = delete;

    // The part region (layout pixels) of the page shown at logicalSize,
    // rasterised at scale output pixels per layout pixel, by the decoding
    // helper, which keeps the book's document open for its next pages.
    // Null when the page cannot be drawn or is over the helper's budget;
    // unavailable, when given, says whether no helper could draw it now.
    QImage renderPage(const QString &source, const QSize &logicalSize, const QRect &region,
                      float scale, bool *unavailable = nullptr);

    static PdfPageUrl parsePdfUrl(const QString &source);
    static QImage imageForUrl(const QString &source, bool *unavailable = nullptr);
    // Whole page with blank borders cropped; the dpi is lowered when the page
    // would not fit MaxFallbackSide pixels on its longer side. unavailable as
    // renderPage's.
    static QImage renderFallback(const QString &path, int page, int dpi, bool *unavailable = nullptr);
    static QSize pageSize(const QString &path, int page, int dpi);

    static constexpr int MaxFallbackSide = 2048;
};

// The "thread=" value of the PDF timing lines.
QString pdfPerfThread();
