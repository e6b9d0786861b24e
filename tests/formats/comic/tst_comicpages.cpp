// Which pages a comic keeps, in every container, imported through the core:
// a page is left out for what its picture takes, never for packing well;
// ZIP64 archives and archives after other bytes are read as unzip reads them.

#include "chapterinfo.h"
#include "coresession.h"
#include "dbtestutils.h"
#include "imagefixtures.h"
#include "importoutcome.h"
#include "rarfixture.h"
#include "readingpages.h"
#include "unifiedparagraphdao.h"

#include <QtEndian>
#include <QtTest>

using Entries = QVector<FixtureEntry>;
Q_DECLARE_METATYPE(Entries)

namespace {

const QRgb Last = qRgb(30, 60, 200);

// Flat pages: they pack to almost nothing in a compressed container. PNG at
// quality 100 is stored without compression.
Entries flatPages(int count, const char *format, QSize size)
{
    Entries pages;
    for (int i = 1; i <= count; ++i) {
        QImage page(size, QImage::Format_RGB32);
        page.fill(i == count ? Last : qRgb(200, 40 + i, 40));
        pages.append({QByteArray("p") + QByteArray::number(i) + '.' + QByteArray(format).toLower(),
                      encodedImage(page, format, 100)});
    }
    return pages;
}

// A small picture followed by more bytes than it takes, and a picture larger
// than any page is decoded at, between two real pages.
Entries hostilePages()
{
    Entries pages = flatPages(2, "PNG", QSize(60, 90));
    QImage small(8, 12, QImage::Format_RGB32);
    small.fill(Qt::red);
    pages.insert(1, {"p1a.png", encodedImage(small, "PNG") + QByteArray(10 << 20, '\0')});
    pages.insert(2, {"p1b.png", pngBomb(20000, 10000)});
    return pages;
}

// Bytes of a page whose header declares a picture that would take them
// all, then nothing it could decode: bytes written unpacking it are wasted.
constexpr int kUndecodedPageBytes = 6 << 20;
Entries undecodedPages(int count)
{
    Entries pages;
    const QByteArray header = pngBomb(3000, 3000).left(33);
    for (int i = 1; i <= count; ++i)
        pages.append({QByteArray("p") + QByteArray::number(i) + ".png", header + QByteArray(kUndecodedPageBytes - 33, '\0')});
    return pages;
}

// Bytes this process has written so far.
qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return 0;
}

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out.append(char(value & 0xff));
    return out;
}

// minizip writes no ZIP64 end for a small archive; zip and 7z write one for
// more than 65,535 entries, before the classic end record, which then counts
// 0xFFFF of them.
QByteArray withZip64End(const QByteArray &zip, quint64 entries)
{
    const int end = zip.size() - 22;
    if (end < 0 || !zip.mid(end).startsWith("PK\x05\x06"))
        return QByteArray();
    const quint32 directorySize = qFromLittleEndian<quint32>(zip.constData() + end + 12);
    const quint32 directoryAt = qFromLittleEndian<quint32>(zip.constData() + end + 16);
    const QByteArray record = QByteArray("PK\x06\x06", 4) + littleEndian(44, 8) + littleEndian(45, 2)
                              + littleEndian(45, 2) + littleEndian(0, 8) + littleEndian(entries, 8)
                              + littleEndian(entries, 8) + littleEndian(directorySize, 8) + littleEndian(directoryAt, 8);
    const QByteArray locator = QByteArray("PK\x06\x07", 4) + littleEndian(0, 4) + littleEndian(quint64(end), 8)
                               + littleEndian(1, 4);
    QByteArray classic = zip.mid(end);
    classic.replace(8, 4, "\xff\xff\xff\xff");
    return zip.left(end) + record + locator + classic;
}

bool write(const QString &path, const QString &kind, const Entries &entries)
{
    if (kind == "rar")
        return writeRar4(path, entries);
    if (kind.startsWith("zip of ")) {
        // Notes first, the pages last: only a directory read to its end finds them.
        Entries all;
        const int count = kind.mid(7).toInt();
        for (int i = 0; all.size() < count - entries.size(); ++i)
            all.append({QByteArray("notes/") + QByteArray::number(i) + ".txt", "x"});
        return writeZip(path, all + entries, 0);
    }
    if (kind != "zip" && kind != "zip64" && kind != "prefixed zip")
        return writeArchive(path, kind, entries);
    Entries all = entries;
    // One entry more than the classic end record counts.
    for (int i = 0; kind == "zip64" && all.size() < 65536; ++i)
        all.append({QByteArray("notes/") + QByteArray::number(i) + ".txt", "x"});
    if (!writeZip(path, all))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    file.close();
    if (kind == "zip64") {
        const QByteArray zip64 = withZip64End(bytes, quint64(all.size()));
        return !zip64.isEmpty() && Paths::writeFile(path, zip64);
    }
    return kind == "zip" || Paths::writeFile(path, "#" + bytes);
}

}

