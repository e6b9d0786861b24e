/*
 * Converts and smoothly scales images in steps small enough that Qt does each one on the calling
 * thread. converted feeds Qt bands of rows under the single-thread size and stitches the results
 * into one image. smoothScaled brings the source to a 32-bit format through converted, then halves
 * it with painted, then paints it once more at the exact size.
 */
#include "imagescale.h"

#include <QColorSpace>
#include <QPainter>

#include <cstring>
#include <utility>

namespace ImageScale {

namespace {

// Qt converts an image of less than two 64 KiB parts on the calling thread.
constexpr qsizetype kSingleThreadBytes = 2 * 65536 - 1;

bool isIndexed(QImage::Format format)
{
    return format == QImage::Format_Mono || format == QImage::Format_MonoLSB
        || format == QImage::Format_Indexed8;
}

QImage painted(const QImage &source, const QSize &size, QImage::Format format, QImage into = QImage())
{
    // Into's buffer is reused only when its size and format already match; otherwise a new image
    // is made, null when allocation fails.
    QImage out = into.size() == size && into.format() == format ? std::move(into) : QImage(size, format);
    if (out.isNull())
        return QImage();
    QPainter painter(&out);
    // Source mode copies alpha as it stands instead of blending over the uninitialised pixels of a
    // new image.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), source);
    return out;
}

}

QImage converted(const QImage &image, QImage::Format format)
{
    // Conversions to a palette stay on the calling thread, and a palette
    // chosen band by band would differ between bands.
    if (image.isNull() || image.format() == format || isIndexed(format))
        return image.convertToFormat(format);
    QImage out(image.size(), format);
    if (out.isNull())
        return QImage();
    // The result is assembled from bands rather than returned by Qt, so its metadata is copied by
    // hand.
    out.setDotsPerMeterX(image.dotsPerMeterX());
    out.setDotsPerMeterY(image.dotsPerMeterY());
    out.setOffset(image.offset());
    out.setColorSpace(image.colorSpace());
    for (const QString &key : image.textKeys())
        out.setText(key, image.text(key));
    const qsizetype widest = qMax(image.bytesPerLine(), out.bytesPerLine());
    // Picks the rows per band so that the wider row size stays under the limit: 4000-byte rows
    // give 131071/4000, which is 32 rows. A row wider than the limit still gets a band of one.
    const int rows = int(qMax<qsizetype>(1, kSingleThreadBytes / widest));
    const QVector<QRgb> colors = image.colorTable();
    for (int y = 0; y < image.height(); y += rows) {
        const int count = qMin(rows, image.height() - y);
        // Each band wraps the source rows without copying. Indexed sources need their colour table
        // set on every band.
        QImage band(image.constScanLine(y), image.width(), count, image.bytesPerLine(), image.format());
        if (!colors.isEmpty())
            band.setColorTable(colors);
        const QImage part = band.convertToFormat(format);
        if (part.isNull())
            return QImage();
        // Only the shorter stride is copied, so differing row padding between the part and the
        // output never overruns.
        const size_t line = size_t(qMin(out.bytesPerLine(), part.bytesPerLine()));
        for (int row = 0; row < count; ++row)
            memcpy(out.scanLine(y + row), part.constScanLine(row), line);
    }
    return out;
}

QImage smoothScaled(const QImage &image, const QSize &size, QImage into)
{
    if (image.isNull() || size.isEmpty())
        return QImage();
    // Only these two formats leave here, so the size and format check on into always compares
    // against one of them.
    const QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                          : QImage::Format_RGB32;
    QImage source = converted(image, format);
    // At exactly one half the bilinear filter averages each 2x2 block.
    const auto twice = [](int side) { return 2 * qint64(side); };
    // Each axis halves on its own while it is at least twice the target. 1000x400 to 300x300
    // becomes 500x400, then stops because 500 < 600 and 400 < 600.
    while (!source.isNull() && (source.width() >= twice(size.width()) || source.height() >= twice(size.height()))) {
        const QSize half(source.width() >= twice(size.width()) ? source.width() / 2 : source.width(),
                         source.height() >= twice(size.height()) ? source.height() / 2 : source.height());
        source = painted(source, half, format);
    }
    // When halving lands exactly on size, for example 800x800 to 400x400, the result returns and
    // into is not drawn over.
    if (source.isNull() || source.size() == size)
        return source;
    return painted(source, size, format, std::move(into));
}

}
