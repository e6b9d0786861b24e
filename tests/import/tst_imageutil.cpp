/*
 * Tests the image import helpers: ImageUtil's loading, format detection, re-encoding, border
 * cropping and pool-free conversion, and ImageHeader's and ImageDecode's size reading and part
 * decoding. Helpers in the anonymous namespace build inputs by hand, such as a GIF whose screen
 * and frame sizes differ, a progressive JPEG or a top-down BMP, or build them from fixtures like
 * encodedImage. Each data-driven slot pairs a _data table with a slot that fetches its columns.
 * QtTest runs slots in declaration order, so the bomb test comes first, before other tests have
 * raised the process's peak memory. The pool test holds every global pool thread and must release
 * them before it verifies.
 */
#include "imagedecode.h"
#include "imageheader.h"
#include "imageutil.h"

#include "imagefixtures.h"
#include "logcapture.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>
#include <QThreadPool>
#include <QtTest>

#include <future>

namespace {

// Builds an opaque RGB32 page in the paper colour with one ink rectangle; the default null ink
// rect paints nothing, so page(w, h, colour) is a plain fill.
QImage page(int w, int h, const QColor &paper, const QRect &ink = QRect(), const QColor &inkColour = Qt::black)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(paper);
    // The painter is a temporary, so it is destroyed before the image is returned and no painter
    // is still active on it.
    QPainter(&image).fillRect(ink, inkColour);
    return image;
}

QByteArray sample(const char *format)
{
    // A 40 x 30 white page with a 10 x 10 red square at quality 90; the oneSize rows expect 40 x
    // 30 from every format built this way.
    return encodedImage(page(40, 30, Qt::white, QRect(5, 5, 10, 10), Qt::red), format, 90);
}

// A GIF of one black frame, its logical screen and frame sizes given apart.
QByteArray gifOf(int screenWidth, int screenHeight, int frameWidth, int frameHeight, int left = 0, int top = 0)
{
    // Writes v as two bytes, low byte first: 7000 (0x1B58) becomes 0x58 then 0x1B; values above
    // 65535 lose their high bits.
    auto le = [](int v) { return QByteArray(1, char(v & 0xff)) + char((v >> 8) & 0xff); };
    QByteArray gif("GIF89a");
    gif += le(screenWidth) + le(screenHeight) + QByteArray("\x80\x00\x00", 3);
    gif += QByteArray("\x00\x00\x00\xff\xff\xff", 6);
    // The frame descriptor holds position then size, so left and top place the frame on the
    // logical screen independently of both sizes.
    gif += ',' + le(left) + le(top) + le(frameWidth) + le(frameHeight) + '\0';
    gif += QByteArray("\x02\x02\x44\x01\x00", 5);
    return gif + ';';
}

QImage clearImage(int w, int h)
{
    // ARGB32 filled transparent, so its PNG keeps an alpha channel (the "png with alpha" row).
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// The GIF with a comment extension before its frame.
QByteArray gifWithComment(QByteArray gif)
{
    // Offset 19 is what gifOf writes before the frame descriptor's ',': 6 signature bytes, 4 size
    // bytes, 3 more, then 6 table bytes; the insert moves the descriptor and leaves both sizes
    // untouched.
    return gif.insert(19, QByteArray("\x21\xfe\x03" "abc" "\x00", 7));
}

QByteArray progressiveJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    // An empty array marks a failed write; oneSize's isEmpty check then fails that row instead of
    // reading nothing.
    return writer.write(image) ? bytes : QByteArray();
}

