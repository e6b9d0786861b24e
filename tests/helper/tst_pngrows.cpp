/*
 * Checks the helper's own PNG reader, PngRows, against Qt's reader on PNG files assembled byte by
 * byte. A Shape describes a picture and the faults to put in it; filteredRows makes seeded random
 * rows filtered as an encoder would, png() deflates them, cuts the stream into IDAT chunks and
 * wraps everything in chunks with CRCs. chunksOf, edited and joined reopen a finished file to
 * insert, drop or replace whole chunks. The slots then require that formatOf, read, scalesInBands
 * and scaleInto either give Qt's pixels or decline. survivesMutations also feeds them thousands of
 * randomly changed files.
 */
#include "imagescale.h"
#include "pngrows.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>
#include <functional>
#include <zlib.h>

// The helper's own PNG reader against Qt's: the same pixels for what it
// takes, and nothing taken that it would read otherwise.
class TestPngRows : public QObject
{
    Q_OBJECT

private slots:
    void readsAsQtReads_data();
    void readsAsQtReads();
    void leavesToQt_data();
    void leavesToQt();
    void bandsJoinAsOneDrawing_data();
    void bandsJoinAsOneDrawing();
    void outcomeIsQts_data();
    void outcomeIsQts();
    // Has no _data rows: it draws its own 3000 changed files from a fixed seed.
    void survivesMutations();
};

namespace {

// PNG stores chunk lengths, CRCs and header sizes big-endian; 13 becomes 00 00 00 0D.
QByteArray be32(quint32 value)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(value, out.data());
    return out;
}

// The CRC covers type and body but not the length, as PNG defines it. Passing intact false flips
// the CRC's low bit, so only the check fails while length and type stay good.
QByteArray chunk(const QByteArray &type, const QByteArray &body, bool intact = true)
{
    const QByteArray both = type + body;
    quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(both.constData()), uInt(both.size())));
    return be32(quint32(body.size())) + both + be32(intact ? crc : crc ^ 1);
}

// zlib-wrapped deflate at level 6; compressBound gives room for the worst case, so one call does,
// and the result is trimmed to the bytes written.
QByteArray deflated(const QByteArray &raw)
{
    uLongf length = compressBound(uLong(raw.size()));
    QByteArray out(int(length), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef *>(out.data()), &length, reinterpret_cast<const Bytef *>(raw.constData()),
              uLong(raw.size()), 6);
    out.resize(int(length));
    return out;
}

// The defaults are a 7 by 5, 8-bit RGB picture, not interlaced, in one IDAT chunk with an IEND.
// Each other field names one fault png() puts in.
struct Shape
{
    int width = 7;
    int height = 5;
    int colour = 2; // PNG colour type
    int depth = 8;
    int interlace = 0;
    // Filter of each row: -1 cycles through all five.
    int filter = -1;
    // Pieces the image data is cut into.
    int pieces = 1;
    QByteArray before;      // chunks between the header and the data
    QByteArray between;     // chunks between two pieces of data
    QByteArray after;       // chunks after the data
    bool end = true;
    // The header still declares the full height, so the stream holds that many rows fewer than it
    // says.
    int rowsShort = 0;      // rows missing from the stream
    int badFilterRow = -1;  // a row whose filter byte is 5
    bool dataIntact = true;
    bool headerIntact = true;
    // Chopped after the dictionary flag is set, so 4 removes exactly the Adler-32 trailer.
    int cutStream = 0;      // bytes cut off the compressed stream
    bool dictionary = false;
    bool checkWrong = false; // the stream's Adler-32
    // The stream from the filtered rows, when not zlib's default.
    std::function<QByteArray(const QByteArray &)> deflate;
};

// Samples per pixel for colour types 0, 2, 4 and 6; any other type, palette 3 among them, counts
// as one.
int channelsOf(int colour)
{
    return colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
}

