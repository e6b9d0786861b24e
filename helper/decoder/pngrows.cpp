/*
 * Decodes the plainest PNGs itself: 8-bit, non-interlaced gray, RGB or RGBA, with no palette or
 * transparency chunk. headerOf checks the signature and IHDR, imageData checks every chunk's CRC
 * and gathers the IDAT pieces, and Inflater streams them through zlib. Rows then unfilters and
 * converts rows strictly top to bottom, and any failure leaves it not ready for good. read fills a
 * whole image in one call, while scaleInto draws a shrinking or enlarging copy a band at a time,
 * holding only the source rows each band's smoothing reads.
 */
#include "pngrows.h"

#include <QPainter>

#include <cmath>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace PngRows {

namespace {

const uchar kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// libpng's own limits on a side: past them Qt's reader refuses the picture.
constexpr quint32 kMostSide = 1000000;
// Rows are inflated this many bytes at a time at most.
constexpr qint64 kBatchBytes = 65536;

// Reads a 32-bit big-endian value; the caller must make sure four bytes are there.
quint32 bigEndian(const uchar *at)
{
    return quint32(at[0]) << 24 | quint32(at[1]) << 16 | quint32(at[2]) << 8 | quint32(at[3]);
}

bool letter(uchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Header
{
    quint32 width = 0;
    quint32 height = 0;
    int channels = 0;
    QImage::Format format = QImage::Format_Invalid;
};

// at points to a chunk's length field: the CRC covers its type and data (length + 4 bytes from at
// + 4) and is stored right after the data.
bool chunkIntact(const uchar *at, quint32 length)
{
    return crc32(0, at + 4, uInt(length) + 4) == bigEndian(at + 8 + length);
}

Header headerOf(const QByteArray &bytes)
{
    Header found;
    const auto *d = reinterpret_cast<const uchar *>(bytes.constData());
    // 8 + 25 is the signature plus a whole IHDR chunk: length, type, 13 data bytes and CRC.
    if (bytes.size() < 8 + 25 || memcmp(d, kSignature, 8) != 0 || bigEndian(d + 8) != 13
        || memcmp(d + 12, "IHDR", 4) != 0 || !chunkIntact(d + 8, 13))
        return found;
    // IHDR data: width, height, then depth (8), colour type (9), compression (10), filter method
    // (11) and interlace (12).
    const uchar *h = d + 16;
    const quint32 width = bigEndian(h);
    const quint32 height = bigEndian(h + 4);
    // Depth 8, deflate, adaptive filters, not interlaced.
    if (width == 0 || height == 0 || width > kMostSide || height > kMostSide || h[8] != 8 || h[10] != 0
        || h[11] != 0 || h[12] != 0)
        return found;
    // Only colour types 0, 2 and 6 are taken; anything else leaves found invalid and the picture
    // goes to Qt's reader.
    switch (h[9]) {
    case 0:
        found.channels = 1;
        found.format = QImage::Format_Grayscale8;
        break;
    case 2:
        found.channels = 3;
        found.format = QImage::Format_RGB32;
        break;
    case 6:
        found.channels = 4;
        found.format = QImage::Format_ARGB32;
        break;
    default:
        return found;
    }
    found.width = width;
    found.height = height;
    return found;
}

// A piece of IDAT data pointing into the caller's bytes, which must outlive it.
struct Stream
{
    const uchar *at;
    uInt length;
};

// The image data's pieces, once every chunk up to the end is whole and none
// asks for what this reader leaves to Qt's.
bool imageData(const QByteArray &bytes, std::vector<Stream> *data)
{
    const auto *d = reinterpret_cast<const uchar *>(bytes.constData());
    const qint64 size = bytes.size();
    // Chunks are walked from just past IHDR.
    qint64 at = 8 + 25;
    // An image-data chunk, even an empty one, starts the data: libpng wants
    // the rest of it in the chunks straight after.
    bool inData = false;
    bool afterData = false;
    while (at + 12 <= size) {
        const quint32 length = bigEndian(d + at);
        const uchar *type = d + at + 4;
        // at + 12 <= size, so the subtraction cannot wrap; the chunk with its CRC must fit in the
        // bytes.
        if (length > quint32(size - at - 12) || !letter(type[0]) || !letter(type[1]) || !letter(type[2])
            || !letter(type[3]) || !chunkIntact(d + at, length))
            return false;
        // Only IEND ends the walk well, and only once some non-empty IDAT was seen; bytes that run
        // out first fail below.
        if (memcmp(type, "IEND", 4) == 0)
            return !data->empty();
        if (memcmp(type, "IDAT", 4) == 0) {
            // Any chunk between two IDATs marks the data as over, so a later IDAT refuses the
            // picture.
            if (afterData)
                return false;
            inData = true;
            if (length > 0)
                data->push_back(Stream{type + 4, uInt(length)});
        } else {
            afterData = inData;
            // A palette or transparency changes the format Qt gives; other
            // critical chunks are Qt's to refuse.
            if (!(type[0] & 0x20) || memcmp(type, "tRNS", 4) == 0)
                return false;
        }
        at += 12 + qint64(length);
    }
    return false;
}

// The Paeth predictor: whichever of left a, above b and upper-left c is nearest a + b - c, ties
// going to a, then b. With a = 10, b = 20, c = 15: p = 15, pa = 5, pb = 5, pc = 0, so c.
int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// row[0] is the filter byte and length the bytes after it; step is bytes per pixel (channels, at
// depth 8). Bytes left of the row count as zero, hence the split loops; an unknown filter fails.
bool unfilter(uchar *row, const uchar *previous, qint64 length, int step)
{
    uchar *r = row + 1;
    const uchar *p = previous + 1;
    switch (row[0]) {
    case 0:
        return true;
    case 1:
        for (qint64 i = step; i < length; ++i)
            r[i] = uchar(r[i] + r[i - step]);
        return true;
    case 2:
        for (qint64 i = 0; i < length; ++i)
            r[i] = uchar(r[i] + p[i]);
        return true;
    case 3:
        for (qint64 i = 0; i < step; ++i)
            r[i] = uchar(r[i] + (p[i] >> 1));
        for (qint64 i = step; i < length; ++i)
            r[i] = uchar(r[i] + ((r[i - step] + p[i]) >> 1));
        return true;
    case 4:
        for (qint64 i = 0; i < step; ++i)
            r[i] = uchar(r[i] + p[i]);
        for (qint64 i = step; i < length; ++i)
            r[i] = uchar(r[i] + paeth(r[i - step], p[i], p[i - step]));
        return true;
    default:
        return false;
    }
}

// Writes one row in Qt's layout: gray copied, or widened to opaque 0xffVVVVVV; RGB as 0xffRRGGBB;
// RGBA as non-premultiplied ARGB, stored as native 32-bit words as Qt's 32-bit formats are.
void place(const uchar *from, uchar *to, quint32 width, int channels, bool wide)
{
    auto *out = reinterpret_cast<quint32 *>(to);
    switch (channels) {
    case 1:
        if (!wide) {
            memcpy(to, from, width);
            break;
        }
        for (quint32 x = 0; x < width; ++x)
            out[x] = 0xff000000u | quint32(from[x]) * 0x010101u;
        break;
    case 3:
        for (quint32 x = 0; x < width; ++x, from += 3)
            out[x] = 0xff000000u | quint32(from[0]) << 16 | quint32(from[1]) << 8 | from[2];
        break;
    default:
        for (quint32 x = 0; x < width; ++x, from += 4)
            out[x] = quint32(from[3]) << 24 | quint32(from[0]) << 16 | quint32(from[1]) << 8 | from[2];
        break;
    }
}

class Inflater
{
public:
    // Window bits 15: the data must carry a zlib header, not be raw deflate.
    Inflater() { m_ready = inflateInit2(&m_stream, 15) == Z_OK; }
    ~Inflater()
    {
        if (m_ready)
            inflateEnd(&m_stream);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    bool ready() const { return m_ready; }
    // Exactly length bytes out of the pieces, in order.
    bool fill(uchar *out, qint64 length, const std::vector<Stream> &data, size_t *next)
    {
        m_stream.next_out = out;
        m_stream.avail_out = uInt(length);
        while (m_stream.avail_out > 0) {
            if (m_stream.avail_in == 0 && !feed(data, next))
                return false;
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END)
                return m_stream.avail_out == 0;
            if (result != Z_OK && !(result == Z_BUF_ERROR && m_stream.avail_in == 0))
                return false;
        }
        return true;
    }

    // The rest of the stream, up to its end and Adler-32, as libpng reads
    // it: bytes past the last row are let go, as libpng lets them go.
    bool finish(const std::vector<Stream> &data, size_t *next)
    {
        uchar rest[4096];
        for (;;) {
            m_stream.next_out = rest;
            m_stream.avail_out = sizeof rest;
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END)
                return true;
            if (result != Z_OK && result != Z_BUF_ERROR)
                return false;
            if (m_stream.avail_in == 0 && !feed(data, next))
                return false;
        }
    }

private:
    // The next piece of the stream in; false when none is left.
    bool feed(const std::vector<Stream> &data, size_t *next)
    {
        if (*next == data.size())
            return false;
        m_stream.next_in = const_cast<Bytef *>(data[*next].at);
        m_stream.avail_in = data[*next].length;
        ++*next;
        return true;
    }

    // Zeroed, so zlib uses its default allocator and the first fill feeds the first piece.
    z_stream m_stream {};
    bool m_ready = false;
};

}