class TestComicPages : public QObject, private CoreSession
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(open()); }
    void cleanup() { close(); }

    void pages_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<Entries>("entries");
        // Kept page sizes, "out" for a page left out; or the import's refusal.
        QTest::addColumn<QString>("expected");

        const struct { const char *kind, *suffix; } containers[] = {
            {"zip", "cbz"}, {"7z", "cb7"}, {"tar.gz", "cbt"}, {"tar", "cbt"}, {"rar", "cbr"}};
        for (const auto &c : containers) {
            QTest::addRow("uncompressed PNG pages, %s", c.kind)
                << c.kind << c.suffix << flatPages(12, "PNG", QSize(800, 1000)) << "800x1000*12";
            QTest::addRow("BMP scans, %s", c.kind)
                << c.kind << c.suffix << flatPages(20, "BMP", QSize(700, 1000)) << "700x1000*20";
            QTest::addRow("pages beyond their pictures, %s", c.kind)
                << c.kind << c.suffix << hostilePages() << "60x90 out*2 60x90";
        }
        // Unpacked, each would be written whole: the first two do not decode.
        QTest::newRow("pages declaring pictures they do not hold, 7z")
            << "7z" << "cb7" << undecodedPages(10) << "CB7 中没有可解码的图片";
        QTest::newRow("pages declaring pictures they do not hold, tar.gz")
            << "tar.gz" << "cbt" << undecodedPages(10) << "CBT 中没有可解码的图片";
        QTest::newRow("ZIP64 of 65536 entries") << "zip64" << "cbz" << flatPages(3, "PNG", QSize(60, 90))
                                                << "60x90*3";
        // minizip ends a directory of 65,535 entries with the classic end record alone.
        for (int count : {65534, 65535, 65536, 100000})
            QTest::addRow("ZIP of %d entries", count) << QStringLiteral("zip of %1").arg(count) << "cbz"
                                                      << flatPages(3, "PNG", QSize(60, 90)) << "60x90*3";
        QTest::newRow("a byte before the ZIP") << "prefixed zip" << "cbz" << flatPages(3, "PNG", QSize(60, 90))
                                               << "60x90*3";
    }

    void pages()
    {
        QFETCH(QString, kind);
        QFETCH(QString, suffix);
        QFETCH(Entries, entries);
        QFETCH(QString, expected);
        const QString path = env->root() + "/book." + suffix;
        QVERIFY(write(path, kind, entries));
        const qint64 written = bytesWritten();
        const QString outcome = importOutcome(*core, path);
        if (!expected.front().isDigit()) {
            QCOMPARE(outcome, expected);
            QVERIFY2(bytesWritten() - written < 3 * kUndecodedPageBytes,
                     qPrintable(QString::number(bytesWritten() - written)));
            return;
        }
        QCOMPARE(outcome, QStringLiteral("ok"));

        const QString id = md5Hex(path);
        const QString chapter = DbTestUtils::column("SELECT id FROM chapter_info WHERE novel_id = ?", id).value(0);
        // Runs of equal pages as "<item>*<count>".
        QStringList got;
        QString run;
        int count = 0;
        const auto flush = [&] {
            if (count > 0)
                got << (count > 1 ? run + '*' + QString::number(count) : run);
        };
        for (const Paragraph &page : UnifiedParagraphDao().loadParagraphs(id, chapter)) {
            const QString item = page.imageId.isEmpty() ? QStringLiteral("out")
                                                        : QStringLiteral("%1x%2").arg(page.imageWidth).arg(page.imageHeight);
            if (item != run) {
                flush();
                run = item;
                count = 0;
            }
            ++count;
        }
        flush();
        QCOMPARE(got.join(' '), expected);

        // The last page is shown from what the import kept.
        const QImage last = readingPage(*core, id, chapter, -1);
        QCOMPARE(QColor(last.pixel(last.width() / 2, last.height() / 2)).name(), QColor(Last).name());
    }
};

QTEST_MAIN(TestComicPages)
#include "tst_comicpages.moc"