// Rows filtered as an encoder would, from random pixels.
QByteArray filteredRows(const Shape &s)
{
    // Bytes per whole pixel, the distance the filters look back: 8-bit RGB gives 3, 16-bit RGB
    // gives 6.
    const int step = channelsOf(s.colour) * s.depth / 8;
    const int length = s.width * step;
    // Seeded from the shape, so one shape yields the same pixels on every run.
    QRandomGenerator random(quint32(s.width * 131 + s.height * 7 + s.colour));
    // The row above the first counts as zeros, as PNG treats it.
    QByteArray raw, previous(length, 0);
    for (int y = 0; y < s.height - s.rowsShort; ++y) {
        QByteArray row(length, Qt::Uninitialized);
        for (int i = 0; i < length; ++i)
            row[i] = char(random.bounded(256) / 3 + (i % 17) * 9);
        // A bad row gets 5, past the 0 to 4 PNG defines; otherwise the fixed filter, or y % 5, so
        // five rows already use every filter.
        const int filter = y == s.badFilterRow ? 5 : s.filter >= 0 ? s.filter : y % 5;
        QByteArray out(length, 0);
        for (int i = 0; i < length; ++i) {
            // a is the byte one pixel left, b the one above, c the one above-left; outside the row
            // they count as zero.
            const int a = i >= step ? uchar(row[i - step]) : 0;
            const int b = uchar(previous[i]);
            const int c = i >= step ? uchar(previous[i - step]) : 0;
            int predicted = 0;
            switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                // Paeth: ties go to a, then b, then c.
                const int p = a + b - c, pa = qAbs(p - a), pb = qAbs(p - b), pc = qAbs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            // Filter 0, and the undefined 5, store the bytes as they are.
            default: break;
            }
            // The char cast keeps the difference modulo 256, as PNG does.
            out[i] = char(uchar(row[i]) - predicted);
        }
        // Each row is led by its filter byte.
        raw += char(filter) + out;
        // Predictors read unfiltered values, so the raw row becomes the next row's above.
        previous = row;
    }
    return raw;
}

QByteArray png(const Shape &s)
{
    // The IHDR body is 13 bytes: width at 0, height at 4, then depth at 8, colour type at 9,
    // compression and filter methods at 10 and 11 (both 0), interlace at 12.
    QByteArray header = be32(quint32(s.width)) + be32(quint32(s.height));
    header += char(s.depth);
    header += char(s.colour);
    header += QByteArray(2, 0);
    header += char(s.interlace);
    QByteArray stream = s.deflate ? s.deflate(filteredRows(s)) : deflated(filteredRows(s));
    // Only the flag is set; no dictionary id follows it in the stream.
    if (s.dictionary) {
        // The flag byte: its level, the dictionary bit, and a check over both bytes.
        const int flags = (uchar(stream[1]) & 0xc0) | 0x20;
        // The level bits are kept and the check recomputed so that the first two bytes, read as
        // one big-endian number, divide by 31. With zlib's usual 0x78 head at level 6: flags 0xA0,
        // 0x78A0 % 31 = 4, so the check is 27 and the byte 0xBB; 0x78BB is 31 * 997. The outer %
        // 31 turns a needed 31 into 0.
        stream[1] = char(flags | (31 - ((uchar(stream[0]) << 8 | flags) % 31)) % 31);
    }
    stream.chop(s.cutStream);
    if (s.checkWrong)
        stream[stream.size() - 1] = char(stream[stream.size() - 1] ^ 1);
    // The fixed 8-byte PNG signature.
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    out += chunk("IHDR", header, s.headerIntact) + s.before;
    // Ceiling division: 100 bytes in 9 pieces makes eight of 12 and one of 4. When there are more
    // pieces than stream bytes, the tail pieces are empty IDAT chunks.
    const int piece = (stream.size() + s.pieces - 1) / s.pieces;
    for (int i = 0; i < s.pieces; ++i) {
        out += chunk("IDAT", stream.mid(i * piece, piece), s.dataIntact);
        // Only after the first piece, so with two pieces the extra chunks split the data.
        if (i == 0)
            out += s.between;
    }
    out += s.after;
    if (s.end)
        out += chunk("IEND", QByteArray());
    return out;
}