// length counts a row's pixel bytes, row adds its filter byte, and batch is how many rows one
// inflate call yields. inBatch rows were inflated, used of them consumed, and y is the next row
// handed out.
struct Rows::State
{
    Header header;
    std::vector<Stream> data;
    Inflater inflater;
    size_t next = 0;
    qint64 length = 0;
    qint64 row = 0;
    qint64 batch = 0;
    // The row above the batch's first (blank above the picture's), then
    // the batch.
    std::vector<uchar> rows;
    qint64 inBatch = 0;
    qint64 used = 0;
    quint32 y = 0;
    bool ready = false;
};

Rows::Rows(const QByteArray &bytes)
    : d(new State)
{
    d->header = headerOf(bytes);
    if (d->header.format == QImage::Format_Invalid || !imageData(bytes, &d->data) || !d->inflater.ready())
        return;
    d->length = qint64(d->header.width) * d->header.channels;
    d->row = d->length + 1;
    // For a 1000-pixel RGB row: length 3000, row 3001, batch 65536 / 3001 = 21 rows; a row longer
    // than kBatchBytes still gets a batch of one.
    d->batch = qMax<qint64>(1, kBatchBytes / d->row);
    // Zeroed, so the first row's row above reads as zeros, as PNG filtering expects.
    d->rows.assign(size_t(d->row * (d->batch + 1)), 0);
    d->ready = true;
}

