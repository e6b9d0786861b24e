/*
 * Draws a PageLayout into an ARGB32 premultiplied page image: first the fill and the bands of
 * document background, then each line as a sized picture, an unsized picture, a PDF page or text.
 * forCurrentThread gives each thread its own renderer, whose two caches need no lock: decoded
 * pictures keyed by source and drawn size, and PDF rasters keyed by source, size, scale and
 * rectangle. Both caches evict least recently used entries first, and every change to their byte
 * totals is added to one process-wide atomic total through syncCachedBytes. renderPdfBatch first
 * draws pages without their PDF lines, then gathers the PDF pieces they need, takes cached ones,
 * renders the missing ones one request at a time, and paints each onto its pages through
 * batchApply. resetForGeneration empties both caches whenever the generation number changes.
 */
#include "pagerenderer.h"

#include "colors.h"
#include "confinement.h"
#include "pageimageloader.h"
#include "rawfontcache.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QPainter>
#include <QThreadStorage>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// An invalid colour or one with zero alpha means nothing is painted, so whatever lies beneath
// stays visible.
bool isPainted(const QColor &colour)
{
    return colour.isValid() && colour.alpha() > 0;
}

bool isPdfLine(const LayoutLine &line)
{
    return line.isImage && line.imageSource.startsWith(QLatin1String("pdf://"))
        && line.displayWidth > 0 && line.displayHeight > 0;
}

// The same rule holds for both signs: 2.5 gives 3 and -2.5 gives -2. Every edge is rounded this
// way, so pieces that share an edge meet on the same pixel.
int roundHalfUp(double value)
{
    return int(std::floor(value + 0.5));
}

// A PDF page's image in layout pixels.
QSize pdfTargetSize(const LayoutLine &line)
{
    return QSize(qMax(1, roundHalfUp(line.displayWidth)), qMax(1, roundHalfUp(line.displayHeight)));
}

// The part of a PDF line that lies on a page image of the given height; empty
// when none does. A tall page in the continuous strip starts above or ends
// below the screen page.
QRect visiblePdfPart(const LayoutLine &line, int imageHeight)
{
    // Worked example: y -100, height 500, image 300 gives clipTop 100 and visible min(400, 300) =
    // 300, so the result is (0,100,w,300). With y 250 instead, visible is min(500, 50) = 50.
    const QSize size = pdfTargetSize(line);
    const int top = roundHalfUp(line.y);
    const int clipTop = top < 0 ? -top : 0;
    const int visible = qMin(size.height() - clipTop, qMax(0, imageHeight - qMax(top, 0)));
    if (visible <= 0)
        return QRect();
    return QRect(0, clipTop, size.width(), visible);
}

// Where the pixels of part (layout pixels) lie in an image rasterised for origin at scale.
QRect pieceRect(const QImage &image, const QRect &origin, const QRect &part, float scale)
{
    // Each edge is scaled and rounded on its own, and the origin is subtracted after scaling,
    // which matches how the raster for origin was sized. Example: origin left 0, part left 10,
    // scale 1.5 gives x 15. A part 20 wide gives round(45) - round(15) = 30. The result is clipped
    // to the image, so copy never reads outside it.
    const int x = roundHalfUp(part.left() * scale) - roundHalfUp(origin.left() * scale);
    const int y = roundHalfUp(part.top() * scale) - roundHalfUp(origin.top() * scale);
    const int w = qMax(1, roundHalfUp((part.right() + 1) * scale) - roundHalfUp(part.left() * scale));
    const int h = qMax(1, roundHalfUp((part.bottom() + 1) * scale) - roundHalfUp(part.top() * scale));
    return QRect(x, y, w, h) & image.rect();
}

QImage cutPiece(const QImage &image, const QRect &origin, const QRect &part, float scale)
{
    return image.copy(pieceRect(image, origin, part, scale));
}

// The sum of the bytes counted by every renderer on every thread. Each renderer adds only the
// change in its own share.
std::atomic<qint64> cachedTotal{0};

// One spare page buffer: in steady reading a page leaves the window as the
// next one is drawn, and the budget counts the page in flight already.
std::mutex spareMutex;
// Guarded by spareMutex. Only recyclePageImage fills it, so it is always ARGB32 premultiplied.
QImage spareBuffer;

QImage takeSpareBuffer(int width, int height)
{
    std::lock_guard<std::mutex> lock(spareMutex);
    QImage image;
    if (spareBuffer.width() == width && spareBuffer.height() == height)
        image = std::move(spareBuffer);
    spareBuffer = QImage();
    return image;
}