// A PNG written by Qt's own writer, to compare against files another encoder makes.
QByteArray saved(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A PNG's whole chunks (length, type, body, check) after its signature,
// and bytes past the last whole one as the last.
QList<QByteArray> chunksOf(const QByteArray &bytes)
{
    QList<QByteArray> chunks;
    // Starts past the signature; 12 is the length, type and CRC around each body.
    int at = 8;
    while (at + 12 <= bytes.size()) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        // Compared unsigned, so a length with its top bit set stops the walk rather than turning
        // negative; the loop test keeps the right side from going below zero.
        if (length > quint32(bytes.size() - at - 12))
            break;
        chunks.append(bytes.mid(at, 12 + int(length)));
        at += 12 + int(length);
    }
    // Leftover bytes stay as one more element, so joined rebuilds the file exactly.
    if (at < bytes.size())
        chunks.append(bytes.mid(at));
    return chunks;
}

QByteArray joined(const QList<QByteArray> &chunks)
{
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunks.join();
}

// A default picture's chunks (header, data, end) changed.
QByteArray edited(const std::function<void(QList<QByteArray> &)> &change, const Shape &s = Shape())
{
    // For the default Shape the elements are 0 IHDR, 1 IDAT, 2 IEND.
    QList<QByteArray> chunks = chunksOf(png(s));
    change(chunks);
    return joined(chunks);
}

// Zlib's stream of raw, made as asked: a level, a strategy, a flush before
// the end (Z_FINISH: none), bytes after it.
QByteArray zlibStream(const QByteArray &raw, int level, int strategy = Z_DEFAULT_STRATEGY, int flush = Z_FINISH,
                      bool finish = true)
{
    // Zeroed so zlib uses its default allocators.
    z_stream z {};
    // Window bits 15 with a zlib head and trailer, memory level 8.
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    // The extra 64 bytes leave room for the marks a flush adds beyond deflateBound.
    QByteArray out(int(deflateBound(&z, uLong(raw.size()))) + 64, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.constData()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    // With finish false, the stream ends after the flush: no last block and no Adler-32.
    if (flush != Z_FINISH)
        deflate(&z, flush);
    if (finish)
        deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

// The stream's head saying another method or window (cinfo: log2 of it
// less 8), its check over both bytes made good.
QByteArray withHead(QByteArray stream, int method, int cinfo)
{
    // Method 8 with cinfo 0 gives 0x08, a 256-byte window; cinfo 8 asks for 64 KiB.
    const int cmf = cinfo << 4 | method;
    const int flags = uchar(stream[1]) & 0xe0;
    stream[0] = char(cmf);
    // From zlib's 0x789C with cinfo 0: flags 0x80, 0x0880 % 31 = 6, check 25, so the byte is 0x99,
    // and 0x0899 is 31 * 71.
    stream[1] = char(flags | (31 - ((cmf << 8 | flags) % 31)) % 31);
    return stream;
}

// The default picture with size bytes of its header, from at, set to value.
QByteArray withHeader(int at, quint32 value, int size = 1)
{
    return edited([&](QList<QByteArray> &chunks) {
        // The IHDR chunk less its 8 bytes of length and type, before the CRC.
        QByteArray body = chunks[0].mid(8, 13);
        for (int i = 0; i < size; ++i)
            body[at + i] = char(value >> (8 * (size - 1 - i)));
        // Rebuilt through chunk(), so its CRC matches and only the field itself is wrong.
        chunks[0] = chunk("IHDR", body);
    });
}

// Seeded from the size, so a size always gives the same picture; alpha runs 90 and up across each
// row.
QImage noise(int width, int height, QImage::Format format)
{
    QImage image(width, height, format);
    QRandomGenerator random(quint32(width + height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 5 + random.bounded(40), y * 3, random.bounded(256), 90 + x % 160));
    return image;
}

}

void TestPngRows::readsAsQtReads_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The length is passed because the text holds a NUL between keyword and value.
    const QByteArray text = chunk("tEXt", QByteArray("Title\0page", 10));
    for (int colour : {0, 2, 6}) {
        const QByteArray name = colour == 0 ? "grey" : colour == 2 ? "RGB" : "RGBA";
        // Filter -1 cycles all five per row; 0 to 4 fix one for every row.
        for (int filter = -1; filter <= 4; ++filter) {
            Shape s;
            s.colour = colour;
            s.filter = filter;
            QTest::addRow("%s, filter %d", name.constData(), filter) << png(s);
        }
        Shape wide;
        wide.colour = colour;
        // RGB rows of 90033 bytes.
        wide.width = 30011;
        wide.height = 4;
        QTest::addRow("%s, rows wider than a batch", name.constData()) << png(wide);
        Shape many;
        many.colour = colour;
        many.width = 33;
        many.height = 700;
        // 700 rows across nine IDAT chunks, so rows straddle chunk bounds.
        many.pieces = 9;
        QTest::addRow("%s, many rows in nine pieces", name.constData()) << png(many);
    }
    Shape one;
    one.width = 1;
    one.height = 1;
    QTest::newRow("one pixel") << png(one);
    Shape chunks;
    // gAMA holds 4 bytes; pHYs two 4-byte densities and a unit byte.
    chunks.before = chunk("gAMA", be32(45455)) + chunk("pHYs", be32(2835) + be32(2835) + QByteArray(1, 1));
    chunks.after = text;
    QTest::newRow("gamma, density and text around the data") << png(chunks);
    QTest::newRow("animation chunks beside the still picture")
        << png([&] { Shape a; a.before = chunk("acTL", be32(2) + be32(0)); return a; }());
    QTest::newRow("saved by Qt: RGB32") << saved(noise(64, 40, QImage::Format_RGB32));
    QTest::newRow("saved by Qt: ARGB32") << saved(noise(64, 40, QImage::Format_ARGB32));
    QTest::newRow("saved by Qt: grey") << saved(noise(64, 40, QImage::Format_RGB32).convertToFormat(QImage::Format_Grayscale8));
}