Rows::~Rows()
{
    delete d;
}

bool Rows::ready() const
{
    return d->ready;
}

QSize Rows::size() const
{
    return QSize(int(d->header.width), int(d->header.height));
}

QImage::Format Rows::format() const
{
    return d->header.format;
}

bool Rows::next(uchar *to, qsizetype line, int count, QImage::Format as)
{
    // The only conversion offered is gray to RGB32; any other format than the header's fails.
    const bool wide = d->header.channels == 1 && as == QImage::Format_RGB32;
    // Asking past the last row or in a wrong format spoils the reader, so later calls fail too.
    if (!d->ready || count < 0 || qint64(d->y) + count > d->header.height
        || (as != d->header.format && !wide)) {
        d->ready = false;
        return false;
    }
    uchar *above = d->rows.data();
    uchar *batch = above + d->row;
    for (int i = 0; i < count; ++i, ++d->y, to += line) {
        if (d->used == d->inBatch) {
            // Before refilling, the batch's last row becomes the row above, which Up, Average and
            // Paeth need for the next batch's first row.
            if (d->inBatch > 0)
                memcpy(above, batch + (d->inBatch - 1) * d->row, size_t(d->row));
            // The last batch holds only the rows left.
            d->inBatch = qMin<qint64>(d->batch, d->header.height - d->y);
            d->used = 0;
            if (!d->inflater.fill(batch, d->row * d->inBatch, d->data, &d->next)) {
                d->ready = false;
                return false;
            }
        }
        uchar *current = batch + d->used * d->row;
        const uchar *previous = d->used > 0 ? current - d->row : above;
        if (!unfilter(current, previous, d->length, d->header.channels)) {
            d->ready = false;
            return false;
        }
        place(current + 1, to, d->header.width, d->header.channels, wide);
        ++d->used;
    }
    // zlib checks the stream's head and, at its end, its Adler-32.
    if (d->y == d->header.height && !d->inflater.finish(d->data, &d->next)) {
        d->ready = false;
        return false;
    }
    return true;
}

