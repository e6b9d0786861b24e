#include "comicarchive.h"
#include "decodeservice.h"
#include "helperprocess.h"
#include "imagefixtures.h"
#include "pageimageloader.h"
#include "pdfpageloader.h"
#include "zipimageloader.h"

#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

namespace {

// An opaque w x h picture of one colour, encoded as PNG by the fixtures' encodedImage. Callers use
// it where only the size or the bytes matter, since every pixel is the same.
QByteArray png(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return encodedImage(image, "PNG");
}

// An entry name made of raw bytes that are not UTF-8. The zip fixture stores an entry under it,
// and zipraw sources name that entry by its base64, so tests reach it without any text decoding of
// the name.
const QByteArray GbkName("\xb5\xda\x32\xd2\xb3.png");

// The bytes of an archive's first entry of that path that a walk of it brings.
QByteArray archiveEntry(const QString &file, const QString &name)
{
    // found stays empty when no entry matches, so a missing entry and an empty entry both come
    // back as an empty array.
    QByteArray found;
    // The callback returns true to keep walking and false to end the walk at the first matching
    // entry that carried its bytes.
    ComicArchive::walk(file, DecodeWire::kWithBytes, "!\n!png\n!bin\n!jpg", [&](ComicArchive::Entry &entry) {
        // Names are normalised before the comparison. That is how the entries_data rows ask for
        // "img/001.jpg" and "a/b.png" and get the entries stored as ".\img\001.jpg" and
        // "a//b.png".
        if (!entry.bytesSent || ArchiveAnswers::normalisedPath(ComicArchive::displayName(entry)) != name)
            return true;
        found = entry.bytes;
        return false;
    });
    return found;
}

} // namespace

