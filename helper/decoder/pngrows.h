#pragma once

#include <QByteArray>
#include <QImage>

// The PNGs comic pages mostly are (8-bit grey, RGB or RGBA, not interlaced,
// no palette or transparency chunk) read straight into an image's rows.
// Qt's reader goes through libpng, which copies and transforms each row
// twice more and holds the whole picture before it is scaled. Whatever is
// not such a PNG, or is amiss in any way (a chunk's CRC, the stream or its
// Adler-32, a row short, no end), is left to Qt's reader, so that every
// outcome but speed and memory stays Qt's.
namespace PngRows {

// The format Qt's reader gives such a PNG (Grayscale8, RGB32, ARGB32) from
// its header; Format_Invalid for any other.
QImage::Format formatOf(const QByteArray &bytes);
// True when every row of image (the picture's size, formatOf's format) was
// written from the picture; else image holds anything.
bool read(const QByteArray &bytes, QImage &image);

// Whether such a PNG is opaque and shrinks to size by less than half on
// each side: then scaleInto takes it.
bool scalesInBands(const QByteArray &bytes, const QSize &size);
// The picture drawn over the whole of out (RGB32), as ImageScale's smooth
// scaling draws it, a band of rows at a time: the source rows each band's
// filter reaches are read just before it, so no whole picture is held.
// False once the picture proves amiss (out then holds part of it).
bool scaleInto(const QByteArray &bytes, QImage &out);

// Such a PNG's rows in order, a few at a time: no whole picture in memory.
class Rows
{
public:
    // Every chunk is checked first; not ready for any other picture.
    explicit Rows(const QByteArray &bytes);
    ~Rows();
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;

    bool ready() const;
    QSize size() const;
    QImage::Format format() const;
    // The next count rows, line apart from the first at to, in format or,
    // for a grey one, as RGB32: false once the picture proves amiss.
    bool next(uchar *to, qsizetype line, int count, QImage::Format as);

private:
    struct State;
    State *d;
};

}
