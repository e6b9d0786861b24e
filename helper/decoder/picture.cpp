// Pictures: whatever Qt's image plugins read, but never a drawing.

#include "handlers.h"
#include "imageheader.h"
#include "imagescale.h"
#include "pngrows.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <memory>
#include <new>

using namespace DecodeWire;

namespace {

// Only JPEG decodes smaller; Qt's other readers that take a scaled size
// read the whole picture and hand the scaling to Qt's thread pool.
bool scalesItself(QImageReader &reader)
{
    return reader.format() == "jpeg";
}

// Where the reader may put the pixels: the shared rows when it decodes
// straight to the size answered in a format the answer takes; blank unless
// our own scaler writes every row (overwritten).
QImage destination(QImage::Format format, const QSize &size, SharedRows &rows, bool overwritten = false)
{
    return answerFormat(format) && declaredBytes(size.width(), size.height(), 4) >= kSharedFromBytes
        ? rows.image(size, format, overwritten)
        : QImage();
}

// The whole picture before it is scaled, kept for the next: made anew, the
// heap would fill it blank twice for each page. Only ever read whole by our
// own PNG reader, which writes every row or fails.
QImage scratch(const QSize &size, QImage::Format format)
{
    static std::unique_ptr<uchar[]> kept;
    static qint64 capacity = 0;
    const qint64 line = (qint64(size.width()) * QImage::toPixelFormat(format).bitsPerPixel() + 31) / 32 * 4;
    const qint64 bytes = declaredBytes(line, size.height());
    if (bytes > kKeptRowsBytes)
        return QImage(size, format);
    if (bytes > capacity) {
        kept.reset();
        kept.reset(new (std::nothrow) uchar[size_t(bytes)]);
        capacity = kept ? bytes : 0;
        if (!kept)
            return QImage();
    }
    return QImage(kept.get(), size.width(), size.height(), int(line), format);
}

// An opaque PNG shrunk by less than half goes into the answer a band at a
// time, with no whole picture in memory.
bool scaledInBands(const QByteArray &bytes, const QSize &size, SharedRows &rows, QImage *image)
{
    if (!PngRows::scalesInBands(bytes, size))
        return false;
    QImage out = destination(QImage::Format_RGB32, size, rows, true);
    if (out.isNull())
        out = QImage(size, QImage::Format_RGB32);
    if (out.isNull() || !PngRows::scaleInto(bytes, out))
        return false;
    *image = out;
    return true;
}

// A PNG our own reader takes, read into the answer's rows when it is answered
// at its size, else into the kept scratch; false leaves it to Qt's reader.
bool readPlainPng(const QByteArray &bytes, const QSize &natural, const QSize &answered, SharedRows &rows,
                  QImage *image)
{
    const QImage::Format format = PngRows::formatOf(bytes);
    if (format == QImage::Format_Invalid)
        return false;
    QImage into;
    if (answered == natural)
        into = destination(format, natural, rows, true);
    if (into.isNull())
        into = answered == natural ? QImage(natural, format) : scratch(natural, format);
    if (into.isNull() || !PngRows::read(bytes, into))
        return false;
    *image = into;
    return true;
}

// The picture as read, at the size and part asked: scaled straight into the
// answer's memory where it can be. A reader that scaled and clipped as asked
// (clipped) gave the part itself; any other gave the whole picture, which
// may be of the part's size without being the part.
QImage fitted(QImage image, const QSize &size, const QRect &part, SharedRows &rows, bool clipped)
{
    if (clipped && image.size() == part.size())
        return image;
    const QRect whole(QPoint(0, 0), size);
    if (image.size() != size) {
        const QImage::Format scaled
            = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
        // Never over rows the source itself stands on.
        const bool into = part == whole && !clipped && !rows.holds(image);
        image = ImageScale::smoothScaled(image, size, into ? destination(scaled, size, rows, true) : QImage());
    }
    return part != whole ? image.copy(part) : image;
}

// The picture the reader stands on, read as the policy asks, its natural
// size already taken.
QImage readFitted(QImageReader &reader, const QByteArray &bytes, const Policy &policy, const QSize &natural,
                  SharedRows &rows)
{
    const QSize size = target(natural, policy);
    const QRect part = policy.fit == Fit::Drawn ? drawnPart(policy) : QRect(QPoint(0, 0), size);
    if (size.isEmpty() || part.isEmpty())
        return QImage();
    const QRect whole(QPoint(0, 0), size);
    QImage image;
    if (reader.format() == "png" && part == whole && size != natural
        && scaledInBands(bytes, size, rows, &image))
        return image;
    if (reader.format() == "png" && readPlainPng(bytes, natural, part.size(), rows, &image))
        return fitted(image, size, part, rows, false);
    // A JPEG shrinks while it is decoded; scaling afterwards and a
    // full-size buffer in between are what the size asked saves.
    if (scalesItself(reader)) {
        if (size != natural)
            reader.setScaledSize(size);
        if (part != whole)
            reader.setScaledClipRect(part);
        image = destination(reader.imageFormat(), part.size(), rows);
    } else if (size == natural && part == whole) {
        image = destination(reader.imageFormat(), size, rows);
    }
    if (!reader.read(&image))
        return QImage();
    return fitted(image, size, part, rows, scalesItself(reader));
}

// A GIF's first frame: where its descriptor starts in the bytes (-1: none
// found) and the part of the logical screen it covers.
struct GifFrame
{
    int descriptor = -1;
    QRect rect;
};

GifFrame firstGifFrame(const QByteArray &bytes)
{
    GifFrame frame;
    const auto *d = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    if (size < 13 || !bytes.startsWith("GIF8"))
        return frame;
    const auto word = [d](int at) { return int(d[at]) | int(d[at + 1]) << 8; };
    int at = 13;
    if (d[10] & 0x80)
        at += 3 << ((d[10] & 7) + 1);
    // Extensions come before it: an introducer, a label, then sub-blocks
    // each led by its length, up to an empty one.
    while (at < size && d[at] == 0x21) {
        at += 2;
        while (at < size && d[at] != 0)
            at += d[at] + 1;
        ++at;
    }
    if (at + 10 > size || d[at] != 0x2C)
        return frame;
    frame.descriptor = at;
    frame.rect = QRect(word(at + 1), word(at + 3), word(at + 5), word(at + 7));
    return frame;
}

// Qt's GIF reader allocates the whole logical screen, however small the
// frame it shows: a frame inside a larger screen is read as a GIF of its own
// size and placed where it stands, on a transparent screen of the size asked.
QImage readGifFrame(QByteArray bytes, const GifFrame &frame, const Policy &policy, const QSize &natural)
{
    const QSize size = target(natural, policy);
    const QRect part = policy.fit == Fit::Drawn ? drawnPart(policy) : QRect(QPoint(0, 0), size);
    if (size.isEmpty() || part.isEmpty())
        return QImage();
    char *d = bytes.data();
    const auto setWord = [d](int at, int value) {
        d[at] = char(value & 0xff);
        d[at + 1] = char((value >> 8) & 0xff);
    };
    setWord(6, frame.rect.width());
    setWord(8, frame.rect.height());
    setWord(frame.descriptor + 1, 0);
    setWord(frame.descriptor + 3, 0);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    reader.setAutoDetectImageFormat(false);
    QImage shown;
    if (!reader.read(&shown))
        return QImage();
    QImage screen(part.size(), QImage::Format_ARGB32_Premultiplied);
    if (screen.isNull())
        return QImage();
    screen.fill(Qt::transparent);
    const qreal sx = qreal(size.width()) / natural.width();
    const qreal sy = qreal(size.height()) / natural.height();
    QPainter painter(&screen);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(frame.rect.x() * sx - part.x(), frame.rect.y() * sy - part.y(),
                             frame.rect.width() * sx, frame.rect.height() * sy),
                      shown);
    return screen;
}

}

