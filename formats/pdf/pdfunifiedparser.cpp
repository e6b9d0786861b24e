#include "pdfunifiedparser.h"

#include "chapterinfo.h"
#include "databaseconnection.h"
#include "decodewire.h"
#include "logmanager.h"
#include "paragraphutils.h"
#include "pdfbook.h"
#include "transaction.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <QHash>
#include <QSize>

namespace {

// Both ends are inclusive. The default end of -1 lies before the default start, so an unset range
// is empty.
struct PageRange
{
    int start = 0;
    int end = -1;   // inclusive
};

// A chapter without these properties reads as 0..0, that is, the first page alone, because a
// missing QVariant converts to 0.
PageRange rangeOf(const ChapterInfo *chapter)
{
    return PageRange{chapter->property("pdfStartPage").toInt(), chapter->property("pdfEndPage").toInt()};
}

// Points are 1/72 inch, so pixels = points / 72 × dpi. For example, a 612×792-point page at 150
// dpi becomes 1275×1650.
QSize pixels(const QSizeF &points, int dpi)
{
    // A page may measure up to a billion points: held, never wrapped.
    return QSize(DecodeWire::pixelsOf(points.width() / 72.0 * dpi), DecodeWire::pixelsOf(points.height() / 72.0 * dpi));
}

// Pixel size of every page the chapters name, each page read once; from the
// sizes given when there are any, else from the helper's reading of the file.
QHash<int, QSize> pageSizes(const QVector<ChapterInfo *> &chapters, const QString &path, int dpi,
                            const QVector<QSizeF> &given)
{
    QHash<int, QSize> sizes;
    QVector<QSizeF> known = given;
    // The file is reopened only when no sizes were handed in. If that open fails, the map stays
    // empty and every page later gets a 0×0 size.
    if (known.isEmpty()) {
        PdfBook book(path);
        if (book.open() != PdfBook::Status::Read)
            return sizes;
        known = book.facts().pagePoints;
    }
    const int pageCount = known.size();
    for (const ChapterInfo *chapter : chapters) {
        if (!chapter)
            continue;
        const PageRange range = rangeOf(chapter);
        // Reversed ranges and ranges starting past the last known page add no sizes.
        if (range.end < range.start || range.start >= pageCount)
            continue;
        // A negative start is clamped to 0 here, and the end is cut at the page count.
        for (int page = qMax(0, range.start); page < pageCount && page <= range.end; ++page) {
            // A page named by several chapters is measured once. A page with an empty point size
            // is left out of the map.
            if (!sizes.contains(page) && !known.at(page).isEmpty())
                sizes.insert(page, pixels(known.at(page), dpi));
        }
    }
    return sizes;
}

Paragraph pageParagraph(const QString &path, int page, int dpi, const QSize &size)
{
    Paragraph p;
    p.kind = Paragraph::Image;
    p.progressWeight = PdfUnifiedParser::PageProgressWeight;
    p.imageId = QStringLiteral("pdf://%1?page=%2&dpi=%3").arg(path).arg(page).arg(dpi);
    p.imageWidth = size.width();
    p.imageHeight = size.height();
    p.hCenter = true;
    p.vCenter = true;
    return p;
}

}

// Runs inside the caller's import and opens its own Transaction on the shared connection. It
// returns true only when the commit succeeds and at least one page paragraph was stored.
bool PdfUnifiedParser::parseAndStore(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                                     UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao,
                                     const QVector<QSizeF> &pagePoints)
{
    if (!paragraphDao || !chunkDao) {
        qWarning().noquote() << "[PdfUnifiedParser] parseAndStore 失败：dao 为空";
        return false;
    }
    if (chapters.isEmpty()) {
        qWarning().noquote() << "[PdfUnifiedParser] parseAndStore 跳过：chapters 为空";
        return false;
    }
    // The first chapter supplies the source path, dpi and read path for every chapter of the book.
    if (!chapters.first())
        return false;
    // This is the path the book will have once the stage is swapped in, so the stored ids stay
    // valid after the move.
    const QString path = chapters.first()->property("pdfSourcePath").toString();
    const int dpi = chapters.first()->property("pdfRenderDpi").toInt();
    if (path.isEmpty() || dpi <= 0) {
        qWarning().noquote() << "[PdfUnifiedParser] 缺少必要信息:" << "pdfPath=" << path << "renderDpi=" << dpi;
        return false;
    }
    QLOG_INFO().noquote() << "[PdfUnifiedParser] 惰性模式 — PDF:" << path << "DPI:" << dpi;
    // A staged copy is read; the ids name the copy's final place.
    const QString readPath = chapters.first()->property("pdfReadPath").toString();
    // Sizes are measured on the staged copy when there is one, because the final path may not
    // exist yet.
    const QHash<int, QSize> sizes = pageSizes(chapters, readPath.isEmpty() ? path : readPath, dpi, pagePoints);
    QLOG_INFO().noquote() << "[PdfUnifiedParser] 页面尺寸预计算完成:" << sizes.size() << "页";

    Transaction transaction(DatabaseConnection::database());
    if (!transaction.isActive()) {
        qWarning().noquote() << "[PdfUnifiedParser] 开启事务失败:" << transaction.lastError();
        return false;
    }
    // Old rows are removed first, so importing the same book again does not duplicate its pages.
    if (!chunkDao->removeByNovelId(novelId) || !paragraphDao->removeByNovelId(novelId))
        return false;   // the transaction rolls back its part when it goes

    qint64 total = 0;
    for (ChapterInfo *chapter : chapters) {
        if (!chapter)
            continue;
        const PageRange range = rangeOf(chapter);
        // A chapter with a negative start or a reversed range stores nothing, and its counts are
        // left as they were.
        if (range.start < 0 || range.start > range.end)
            continue;
        QVector<Paragraph> paragraphs;
        paragraphs.reserve(range.end - range.start + 1);
        // A page missing from the size map gets 0×0.
        for (int page = range.start; page <= range.end; ++page)
            paragraphs.append(pageParagraph(path, page, dpi, sizes.value(page, QSize(0, 0))));
        const ParagraphTotals stats = finalizeParagraphs(paragraphs);
        // The word count of a PDF chapter is its page count.
        chapter->setWordCount(paragraphs.size());
        chapter->setGlyphCount(stats.totalGlyphs);
        chapter->setProgressTotal(stats.totalProgress);
        // An empty result from the insert is treated as failure. Returning here abandons the
        // transaction, so nothing of this book is committed.
        if (paragraphDao->insertParagraphsLocked(novelId, chapter->id(), paragraphs).isEmpty()) {
            qWarning().noquote() << "[PdfUnifiedParser] 存储失败:" << chapter->title();
            return false;
        }
        total += paragraphs.size();
    }
    if (!transaction.commit()) {
        qWarning().noquote() << "[PdfUnifiedParser] 提交事务失败:" << transaction.lastError();
        return false;
    }
    QLOG_INFO().noquote() << "[PdfUnifiedParser] 完成:" << chapters.size() << "章," << total
                          << "个 IMAGE 段落（pdf:// 惰性渲染）";
    // When every range was empty, the removal still commits, yet the call reports false.
    return total > 0;
}