void TestPngRows::readsAsQtReads()
{
    QFETCH(QByteArray, bytes);
    const QImage expected = QImage::fromData(bytes, "PNG");
    QVERIFY(!expected.isNull());
    QCOMPARE(PngRows::formatOf(bytes), expected.format());
    // read fills an image the caller makes at the picture's size and format.
    QImage image(expected.size(), expected.format());
    // Prefilled, so a pixel read leaves unwritten differs from Qt's.
    image.fill(0x5a);
    QVERIFY(PngRows::read(bytes, image));
    QCOMPARE(image, expected);
}

// known says whether formatOf still names a format; for every row here, read must decline.
void TestPngRows::leavesToQt_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("known");
    const auto shape = [](const std::function<void(Shape &)> &change) {
        Shape s;
        change(s);
        return png(s);
    };
    QTest::newRow("interlaced") << shape([](Shape &s) { s.interlace = 1; }) << false;
    QTest::newRow("16-bit") << shape([](Shape &s) { s.depth = 16; }) << false;
    QTest::newRow("grey with alpha") << shape([](Shape &s) { s.colour = 4; }) << false;
    // 768 bytes: a full 256-entry palette.
    QTest::newRow("palette") << shape([](Shape &s) { s.colour = 3; s.before = chunk("PLTE", QByteArray(768, 7)); }) << false;
    QTest::newRow("header check fails") << shape([](Shape &s) { s.headerIntact = false; }) << false;
    QTest::newRow("over libpng's side") << shape([](Shape &s) { s.width = 1000001; s.height = 1; s.end = false; }) << false;
    QTest::newRow("transparency chunk") << shape([](Shape &s) { s.before = chunk("tRNS", QByteArray(6, 0)); }) << true;
    QTest::newRow("suggested palette") << shape([](Shape &s) { s.before = chunk("PLTE", QByteArray(9, 7)); }) << true;
    QTest::newRow("unknown critical chunk") << shape([](Shape &s) { s.after = chunk("ZZZZ", "x"); }) << true;
    QTest::newRow("data check fails") << shape([](Shape &s) { s.dataIntact = false; }) << true;
    QTest::newRow("ancillary check fails") << shape([](Shape &s) { s.after = chunk("tEXt", QByteArray("A\0b", 3), false); }) << true;
    QTest::newRow("no end") << shape([](Shape &s) { s.end = false; }) << true;
    QTest::newRow("stream cut") << shape([](Shape &s) { s.cutStream = 30; }) << true;
    QTest::newRow("rows missing") << shape([](Shape &s) { s.rowsShort = 2; }) << true;
    QTest::newRow("unknown row filter") << shape([](Shape &s) { s.badFilterRow = 3; }) << true;
    QTest::newRow("stream's check wrong") << shape([](Shape &s) { s.checkWrong = true; }) << true;
    QTest::newRow("stream with a dictionary") << shape([](Shape &s) { s.dictionary = true; }) << true;
    QTest::newRow("data apart") << shape([](Shape &s) { s.pieces = 2; s.between = chunk("tEXt", QByteArray("A\0b", 3)); }) << true;
    QByteArray cut = png(Shape());
    cut.chop(20);
    QTest::newRow("file cut") << cut << true;
    QTest::newRow("not a PNG") << QByteArray("GIF89a") << false;
}