Reply readPicture(const Request &request, QByteArray &bytes, SharedRows &rows)
{
    Reply reply;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const ImageHeader::Found head = ImageHeader::read(bytes);
    // Unnamed, it is named by its head where that tells: asking by content
    // loads every image plugin, and the libraries under each, to ask it.
    QByteArray format = takeName(request.format);
    if (format.isEmpty())
        format = head.format;
    QImageReader reader(&buffer, format);
    if (format.isEmpty())
        reader.setDecideFormatFromContent(true);
    else
        reader.setAutoDetectImageFormat(false);
    // A drawing is drawn only once the program's guard has made it safe.
    if (!reader.canRead() || reader.format().startsWith("svg"))
        return reply;
    reply.format = reader.format().toLower();
    // Qt's GIF reader answers the first frame's size when the logical screen
    // is ten times larger, yet decodes the whole screen: the header's size is
    // the one allocated, and the one the program reads too.
    reply.natural = head.format == reply.format ? head.size : reader.size();
    reply.outcome = Outcome::Done;
    const Policy &policy = request.policy;
    if (policy.fit == Fit::SizeOnly)
        return reply;
    // Qt's PNG, GIF and BMP readers allocate the whole image before any
    // scaling applies: the declared size decides before a pixel is read.
    if (!withinBudget(reply.natural, policy.maxPixels)) {
        reply.outcome = Outcome::SizeRefused;
        return reply;
    }
    if (reply.format == "gif") {
        const GifFrame frame = firstGifFrame(bytes);
        const QRect screen(QPoint(0, 0), reply.natural);
        if (frame.descriptor > 0 && !frame.rect.isEmpty() && frame.rect != screen && screen.contains(frame.rect)) {
            reply.image = readGifFrame(bytes, frame, policy, reply.natural);
            return reply;
        }
    }
    reply.image = readFitted(reader, bytes, policy, reply.natural, rows);
    return reply;
}