QString sizeText(const QSize &size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

void logDrawnImage(const QString &source, const QImage &image, const QRectF &target)
{
    // The scale shown is the drawn width over the decoded width, or 0 for an empty image, which
    // avoids a division by zero.
    qDebug().noquote() << "[PageRenderer] 绘制图片:" << source << "原始:" << image.size()
                       << "缩放:" << (image.width() < 1 ? 0.0 : target.width() / image.width())
                       << "显示:" << target.width() << "x" << target.height() << "位置:" << target.x()
                       << "," << target.y();
}

double toMiB(qint64 bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

quint64 memoKey(const QColor &colour, const QColor &background)
{
    // The text colour's RGBA goes in the high 32 bits and the background's in the low 32, so the
    // alpha of both takes part in the key.
    return (quint64(colour.rgba()) << 32) | quint64(background.rgba());
}

} // namespace

// What one call needs besides the page: the reference background and the
// colour adjustments already worked out, since paragraph colours recur on every line.
struct PageRenderer::PageContext
{
    // A reference into the caller's config; the context lives only for one renderPage call or one
    // batchApply line.
    const LayoutConfig &config;
    QColor reference;
    float availableWidth;
    float availableHeight;
    // Memos of adjusted colours, keyed by memoKey. They last only as long as this context.
    QHash<quint64, QColor> fills;
    QHash<quint64, QColor> texts;

    // Where a picture of this size stands in the text area: by its line's
    // alignment, and in the middle of a page when the line asks for it.
    QPointF pictureOffset(const LayoutLine &line, qreal drawWidth, qreal drawHeight) const
    {
        // Alignment 1 centres the picture and 2 pushes it right; any other value leaves it at the
        // left. Example: width 600, picture 400, alignment 1 gives dx 100. Vertical centring
        // applies only outside continuous mode.
        qreal dx = 0;
        if (drawWidth < availableWidth) {
            if (line.alignment == 1)
                dx = (availableWidth - drawWidth) * 0.5;
            else if (line.alignment == 2)
                dx = availableWidth - drawWidth;
        }
        qreal dy = 0;
        if (!config.continuousMode && line.vCenter && availableHeight > drawHeight)
            dy = (availableHeight - drawHeight) * 0.5;
        return QPointF(dx, dy);
    }

    static PageContext of(const LayoutConfig &config)
    {
        // The reference background is readerBgColor when it is valid, otherwise backgroundColor.
        return PageContext{config,
                           config.readerBgColor.isValid() ? config.readerBgColor
                                                          : config.backgroundColor,
                           config.textAreaWidth(), config.textAreaHeight(), {}, {}};
    }

    QColor fill(const QColor &colour, const QColor &background)
    {
        // ensureContrast runs once for each colour and background pair on this page; repeats come
        // from the memo.
        const quint64 key = memoKey(colour, background);
        auto it = fills.constFind(key);
        if (it == fills.constEnd())
            it = fills.insert(key, ensureContrast(colour, background, config.darkTheme));
        return it.value();
    }

    QColor text(const QColor &colour, const QColor &background)
    {
        // An invalid run colour falls back to the configured text colour. A colour equal to it
        // (same RGBA) is returned unadjusted, whatever lies beneath.
        if (!colour.isValid())
            return config.textColor;
        if (colour.rgba() == config.textColor.rgba())
            return colour;
        const quint64 key = memoKey(colour, background);
        auto it = texts.constFind(key);
        if (it == texts.constEnd())
            it = texts.insert(key, readableColor(colour, background, config.textColor, 4.5f));
        return it.value();
    }
};

PageRenderer::PageRenderer() = default;

PageRenderer::~PageRenderer()
{
    // Takes this renderer's last counted share out of the shared total, so the total stops
    // counting the memory its caches free.
    cachedTotal -= m_countedBytes;
}

qint64 PageRenderer::cachedBytes()
{
    return cachedTotal.load();
}

void PageRenderer::syncCachedBytes()
{
    // The share counts the raster cache, the drawn-picture cache and the spare decode buffer. Only
    // the difference is added: counted 10 MiB and now 12 MiB adds 2 MiB.
    const qint64 now = m_rasterBytes + m_drawnBytes + m_spareDecode.sizeInBytes();
    cachedTotal += now - m_countedBytes;
    m_countedBytes = now;
}

void PageRenderer::recyclePageImage(QImage &image)
{
    // Only an unshared image of the premultiplied format renderPage allocates is kept; anything
    // else is left alone. A kept image replaces any earlier spare.
    if (image.isNull() || !image.isDetached() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return;
    std::lock_guard<std::mutex> lock(spareMutex);
    spareBuffer = std::move(image);
}

void PageRenderer::dropSpareBuffer()
{
    // Declared before the lock so it is destroyed after the lock is released, which frees the old
    // pixels outside the mutex.
    QImage dropped;
    std::lock_guard<std::mutex> lock(spareMutex);
    std::swap(dropped, spareBuffer);
}

PageRenderer &PageRenderer::forCurrentThread()
{
    // One renderer per thread, made on first use. QThreadStorage deletes it when its thread ends,
    // and so runs the destructor that returns its share of the total.
    static QThreadStorage<PageRenderer *> perThread;
    if (!perThread.hasLocalData())
        perThread.setLocalData(new PageRenderer());
    return *perThread.localData();
}

QImage PageRenderer::renderPageSimple(const PageLayout &page, const LayoutConfig &config)
{
    // Everything on the page is drawn, each PDF line rendered on its own through m_loader with no
    // batching.
    return renderPage(page, config, QString(), QImage(), QRect(), DrawEverything);
}

QVector<QImage> PageRenderer::renderPages(const QVector<PageLayout> &pages,
                                          const LayoutConfig &config, QVector<bool> *again)
{
    QVector<QImage> images;
    images.reserve(pages.size());
    // again ends up the same size as pages, with one flag per page.
    if (again)
        again->fill(false, pages.size());
    for (int i = 0; i < pages.size(); ++i) {
        // Reset for each page, so again[i] is true only when that page met a picture no helper
        // could decode and is worth drawing again.
        m_missed = false;
        images.append(renderPageSimple(pages[i], config));
        if (again)
            (*again)[i] = m_missed;
    }
    return images;
}

QImage PageRenderer::renderPage(const PageLayout &page, const LayoutConfig &config,
                                const QString &key, const QImage &batchImage,
                                const QRect &region, int mode)
{
    // The float page size is truncated to whole pixels. A negative size is clamped to 0, which
    // gives a null image that is returned as it is.
    const int width = int(config.pageWidth);
    const int height = int(config.pageHeight);
    QImage image = takeSpareBuffer(width, height);
    if (image.isNull())
        image = QImage(qMax(width, 0), qMax(height, 0), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    // In DrawKeyedImages mode the image starts transparent and, below, gets no bands and only the
    // lines whose picture source equals key.
    image.fill(mode == DrawKeyedImages ? QColor(Qt::transparent) : config.backgroundColor);

    QPainter painter(&image);
    // Smooth scaling matters for comic pages and page images drawn at view size.
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                           | QPainter::SmoothPixmapTransform);

    PageContext context = PageContext::of(config);

    const QVector<LayoutLine> &lines = page.lines;
    // Example: docBg colours A, A, B give a first band from 0 to marginTop + lines[2].y and a
    // second from there to the page bottom. sameBand treats two invalid colours as equal.
    if (mode != DrawKeyedImages && !lines.isEmpty()) {
        // Bands of equal document background, each from its first line's top
        // down to the next band, the first from the image top, the last to the bottom.
        auto sameBand = [](const QColor &a, const QColor &b) {
            return a.isValid() == b.isValid() && (!a.isValid() || a.rgba() == b.rgba());
        };
        auto clampY = [&](float y) { return qBound(0.0f, y, config.pageHeight); };
        int first = 0;
        float top = 0.0f;
        while (first < lines.size()) {
            int next = first + 1;
            while (next < lines.size() && sameBand(lines[next].docBgColor, lines[first].docBgColor))
                ++next;
            // The next band's top is clamped into the page, so a line above the page in continuous
            // mode yields a band that is empty and skipped.
            const float bottom = next < lines.size() ? clampY(config.marginTop + lines[next].y)
                                                     : config.pageHeight;
            if (bottom > top) {
                const QRectF band(0.0, top, width, bottom - top);
                const QColor &colour = lines[first].docBgColor;
                // Unpainted bands keep the background the image was filled with.
                if (isPainted(colour))
                    painter.fillRect(band, context.fill(colour, context.reference));
            }
            top = bottom;
            first = next;
        }
    }

    for (const LayoutLine &line : lines) {
        if (mode == DrawKeyedImages && !(line.isImage && line.imageSource == key))
            continue;
        // An image line with an empty source falls through to the text path.
        if (line.isImage && !line.imageSource.isEmpty()) {
            if (!isPdfLine(line))
                drawImageLine(painter, context, line);
            else if (mode != DrawWithoutPdf)
                drawPdfLine(painter, context, line, batchImage, region, mode);
        } else {
            drawTextLine(painter, context, line);
        }
    }
    painter.end();
    return image;
}

void PageRenderer::drawImageLine(QPainter &painter, const PageContext &page,
                                 const LayoutLine &line)
{
    if (!(line.displayWidth > 0 && line.displayHeight > 0)) {
        drawUnsizedImageLine(painter, page, line);
        return;
    }
    const LayoutConfig &config = page.config;
    const qreal drawWidth = line.displayWidth;
    const qreal drawHeight = line.displayHeight;
    const QPointF offset = page.pictureOffset(line, drawWidth, drawHeight);
    const qreal dx = offset.x(), dy = offset.y();

    // Decoded at the pixels it covers and drawn 1:1: no full-size buffer, no
    // scaling while drawing. One taller or wider than the page image keeps
    // only the part on it.
    const int left = roundHalfUp(config.marginLeft + dx);
    const int top = roundHalfUp(config.marginTop + line.y + dy);
    const QRect target(left, top, qMax(1, roundHalfUp(config.marginLeft + dx + drawWidth) - left),
                       qMax(1, roundHalfUp(config.marginTop + line.y + dy + drawHeight) - top));
    const QRect pageRect(0, 0, painter.device()->width(), painter.device()->height());
    const QRect shown = target & pageRect;
    if (shown.isEmpty())
        return;
    // A picture no larger in area than the page is decoded whole, even when part of it lies off
    // the page, and it can be cached and reused. A larger one keeps only the shown part, in target
    // coordinates. Example: page 1000x1500 and target 1000x3000 gives only the visible 1000x1500.
    const bool whole = qint64(target.width()) * target.height()
        <= qint64(pageRect.width()) * pageRect.height();
    const QRect part = whole ? QRect() : shown.translated(-target.topLeft());
    // Example key: "src@400x300"; a partial decode adds "+0+200+400x1500". Each size and crop
    // therefore gets its own cache entry.
    QString key = line.imageSource + QLatin1Char('@') + sizeText(target.size());
    if (!whole)
        key += QStringLiteral("+%1+%2+%3").arg(part.x()).arg(part.y()).arg(sizeText(part.size()));

    QImage image = lookupDrawnImage(key);
    bool unavailable = false;
    if (image.isNull()) {
        // The spare buffer from the last eviction goes to the loader, which may decode into it.
        // The member is cleared afterwards so the moved-from image is never offered again.
        image = PageImageLoader::loadDrawn(line.imageSource, target.size(), part,
                                           std::move(m_spareDecode), &unavailable);
        m_spareDecode = QImage();
        // storeDrawnImage ignores a null result, so a failed picture is not cached and is tried
        // again on the next draw.
        storeDrawnImage(key, image);
    }
    if (image.isNull()) {
        drawLoadFailure(painter, page, line, unavailable);
        return;
    }
    // A whole image is drawn at its target corner and the painter clips anything off the page. A
    // partial one covers exactly the shown rectangle.
    painter.drawImage(whole ? target.topLeft() : shown.topLeft(), image);
    logDrawnImage(line.imageSource, image, QRectF(target));
}

// A line laid out without a size: the picture at its boxed decode size,
// scaled down to the text area.
void PageRenderer::drawUnsizedImageLine(QPainter &painter, const PageContext &page,
                                        const LayoutLine &line)
{
    const LayoutConfig &config = page.config;
    const float lineTop = config.marginTop + line.y;
    // Unsized pictures are cached under the bare source, with no size in the key.
    QImage image = lookupDrawnImage(line.imageSource);
    bool unavailable = false;
    if (image.isNull()) {
        image = PageImageLoader::loadImage(line.imageSource, std::move(m_spareDecode), &unavailable);
        m_spareDecode = QImage();
        storeDrawnImage(line.imageSource, image);
    }
    if (image.isNull()) {
        drawLoadFailure(painter, page, line, unavailable);
        return;
    }

    // A centred picture fits both sides and may grow: 2048x1024 in 800x1200 gives min(1.17, 0.39),
    // so 800x400. Any other picture only shrinks, and only to the available width.
    qreal factor = 1.0;
    if (line.vCenter)
        factor = qMin(page.availableHeight / qreal(image.height()),
                      page.availableWidth / qreal(image.width()));
    else if (image.width() > page.availableWidth)
        factor = page.availableWidth / qreal(image.width());
    const qreal drawWidth = image.width() * factor;
    const qreal drawHeight = image.height() * factor;

    const QPointF offset = page.pictureOffset(line, drawWidth, drawHeight);
    const qreal dx = offset.x(), dy = offset.y();

    const QRectF target(config.marginLeft + dx, lineTop + dy, drawWidth, drawHeight);
    painter.drawImage(target, image);
    logDrawnImage(line.imageSource, image, target);
}

void PageRenderer::drawLoadFailure(QPainter &painter, const PageContext &page,
                                   const LayoutLine &line, bool unavailable)
{
    const LayoutConfig &config = page.config;
    const float lineTop = config.marginTop + line.y;
    // A helper that cannot start fails every picture, which the log said
    // once; a program that quits ends its pictures unread, which is no failure.
    if (!Confinement::cannotStart() && !(unavailable && Confinement::quitting()))
        qWarning().noquote() << "[PageRenderer] 图片加载失败:" << line.imageSource;
    // The frame takes the whole text width and the line's height.
    const QRectF frame(config.marginLeft, lineTop, page.availableWidth, line.height);
    painter.save();
    painter.setPen(QColor(Qt::gray));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(frame);
    if (unavailable) {
        // Not the picture's fault: said in words a reader sees, until it is
        // drawn again.
        m_missed = true;
        QFont font = painter.font();
        // An eighth of the frame's shorter side, kept between 12 and 32 pixels: a 600x160 frame
        // gives 20.
        font.setPixelSize(qBound(12, int(qMin(frame.height(), frame.width()) / 8), 32));
        painter.setFont(font);
        painter.setPen(config.textColor);
        painter.drawText(frame, Qt::AlignCenter, QStringLiteral("解码失败"));
    } else {
        painter.drawText(QPointF(config.marginLeft + 10, lineTop + 0.5 * line.height),
                         QStringLiteral("  [图片加载失败: %1]").arg(PageImageLoader::pictureName(line.imageSource)));
    }
    painter.restore();
}

void PageRenderer::drawPdfLine(QPainter &painter, const PageContext &page, const LayoutLine &line,
                               const QImage &batchImage, const QRect &region, int mode)
{
    QElapsedTimer timer;
    timer.start();
    const LayoutConfig &config = page.config;
    const QSize size = pdfTargetSize(line);
    QRect part(QPoint(0, 0), size);
    // In paged mode the whole PDF page is drawn. In continuous mode only its part on this page
    // image is drawn, and nothing at all when none of it falls there.
    if (config.continuousMode) {
        part = visiblePdfPart(line, int(config.pageHeight));
        if (part.isEmpty())
            return;
    }

    QImage image;
    QRect source;
    const bool fromBatch = mode == DrawKeyedImages && !batchImage.isNull();
    // In keyed mode the failure reason comes from the last batch request's m_rasterMissed;
    // otherwise the loader sets it.
    bool unavailable = mode == DrawKeyedImages && m_rasterMissed;
    if (mode == DrawKeyedImages) {
        // Keyed mode draws only what the batch raster covers. With no batch image, image stays
        // null and the failure frame is drawn.
        part &= region;
        if (part.isEmpty())
            return;
        if (fromBatch) {
            image = batchImage;
            source = pieceRect(batchImage, region, part, config.scale);
        }
    } else {
        image = m_loader.renderPage(line.imageSource, size, part, config.scale, &unavailable);
        source = image.rect();
    }
    qDebug().noquote() << "[PdfPerf] rendererLoad elapsedUs=" << timer.nsecsElapsed() / 1000
                       << "pixels=" << sizeText(source.size())
                       << "batch=" << (fromBatch ? "true" : "false") << "thread=" << pdfPerfThread();
    if (image.isNull()) {
        drawLoadFailure(painter, page, line, unavailable);
        return;
    }

    QElapsedTimer composeTimer;
    composeTimer.start();
    qreal dx = 0;
    // The same alignment rule as pictureOffset, except that vertical centring measures the visible
    // part rather than the whole picture.
    if (size.width() < page.availableWidth) {
        if (line.alignment == 1)
            dx = (page.availableWidth - size.width()) * 0.5;
        else if (line.alignment == 2)
            dx = page.availableWidth - size.width();
    }
    qreal dy = 0;
    if (!config.continuousMode && line.vCenter && page.availableHeight > part.height())
        dy = (page.availableHeight - part.height()) * 0.5;
    // The part sits at its own offset inside the line. drawImage maps the source pixels,
    // rasterised at config.scale, back onto layout pixels.
    const QRectF target(config.marginLeft + dx + part.x(), config.marginTop + line.y + dy + part.y(),
                        part.width(), part.height());
    painter.drawImage(target, image, QRectF(source));
    qDebug().noquote() << "[PdfPerf] compose elapsedUs=" << composeTimer.nsecsElapsed() / 1000
                       << "totalUs=" << timer.nsecsElapsed() / 1000
                       << "sourcePixels=" << sizeText(source.size())
                       << "targetPixels=" << sizeText(part.size()) << "thread=" << pdfPerfThread();
    qDebug().noquote() << "[PageRenderer] 绘制图片:" << line.imageSource << "原始:" << image.size()
                       << "缩放:" << (image.width() < 1 ? 0.0 : part.width() / qreal(image.width()))
                       << "显示:" << part.width() << "x" << part.height() << "位置:" << target.x()
                       << "," << target.y();
}

void PageRenderer::drawTextLine(QPainter &painter, PageContext &page, const LayoutLine &line)
{
    const LayoutConfig &config = page.config;
    const QPointF origin(config.marginLeft, config.marginTop + line.y);

    // What the line sits on: the reference background, or, when the paragraph has a document
    // background, blendColor of its adjusted fill over the reference.
    QColor blockBg = page.reference;
    if (isPainted(line.docBgColor))
        blockBg = blendColor(page.fill(line.docBgColor, page.reference), page.reference);
    // The text colour at alpha 24 marks header cells that have no colour of their own.
    QColor faint = config.textColor;
    faint.setAlpha(24);

    if (line.isTableRow) {
        const QPen cellPen(config.textColor.lighter(160));
        // Cells are filled, then outlined in a lighter text colour; cell pictures are drawn over
        // them afterwards.
        for (const TableCellBox &cell : line.cells) {
            const QRectF rect = QRectF(cell.x, cell.y, cell.width, cell.height).translated(origin);
            if (isPainted(cell.bgColor))
                painter.fillRect(rect, page.fill(cell.bgColor, blockBg));
            else if (cell.header)
                painter.fillRect(rect, faint);
            painter.setPen(cellPen);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(rect);
        }
        for (const CellImage &picture : line.cellImages) {
            QImage image = lookupDrawnImage(picture.source);
            if (image.isNull()) {
                bool unavailable = false;
                image = PageImageLoader::loadImage(picture.source, std::move(m_spareDecode), &unavailable);
                m_spareDecode = QImage();
                storeDrawnImage(picture.source, image);
                // Misses only set the flag and never clear it, so one unavailable cell picture
                // marks the whole page.
                m_missed = m_missed || unavailable;
            }
            if (!image.isNull())
                painter.drawImage(picture.rect.translated(origin), image);
        }
    }

    QColor lineBg = blockBg;
    if (isPainted(line.bgColor)) {
        const QColor fill = page.fill(line.bgColor, blockBg);
        // The fill covers the line's height plus its spaceAfter, so the gap below the line takes
        // its colour too.
        painter.fillRect(QRectF(config.marginLeft, origin.y(), page.availableWidth,
                                line.height + line.spaceAfter),
                         fill);
        lineBg = blendColor(fill, blockBg);
    }

    const RawFontCache &fonts = RawFontCache::forCurrentThread();
    for (const GlyphRunItem &run : line.glyphRuns) {
        const QRawFont font = fonts.rawFont(run.fontKey);
        // A run whose font cannot be loaded is skipped and leaves no mark.
        if (!font.isValid())
            continue;
        QColor under = lineBg;
        bool clipped = false;
        if (line.isTableRow) {
            // A table run is clipped to the cell holding its paragraph, and that cell's fill or
            // header tint becomes the colour beneath it.
            const auto cell = std::find_if(line.cells.cbegin(), line.cells.cend(),
                                           [&](const TableCellBox &box) {
                                               return box.paragraphIndex == run.paragraphIndex;
                                           });
            if (cell != line.cells.cend()) {
                painter.save();
                painter.setClipRect(
                    QRectF(cell->x, cell->y, cell->width, cell->height).translated(origin),
                    Qt::ReplaceClip);
                clipped = true;
                if (isPainted(cell->bgColor))
                    under = blendColor(page.fill(cell->bgColor, blockBg), blockBg);
                else if (cell->header)
                    under = blendColor(faint, blockBg);
            }
        }

        const QRectF runRect = run.boundingRect.translated(origin);
        if (isPainted(run.highlightColor)) {
            const QColor highlight = page.fill(run.highlightColor, under);
            painter.fillRect(runRect, highlight);
            // The text colour below is chosen against the highlight as blended, not against the
            // plain line background.
            under = blendColor(highlight, under);
        }

        const QColor colour = page.text(run.textColor, under);
        QGlyphRun glyphs;
        glyphs.setRawFont(font);
        glyphs.setGlyphIndexes(run.glyphIndexes);
        glyphs.setPositions(run.positions);
        painter.setPen(colour);
        painter.drawGlyphRun(origin, glyphs);

        // Links are always underlined. The pen is 6% of the font's pixel size, at least 1: a
        // 20-pixel font gives 1.2.
        const bool underline = run.underline || !run.anchorHref.isEmpty();
        if (underline || run.strikeOut) {
            const qreal penWidth = qMax(1.0, 0.06 * font.pixelSize());
            painter.setPen(QPen(QBrush(colour), penWidth, Qt::SolidLine, Qt::SquareCap,
                                Qt::BevelJoin));
            if (underline) {
                const qreal y = runRect.bottom() + penWidth;
                painter.drawLine(QPointF(runRect.left(), y), QPointF(runRect.right(), y));
            }
            if (run.strikeOut) {
                const qreal y = runRect.center().y();
                painter.drawLine(QPointF(runRect.left(), y), QPointF(runRect.right(), y));
            }
        }
        // Undoes the cell clip, which replaced any earlier clip, before the next run.
        if (clipped)
            painter.restore();
    }
}

void PageRenderer::resetForGeneration(qint64 generation)
{
    // Repeating the current generation keeps both caches.
    if (generation == m_generation)
        return;
    // Read before syncCachedBytes, which sets m_countedBytes to zero. The trim below then runs
    // only when this renderer actually held memory.
    const bool held = m_countedBytes > 0;
    m_generation = generation;
    m_rasters.clear();
    m_rasterOrder.clear();
    m_rasterBytes = 0;
    m_drawnImages.clear();
    m_drawnOrder.clear();
    m_drawnBytes = 0;
    m_spareDecode = QImage();
    syncCachedBytes();
    if (held)
        returnFreedMemory();
}

void PageRenderer::returnFreedMemory()
{
#ifdef __GLIBC__
    // Freed page images and pictures stay in the allocator's arenas, ready for
    // the next ones. After a large release (a book closed, the caches dropped)
    // they go back to the system, once, rather than on every free.
    malloc_trim(0);
#endif
}

QImage PageRenderer::lookupDrawnImage(const QString &source)
{
    const auto it = m_drawnImages.constFind(source);
    if (it == m_drawnImages.constEnd())
        return QImage();
    // Moves the entry to the recent end of the order list. removeOne scans the list, so this costs
    // time in proportion to the number of entries.
    m_drawnOrder.removeOne(source);
    m_drawnOrder.append(source);
    return it.value();
}

void PageRenderer::storeDrawnImage(const QString &source, const QImage &image)
{
    if (image.isNull())
        return;
    // A picture larger than the whole cache limit is never stored, and so it is decoded again on
    // every draw.
    const qint64 bytes = qint64(image.bytesPerLine()) * image.height();
    if (bytes <= 0 || bytes > DrawnImageCacheLimit)
        return;
    const auto old = m_drawnImages.constFind(source);
    // The old copy's bytes are taken out before eviction, so the replaced entry is not counted
    // twice; insert then overwrites it.
    if (old != m_drawnImages.constEnd()) {
        m_drawnBytes -= qint64(old->bytesPerLine()) * old->height();
        m_drawnOrder.removeOne(source);
    }
    evictDrawnImages(bytes);
    m_drawnImages.insert(source, image);
    m_drawnOrder.append(source);
    m_drawnBytes += bytes;
    syncCachedBytes();
}

void PageRenderer::evictDrawnImages(qint64 incoming)
{
    // Drops the oldest entries until the incoming bytes fit. Only the last detached image evicted
    // stays as the spare decode buffer.
    while (!m_drawnOrder.isEmpty() && m_drawnBytes + incoming > DrawnImageCacheLimit) {
        const QString oldest = m_drawnOrder.takeFirst();
        const auto it = m_drawnImages.find(oldest);
        if (it != m_drawnImages.end()) {
            m_drawnBytes -= qint64(it->bytesPerLine()) * it->height();
            // Unshared, its pixels take the next picture decoded at its size.
            if (it->isDetached())
                m_spareDecode = std::move(*it);
            m_drawnImages.erase(it);
        }
    }
    syncCachedBytes();
}

// --- PDF batches -----------------------------------------------------------

QString PageRenderer::isPdfSource(const PageLayout &page)
{
    // Returns the source of the first sized PDF line, or an empty string for a page without one.
    for (const LayoutLine &line : page.lines) {
        if (isPdfLine(line))
            return line.imageSource;
    }
    return QString();
}

QString PageRenderer::makePdfCacheKey(const QString &source, const QSize &size, float scale)
{
    // The scale is written with 16 significant digits, so scales that differ only slightly do not
    // share a key.
    return source + QLatin1Char('|') + QString::number(size.width()) + QLatin1Char('x')
        + QString::number(size.height()) + QLatin1Char('|') + QString::number(scale, 'g', 16);
}

qint64 PageRenderer::estimateBytes(const QRect &rect, float scale)
{
    // Uses the same rounding as pieceRect, at 4 bytes a pixel: 100x200 at scale 2 gives 200 x 400
    // x 4 = 320000.
    const qint64 w =
        qMax(1, roundHalfUp((rect.right() + 1) * scale) - roundHalfUp(rect.left() * scale));
    const qint64 h =
        qMax(1, roundHalfUp((rect.bottom() + 1) * scale) - roundHalfUp(rect.top() * scale));
    return w * h * 4;
}

QVector<QRect> PageRenderer::splitRect(const QRect &rect, float scale)
{
    QVector<QRect> pieces;
    QVector<QRect> work{rect};
    // A stack of rectangles: each one over PdfByteLimit is halved across its longer side, height
    // first when the two are equal, until every piece fits. An over-limit 1000x3000 becomes two
    // 1000x1500 pieces, then smaller ones as needed.
    while (!work.isEmpty()) {
        const QRect r = work.takeLast();
        if (estimateBytes(r, scale) <= PdfByteLimit) {
            pieces.append(r);
        } else if (r.height() > 1 && r.height() >= r.width()) {
            const int top = r.height() / 2;
            work.append(QRect(r.left(), r.top(), r.width(), top));
            work.append(QRect(r.left(), r.top() + top, r.width(), r.height() - top));
        } else if (r.width() > 1) {
            const int left = r.width() / 2;
            work.append(QRect(r.left(), r.top(), left, r.height()));
            work.append(QRect(r.left() + left, r.top(), r.width() - left, r.height()));
        }
        // A single pixel still over the limit (an absurd scale) is dropped.
    }
    return pieces;
}

QVector<QImage> PageRenderer::renderPdfBatch(const QVector<PageLayout> &pages,
                                             const LayoutConfig &config, QVector<bool> *again)
{
    QVector<QImage> images;
    images.reserve(pages.size());
    QVector<bool> missed(pages.size(), false);
    for (int i = 0; i < pages.size(); ++i) {
        m_missed = false;
        // Pages are drawn without their PDF lines, so the area those lines cover stays blank for
        // the pieces painted later.
        images.append(renderPage(pages[i], config, QString(), QImage(), QRect(), DrawWithoutPdf));
        missed[i] = m_missed;
    }

    // The distinct pieces every PDF page needs, per source in order of first use.
    const float scale = config.scale;
    struct SourcePieces
    {
        QSize targetSize;
        QVector<QRect> rects;
    };
    QStringList sources;
    QHash<QString, SourcePieces> pieces;
    for (const PageLayout &page : pages) {
        for (const LayoutLine &line : page.lines) {
            if (!isPdfLine(line))
                continue;
            const QSize size = pdfTargetSize(line);
            QRect piece(QPoint(0, 0), size);
            // A PDF page that fits one request is asked for whole, so other pages of the strip can
            // cut their parts from the same raster. A larger one asks only for the part on the
            // page.
            if (estimateBytes(piece, scale) > PdfByteLimit) {
                piece = visiblePdfPart(line, roundHalfUp(config.pageHeight));
                if (piece.isEmpty())
                    continue;
            }
            auto it = pieces.find(line.imageSource);
            if (it == pieces.end()) {
                sources.append(line.imageSource);
                it = pieces.insert(line.imageSource, SourcePieces());
            }
            it->targetSize = size;
            // Identical pieces asked by several pages are requested only once.
            for (const QRect &rect : splitRect(piece, scale)) {
                if (!it->rects.contains(rect))
                    it->rects.append(rect);
            }
        }
    }

    // Cached pieces are composed at once; neighbouring misses of one page merge
    // while their union stays within a request's budget.
    QVector<BatchRequest> pending;
    for (const QString &source : qAsConst(sources)) {
        SourcePieces &entry = pieces[source];
        // Top-to-bottom, then left-to-right order puts neighbouring pieces next to each other,
        // which is what the merge step below relies on.
        std::sort(entry.rects.begin(), entry.rects.end(), [](const QRect &a, const QRect &b) {
            return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
        });
        const QString keyPrefix = makePdfCacheKey(source, entry.targetSize, scale);
        for (const QRect &rect : qAsConst(entry.rects)) {
            const BatchRequest request{source, entry.targetSize, rect, keyPrefix,
                                       estimateBytes(rect, scale)};
            // Any cached raster containing the piece serves it, not only an exact match.
            const QImage cached = lookupRaster(keyPrefix, rect, scale);
            if (!cached.isNull()) {
                qDebug().noquote() << "[PdfPerf] cacheHit pixels=" << sizeText(cached.size())
                                   << "cacheMiB=" << toMiB(m_rasterBytes);
                batchApply(request, cached, pages, config, images);
                continue;
            }
            // A miss merges only into the last pending request for the same key prefix, as their
            // bounding union. Example: two stacked 1000x500 pieces become one 1000x1000 request
            // when it fits PdfByteLimit.
            if (!pending.isEmpty() && pending.last().keyPrefix == keyPrefix) {
                const QRect united = pending.last().rect | rect;
                const qint64 bytes = estimateBytes(united, scale);
                if (bytes <= PdfByteLimit) {
                    pending.last().rect = united;
                    pending.last().bytes = bytes;
                    continue;
                }
            }
            pending.append(request);
        }
    }

    // One request at a time, here: each would hold a helper of its own,
    // with its copy of the book's document and its answer memory, for the
    // whole reading, and drawing them in turn costs no more CPU.
    for (const BatchRequest &request : qAsConst(pending)) {
        // Room is made before rendering. cacheInsert checks again against the raster's real size.
        evictToFit(request.bytes);
        qDebug().noquote() << "[PageRenderer] PDF 单 worker: estimatedMiB=" << toMiB(request.bytes);
        const QImage raster =
            m_loader.renderPage(request.source, request.targetSize, request.rect, scale, &m_rasterMissed);
        cacheInsert(request.keyPrefix, request.rect, raster);
        batchApply(request, raster, pages, config, images);
        // When the helper was unavailable, every page using this source is marked for another try.
        // The flag has already made batchApply draw the failure frame.
        for (int i = 0; m_rasterMissed && i < pages.size(); ++i) {
            for (const LayoutLine &line : pages[i].lines)
                missed[i] = missed[i] || (isPdfLine(line) && line.imageSource == request.source);
        }
        m_rasterMissed = false;
    }
    if (again)
        *again = missed;
    return images;
}

void PageRenderer::releaseDroppedRasters()
{
    // Dropped rasters stay in the allocator's arenas; a cache's worth of
    // them goes back at once.
    if (m_droppedRasterBytes < RasterCacheLimit)
        return;
    m_droppedRasterBytes = 0;
    returnFreedMemory();
}

void PageRenderer::batchApply(const BatchRequest &request, const QImage &raster,
                              const QVector<PageLayout> &pages, const LayoutConfig &config,
                              QVector<QImage> &images)
{
    // At most one line per page is painted for each request: the loop breaks after the first
    // matching line that intersects the request.
    for (int i = 0; i < pages.size() && i < images.size(); ++i) {
        for (const LayoutLine &line : pages[i].lines) {
            if (line.imageSource != request.source || !isPdfLine(line))
                continue;
            const QRect part = config.continuousMode
                ? visiblePdfPart(line, roundHalfUp(config.pageHeight))
                : QRect(QPoint(0, 0), pdfTargetSize(line));
            if (part.isEmpty() || !part.intersects(request.rect))
                continue;
            QElapsedTimer timer;
            timer.start();
            // Drawn straight onto the page: the part of the page it covers was
            // left blank for it, so no overlay of the whole page is needed.
            QPainter painter(&images[i]);
            painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                                   | QPainter::SmoothPixmapTransform);
            // Each painted line gets a fresh context, so its colour memos start empty.
            PageContext context = PageContext::of(config);
            drawPdfLine(painter, context, line, raster, request.rect, DrawKeyedImages);
            painter.end();
            qDebug().noquote() << "[PdfPerf] batchApply elapsedUs=" << timer.nsecsElapsed() / 1000
                               << "sourcePixels=" << sizeText(raster.size())
                               << "targetPixels=" << sizeText(images[i].size())
                               << "thread=" << pdfPerfThread();
            break;
        }
    }
}

QImage PageRenderer::lookupRaster(const QString &keyPrefix, const QRect &rect, float scale)
{
    // Chooses the smallest cached raster that contains the rectangle, so cutting copies the fewest
    // pixels. An exact match is returned as it is, without a cut copy.
    QString bestKey;
    const RasterEntry *best = nullptr;
    qint64 bestArea = 0;
    for (auto it = m_rasters.constBegin(); it != m_rasters.constEnd(); ++it) {
        const RasterEntry &entry = it.value();
        if (entry.keyPrefix != keyPrefix || !entry.rect.contains(rect))
            continue;
        const qint64 area = qint64(entry.rect.width()) * entry.rect.height();
        if (!best || area < bestArea) {
            best = &entry;
            bestArea = area;
            bestKey = it.key();
        }
    }
    if (!best)
        return QImage();
    m_rasterOrder.removeOne(bestKey);
    m_rasterOrder.append(bestKey);
    if (best->rect == rect)
        return best->image;
    return cutPiece(best->image, best->rect, rect, scale);
}

void PageRenderer::cacheInsert(const QString &keyPrefix, const QRect &rect, const QImage &image)
{
    // A raster larger than the whole cache is not kept, and neither is a null one.
    if (image.isNull() || image.sizeInBytes() > RasterCacheLimit)
        return;
    // The rectangle is part of the key, so different pieces of one page at one scale sit side by
    // side.
    const QString key = keyPrefix + QLatin1Char('|') + QString::number(rect.left())
        + QLatin1Char(',') + QString::number(rect.top()) + QLatin1Char(',')
        + QString::number(rect.width()) + QLatin1Char(',') + QString::number(rect.height());
    const auto old = m_rasters.constFind(key);
    if (old != m_rasters.constEnd()) {
        m_rasterBytes -= old->image.sizeInBytes();
        m_rasters.erase(old);
        m_rasterOrder.removeOne(key);
    }
    const qint64 bytes = image.sizeInBytes();
    evictToFit(bytes);
    m_rasters.insert(key, RasterEntry{keyPrefix, rect, image});
    m_rasterOrder.append(key);
    m_rasterBytes += bytes;
    syncCachedBytes();
}

void PageRenderer::evictToFit(qint64 incoming)
{
    // Oldest rasters go first, and their bytes count towards the threshold releaseDroppedRasters
    // uses.
    while (!m_rasterOrder.isEmpty() && m_rasterBytes + incoming > RasterCacheLimit) {
        const auto it = m_rasters.find(m_rasterOrder.takeFirst());
        if (it != m_rasters.end()) {
            m_rasterBytes -= it->image.sizeInBytes();
            m_droppedRasterBytes += it->image.sizeInBytes();
            m_rasters.erase(it);
        }
    }
    syncCachedBytes();
}