void TestPngRows::leavesToQt()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, known);
    const QImage::Format format = PngRows::formatOf(bytes);
    QCOMPARE(format != QImage::Format_Invalid, known);
    // 7 by 5 is the default Shape's size; for an unknown format RGB32 gives read an image to
    // decline into.
    QImage image(7, 5, known ? format : QImage::Format_RGB32);
    QVERIFY(!PngRows::read(bytes, image));
}

void TestPngRows::bandsJoinAsOneDrawing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("inBands");
    const auto page = [](int width, int height, int colour) {
        Shape s;
        s.width = width;
        s.height = height;
        s.colour = colour;
        return png(s);
    };
    const QByteArray rgb = page(300, 451, 2);
    // 300 by 451 taken to 270 by 406 is 0.9 each way; 151 by 226 sits just above the half that row
    // 674 asks.
    QTest::newRow("a comic page to the screen's width") << rgb << QSize(270, 406) << true;
    QTest::newRow("just over half") << rgb << QSize(151, 226) << true;
    QTest::newRow("one side only") << rgb << QSize(300, 400) << true;
    QTest::newRow("taller than it was") << rgb << QSize(390, 587) << true;
    QTest::newRow("one row") << page(40, 1, 2) << QSize(37, 1) << true;
    QTest::newRow("grey") << page(200, 333, 0) << QSize(180, 300) << true;
    QTest::newRow("half: halved first") << rgb << QSize(150, 225) << false;
    QTest::newRow("with alpha") << page(200, 333, 6) << QSize(180, 300) << false;
}

void TestPngRows::bandsJoinAsOneDrawing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    QFETCH(bool, inBands);
    QCOMPARE(PngRows::scalesInBands(bytes, size), inBands);
    if (!inBands)
        return;
    // Qt's whole decode scaled by ImageScale::smoothScaled is the picture the bands must equal.
    const QImage whole = ImageScale::smoothScaled(QImage::fromData(bytes, "PNG"), size);
    QImage bands(size, QImage::Format_RGB32);
    // Magenta shows any pixel the bands leave unwritten.
    bands.fill(Qt::magenta);
    QVERIFY(PngRows::scaleInto(bytes, bands));
    QCOMPARE(bands.format(), whole.format());
    int worst = 0;
    for (int y = 0; y < size.height(); ++y) {
        const auto *a = reinterpret_cast<const QRgb *>(bands.constScanLine(y));
        const auto *b = reinterpret_cast<const QRgb *>(whole.constScanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Alpha is left out; red, green and blue must match exactly, worst staying 0.
            worst = qMax(worst, qAbs(qRed(a[x]) - qRed(b[x])));
            worst = qMax(worst, qAbs(qGreen(a[x]) - qGreen(b[x])));
            worst = qMax(worst, qAbs(qBlue(a[x]) - qBlue(b[x])));
        }
    }
    QCOMPARE(worst, 0);
}

