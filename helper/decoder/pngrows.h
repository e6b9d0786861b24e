#pragma once

#include <QByteArray>
#include <QImage>

// The PNGs comic pages mostly are (8-bit grey, RGB or RGBA, not interlaced,
// no palette or transparency chunk) read straight into an image's rows.
// Qt's reader goes through libpng, which checks the stream's Adler-32 over
// every decoded byte and copies and transforms each row twice more: a fifth
// of a page's decoding. Whatever is not such a PNG, or is amiss in any way
// (a chunk's CRC, the stream, a row short, no end), is left to Qt's reader,
// so that every outcome but speed stays Qt's.
namespace PngRows {

// The format Qt's reader gives such a PNG (Grayscale8, RGB32, ARGB32) from
// its header; Format_Invalid for any other.
QImage::Format formatOf(const QByteArray &bytes);
// True when every row of image (the picture's size, formatOf's format) was
// written from the picture; else image holds anything.
bool read(const QByteArray &bytes, QImage &image);

}