// A BMP whose rows run from the top: its height is stored negative, its rows
// in the other order.
QByteArray topDownBmp(const QByteArray &bmp)
{
    // Fields of the standard BMP header: pixel data offset at 10, width at 18, height at 22, bits
    // per pixel at 28; the input is expected to store rows bottom-up with a positive height.
    const int offset = qFromLittleEndian<qint32>(bmp.constData() + 10);
    const int width = qFromLittleEndian<qint32>(bmp.constData() + 18);
    const int height = qFromLittleEndian<qint32>(bmp.constData() + 22);
    const int bits = qFromLittleEndian<quint16>(bmp.constData() + 28);
    // Rows are padded to a multiple of 4 bytes: 40 pixels at 24 bits give (960 + 31) / 32 = 30
    // words, 120 bytes.
    const int stride = ((width * bits + 31) / 32) * 4;
    // Headers up to the pixel data are kept as they are, except for the height field replaced
    // next.
    QByteArray flipped = bmp.left(offset);
    const qint32 stored = qToLittleEndian<qint32>(-height);
    flipped.replace(22, 4, reinterpret_cast<const char *>(&stored), 4);
    // Appends the stored rows last first, so the image's top row, stored last, comes first, as a
    // negative height requires.
    for (int row = height - 1; row >= 0; --row)
        flipped += bmp.mid(offset + row * stride, stride);
    return flipped;
}

} // namespace

class TestImageUtil : public QObject
{
    Q_OBJECT
private slots:
    // Runs first, while the process's peak memory is still low.
    void bombRefusedWithoutDecoding()
    {
        // Decoded whole, this would take 12000 x 12000 x 4 bytes (549 MiB).
        const QByteArray bomb = pngBomb(12000, 12000);
        // Peak memory only rises, so the difference bounds what the four calls below could have
        // allocated, in KiB.
        const qint64 before = peakMemoryKiB();
        QVERIFY(!ImageUtil::loadFromBytes(bomb));
        // Detection reads only the signature, so it still names the format of an image refused for
        // its size.
        QCOMPARE(ImageUtil::detectFormat(bomb), QStringLiteral("png"));
        QVERIFY(ImageUtil::convertImageData(bomb, QStringLiteral("png"), -1).isEmpty());
        QVERIFY(ImageUtil::loadRobust(bomb).isEmpty());
        // 32 * 1024 KiB is 32 MiB, far below the 549 MiB a full decode needs; on failure the
        // message shows the measured growth.
        QVERIFY2(peakMemoryKiB() - before < 32 * 1024, qPrintable(QString::number(peakMemoryKiB() - before)));
    }