// The same file changed as files go wrong or as other writers write it:
// whatever the helper shows of it, by its own reader or else by Qt's, is
// what Qt's reader shows (picture, a picture: whether Qt reads it).
void TestPngRows::outcomeIsQts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("picture");
    const QByteArray text = chunk("tEXt", QByteArray("A\0b", 3));
    // An IDAT chunk with no body.
    const QByteArray empty = chunk("IDAT", QByteArray());
    const QByteArray whole = png(Shape());
    const auto shape = [](const std::function<void(Shape &)> &change) {
        Shape s;
        change(s);
        return png(s);
    };
    // Chunks: 0 the header, 1 the data, 2 the end.
    QTest::newRow("empty data chunk, another chunk, then the data")
        << edited([&](QList<QByteArray> &c) { c.insert(1, empty); c.insert(2, text); }) << false;
    QTest::newRow("empty data chunk before the data") << edited([&](QList<QByteArray> &c) { c.insert(1, empty); }) << true;
    QTest::newRow("empty data chunk after the data") << edited([&](QList<QByteArray> &c) { c.insert(2, empty); }) << true;
    QTest::newRow("empty data chunk alone") << edited([&](QList<QByteArray> &c) { c[1] = empty; }) << false;
    QTest::newRow("empty data chunk past a chunk after the data")
        << edited([&](QList<QByteArray> &c) { c.insert(2, text); c.insert(3, empty); }) << true;
    QTest::newRow("data apart around a chunk") << shape([&](Shape &s) { s.pieces = 2; s.between = text; }) << false;
    QTest::newRow("data a byte a chunk") << shape([](Shape &s) { s.pieces = 200; }) << true;
    // The stream lies between the 8 bytes of length and type and the 4-byte CRC; after its first
    // byte the zlib head straddles two chunks.
    QTest::newRow("data split at its head") << edited([](QList<QByteArray> &c) {
        const QByteArray stream = c[1].mid(8, c[1].size() - 12);
        c[1] = chunk("IDAT", stream.left(1));
        c.insert(2, chunk("IDAT", stream.mid(1)));
    }) << true;
    QTest::newRow("more data after the end") << edited([](QList<QByteArray> &c) { c.append(c[1]); }) << true;
    QTest::newRow("bytes after the end") << whole + "garbage" << true;
    QTest::newRow("end with a body") << edited([](QList<QByteArray> &c) { c[2] = chunk("IEND", "xx"); }) << true;
    QTest::newRow("end's check fails") << edited([](QList<QByteArray> &c) { c[2] = chunk("IEND", QByteArray(), false); }) << false;
    // Drops IEND's 4-byte CRC; dropping 12 removes the whole IEND, and 30 reaches into the data.
    QTest::newRow("end's check cut") << whole.left(whole.size() - 4) << true;
    QTest::newRow("no end") << whole.left(whole.size() - 12) << false;
    QTest::newRow("cut in the data") << whole.left(whole.size() - 30) << false;
    // 20 bytes: the signature, the IHDR length and type, and 4 bytes of its body.
    QTest::newRow("cut in the header") << whole.left(20) << false;
    QTest::newRow("data check fails") << shape([](Shape &s) { s.dataIntact = false; }) << false;
    QTest::newRow("check fails: text before the data")
        << shape([](Shape &s) { s.before = chunk("tEXt", QByteArray("A\0b", 3), false); }) << true;
    QTest::newRow("check fails: text after the data")
        << shape([](Shape &s) { s.after = chunk("tEXt", QByteArray("A\0b", 3), false); }) << true;
    QTest::newRow("header check fails") << shape([](Shape &s) { s.headerIntact = false; }) << false;
    QTest::newRow("two headers") << edited([](QList<QByteArray> &c) { c.insert(1, c[0]); }) << false;
    QTest::newRow("chunk named with a digit") << shape([](Shape &s) { s.before = chunk("ab1d", QByteArray()); }) << false;
    QTest::newRow("unknown ancillary chunk, empty") << shape([](Shape &s) { s.before = chunk("zzzz", QByteArray()); }) << true;
    QTest::newRow("unknown critical chunk") << shape([](Shape &s) { s.after = chunk("ZZZZ", "x"); }) << false;
    QTest::newRow("transparency after the data") << shape([](Shape &s) { s.after = chunk("tRNS", QByteArray(6, 0)); }) << true;
    QTest::newRow("palette after the data") << shape([](Shape &s) { s.after = chunk("PLTE", QByteArray(9, 0)); }) << true;
    QTest::newRow("RGB with an empty palette") << shape([](Shape &s) { s.before = chunk("PLTE", QByteArray()); }) << false;
    // 771 bytes: 257 entries of 3.
    QTest::newRow("RGB with a palette of 257") << shape([](Shape &s) { s.before = chunk("PLTE", QByteArray(771, 0)); }) << true;
    QTest::newRow("palette picture") << shape([](Shape &s) { s.colour = 3; s.before = chunk("PLTE", QByteArray(768, 7)); }) << true;
    QTest::newRow("palette picture without a palette") << shape([](Shape &s) { s.colour = 3; }) << false;
    QTest::newRow("grey with alpha") << shape([](Shape &s) { s.colour = 4; }) << true;
    QTest::newRow("16-bit") << shape([](Shape &s) { s.depth = 16; }) << true;
    // Offsets into the IHDR body: 8 depth, 10 compression, 11 filter, 12 interlace; 0 and 4 are
    // the 4-byte width and height.
    QTest::newRow("depth 3") << withHeader(8, 3) << false;
    QTest::newRow("compression method 1") << withHeader(10, 1) << false;
    QTest::newRow("filter method 64") << withHeader(11, 64) << false;
    QTest::newRow("interlace method 2") << withHeader(12, 2) << false;
    QTest::newRow("width zero") << withHeader(0, 0, 4) << false;
    QTest::newRow("width past 2^31") << withHeader(0, 0x80000007u, 4) << false;
    QTest::newRow("height past libpng's side") << withHeader(4, 1000001, 4) << false;
    // The stream holds 5 rows; a height of 4 leaves one over, 6 leaves one short.
    QTest::newRow("rows more than the height") << withHeader(4, 4, 4) << true;
    QTest::newRow("rows fewer than the height") << withHeader(4, 6, 4) << false;
    QTest::newRow("unknown row filter") << shape([](Shape &s) { s.badFilterRow = 3; }) << false;
    // Level 0 writes stored blocks; Z_FIXED uses only the fixed Huffman codes.
    QTest::newRow("stored blocks") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return zlibStream(r, 0); }; }) << true;
    QTest::newRow("fixed codes") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return zlibStream(r, 9, Z_FIXED); }; }) << true;
    QTest::newRow("flushed, then the last block") << shape([](Shape &s) {
        s.deflate = [](const QByteArray &r) { return zlibStream(r, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH); };
    }) << true;
    QTest::newRow("no last block") << shape([](Shape &s) {
        s.deflate = [](const QByteArray &r) { return zlibStream(r, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, false); };
    }) << false;
    QTest::newRow("bytes after the stream") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return deflated(r) + "trailing"; }; }) << true;
    QTest::newRow("a stream after the stream") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return deflated(r) + deflated(r); }; }) << true;
    QTest::newRow("stream's check wrong") << shape([](Shape &s) { s.checkWrong = true; }) << false;
    QTest::newRow("stream's check cut") << shape([](Shape &s) { s.cutStream = 4; }) << false;
    QTest::newRow("stream cut") << shape([](Shape &s) { s.cutStream = 30; }) << false;
    QTest::newRow("stream with a dictionary") << shape([](Shape &s) { s.dictionary = true; }) << false;
    QTest::newRow("stream's window 256 bytes") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return withHead(deflated(r), 8, 0); }; }) << true;
    QTest::newRow("stream's window 64 KiB") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return withHead(deflated(r), 8, 8); }; }) << false;
    QTest::newRow("stream's method 15") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return withHead(deflated(r), 15, 7); }; }) << false;
    // Drops the two-byte zlib head, leaving deflate data and the Adler-32.
    QTest::newRow("raw deflate") << shape([](Shape &s) { s.deflate = [](const QByteArray &r) { return deflated(r).mid(2); }; }) << false;
}

