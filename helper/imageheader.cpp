/*
 * Reads a picture's width and height from the first bytes of its file, without decoding it. read
 * picks the format by its signature and hands the head to that format's parser. Each parser reads
 * fixed offsets, or walks the segments in JPEG's case, and passes the numbers to found, which
 * refuses zero or oversized sides. A head that is too short or malformed gives an empty Found.
 */
#include "imageheader.h"

#include <cstring>

namespace ImageHeader {

namespace {

// Reads width bytes (one to four) at at, most significant first; the caller has already checked
// the bounds. Bytes 01 02 give 258.
quint32 big(const QByteArray &bytes, int at, int width)
{
    quint32 value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// Reads the same bytes least significant first: bytes 01 02 give 513.
quint32 little(const QByteArray &bytes, int at, int width)
{
    quint32 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// Returns false rather than reading out of range when the head is shorter than at plus the text's
// length.
bool has(const QByteArray &bytes, int at, const char *text)
{
    const int length = int(strlen(text));
    return bytes.size() >= at + length && memcmp(bytes.constData() + at, text, size_t(length)) == 0;
}

Found found(quint32 width, quint32 height, const char *format)
{
    // A zero side, or one past int's range, leaves the default: size -1x-1 and an empty format.
    Found result;
    // Larger than any reader takes: left to the reader to refuse.
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff)
        return result;
    result.size = QSize(int(width), int(height));
    result.format = format;
    return result;
}

Found png(const QByteArray &bytes)
{
    // The width and height are the first two big-endian words of the header chunk, which must sit
    // at 12.
    if (bytes.size() < 24 || !has(bytes, 12, "IHDR"))
        return Found();
    return found(big(bytes, 16, 4), big(bytes, 20, 4), "png");
}

Found gif(const QByteArray &bytes)
{
    if (bytes.size() < 10 || !(has(bytes, 0, "GIF87a") || has(bytes, 0, "GIF89a")))
        return Found();
    // The screen size follows the six-byte signature as two 16-bit little-endian words.
    return found(little(bytes, 6, 2), little(bytes, 8, 2), "gif");
}

Found bmp(const QByteArray &bytes)
{
    if (bytes.size() < 26)
        return Found();
    // The header's size at 14 chooses the layout: 12 means 16-bit sides at 18 and 20, while the
    // five other sizes carry 32-bit signed sides.
    const quint32 header = little(bytes, 14, 4);
    if (header == 12)
        return found(little(bytes, 18, 2), little(bytes, 20, 2), "bmp");
    if (header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
        return Found();
    // A negative height counts by its magnitude, so -600 gives 600. The lowest int has no positive
    // counterpart and is refused.
    const qint32 height = qint32(little(bytes, 22, 4));
    if (height == qint32(0x80000000))
        return Found();
    const qint32 width = qint32(little(bytes, 18, 4));
    return width > 0 ? found(quint32(width), quint32(qAbs(height)), "bmp") : Found();
}

Found jpeg(const QByteArray &bytes)
{
    // Segments start after the two-byte start marker. Each segment begins with 0xff and a marker
    // byte, and one with a length is skipped whole until a frame header gives the sides.
    int at = 2;
    while (at + 4 <= bytes.size()) {
        if (quint8(bytes.at(at)) != 0xff)
            return Found();
        const quint8 marker = quint8(bytes.at(at + 1));
        // Fill bytes, and markers that stand alone.
        if (marker == 0xff) {
            ++at;
            continue;
        }
        // These markers have no length field, so only their two bytes are skipped.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            at += 2;
            continue;
        }
        // Reaching the end marker or the scan before any frame means the size is not told plainly.
        if (marker == 0xd9 || marker == 0xda)
            return Found();
        // The length counts itself but not the marker, hence the 2 + length step below. A length
        // under 2 would not move the walk forward.
        const int length = int(big(bytes, at + 2, 2));
        if (length < 2)
            return Found();
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (at + 9 > bytes.size() || length < 7)
                return Found();
            // In the frame header the height comes before the width: height at at+5, width at
            // at+7.
            return found(big(bytes, at + 7, 2), big(bytes, at + 5, 2), "jpeg");
        }
        at += 2 + length;
    }
    return Found();
}

Found webp(const QByteArray &bytes)
{
    // The chunk name at 12 chooses among three layouts. Thirty bytes cover the furthest field the
    // lossy and lossless forms read.
    if (bytes.size() < 30 || !has(bytes, 0, "RIFF") || !has(bytes, 8, "WEBP"))
        return Found();
    if (has(bytes, 12, "VP8 ")) {
        if (quint8(bytes.at(23)) != 0x9d || quint8(bytes.at(24)) != 0x01 || quint8(bytes.at(25)) != 0x2a)
            return Found();
        // The lossy form keeps 14-bit sides after its three-byte start code; the top two bits are
        // masked off.
        return found(little(bytes, 26, 2) & 0x3fff, little(bytes, 28, 2) & 0x3fff, "webp");
    }
    if (has(bytes, 12, "VP8L")) {
        if (quint8(bytes.at(20)) != 0x2f)
            return Found();
        const quint32 packed = little(bytes, 21, 4);
        // The lossless form packs two 14-bit fields after its signature byte, each one less than
        // the side: a field of 799 gives 800.
        return found((packed & 0x3fff) + 1, ((packed >> 14) & 0x3fff) + 1, "webp");
    }
    if (has(bytes, 12, "VP8X"))
        return found(little(bytes, 24, 3) + 1, little(bytes, 27, 3) + 1, "webp");
    return Found();
}

} // namespace

namespace {

// The reader's name for the format its signature shows, one of the five.
QByteArray format(const QByteArray &head)
{
    if (has(head, 0, "\x89PNG\r\n\x1a\n"))
        return "png";
    if (has(head, 0, "\xff\xd8\xff"))
        return "jpeg";
    if (has(head, 0, "GIF8"))
        return "gif";
    if (has(head, 0, "BM"))
        return "bmp";
    if (has(head, 0, "RIFF") && has(head, 8, "WEBP"))
        return "webp";
    return QByteArray();
}

}

Found read(const QByteArray &head)
{
    // A matching signature still goes through the parser's own checks, so bad contents give an
    // empty Found.
    const QByteArray name = format(head);
    if (name == "png")
        return png(head);
    if (name == "jpeg")
        return jpeg(head);
    if (name == "gif")
        return gif(head);
    if (name == "bmp")
        return bmp(head);
    if (name == "webp")
        return webp(head);
    return Found();
}

}
