#include "pngrows.h"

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

bool chunkIntact(const uchar *at, quint32 length)
{
    return crc32(0, at + 4, uInt(length) + 4) == bigEndian(at + 8 + length);
}

Header headerOf(const QByteArray &bytes)
{
    Header found;
    const auto *d = reinterpret_cast<const uchar *>(bytes.constData());
    if (bytes.size() < 8 + 25 || memcmp(d, kSignature, 8) != 0 || bigEndian(d + 8) != 13
        || memcmp(d + 12, "IHDR", 4) != 0 || !chunkIntact(d + 8, 13))
        return found;
    const uchar *h = d + 16;
    const quint32 width = bigEndian(h);
    const quint32 height = bigEndian(h + 4);
    // Depth 8, deflate, adaptive filters, not interlaced.
    if (width == 0 || height == 0 || width > kMostSide || height > kMostSide || h[8] != 8 || h[10] != 0
        || h[11] != 0 || h[12] != 0)
        return found;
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
    qint64 at = 8 + 25;
    bool afterData = false;
    while (at + 12 <= size) {
        const quint32 length = bigEndian(d + at);
        const uchar *type = d + at + 4;
        if (length > quint32(size - at - 12) || !letter(type[0]) || !letter(type[1]) || !letter(type[2])
            || !letter(type[3]) || !chunkIntact(d + at, length))
            return false;
        if (memcmp(type, "IEND", 4) == 0)
            return !data->empty();
        if (memcmp(type, "IDAT", 4) == 0) {
            if (afterData)
                return false;
            if (length > 0)
                data->push_back(Stream{type + 4, uInt(length)});
        } else {
            afterData = !data->empty();
            // A palette or transparency changes the format Qt gives; other
            // critical chunks are Qt's to refuse.
            if (!(type[0] & 0x20) || memcmp(type, "tRNS", 4) == 0)
                return false;
        }
        at += 12 + qint64(length);
    }
    return false;
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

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

void place(const uchar *from, uchar *to, quint32 width, int channels)
{
    auto *out = reinterpret_cast<quint32 *>(to);
    switch (channels) {
    case 1:
        memcpy(to, from, width);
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
    Inflater() { m_ready = inflateInit2(&m_stream, -15) == Z_OK; }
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
            if (m_stream.avail_in == 0) {
                if (*next == data.size())
                    return false;
                m_stream.next_in = const_cast<Bytef *>(data[*next].at);
                m_stream.avail_in = data[*next].length;
                ++*next;
            }
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END)
                return m_stream.avail_out == 0;
            if (result != Z_OK && !(result == Z_BUF_ERROR && m_stream.avail_in == 0))
                return false;
        }
        return true;
    }

private:
    z_stream m_stream {};
    bool m_ready = false;
};

}

QImage::Format formatOf(const QByteArray &bytes)
{
    return headerOf(bytes).format;
}

bool read(const QByteArray &bytes, QImage &image)
{
    const Header header = headerOf(bytes);
    std::vector<Stream> data;
    if (header.format == QImage::Format_Invalid || image.format() != header.format
        || image.size() != QSize(int(header.width), int(header.height)) || !imageData(bytes, &data))
        return false;
    // The zlib stream's own head (deflate, a window libpng takes, no
    // dictionary); its Adler-32 at the end is not read.
    if (data.front().length < 2)
        return false;
    const uchar method = data.front().at[0];
    const uchar flags = data.front().at[1];
    if ((method & 0x0f) != 8 || (method >> 4) > 7 || ((method << 8) | flags) % 31 != 0 || (flags & 0x20))
        return false;
    data.front().at += 2;
    data.front().length -= 2;
    Inflater inflater;
    if (!inflater.ready())
        return false;
    const qint64 length = qint64(header.width) * header.channels;
    const qint64 row = length + 1;
    const qint64 batch = qMax<qint64>(1, kBatchBytes / row);
    // The row above the batch's first, blank above the picture's first.
    std::vector<uchar> rows(size_t(row * (batch + 1)), 0);
    uchar *above = rows.data();
    uchar *first = rows.data() + row;
    size_t next = 0;
    for (quint32 y = 0; y < header.height;) {
        const qint64 count = qMin<qint64>(batch, header.height - y);
        if (!inflater.fill(first, row * count, data, &next))
            return false;
        const uchar *previous = above;
        for (qint64 i = 0; i < count; ++i, ++y) {
            uchar *current = first + i * row;
            if (!unfilter(current, previous, length, header.channels))
                return false;
            place(current + 1, image.scanLine(int(y)), header.width, header.channels);
            previous = current;
        }
        memcpy(above, previous, size_t(row));
    }
    return true;
}

}