// The helper may decline what Qt reads, but must never read what Qt refuses or show other pixels.
void TestPngRows::outcomeIsQts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, picture);
    const QImage qt = QImage::fromData(bytes, "PNG");
    QCOMPARE(!qt.isNull(), picture);
    // As the helper asks: read at the picture's size, and shrunk in bands.
    PngRows::Rows rows(bytes);
    // A file whose rows are not ready has nothing of the helper's to compare.
    if (!rows.ready())
        return;
    QImage image(rows.size(), PngRows::formatOf(bytes));
    if (PngRows::read(bytes, image)) {
        QVERIFY2(!qt.isNull(), "read what Qt's reader refuses");
        QCOMPARE(image, qt);
    }
    // QSize rounds: 7 by 5 times 3 is 21 by 15, and over 4 gives 5 by 4.
    const QSize smaller = rows.size() * 3 / 4;
    QImage bands(smaller, QImage::Format_RGB32);
    // scaleInto runs only when scalesInBands accepts the size.
    if (PngRows::scalesInBands(bytes, smaller) && PngRows::scaleInto(bytes, bands)) {
        QVERIFY2(!qt.isNull(), "shrank what Qt's reader refuses");
        QCOMPARE(bands, ImageScale::smoothScaled(qt, smaller));
    }
}

