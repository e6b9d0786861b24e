#include "pdfpageloader.h"

#include "imageutil.h"
#include "pdfclient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

namespace {

QString rectText(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString sizeText(const QSize &size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

} // namespace

QString pdfPerfThread()
{
    // Hex form of the current thread's id, so timing lines from different workers can be told
    // apart.
    return QString::number(quintptr(QThread::currentThreadId()), 16);
}

PdfPageLoader::PdfPageLoader() = default;
PdfPageLoader::~PdfPageLoader() = default;

namespace {

// The helper's answer for a PDF page, its failures logged; null when there
// is no image. A page over the helper's budget is not tried again this
// session at that size.
QImage pageAnswer(const QString &path, const DecodeWire::PdfPart &pdf, const DecodeService::Result &result)
{
    // A negative openedMs is not logged.
    if (result.openedMs >= 0)
        qDebug().noquote() << "[PdfPerf] documentLoad elapsedMs=" << result.openedMs << "path=" << path
                           << "thread=" << pdfPerfThread();
    switch (result.status) {
    case DecodeService::Status::Done:
        break;
    case DecodeService::Status::Refused:
        qWarning().noquote() << "[PdfPageLoader] 页面超出处理预算，不绘制:" << path << "page=" << pdf.page;
        break;
    case DecodeService::Status::Failed:
        qWarning().noquote() << "[PdfPageLoader] 页面解码失败，不绘制:" << path << "page=" << pdf.page;
        break;
    case DecodeService::Status::SizeRefused:
        qWarning().noquote() << "[PdfPageLoader] 页面像素超出上限，不绘制:" << path << "page=" << pdf.page;
        break;
    case DecodeService::Status::Unreadable:
    case DecodeService::Status::Unavailable:
        break;
    }
    // Only Done hands back the helper's image; every other status yields a null QImage.
    return result.status == DecodeService::Status::Done ? result.image : QImage();
}

// Of a page drawn whole at dpi: its pixels at most.
DecodeWire::Policy pagePolicy(DecodeWire::Fit fit)
{
    // Only fit is set; the policy's other fields keep their defaults.
    DecodeWire::Policy policy;
    policy.fit = fit;
    return policy;
}

} // namespace

QImage PdfPageLoader::renderPage(const QString &source, const QSize &logicalSize,
                                 const QRect &region, float scale, bool *unavailable)
{
    // Cleared first, so every early return below leaves it false.
    if (unavailable)
        *unavailable = false;
    const PdfPageUrl url = parsePdfUrl(source);
    // A zero-width region has right() < left() in QRect, so it is rejected here; !(scale > 0) also
    // rejects NaN.
    if (!url.valid || logicalSize.width() < 1 || logicalSize.height() < 1
        || region.right() < region.left() || region.bottom() < region.top() || !(scale > 0))
        return QImage();
    // Only the part of the region inside the page is drawn.
    const QRect clip = region & QRect(QPoint(0, 0), logicalSize);
    if (clip.isEmpty())
        return QImage();
    DecodeWire::PdfPart pdf;
    pdf.page = url.page;
    // The whole page measures this many pixels, of which the part is drawn.
    pdf.whole = QSize(qMax(1, qRound(logicalSize.width() * scale)), qMax(1, qRound(logicalSize.height() * scale)));
    // Each edge is rounded from its own scaled position, not from a scaled width, so neighbouring
    // regions meet without gap or overlap. For example, a clip spanning 10..19 at scale 1.5 gives
    // x=15 and width round(20*1.5)-15=15, and the next region, starting at 20, begins at x=30.
    const int x = qRound(clip.left() * scale);
    const int y = qRound(clip.top() * scale);
    pdf.part = QRect(x, y, qMax(1, qRound((clip.right() + 1) * scale) - x),
                     qMax(1, qRound((clip.bottom() + 1) * scale) - y));
    qDebug().noquote() << "[PdfPerf] rasterStart path=" << url.path << "page=" << url.page
                       << "scale=" << scale << "region=" << rectText(clip)
                       << "pixels=" << sizeText(pdf.part.size()) << "thread=" << pdfPerfThread();
    QElapsedTimer timer;
    timer.start();
    // No dpi is set here; the helper works from the whole and part sizes.
    const DecodeService::Result drawn = PdfClient::draw(url.path, pdf, pagePolicy(DecodeWire::Fit::Natural));
    if (unavailable)
        *unavailable = drawn.status == DecodeService::Status::Unavailable;
    const QImage image = pageAnswer(url.path, pdf, drawn);
    qDebug().noquote() << "[PdfPerf] rasterEnd page=" << url.page << "elapsedMs=" << timer.elapsed()
                       << "outputPixels=" << sizeText(image.size())
                       << "bytes=" << image.sizeInBytes() << "thread=" << pdfPerfThread();
    return image;
}

PdfPageUrl PdfPageLoader::parsePdfUrl(const QString &source)
{
    PdfPageUrl url;
    if (!source.startsWith(QLatin1String("pdf://")))
        return url;
    const QString rest = source.mid(6);
    // The query never holds a '?', but a file name may.
    const int query = rest.lastIndexOf(QLatin1Char('?'));
    // A source with no query has no page or dpi and stays invalid.
    if (query < 0)
        return url;
    url.path = rest.left(query);
    const QStringList parts = rest.mid(query + 1).split(QLatin1Char('&'));
    for (const QString &part : parts) {
        const int eq = part.indexOf(QLatin1Char('='));
        // A parameter without '=' and any unknown key are ignored; a repeated key keeps its last
        // value, and a non-numeric value reads as 0.
        if (eq < 0)
            continue;
        const QStringRef key = part.leftRef(eq);
        if (key == QLatin1String("page"))
            url.page = part.midRef(eq + 1).toInt();
        else if (key == QLatin1String("dpi"))
            url.dpi = part.midRef(eq + 1).toInt();
    }
    url.valid = !url.path.isEmpty() && url.page >= 0 && url.dpi > 0;
    return url;
}

QImage PdfPageLoader::imageForUrl(const QString &source, bool *unavailable)
{
    if (unavailable)
        *unavailable = false;
    const PdfPageUrl url = parsePdfUrl(source);
    // An invalid source returns null without asking the helper, and unavailable stays false.
    return url.valid ? renderFallback(url.path, url.page, url.dpi, unavailable) : QImage();
}

QImage PdfPageLoader::renderFallback(const QString &path, int pageIndex, int dpi, bool *unavailable)
{
    QElapsedTimer timer;
    timer.start();
    DecodeWire::PdfPart pdf;
    pdf.page = pageIndex;
    pdf.dpi = dpi;
    pdf.longestSide = MaxFallbackSide;
    const DecodeService::Result result = PdfClient::draw(path, pdf, pagePolicy(DecodeWire::Fit::Natural));
    if (unavailable)
        *unavailable = result.status == DecodeService::Status::Unavailable;
    QImage raster = pageAnswer(path, pdf, result);
    qDebug().noquote() << "[PdfPerf] fallbackRaster page=" << pageIndex << "dpi=" << dpi
                       << "elapsedMs=" << timer.elapsed() << "outputPixels=" << sizeText(raster.size())
                       << "bytes=" << raster.sizeInBytes() << "thread=" << pdfPerfThread();
    // Over the budget or the pixel bound, or failed: said already. Not drawn
    // for want of a helper (or as the program quits): nothing wrong with the book.
    if (result.status == DecodeService::Status::Refused || result.status == DecodeService::Status::SizeRefused
        || result.status == DecodeService::Status::Failed || result.status == DecodeService::Status::Unavailable)
        return QImage();
    // These checks use the page count the helper reported with its answer.
    if (result.pages <= 0) {
        qWarning().noquote() << "[PdfPageLoader] 无法打开 PDF:" << path;
        return QImage();
    }
    if (pageIndex < 0 || pageIndex >= result.pages) {
        qWarning().noquote() << "[PdfPageLoader] 页码越界:" << pageIndex << "/" << result.pages;
        return QImage();
    }
    if (raster.isNull()) {
        qWarning().noquote() << "[PdfPageLoader] 渲染结果为空 page:" << pageIndex;
        return QImage();
    }
    // Only a non-null image of an in-range page reaches the crop.
    return ImageUtil::cropBorders(raster, 4, 240);
}

QSize PdfPageLoader::pageSize(const QString &path, int pageIndex, int dpi)
{
    DecodeWire::PdfPart pdf;
    pdf.page = pageIndex;
    pdf.dpi = dpi;
    // SizeOnly fit asks only for the page's natural size. Any status but Done gives (-1,-1), with
    // no logging.
    const DecodeService::Result result = PdfClient::draw(path, pdf, pagePolicy(DecodeWire::Fit::SizeOnly));
    return result.status == DecodeService::Status::Done ? result.natural : QSize(-1, -1);
}