QImage::Format formatOf(const QByteArray &bytes)
{
    return headerOf(bytes).format;
}

bool read(const QByteArray &bytes, QImage &image)
{
    // The image must already have the picture's exact size and format; every row is written in one
    // call.
    Rows rows(bytes);
    return rows.ready() && image.size() == rows.size() && image.format() == rows.format()
        && rows.next(image.bits(), image.bytesPerLine(), image.height(), image.format());
}

// Opaque pictures shrunk by less than half on each side: 1000 x 800 into 600 x 500 qualifies (1000
// < 1200, 800 < 1000), into 500 x 400 not (1000 is not below 1000).
bool scalesInBands(const QByteArray &bytes, const QSize &size)
{
    const Header header = headerOf(bytes);
    return header.format != QImage::Format_Invalid && header.format != QImage::Format_ARGB32 && !size.isEmpty()
        && qint64(header.width) < 2 * qint64(size.width()) && qint64(header.height) < 2 * qint64(size.height());
}

bool scaleInto(const QByteArray &bytes, QImage &out)
{
    // Each band is clipped to the rows of out whose filter samples lie all
    // in the source rows held, so that the bands join as one drawing would.
    constexpr int kBandRows = 32;
    Rows png(bytes);
    const QSize natural = png.size();
    const QSize size = out.size();
    if (!png.ready() || out.format() != QImage::Format_RGB32 || !scalesInBands(bytes, size))
        return false;
    // Source rows per output row: between 1 and 2 when shrinking, below 1 when enlarging.
    const qreal ratio = qreal(natural.height()) / size.height();
    // Never more rows than the picture has: a wide picture a row high
    // holds no more than the whole of it.
    const int capacity = qMin(natural.height(), int(std::ceil(kBandRows * ratio)) + 6);
    QImage held(natural.width(), capacity, QImage::Format_RGB32);
    if (held.isNull())
        return false;
    const qsizetype line = held.bytesPerLine();
    int first = 0;
    int count = 0;
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int top = 0; top < size.height(); top += kBandRows) {
        const int bottom = qMin(top + kBandRows, size.height());
        // Source rows a smooth filter reads for output rows top to bottom - 1, with one row of
        // margin above and two below. At ratio 1.5, the band 32..64 gives low = floor(48.25) - 1 =
        // 47 and high = ceil(94.75) + 2 = 97, so 50 rows, within 54.
        const int low = qBound(0, int(std::floor((top + 0.5) * ratio - 0.5)) - 1, natural.height());
        const int high = qBound(0, int(std::ceil((bottom - 0.5) * ratio - 0.5)) + 2, natural.height());
        if (low > first) {
            // Rows above low are dropped and the rest moved to the top of held, so rows shared
            // with the last band are not inflated again.
            const int gone = qMin(low - first, count);
            memmove(held.bits(), held.constScanLine(gone), size_t(line) * size_t(count - gone));
            count -= gone;
            first = low;
        }
        // Only the rows below those held are read, appended after them in the order Rows hands
        // them out.
        const int more = high - (first + count);
        if (count + more > capacity)
            return false;
        if (more > 0 && !png.next(held.bits() + line * count, line, more, QImage::Format_RGB32))
            return false;
        count += qMax(0, more);
        // A view over held's memory, drawn from without a copy.
        const QImage band(held.constBits(), natural.width(), count, line, QImage::Format_RGB32);
        // Clipped to the band's own output rows, the held rows are drawn where they stand in the
        // scaled picture (first / ratio), so a band's edges blend with real neighbours; the Source
        // mode replaces out's pixels.
        painter.setClipRect(QRect(0, top, size.width(), bottom - top));
        painter.drawImage(QRectF(0, first / ratio, size.width(), count / ratio), band);
    }
    return true;
}

}