class TestPageImages : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Exactly 52428800 bytes (50 MiB). entries_data expects an entry of this size to be read whole
    // and one byte more to come back empty, in zip and gzip tar alike.
    const QByteArray m_exact = QByteArray(52428800, 'z');
    // Kept as a member so that entries can compare what it reads back from the damaged cut.tar.gz
    // with the bytes written into it.
    const QByteArray m_first = png(30, 20);

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        // Before the large fixtures, while the process's peak memory is still low.
        const QByteArray bomb = pngBomb(12000, 12000);
        // A 12000 x 12000 PNG would need about 549 MiB at four bytes a pixel. decodeScaled must
        // refuse it and return null, while the size is still read from its header. The peak may
        // then grow by less than 32 MiB (32 * 1024 KiB), so the pixels must never have been
        // allocated.
        const qint64 before = peakMemoryKiB();
        QVERIFY(PageImageLoader::decodeScaled(bomb).isNull());
        QCOMPARE(PageImageLoader::imageSizeFromBytes(bomb), QSize(12000, 12000));
        QVERIFY(peakMemoryKiB() - before < 32 * 1024);

        QVERIFY(m_dir.isValid());
        // One byte past the 50 MiB entry, so each container holds one entry on each side of that
        // size.
        const QByteArray over = m_exact + 'z';
        // The zip holds the non-UTF-8 name, both limit-sized entries, an empty entry, and two
        // entries under the same path with different contents, so readEntry's choice between
        // duplicates can be checked.
        QVERIFY(writeZip(path("a.zip"), {{"p/1.png", png(30, 20)}, {GbkName, png(40, 10)}, {"exact.bin", m_exact},
                                         {"over.bin", over}, {"empty.bin", ""}, {"img/a.png", "A"}, {"img/a.png", "B"}}, 1));
        QVERIFY(writeArchive(path("big.tar.gz"), "tar.gz", {{"exact.bin", m_exact}, {"over.bin", over}}));
        // "x::y." puts the "::" separator inside the container's own file name, so archive sources
        // must split at the last "::". The entries add backslash and doubled-slash paths, a
        // directory named like a later file, and an empty "dup" before a filled one.
        for (const char *kind : {"7z", "tar", "tar.gz"})
            QVERIFY(writeArchive(path(QStringLiteral("x::y.") + kind), kind,
                                 {{"1", "one"}, {"2", "two"}, {"3", "three"}, {".\\img\\001.jpg", "win"}, {"a//b.png", "ab"},
                                  {"pics", "", true}, {"pics", "file"}, {"dup", ""}, {"dup", "later"}, {"img/2.png", png(10, 50)}}));
        // A damaged last entry: a gzip stream cut short inside 3.png.
        QByteArray noise(300000, '\0');
        // Pseudo-random bytes from a fixed seed, the same on every run, barely shrink under gzip.
        // The 3.png entry therefore fills most of the compressed file, and halving the file cuts
        // inside it while 1.png and 2.png stay whole.
        quint32 seed = 1;
        for (char &c : noise)
            c = char((seed = seed * 1664525u + 1013904223u) >> 24);
        QVERIFY(writeArchive(path("cut.tar.gz"), "tar.gz", {{"1.png", m_first}, {"2.png", png(20, 30)}, {"3.png", noise}}));
        QFile cut(path("cut.tar.gz"));
        QVERIFY(cut.resize(cut.size() / 2));
        // 1500 x 3000 is taller than it is wide, so the 2048 box limits it by height.
        QImage tall(1500, 3000, QImage::Format_RGB32);
        tall.fill(Qt::gray);
        // words.png carries a picture's name but holds plain text, so it must be judged by its
        // content. huge.svg declares 90000 x 60000 pixels but draws only a 9 x 6 rectangle.
        const QPair<const char *, QByteArray> files[] = {{"page.png", png(800, 600)}, {"wide.png", png(4096, 1024)},
            {"fits.png", png(2048, 100)}, {"tall.jpg", encodedImage(tall, "JPEG", 80)}, {"words.png", "plain words"},
            {"huge.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='90000' height='60000'><rect width='9' height='6'/></svg>"}};
        for (const auto &f : files) {
            QFile file(path(f.first));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(f.second) == f.second.size());
        }
    }

    // "path|page|dpi|valid" of a "pdf://" source, "container|entry" of the others.
    void parseSource_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("parts");
        auto row = [](const char *name, const char *source, const char *parts) { QTest::newRow(name) << source << parts; };
        // The valid flag is 1 only with a path, a page and a dpi above zero. A missing page reads
        // as -1, and a missing query gives an empty path too.
        row("pdf", "pdf:///books/a.pdf?page=3&dpi=150", "/books/a.pdf|3|150|1");
        row("pdf, no page", "pdf:///a.pdf?dpi=150", "/a.pdf|-1|150|0");
        row("pdf, zero dpi", "pdf:///a.pdf?page=0&dpi=0", "/a.pdf|0|0|0");
        row("pdf, no query", "pdf:///a.pdf", "|-1|0|0");
        row("pdf, empty path", "pdf://?page=1&dpi=72", "|1|72|0");
        // The query starts at the last '?', so a '?' inside the file name stays part of the path.
        row("pdf, ? in the file name", "pdf:///b/why?.pdf?page=4&dpi=72", "/b/why?.pdf|4|72|1");
        row("pdf, upper-case scheme", "PDF:///a.pdf?page=1&dpi=72", "|-1|0|0");
        row("zip splits at the first ::", "zip:///b/book.epub::OEBPS/a::b.png", "/b/book.epub|OEBPS/a::b.png");
        row("zipraw splits at the last ::", "zipraw:///b/x::y.cbz::cC8xLnBuZw==", "/b/x::y.cbz|cC8xLnBuZw==");
        row("zip without ::", "zip:///b/book.epub", "|");
        row("zip, upper-case scheme", "ZIP:///x.zip::a.png", "|");
        // Archive entry names travel as base64 and come back decoded; the next row shows a decoded
        // name ending at its first NUL byte.
        row("archive splits at the last ::", "archive:///b/x::y.cbr::aW1nLzIucG5n", "/b/x::y.cbr|img/2.png");
        row("archive name cut at NUL", "archive:///a.cbr::YQBi", "/a.cbr|a");
        row("archive without ::", "archive:///a.cbr", "|");
    }
    void parseSource()
    {
        QFETCH(QString, source);
        QString parts;
        // The routing ignores case on purpose, so the upper-case rows still reach the parsers and
        // must be turned down there.
        if (source.startsWith("pdf", Qt::CaseInsensitive)) {
            const PdfPageUrl url = PdfPageLoader::parsePdfUrl(source);
            parts = QStringList{url.path, QString::number(url.page), QString::number(url.dpi),
                                QString::number(url.valid)}.join('|');
        } else {
            // Every source that does not start with "archive" goes to parseZipUrl, which handles
            // both zip and zipraw.
            const EntryRef ref = source.startsWith("archive") ? ComicArchive::parseArchiveUrl(source)
                                                              : ComicArchive::parseZipUrl(source);
            parts = ref.containerPath + '|' + ref.entryName;
        }
        QTEST(parts, "parts");
    }

    // What the reader is told a picture is called when it is left out: its
    // name in the book, never where the library keeps it.
    void pictureName_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("name");
        auto row = [](const char *name, const QString &source, const QString &shown) {
            QTest::newRow(name) << source << shown;
        };
        // page=2 is shown as page=3: the shown page number counts from one.
        row("pdf page", "pdf:///data/4f2a/b.pdf?page=2&dpi=96", "b.pdf#page=3");
        row("zip entry", "zip:///data/4f2a/book.epub::OEBPS/img/a::b.png", "OEBPS/img/a::b.png");
        row("zipraw, GBK name", "zipraw:///data/4f2a/book.cbz::" + GbkName.toBase64(),
            QString::fromUtf8("\u7b2c2\u9875.png"));
        row("archive entry", "archive:///data/4f2a/x::y.cbr::aW1nLzIucG5n", "img/2.png");
        // A plain path yields only its file name, dropping the folders.
        row("extracted file", "/data/4f2a/images-1/000002.jpg", "000002.jpg");
    }
    void pictureName()
    {
        QFETCH(QString, source);
        QTEST(PageImageLoader::pictureName(source), "name");
    }

    // The natural size, and the decoded size in the 2048 x 2048 box.
    void sources_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QSize>("natural");
        QTest::addColumn<QSize>("decoded");
        // (-1, -1) means no size could be read. A failed load returns a null image, whose size is
        // (0, 0).
        const QSize none(-1, -1);
        // Each picture is fitted to the 2048 box with its aspect kept, rounded down. Here 800 x
        // 600 times 2.56 gives 2048 x 1536. For 10 x 50, 2048 / 50 = 40.96 and 10 * 40.96 = 409.6
        // becomes 409; for 30 x 20 and the drawing, 1365.3 becomes 1365.
        QTest::newRow("small file scaled up") << path("page.png") << QSize(800, 600) << QSize(2048, 1536);
        QTest::newRow("wide file scaled down") << path("wide.png") << QSize(4096, 1024) << QSize(2048, 512);
        // Already 2048 wide, so it is decoded unchanged.
        QTest::newRow("file that fits") << path("fits.png") << QSize(2048, 100) << QSize(2048, 100);
        QTest::newRow("tall jpeg scaled down") << path("tall.jpg") << QSize(1500, 3000) << QSize(1024, 2048);
        // A drawing is drawn at the decoded size, whatever size it declares.
        QTest::newRow("svg declaring many pixels") << path("huge.svg") << QSize(90000, 60000) << QSize(2048, 1365);
        QTest::newRow("not an image") << path("words.png") << none << QSize(0, 0);
        QTest::newRow("zip") << "zip://" + path("a.zip") + "::p/1.png" << QSize(30, 20) << QSize(2048, 1365);
        QTest::newRow("zipraw, non-UTF-8 name") << "zipraw://" + path("a.zip") + "::" + GbkName.toBase64()
                                                << QSize(40, 10) << QSize(2048, 512);
        QTest::newRow("zip, missing entry") << "zip://" + path("a.zip") + "::p/9.png" << none << QSize(0, 0);
        QTest::newRow("archive with :: in its name") << "archive://" + path("x::y.7z") + "::" + QByteArray("img/2.png").toBase64()
                                                     << QSize(10, 50) << QSize(409, 2048);
        // An upper-case prefix is not a source scheme, so the whole string is taken as a file path
        // that does not exist.
        QTest::newRow("upper-case prefix is a file") << "ZIP://" + path("a.zip") + "::p/1.png" << none << QSize(0, 0);
        QTest::newRow("missing file") << path("nothing.png") << none << QSize(0, 0);
    }
    void sources()
    {
        QFETCH(QString, source);
        QTEST(PageImageLoader::imageSize(source), "natural");
        QTEST(PageImageLoader::loadImage(source).size(), "decoded");
    }

    // A drawing's size that no helper could read (none started) is not
    // kept for the session: read once a helper can.
    void drawingSizeWithoutHelper()
    {
        QFile drawing(path("centimetres.svg"));
        QVERIFY(drawing.open(QIODevice::WriteOnly)
                && drawing.write("<svg xmlns='http://www.w3.org/2000/svg' width='5cm' height='2cm'/>") > 0);
        drawing.close();
        // The helper path points at a file that does not exist, so no helper can start and the
        // size in centimetres cannot be read.
        DecodeService::setHelperPath(path("gone/harbour-quillora-decode"));
        QCOMPARE(PageImageLoader::imageSize(drawing.fileName()), QSize(-1, -1));
        // With the build's helper restored, the same file must now give a size. That shows the
        // failed (-1, -1) answer was not cached.
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        QVERIFY(PageImageLoader::imageSize(drawing.fileName()).width() > 0);
    }

    // The size from a head read block by block: a raster's from its header,
    // a drawing's from all of it however far past the probe it runs.
    void sizeFromHead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("natural");
        const QByteArray open = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"480\">";
        const QByteArray rect = "<rect width=\"9\" height=\"9\"/>";
        QTest::newRow("raster") << png(30, 20) << QSize(30, 20);
        QTest::newRow("drawing within the probe") << open + rect + "</svg>" << QSize(640, 480);
        // 20000 rectangles of 28 bytes make about 560000 bytes before "</svg>", yet the size is
        // still read. The 300000-rectangle row, about 8.4 million bytes, gives (-1, -1).
        QTest::newRow("drawing past the probe") << open + rect.repeated(20000) + "</svg>" << QSize(640, 480);
        QTest::newRow("drawing past the guard") << open + rect.repeated(300000) + "</svg>" << QSize(-1, -1);
    }
    void sizeFromHead()
    {
        QFETCH(QByteArray, bytes);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        // The read callback copies up to max bytes from the buffer and returns how many it copied,
        // which is 0 once the buffer is exhausted.
        const auto read = [&buffer](char *data, int max) { return int(buffer.read(data, max)); };
        QTEST(PageImageLoader::imageSizeFromHead(read, 64 * 1024, 16 * 1024), "natural");
    }

    // A spare buffer of the decoded size and format takes the pixels that
    // come on the helper's socket (larger ones come in its shared memory).
    void decodeIntoSpare()
    {
        const QByteArray bytes = png(30, 20);
        const QImage plain = PageImageLoader::decodeDrawn(bytes, QSize(60, 40));
        QImage spare(plain.size(), plain.format());
        // The address is taken before spare is moved away. Equal pixels plus the same address
        // prove the decode wrote into that buffer rather than a new one.
        const uchar *bits = spare.constBits();
        const QImage reused = PageImageLoader::decodeDrawn(bytes, QSize(60, 40), QRect(), std::move(spare));
        QVERIFY(!plain.isNull());
        QVERIFY(reused == plain && reused.constBits() == bits);
    }

    // Decoded at the drawn size, or only the visible part of it, looking as
    // the whole picture scaled to that size does.
    void decodeDrawn_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("drawn");
        QTest::addColumn<QRect>("visible");
        QTest::addColumn<QSize>("decoded");
        // One JPEG page used by several rows at different drawn sizes.
        const QByteArray page = encodedImage(scene(1400, 2000), "JPEG", 90);
        QTest::newRow("comic page, large phone") << page << QSize(1040, 1486) << QRect() << QSize(1040, 1486);
        QTest::newRow("comic page, small phone") << page << QSize(520, 743) << QRect() << QSize(520, 743);
        QTest::newRow("picture enlarged") << encodedImage(scene(300, 200), "PNG") << QSize(900, 600) << QRect()
                                          << QSize(900, 600);
        QTest::newRow("aspect as drawn") << encodedImage(scene(200, 200), "PNG") << QSize(300, 150) << QRect()
                                         << QSize(300, 150);
        QTest::newRow("part of a tall strip") << page << QSize(1040, 1486) << QRect(0, 900, 1040, 586)
                                              << QSize(1040, 586);
        // The visible rect (-50, 800, 900, 600) meets the drawn area (0, 0, 700, 1000) over x 0 to
        // 700 and y 800 to 1000, so 700 x 200 comes back.
        QTest::newRow("part reaching past the picture") << page << QSize(700, 1000) << QRect(-50, 800, 900, 600)
                                                        << QSize(700, 200);
        // The rect starts at y 1000, the drawn area's bottom edge, so nothing overlaps and an
        // empty image is expected.
        QTest::newRow("nothing visible") << page << QSize(700, 1000) << QRect(0, 1000, 700, 50) << QSize(0, 0);
    }
    void decodeDrawn()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, drawn);
        QFETCH(QRect, visible);
        QFETCH(QSize, decoded);
        const QImage image = PageImageLoader::decodeDrawn(bytes, drawn, visible);
        QCOMPARE(image.size(), decoded);
        if (decoded.isEmpty())
            return;
        // The reference is the whole picture scaled smoothly to the drawn size, cut to the same
        // part. A mean difference under 4 shows the partial decode matches it.
        const QRect part = visible.isEmpty() ? QRect(QPoint(0, 0), drawn) : visible & QRect(QPoint(0, 0), drawn);
        const QImage whole = madeOnPoolThread([&] {
            return QImage::fromData(bytes).scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        });
        const double off = meanDifference(image, whole.copy(part));
        QVERIFY2(off < 4.0, qPrintable(QString::number(off)));
    }

    // The bytes of the last of the entries read in turn from one container.
    void entries_data()
    {
        QTest::addColumn<QString>("container");
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QByteArray>("last");
        QTest::newRow("zip, exactly 50 MiB") << "a.zip" << QStringList{"exact.bin"} << m_exact;
        // An entry over the limit comes back empty, just like a missing one.
        QTest::newRow("zip, one byte more") << "a.zip" << QStringList{"over.bin"} << QByteArray();
        QTest::newRow("zip, empty") << "a.zip" << QStringList{"empty.bin"} << QByteArray();
        QTest::newRow("zip, first of duplicates") << "a.zip" << QStringList{"img/a.png"} << QByteArray("A");
        // Name lookup is case-sensitive, so "IMG/a.png" finds nothing.
        QTest::newRow("zip, case-sensitive") << "a.zip" << QStringList{"IMG/a.png"} << QByteArray();
        for (const char *kind : {"7z", "tar", "tar.gz"}) {
            QTest::addRow("%s in order", kind) << QStringLiteral("x::y.") + kind << QStringList{"1", "2", "3"} << QByteArray("three");
            // Reading "3" and then "1" checks that an archive can be read backwards, not only
            // front to back.
            QTest::addRow("%s backwards", kind) << QStringLiteral("x::y.") + kind << QStringList{"3", "1"} << QByteArray("one");
        }
        QTest::newRow("backslashes") << "x::y.tar" << QStringList{"img/001.jpg"} << QByteArray("win");
        QTest::newRow("doubled slash") << "x::y.tar" << QStringList{"a/b.png"} << QByteArray("ab");
        QTest::newRow("directory skipped") << "x::y.tar" << QStringList{"pics"} << QByteArray("file");
        QTest::newRow("empty skipped") << "x::y.7z" << QStringList{"dup"} << QByteArray("later");
        QTest::newRow("missing") << "x::y.tar" << QStringList{"nope"} << QByteArray();
        // Entries before the damaged one are still read, even after a later entry.
        QTest::newRow("earlier entry past a damaged one") << "cut.tar.gz" << QStringList{"2.png", "1.png"} << m_first;
        QTest::newRow("archive, exactly 50 MiB") << "big.tar.gz" << QStringList{"exact.bin"} << m_exact;
        QTest::newRow("archive, one byte more") << "big.tar.gz" << QStringList{"over.bin"} << QByteArray();
    }
    void entries()
    {
        QFETCH(QString, container);
        QFETCH(QStringList, reads);
        const QString file = path(container);
        // Zip entries are read directly by name; other containers go through the archiveEntry
        // walk.
        const bool zip = container.endsWith(".zip");
        QByteArray bytes;
        for (const QString &entry : reads)
            bytes = zip ? ZipImageLoader::readEntry(file, entry, false) : archiveEntry(file, entry);
        QTEST(bytes, "last");
        if (zip)
            QCOMPARE(ZipImageLoader::readEntry(file, reads.last().toUtf8().toBase64(), true), bytes);
        // A failed search leaves the helper usable.
        QCOMPARE(archiveEntry(path("x::y.tar"), "2"), QByteArray("two"));
    }

    // A comic's pages read in turn, each handed back for the next as a
    // reader does: the helper that holds the archive reads them by name,
    // a book replaced at its path is read anew, never from the archive
    // held, and a helper gone is replaced by one sent the file.
    void comicPagesInTurn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("steps");
        for (const char *kind : {"zip", "7z", "tar.gz"}) {
            QTest::addRow("%s, read on and back", kind) << kind << QStringList{"1", "2", "3", "2"};
            QTest::addRow("%s, replaced between pages", kind) << kind << QStringList{"1", "2", "replace", "2", "1"};
            QTest::addRow("%s, its helper gone between pages", kind) << kind << QStringList{"1", "leave", "2", "3"};
        }
    }
    void comicPagesInTurn()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, steps);
        const QString file = path(QStringLiteral("turns.") + kind);
        // Page n of each edition in a colour of its own.
        const auto colour = [](int edition, int page) { return QColor::fromHsv((edition * 3 + page) * 40 % 360, 255, 200); };
        // Written beside, then renamed over the book: another file in its place.
        const auto write = [&](int edition) {
            QVector<FixtureEntry> pages;
            for (int n = 1; n <= 3; ++n) {
                QImage page(300, 400, QImage::Format_RGB32);
                page.fill(colour(edition, n));
                pages.append({QByteArray::number(n) + ".png", encodedImage(page, "PNG")});
            }
            const QString written = file + QStringLiteral(".new");
            return (kind == QLatin1String("zip") ? writeZip(written, pages) : writeArchive(written, kind, pages))
                && std::rename(QFile::encodeName(written).constData(), QFile::encodeName(file).constData()) == 0;
        };
        int edition = 0;
        QVERIFY(write(edition));
        QImage last;
        for (const QString &step : steps) {
            if (step == QLatin1String("replace")) {
                QVERIFY(write(++edition));
                continue;
            }
            if (step == QLatin1String("leave")) {
                // A 100 ms idle time lets the helper exit. QTRY_COMPARE waits until none is
                // running, and 5000 is set back for the later steps.
                DecodeService::setIdleTime(100);
                QTRY_COMPARE(HelperProcess::running(), 0);
                DecodeService::setIdleTime(5000);
                continue;
            }
            ImageDecode::Options options;
            // The box equals the 300 x 400 pages, so they are decoded without scaling.
            options.fit = DecodeWire::Fit::Box;
            options.box = QSize(300, 400);
            // The previous page's image is handed back as a buffer to reuse, as a reader turning
            // pages does.
            options.reuse = std::move(last);
            options.recycled = true;
            const QString source = QStringLiteral("archive://") + file + QStringLiteral("::")
                + QString::fromLatin1((step + QStringLiteral(".png")).toUtf8().toBase64());
            const ImageDecode::Result result = ComicArchive::decodePage(source, std::move(options));
            QCOMPARE(result.image.size(), QSize(300, 400));
            for (const QPoint &at : {QPoint(0, 0), QPoint(299, 399)})
                QCOMPARE(result.image.pixel(at) | 0xff000000u, colour(edition, step.toInt()).rgb());
            last = result.image;
        }
    }

    // Five zips and five tars are each read twice in turn, with a missing zip tried each round.
    // Open files under the temporary folder must stay at six or fewer, however many containers
    // have been read.
    void handlesBounded()
    {
        QVERIFY(QDir(m_dir.path()).mkdir("many"));
        const QString many = path("many/");
        for (int i = 0; i < 5; ++i) {
            QVERIFY(writeZip(many + QString::number(i) + ".zip", {{"p", "z"}}));
            QVERIFY(writeArchive(many + QString::number(i) + ".tar", "tar", {{"p", "t"}}));
        }
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(ZipImageLoader::readEntry(many + QString::number(i % 5) + ".zip", "p", false), QByteArray("z"));
            QCOMPARE(archiveEntry(many + QString::number(i % 5) + ".tar", "p"), QByteArray("t"));
            QVERIFY(ZipImageLoader::readEntry(many + "missing.zip", "p", false).isEmpty());
            QVERIFY(openFilesBelow(m_dir.path()) <= 6);
        }
        const int open = openFilesBelow(many);
        // Releasing 4.zip must close at least one handle. A path that was never read is released
        // too, with nothing held for it.
        ZipImageLoader::releaseZip(many + "4.zip");
        ZipImageLoader::releaseZip(many + "never-read.zip");
        // The archives are opened by the helper alone.
        QVERIFY(openFilesBelow(many) <= open - 1);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestPageImages)
#include "tst_pageimages.moc"