    // The program's header reader and the helper read one size, the one the
    // helper's decoder allocates.
    void oneSize_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size");
        // In each GIF row the expected size is the logical screen's, whether the frame is smaller
        // than it, equal to it or larger.
        QTest::newRow("gif screen far past its frame") << gifOf(7000, 7000, 1, 1) << QSize(7000, 7000);
        QTest::newRow("gif screen as its frame") << gifOf(3, 2, 3, 2) << QSize(3, 2);
        QTest::newRow("gif frame past its screen") << gifOf(2, 2, 40, 40) << QSize(2, 2);
        QTest::newRow("png") << sample("PNG") << QSize(40, 30);
        QTest::newRow("jpeg") << sample("JPEG") << QSize(40, 30);
        QTest::newRow("bmp") << sample("BMP") << QSize(40, 30);
        QTest::newRow("webp") << sample("WEBP") << QSize(40, 30);
        // A frame at 6999, 6999 covers only the screen's last pixel; the size is still the
        // screen's.
        QTest::newRow("gif frame in the screen's far corner") << gifOf(7000, 7000, 1, 1, 6999, 6999) << QSize(7000, 7000);
        QTest::newRow("gif after an extension") << gifWithComment(gifOf(9, 4, 1, 1, 3, 2)) << QSize(9, 4);
        QTest::newRow("webp lossless") << encodedImage(page(33, 21, Qt::white), "WEBP", 100) << QSize(33, 21);
        QTest::newRow("png with alpha") << encodedImage(clearImage(17, 9), "PNG", -1) << QSize(17, 9);
        QTest::newRow("progressive jpeg") << progressiveJpeg(page(41, 27, Qt::white)) << QSize(41, 27);
        QTest::newRow("bmp stored top down") << topDownBmp(sample("BMP")) << QSize(40, 30);
    }

    // The frame a GIF shows stands where its descriptor puts it on the
    // logical screen, however far that is from the frame's own size.
    void gifFramePlaced_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QPoint>("ink");     // the frame's one pixel
        QTest::addColumn<QPoint>("clear");   // a pixel outside it
        // Each row places a 1 x 1 black frame on a 40 x 40 screen.
        QTest::newRow("at the origin") << gifOf(40, 40, 1, 1) << QPoint(0, 0) << QPoint(39, 39);
        QTest::newRow("in the far corner") << gifOf(40, 40, 1, 1, 39, 39) << QPoint(39, 39) << QPoint(0, 0);
        QTest::newRow("after an extension") << gifWithComment(gifOf(40, 40, 1, 1, 20, 10)) << QPoint(20, 10)
                                            << QPoint(10, 20);
    }
    void gifFramePlaced()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QPoint, ink);
        QFETCH(QPoint, clear);
        const ImageDecode::Result decoded = ImageDecode::decode(bytes);
        // The image takes the screen's size, not the frame's 1 x 1.
        QCOMPARE(decoded.image.size(), QSize(40, 40));
        QCOMPARE(decoded.image.pixelColor(ink), QColor(Qt::black));
        // Pixels the frame does not cover come out fully transparent.
        QCOMPARE(decoded.image.pixelColor(clear).alpha(), 0);
    }
    void oneSize()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        QVERIFY(!bytes.isEmpty());
        // The header reader alone must already give the expected size.
        QCOMPARE(ImageHeader::read(bytes).size, size);
        // Refused for its size, so the helper answers the size it read
        // without decoding a pixel.
        ImageDecode::Options options;
        // One pixel is below every row's size, so each row is refused and the decoder must still
        // report the natural size without decoding.
        options.maxPixels = 1;
        const ImageDecode::Result helper = ImageDecode::decode(bytes, options);
        QVERIFY(helper.sizeRefused);
        QCOMPARE(helper.natural, size);
        // sizeOnly() options must give the same natural size.
        QCOMPARE(ImageDecode::decode(bytes, ImageDecode::sizeOnly()).natural, size);
    }

    // A part of a picture drawn at another size is that part of the drawing,
    // whatever the reader and however the part's size compares with the
    // picture's own: a 100 x 100 picture with a red frame 20 wide round blue,
    // drawn at 200 x 200, seen through the part named.
    void drawnPart_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("drawn");
        QTest::addColumn<QRect>("visible");
        QTest::addColumn<QString>("corners");
        // Every format gets the same five cases, so its rows differ only in the reader used.
        for (const char *format : {"PNG", "BMP", "JPEG", "WEBP"}) {
            QTest::addRow("%s, its own size from the middle", format)
                << QByteArray(format) << QSize(200, 200) << QRect(50, 50, 100, 100) << "blue blue";
            QTest::addRow("%s, its own size from the corner", format)
                << QByteArray(format) << QSize(200, 200) << QRect(0, 0, 100, 100) << "red blue";
            QTest::addRow("%s, smaller from the middle", format)
                << QByteArray(format) << QSize(200, 200) << QRect(60, 60, 80, 80) << "blue blue";
            QTest::addRow("%s, drawn as it is, whole", format)
                << QByteArray(format) << QSize(100, 100) << QRect() << "red red";
            QTest::addRow("%s, halved, its own size asked", format)
                << QByteArray(format) << QSize(50, 50) << QRect(0, 0, 100, 100) << "red red";
        }
    }
    void drawnPart()
    {
        QFETCH(QByteArray, format);
        QFETCH(QSize, drawn);
        QFETCH(QRect, visible);
        QFETCH(QString, corners);
        const QImage picture = page(100, 100, Qt::red, QRect(20, 20, 60, 60), Qt::blue);
        ImageDecode::Options options;
        options.fit = ImageDecode::Fit::Drawn;
        options.drawn = drawn;
        options.visible = visible;
        // Quality 100 keeps JPEG and WEBP colours close enough for the thresholds below.
        const QImage image = ImageDecode::decode(encodedImage(picture, format.constData(), 100), options).image;
        // The expected size is the visible rect clipped to the drawing, or the whole drawing when
        // visible is empty.
        QCOMPARE(image.size(), (visible.isEmpty() ? QRect(QPoint(), drawn) : visible & QRect(QPoint(), drawn)).size());
        const auto colour = [&](int x, int y) {
            const QColor c = image.pixelColor(x, y);
            // Loose thresholds absorb lossy codecs and smoothing; any other colour is reported by
            // its name, so a failure shows the real pixel.
            return c.blue() > 150 && c.red() < 100 ? QStringLiteral("blue")
                : c.red() > 150 && c.blue() < 100  ? QStringLiteral("red")
                                                   : c.name();
        };
        // Samples 2 pixels in from the top-left and the bottom-right corner, away from smoothed
        // edges.
        QCOMPARE(colour(2, 2) + ' ' + colour(image.width() - 3, image.height() - 3), corners);
    }

    void pixelBudget_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("allowed");
        // 8000 x 8000 is exactly 64,000,000 pixels and is allowed; one more row, 64,008,000, is
        // refused.
        QTest::newRow("64 megapixels") << QSize(8000, 8000) << true;
        QTest::newRow("one row more") << QSize(8000, 8001) << false;
        // Invalid and empty sizes are refused, not counted as zero pixels.
        QTest::newRow("unreadable") << QSize(-1, -1) << false;
        QTest::newRow("empty") << QSize(0, 10) << false;
        // 70000 x 70000 is 4.9 billion, past a 32-bit int, so a wrapped product must not pass as
        // within budget.
        QTest::newRow("overflowing product") << QSize(70000, 70000) << false;
    }
    void pixelBudget()
    {
        QFETCH(QSize, size);
        QFETCH(bool, allowed);
        QCOMPARE(ImageUtil::withinPixelBudget(size), allowed);
    }

    void detectFormat_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("suffix");
        // Eight filler bytes bring the short signatures to at least 10 bytes, the length the two
        // PNG rows show detection needs.
        const QByteArray pad(8, 'x');
        // A complete PNG signature in only 9 bytes is not detected; the 10-byte row is.
        QTest::newRow("png signature, 9 bytes") << QByteArray("\x89PNG\r\n\x1A\n\0", 9) << QString();
        QTest::newRow("png signature, 10 bytes") << QByteArray("\x89PNG\r\n\x1A\n\0\0", 10) << "png";
        QTest::newRow("jpeg") << sample("JPEG") << "jpg";
        QTest::newRow("bmp") << QByteArray("BM") + pad << "bmp";
        QTest::newRow("gif") << QByteArray("GIF8") + pad << "gif";
        QTest::newRow("webp") << QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16) << "webp";
        // A RIFF container counts as webp only with WEBP at offset 8.
        QTest::newRow("riff, not webp") << QByteArray("RIFF\0\0\0\0AVI LIST", 16) << QString();
        QTest::newRow("ico") << QByteArray("\0\0\1\0", 4) + pad << "ico";
        QTest::newRow("jp2") << QByteArray("\0\0\0\x0CjP  \r\n", 10) << "jp2";
        QTest::newRow("tiff, little end") << QByteArray("II*\0", 4) + pad << "tiff";
        QTest::newRow("tiff, big end") << QByteArray("MM\0*", 4) + pad << "tiff";
        // XPM has no recognised signature, yet Qt decodes it, and detection then answers jpg.
        QTest::newRow("decodable, no signature") << sample("XPM") << "jpg";
        QTest::newRow("text") << QByteArray("just some words of text") << QString();
    }
    void detectFormat()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, suffix);
        QCOMPARE(ImageUtil::detectFormat(data), suffix);
        // defaultSuffix matches detectFormat, falling back to jpg when nothing is detected.
        QCOMPARE(ImageUtil::defaultSuffix(data), suffix.isEmpty() ? QStringLiteral("jpg") : suffix);
    }

    // Format "": loadRobust. Output "": empty bytes. The message is the one logged.
    void reencode_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("message");
        // A one-pixel GIF (Qt writes none) whose signature only the explicit GIF reader overlooks.
        QByteArray gif = QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
        // Replacing the first three bytes hides the signature from detection, so only the fallback
        // path can load it.
        gif.replace(0, 3, "XYZ");
        const QByteArray indexed = encodedImage(
            page(40, 30, Qt::white, QRect(5, 5, 10, 10), Qt::red).convertToFormat(QImage::Format_Indexed8), "PNG");
        const QByteArray garbage("not an image at all");
        // The format name is matched regardless of case: "JPG" gives JPEG output.
        QTest::newRow("upper-case JPG") << sample("PNG") << "JPG" << "jpg" << QString();
        QTest::newRow("png") << sample("JPEG") << "png" << "png" << QString();
        QTest::newRow("indexed source") << indexed << "jpeg" << "jpg" << QString();
        // WEBP output is refused with a logged message and empty bytes.
        QTest::newRow("webp unsupported") << sample("PNG") << "webp" << "" << "不支持的图片格式: webp";
        QTest::newRow("undecodable") << garbage << "jpg" << "" << "无法加载图片数据";
        // The robust loader keeps a PNG as PNG but re-encodes a BMP as JPEG, as the next row
        // shows.
        QTest::newRow("robust png stays png") << sample("PNG") << "" << "png" << QString();
        QTest::newRow("robust bmp to jpeg") << sample("BMP") << "" << "jpg" << QString();
        // A UTF-8 byte order mark before the JPEG is tolerated, and the loader logs which reader
        // succeeded.
        QTest::newRow("robust after bom") << QByteArray("\xEF\xBB\xBF") + sample("JPEG") << "" << "jpg"
                                          << "使用 JPEG 格式成功加载图片";
        QTest::newRow("robust explicit gif") << gif << "" << "jpg" << "使用 GIF 格式成功加载图片";
        QTest::newRow("robust garbage") << garbage << "" << "" << "无法修复图片数据";
    }
    void reencode()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, format);
        QFETCH(QString, output);
        QFETCH(QString, message);
        LogCapture log;
        // An empty format selects loadRobust; any other goes through convertImageData at quality
        // 85.
        const QByteArray bytes = format.isEmpty() ? ImageUtil::loadRobust(data)
                                                  : ImageUtil::convertImageData(data, format, 85);
        QCOMPARE(ImageUtil::detectFormat(bytes), output);
        // The output must decode exactly when a format was expected.
        QCOMPARE(QImage::fromData(bytes).isNull(), output.isEmpty());
        // Qt's own decoders may add warnings of theirs.
        const QStringList lines = log.lines(QtWarningMsg) + log.lines(QtInfoMsg);
        // With no expected message nothing may be logged at warning or info level; otherwise the
        // expected line must be among those logged.
        QVERIFY2(message.isEmpty() ? lines.isEmpty() : lines.contains(message), qPrintable(lines.join('|')));
    }

    void cropBorders_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QRect>("kept"); // null: the input comes back unchanged
        // Ink 50..90 x 30..50 plus the 4-pixel margin gives 46..94 x 26..54, that is QRect(46, 26,
        // 48, 28).
        QTest::newRow("rectangle plus margin") << page(200, 100, Qt::white, QRect(50, 30, 40, 20)) << QRect(46, 26, 48, 28);
        // Ink from x = 1 minus the margin would start at -3; clamped to 0, the right side 41 + 4 =
        // 45 gives width 45.
        QTest::newRow("clamped to the image") << page(200, 100, Qt::white, QRect(1, 30, 40, 20)) << QRect(0, 26, 45, 28);
        // A black page with white ink is cropped the same way, so the background need not be
        // light.
        QTest::newRow("dark page") << page(200, 100, Qt::black, QRect(50, 30, 40, 20), Qt::white) << QRect(46, 26, 48, 28);
        QTest::newRow("sampled large page") << page(1200, 900, Qt::white, QRect(300, 200, 400, 300)) << QRect(296, 196, 408, 308);
        QImage speck = page(400, 400, Qt::white, QRect(100, 100, 50, 50));
        // A single black pixel far from the square must not widen the crop.
        speck.setPixel(390, 390, qRgb(0, 0, 0));
        QTest::newRow("lone speck ignored") << speck << QRect(96, 96, 58, 58);
        // With no ink there is nothing to crop around, so the input comes back.
        QTest::newRow("blank page") << page(60, 60, Qt::white) << QRect();
        // Ink reaching to 2 pixels from every edge leaves no border beyond the 4-pixel margin, so
        // the input comes back.
        QTest::newRow("content near every edge") << page(200, 200, Qt::white, QRect(2, 2, 196, 196)) << QRect();
        QTest::newRow("too narrow") << page(19, 100, Qt::white, QRect(5, 30, 5, 5)) << QRect();
    }
    void cropBorders()
    {
        QFETCH(QImage, image);
        QFETCH(QRect, kept);
        // The margin of 4 matches the offset seen in every cropped row.
        const QImage out = ImageUtil::cropBorders(image, 4, 240);
        // QImage compares by pixels, so an unchanged result must equal the input.
        QCOMPARE(out, kept.isNull() ? image : image.copy(kept));
    }

    // Converted as Qt converts, scaled close to how Qt scales, with every
    // thread of Qt's pool held: work handed to the pool would never finish.
    void imageWorkOnCallingThread_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<int>("format"); // 0: smooth scaling to size
        QTest::addColumn<QSize>("size");
        const auto art = [](int w, int h, QImage::Format format) {
            return madeOnPoolThread([&] { return scene(w, h).convertToFormat(format); });
        };
        // The same colour and grey images feed several rows.
        const QImage colour = art(1200, 900, QImage::Format_ARGB32_Premultiplied);
        const QImage grey = art(1200, 900, QImage::Format_Grayscale8);
        QTest::newRow("premultiplied to RGB32") << colour << int(QImage::Format_RGB32) << QSize();
        QTest::newRow("grey to premultiplied") << grey << int(QImage::Format_ARGB32_Premultiplied) << QSize();
        QTest::newRow("RGB888 to RGB32") << art(1200, 900, QImage::Format_RGB888) << int(QImage::Format_RGB32) << QSize();
        QTest::newRow("palette to RGB32") << art(600, 900, QImage::Format_Indexed8) << int(QImage::Format_RGB32) << QSize();
        QTest::newRow("one row wider than a band") << art(40000, 3, QImage::Format_ARGB32) << int(QImage::Format_RGB32) << QSize();
        // 1200 / 324 and 900 / 243 are both about 3.7.
        QTest::newRow("down 3.7 times") << colour << 0 << QSize(324, 243);
        QTest::newRow("down on one axis") << colour << 0 << QSize(1200, 200);
        QTest::newRow("up by half") << colour << 0 << QSize(1800, 1350);
        QTest::newRow("grey down") << grey << 0 << QSize(400, 300);
    }
    void imageWorkOnCallingThread()
    {
        QFETCH(QImage, image);
        QFETCH(int, format);
        QFETCH(QSize, size);
        // A nonzero format selects conversion; 0 selects smooth scaling to size.
        const auto work = [&] {
            return format ? ImageUtil::converted(image, QImage::Format(format)) : ImageUtil::smoothScaled(image, size);
        };
        // The expected image is made before the pool is held, so Qt's own work can still use pool
        // threads.
        const QImage expected = madeOnPoolThread([&] {
            return format ? image.convertToFormat(QImage::Format(format))
                          : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        });
        QThreadPool *pool = QThreadPool::globalInstance();
        std::promise<void> release;
        const std::shared_future<void> held = release.get_future().share();
        // One blocking task per pool thread leaves no thread free until release.
        for (int i = 0; i < pool->maxThreadCount(); ++i)
            pool->start([held] { held.wait(); });
        // Runs the helper on a fresh thread, so a hang shows as a timeout instead of blocking the
        // test.
        std::future<QImage> out = std::async(std::launch::async, work);
        const bool finished = out.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Released before QVERIFY, which returns from the slot on failure; otherwise the pool
        // threads would stay blocked.
        release.set_value();
        QVERIFY(finished);
        const QImage result = out.get();
        if (format) {
            // Conversion must match Qt's exactly.
            QCOMPARE(result, expected);
        } else {
            QCOMPARE(result.size(), size);
            // Scaling may differ slightly from Qt's, so the mean difference must stay below 2.0.
            const double off = meanDifference(result, expected);
            QVERIFY2(off < 2.0, qPrintable(QString::number(off)));
        }
    }
};

QTEST_GUILESS_MAIN(TestImageUtil)
#include "tst_imageutil.moc"