// Bytes changed anywhere, the chunks' checks made good again so that the
// changes reach the stream and the rows: read or refused, never past the
// memory given.
void TestPngRows::survivesMutations()
{
    // RGBA in three IDAT chunks, so changes can hit any chunk boundary.
    Shape s;
    s.width = 61;
    s.height = 47;
    s.pieces = 3;
    s.colour = 6;
    const QByteArray original = png(s);
    QRandomGenerator random(7);
    int read = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = original;
        // One to four bytes, never in the signature.
        for (int n = 1 + random.bounded(4); n > 0; --n)
            bytes[8 + random.bounded(bytes.size() - 8)] = char(random.bounded(256));
        // Each whole chunk's CRC is computed again over type and body; a changed length can move
        // the later chunks, and the walk stops at the first that runs past the end.
        for (int at = 8; at + 12 <= bytes.size();) {
            const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
            if (length > quint32(bytes.size() - at - 12))
                break;
            const QByteArray both = bytes.mid(at + 4, int(length) + 4);
            qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef *>(both.constData()), uInt(both.size()))),
                         bytes.data() + at + 8 + length);
            at += 12 + int(length);
        }
        const QImage::Format format = PngRows::formatOf(bytes);
        PngRows::Rows rows(bytes);
        // Over 4096 a side is skipped, which bounds the test's own images.
        if (format == QImage::Format_Invalid || !rows.ready() || rows.size().width() > 4096
            || rows.size().height() > 4096)
            continue;
        QImage image(rows.size(), format);
        // A true read adds 1.
        read += PngRows::read(bytes, image);
        // qMax keeps each side at least 1: for a 1-pixel side, 1 * 3 / 4 is 0.
        QImage scaled(QSize(qMax(1, rows.size().width() * 3 / 4), qMax(1, rows.size().height() * 3 / 4)),
                      QImage::Format_RGB32);
        // Its result is not checked: it must only return.
        PngRows::scaleInto(bytes, scaled);
    }
    // At least one changed file must still read, so the loop is not passing on refusals alone.
    QVERIFY(read > 0);
}

QTEST_GUILESS_MAIN(TestPngRows)
#include "tst_pngrows.moc"
