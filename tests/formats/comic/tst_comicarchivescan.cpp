// The single pass over RAR, 7z and tar comic archives: names, limits,
// ComicInfo.xml, size probing and page order, under LANG=C and C.UTF-8.

#include "bookidentity.h"
#include "cbrparser.h"
#include "comicarchive.h"
#include "helperprocess.h"
#include "paths.h"
#include "rarfixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <clocale>
#include <csignal>

using Entries = QVector<FixtureEntry>;
Q_DECLARE_METATYPE(Entries)

namespace {

// The entries of a walk, and the CPU each of its parts is allowed: one
// entry's unpacking fits, unpacking half of them does not.
constexpr int kWalked = 64;
constexpr int kPartCpu = 100 * DecodeWire::kSlowdown;

const QByteArray Png = [] {
    QImage image(8, 12, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return encodedImage(image, "PNG");
}();

// A ustar header whose base-256 size field declares bytes that never follow.
QByteArray hugeTarHeader(qint64 size)
{
    QByteArray header(512, '\0');
    header.replace(0, 5, "x.jpg").replace(100, 7, "0000644").replace(257, 8, QByteArray("ustar\0" "00", 8));
    char field[12] = {char(0x80)};
    qToBigEndian<quint64>(quint64(size), field + 4);
    header.replace(124, 12, QByteArray(field, 12)).replace(148, 8, "        ")[156] = '0';
    int sum = 0;
    for (char c : header)
        sum += quint8(c);
    return header.replace(148, 7, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0');
}

// Flat pictures, each its own colour, padded to bytes: runs that pack into a
// few bytes, as scanned pages kept as BMP do, of a whole number of MiB.
Entries flatBmps(int count, int bytes)
{
    Entries pages;
    for (int i = 0; i < count; ++i) {
        QImage page(QSize(100, bytes / 1600 + 1), QImage::Format_RGB32);
        page.fill(qRgb(10 * i, 200, 40));
        const QByteArray bmp = encodedImage(page, "BMP");
        pages.append({QByteArray("p") + QByteArray::number(i) + ".bmp", bmp + QByteArray(qMax(0, bytes - bmp.size()), '\0')});
    }
    return pages;
}

// GNU tar's sparse entries: each file's picture, then a hole to its size.
bool writeSparseTar(const QString &archive, const Entries &entries, qint64 size)
{
    const QString folder = archive + QStringLiteral(".files");
    QStringList arguments{"--sparse", "-cf", archive, "-C", folder};
    for (const FixtureEntry &entry : entries) {
        QFile file(folder + '/' + entry.name);
        if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(entry.data) != entry.data.size()
            || !file.resize(size))
            return false;
        arguments << QString::fromUtf8(entry.name);
    }
    return QProcess::execute(QStringLiteral("tar"), arguments) == 0;
}

}

class TestComicArchiveScan : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int scans = 0;

    // "name=file:width ..." and the ComicInfo bytes, or the error; every
    // file in the image folder must be a kept page.
    QString scan(const QString &kind, const Entries &entries, const char *locale = "C.UTF-8", int cut = 0)
    {
        const QString archive = dir.path() + QStringLiteral("/%1.archive").arg(++scans);
        const QString images = dir.path() + QStringLiteral("/images-%1").arg(scans);
        if (!QDir().mkpath(images)
            || !(kind == "huge" ? Paths::writeFile(archive, hugeTarHeader(21LL << 30))
                 : kind == "sparse" ? writeSparseTar(archive, entries, 50 << 20)
                 : kind == "rar" ? writeRar4(archive, entries) : writeArchive(archive, kind, entries)))
            return "not written";
        QFile::resize(archive, QFileInfo(archive).size() - cut);
        setlocale(LC_ALL, locale);
        QLocale::setDefault(qstrcmp(locale, "C") == 0 ? QLocale::c() : QLocale::system());
        QVector<CbrImageEntry> kept;
        QByteArray xml;
        QString error;
        const bool ok = CbrParser::scanArchive("CBT", archive, images, xml, kept, error);
        setlocale(LC_ALL, "C.UTF-8");
        QLocale::setDefault(QLocale::system());
        QStringList out;
        for (const CbrImageEntry &e : kept)
            out << (e.leftOut ? QString::fromUtf8(e.name) + QStringLiteral("=left out")
                              : QStringLiteral("%1=%2:%3").arg(QString::fromUtf8(e.name), QFileInfo(e.filePath).fileName())
                                    .arg(e.width));
        if (QDir(images).entryList(QDir::Files).size()
            != std::count_if(kept.cbegin(), kept.cend(), [](const CbrImageEntry &e) { return !e.leftOut; }))
            return "stray files";
        return ok ? (out + QStringList(QString::fromUtf8(xml))).join(' ').trimmed() : error;
    }

private slots:
    // Names are normalised and unsafe ones never written; Mac, hidden and
    // empty entries are skipped (still numbered), a repeated name is a page
    // of its own (the reader may have folded two names into one); natural
    // order and Chinese names whatever the container and the locale.
    void names_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("locale");
        for (const char *kind : {"7z", "tar", "ustar", "rar"}) {
            for (const char *locale : {"C", "C.UTF-8"})
                QTest::addRow("%s %s", kind, locale) << kind << QByteArray(locale);
        }
    }
    void names()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, locale);
        const Entries entries{{"../x.jpg", Png}, {"/abs/x.jpg", Png}, {"a/../b.jpg", Png}, {"./ch1\\p1.png", Png},
                              {"p10.png", Png}, {"p2.png", Png}, {"p1.png", Png}, {"p2.png", Png},
                              {"__MACOSX/p3.png", Png}, {"ch1/._p4.png", Png}, {"ch1/__macosx/p5.PNG", Png},
                              {"第1页.JPG", Png}, {"notes.txt", "text"}, {"scan.tif", Png}, {"empty.png", ""}};
        QCOMPARE(scan(kind, entries, locale.constData()),
                 QStringLiteral("ch1/__macosx/p5.PNG=000007.png:8 ch1/p1.png=000000.png:8 p1.png=000003.png:8 "
                                "p2.png=000002.png:8 p2.png=000004.png:8 p10.png=000001.png:8 scan.tif=000009.tif:8 "
                                "第1页.JPG=000008.jpeg:8"));
    }

    // Limits, damage, the ComicInfo.xml choice and pages of unknown size.
    void contents_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<int>("cut");
        QTest::addColumn<QString>("expected");

        Entries folders;
        for (int i = 0; i < 19999; ++i)
            folders.append({QByteArray("d") + QByteArray::number(i), {}, true});
        const Entries page{{"p.png", Png + QByteArray(1 << 20, 'x')}};
        QTest::newRow("20000 headers") << "tar" << folders + page << 0 << "p.png=000000.png:8";
        folders.append({"one more", {}, true});
        QTest::newRow("20001 headers, mostly folders") << "tar" << folders + page << 0 << "CBT 文件条目过多";
        QTest::newRow("declared 21 GiB, no data") << "huge" << Entries() << 0 << "CBT 文件解压后过大";
        QTest::newRow("truncated tar") << "tar" << page << 600000 << "CBT 文件已损坏或不完整（可能没有下载完），请重新获取该文件";
        QTest::newRow("subfolder ComicInfo, then top level") << "7z"
            << Entries{{"a/ComicInfo.xml", "sub"}, {"comicinfo.XML", "top"}, {"b/ComicInfo.xml", "other"}}
            << 0 << "top";
        QTest::newRow("only subfolder ComicInfo") << "7z"
            << Entries{{"a/ComicInfo.xml", "sub"}, {"b/ComicInfo.xml", "other"}} << 0 << "sub";
        QTest::newRow("unsized pages: small dropped, large kept") << "7z"
            << Entries{{"small.jpg", QByteArray(10240, 'j')}, {"large.jpg", QByteArray(5 << 20, 'j')}}
            << 0 << "large.jpg=000001.jpeg:-1";
        // Pages unpack to no more than their pictures take.
        QTest::newRow("sparse entries") << "sparse" << Entries{{"s1.png", Png}, {"s2.png", Png}}
            << 0 << "s1.png=left out s2.png=left out";
        QTest::newRow("declared beyond the whole archive") << "7z"
            << Entries{{"a.png", Png}, {"z.png", Png + QByteArray(30 << 20, '\0')}} << 0
            << "a.png=000000.png:8 z.png=left out";
        QTest::newRow("pages beyond what their pictures take") << "tar.gz"
            << Entries{{"z1.png", Png + QByteArray(10 << 20, '\0')}, {"z2.png", Png + QByteArray(10 << 20, '\0')}}
            << 0 << "z1.png=left out z2.png=left out";
        QByteArray noise(8 << 20, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        QTest::newRow("unpacked beyond what was read") << "7z"
            << Entries{{"z.png", Png + QByteArray(40 << 20, '\0')}, {"noise.bin", noise}} << 0 << "z.png=left out";
    }
    void contents()
    {
        QFETCH(QString, kind);
        QFETCH(Entries, entries);
        QFETCH(int, cut);
        QFETCH(QString, expected);
        QCOMPARE(scan(kind, entries, "C.UTF-8", cut), expected);
    }

    // The helper reading an archive sends no page bytes its picture's header
    // cannot justify, as the program would leave such a page out: a holed
    // or padded page costs its head, not its declared size.
    void justifiedBytes_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"zip", "7z", "tar.gz", "tar", "rar"})
            QTest::newRow(kind) << kind;
    }
    void justifiedBytes()
    {
        QFETCH(QString, kind);
        const QByteArray zeros(5 << 20, '\0');
        const Entries entries{{"within the slack.png", Png + QByteArray(3 << 20, '\0')},
                              {"beyond its pixels.png", Png + zeros},
                              {"no size told.png", zeros},
                              {"ComicInfo.xml", "<ComicInfo/>"},
                              {"beyond its pixels.txt", Png + zeros}};
        const QString archive = dir.path() + QStringLiteral("/%1.archive").arg(++scans);
        QVERIFY(kind == "rar" ? writeRar4(archive, entries)
                : kind == "zip" ? writeZip(archive, entries) : writeArchive(archive, kind, entries));
        DecodeWire::ArchivePart part;
        part.flags = DecodeWire::kWithBytes | DecodeWire::kProbed;
        part.payloadBytes = 64 << 20;
        ArchiveAnswers::Scan scan;
        QCOMPARE(DecodeService::scanArchive(archive, BookIdentity::key(BookIdentity::ofPath(archive)), part,
                                            "png\nxml", &scan).status,
                 DecodeService::Status::Done);
        QStringList sent;
        for (const ArchiveAnswers::Entry &entry : scan.entries) {
            if (entry.bytesSent)
                sent << QStringLiteral("%1:%2").arg(QString::fromUtf8(entry.name)).arg(entry.pixels.width());
        }
        QCOMPARE(sent.join(", "), QStringLiteral("within the slack.png:8, no size told.png:-1, ComicInfo.xml:-1"));
    }

    // One helper asked for the parts of a walk in any order, pages drawn
    // between them, reads each as asked: "N" a part from entry N (its first
    // entry's name, then "end" when the walk ends there), "dN" entry N drawn
    // (its colour's red), "all" the rest at once (entries, then how it ended),
    // "." a pause in which the helper reads on.
    void partsInAnyOrder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("cut");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("expected");
        // The third page too large to be read before it is asked (-1: none is).
        QTest::addColumn<int>("large");
        for (const char *kind : {"7z", "tar.xz", "tar", "rar"}) {
            QTest::addRow("in order, %s", kind) << kind << 0 << "0 1 2 3 4 5 6"
                                                << "p0 p1 p2 p3 p4 p5 none end" << -1;
            QTest::addRow("one asked again, %s", kind) << kind << 0 << "0 1 1 2" << "p0 p1 p1 p2" << -1;
            QTest::addRow("on past some, %s", kind) << kind << 0 << "0 1 4 5 6" << "p0 p1 p4 p5 none end" << -1;
            QTest::addRow("back to the start, %s", kind) << kind << 0 << "0 1 2 0 1" << "p0 p1 p2 p0 p1" << -1;
            QTest::addRow("pages drawn between, %s", kind) << kind << 0 << "0 1 d4 2 d0 3 all"
                                                           << "p0 p1 40 p2 0 p3 2:p4,p5 end" << -1;
            QTest::addRow("the rest at once, %s", kind)
                << kind << 0 << "0 1 all" << "p0 p1 4:p2,p3,p4,p5 end" << -1;
            QTest::addRow("past the end, %s", kind) << kind << 0 << "0 5 6" << "p0 p5 none end" << -1;
            QTest::addRow("in order, a large page, %s", kind)
                << kind << 0 << "0 . 1 . 2 . 3 4 5 6" << "p0 p1 p2 p3 p4 p5 none end" << 2;
            QTest::addRow("on past a large page, %s", kind) << kind << 0 << "0 . 1 . 3 4" << "p0 p1 p3 p4" << 2;
            QTest::addRow("pages drawn before a large page, %s", kind)
                << kind << 0 << "0 . 1 . d4 2 d0 3 all" << "p0 p1 40 p2 0 p3 2:p4,p5 end" << 2;
            QTest::addRow("the rest at once from a large page, %s", kind)
                << kind << 0 << "0 . 1 . all" << "p0 p1 1:p2" << 2;
        }
        // Cut inside the fifth entry's bytes: the damage is told with the part that meets it.
        QTest::newRow("cut, in order") << "tar" << 1 << "0 1 2 3 4" << "p0 p1 p2 p3 none damaged" << -1;
        QTest::newRow("cut, the rest at once") << "tar" << 1 << "0 1 all" << "p0 p1 2:p2,p3 damaged" << -1;
    }
    void partsInAnyOrder()
    {
        QFETCH(QString, kind);
        QFETCH(int, cut);
        QFETCH(QString, asked);
        QFETCH(QString, expected);
        QFETCH(int, large);
        Entries entries = flatBmps(6, 40000);
        if (large >= 0)
            entries[large] = flatBmps(large + 1, int(DecodeWire::kAheadEntryBytes) + 1024 * 1024).last();
        const QString archive = dir.path() + QStringLiteral("/%1.archive").arg(++scans);
        QVERIFY(kind == "rar" ? writeRar4(archive, entries) : writeArchive(archive, kind, entries));
        if (cut) {
            QFile file(archive);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const qint64 fifth = file.readAll().indexOf("p4.bmp");
            QVERIFY(fifth > 0 && QFile::resize(archive, fifth + 512 + 600));
        }
        const quint64 book = BookIdentity::key(BookIdentity::ofPath(archive));
        HelperProcess::endIdle();
        QStringList got;
        for (const QString &step : asked.split(' ')) {
            if (step == ".") {
                QTest::qWait(300);
                continue;
            }
            if (step.startsWith('d')) {
                const QByteArray name = entries[step.mid(1).toInt()].name;
                ImageDecode::Options options;
                options.fit = ImageDecode::Fit::Box;
                options.box = QSize(20, 20);
                const QImage drawn = ComicArchive::decodePage(
                    QStringLiteral("archive://%1::%2").arg(archive, QString::fromLatin1(name.toBase64())), options).image;
                got << (drawn.isNull() ? QStringLiteral("null")
                                      : QString::number(qRed(drawn.pixel(drawn.width() / 2, drawn.height() / 2))));
                continue;
            }
            DecodeWire::ArchivePart part;
            // "all" goes on after the last entry answered.
            part.first = step == "all" ? got.filter(QRegularExpression("^p")).last().mid(1).toInt() + 1 : step.toInt();
            part.flags = DecodeWire::kWithBytes;
            part.payloadBytes = step == "all" ? 1 << 20 : 1;
            ArchiveAnswers::Scan scan;
            QCOMPARE(DecodeService::scanArchive(archive, book, part, "bmp", &scan).status, DecodeService::Status::Done);
            QStringList names;
            for (const ArchiveAnswers::Entry &entry : scan.entries) {
                QVERIFY(entry.bytes == entries[entry.index].data);
                names << QString::fromUtf8(entry.name).section('.', 0, 0);
            }
            got << (step == "all" ? QStringLiteral("%1:%2").arg(names.size()).arg(names.join(','))
                                  : names.value(0, QStringLiteral("none")));
            if (scan.refusal == ArchiveAnswers::Refusal::Damaged)
                got << "damaged";
            else if (scan.refusal != ArchiveAnswers::Refusal::None)
                got << "refused";
            else if (scan.done)
                got << "end";
        }
        QCOMPARE(got.join(' '), expected);
    }

    // A walk brings every page's own bytes, also when pages of other sizes
    // were read before them into the same helper's memory, in parts and
    // ahead of the walk.
    void walkedBytes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<int>>("sizes");
        const QList<int> rising{60000, 120000, 250000, 400000, 700000, 900000, 1300000, 1500000};
        QList<int> falling = rising;
        std::reverse(falling.begin(), falling.end());
        const QList<int> mixed{900000, 50000, 800000, 60000, 1200000, 40000, 300000, 300000};
        for (const char *kind : {"7z", "tar", "zip", "rar"}) {
            QTest::addRow("rising, %s", kind) << kind << rising;
            QTest::addRow("falling, %s", kind) << kind << falling;
            QTest::addRow("mixed, %s", kind) << kind << mixed;
        }
    }
    void walkedBytes()
    {
        QFETCH(QString, kind);
        QFETCH(QList<int>, sizes);
        Entries entries;
        for (int i = 0; i < sizes.size(); ++i) {
            // Each page's bytes its own, to its end.
            QByteArray bytes = flatBmps(i + 1, sizes[i]).last().data;
            for (int at = 1000; at < bytes.size(); at += 4096)
                bytes[at] = char(i * 31 + at / 4096);
            entries.append({QByteArray("p") + QByteArray::number(i) + ".bmp", bytes});
        }
        const QString archive = dir.path() + QStringLiteral("/%1.archive").arg(++scans);
        QVERIFY(kind == "rar" ? writeRar4(archive, entries) : writeArchive(archive, kind, entries));
        HelperProcess::endIdle();
        QStringList wrong;
        int walked = 0;
        const ComicArchive::Walked result
            = ComicArchive::walk(archive, DecodeWire::kWithBytes, "bmp", [&](ArchiveAnswers::Entry &entry) {
                  if (entry.index >= entries.size() || entry.bytes != entries[entry.index].data)
                      wrong << QString::fromUtf8(entry.name);
                  ++walked;
                  // The helper reads on meanwhile.
                  QThread::msleep(15);
                  return true;
              });
        QCOMPARE(result.status, DecodeService::Status::Done);
        QCOMPARE(walked, entries.size());
        QCOMPARE(wrong.join(' '), QString());
    }

    // A page drawn by the helper that walked its archive, whose reading
    // leaves memory as it was, shows nothing of an earlier page where its
    // reader leaves rows unwritten.
    void blankAfterWalk_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSize>("before");
        QTest::addColumn<QSize>("size");
        for (const char *kind : {"7z", "tar", "zip", "rar"}) {
            QTest::addRow("%s, large", kind) << kind << QSize(400, 400) << QSize(300, 300);
            QTest::addRow("%s, small", kind) << kind << QSize(120, 100) << QSize(100, 100);
        }
    }
    void blankAfterWalk()
    {
        QFETCH(QString, kind);
        QFETCH(QSize, before);
        QFETCH(QSize, size);
        QImage solid(before, QImage::Format_RGB32);
        solid.fill(qRgb(200, 30, 60));
        QImage other(size, QImage::Format_RGB32);
        other.fill(qRgb(20, 90, 200));
        // Its headers (54 bytes) and ten pixels of three bytes: Qt's reader
        // answers it with the other rows unwritten.
        const Entries entries{{"p0.bmp", encodedImage(solid, "BMP")}, {"p1.bmp", encodedImage(other, "BMP").left(84)}};
        const QString archive = dir.path() + QStringLiteral("/%1.archive").arg(++scans);
        QVERIFY(kind == "rar" ? writeRar4(archive, entries) : writeArchive(archive, kind, entries));
        HelperProcess::endIdle();
        int walked = 0;
        QCOMPARE(ComicArchive::walk(archive, DecodeWire::kWithBytes | DecodeWire::kProbed, "bmp",
                                    [&](ArchiveAnswers::Entry &) { return ++walked > 0; })
                     .status,
                 DecodeService::Status::Done);
        QCOMPARE(walked, 2);
        QImage drawn;
        for (const FixtureEntry &entry : entries) {
            ImageDecode::Options options;
            options.fit = ImageDecode::Fit::Natural;
            drawn = ComicArchive::decodePage(
                        QStringLiteral("archive://%1::%2").arg(archive, QString::fromLatin1(entry.name.toBase64())),
                        options)
                        .image;
        }
        QCOMPARE(drawn.size(), size);
        int shown = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x)
                shown += (drawn.pixel(x, y) | 0xff000000u) == solid.pixel(0, 0) ? 1 : 0;
        }
        QCOMPARE(shown, 0);
    }

    // A walk goes on in whichever helper is free, and a page is drawn by
    // any: one that has not read the archive before passes over the entries
    // before the one asked, and must then read it as the first helper would.
    void takenUpElsewhere_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<int>("first");
        const struct { const char *name; int bytes; } pages[] = {
            {"1 MiB", 1 << 20}, {"6 MiB", 6 << 20}, {"40 KB", 40000}};
        for (const char *kind : {"7z", "tar.gz", "tar.xz", "tar", "rar"}) {
            for (const auto &page : pages) {
                for (int first : {1, 4})
                    QTest::addRow("%s of %s pages, from %d", kind, page.name, first)
                        << kind << flatBmps(6, page.bytes) << first;
            }
        }
    }
    void takenUpElsewhere()
    {
        QFETCH(QString, kind);
        QFETCH(Entries, entries);
        QFETCH(int, first);
        const QString archive = dir.path() + QStringLiteral("/%1.archive").arg(++scans);
        QVERIFY(kind == "rar" ? writeRar4(archive, entries) : writeArchive(archive, kind, entries));

        HelperProcess::endIdle();
        DecodeWire::ArchivePart part;
        part.first = first;
        part.flags = DecodeWire::kWithBytes;
        part.payloadBytes = 1;
        ArchiveAnswers::Scan scan;
        const DecodeService::Result result = DecodeService::scanArchive(
            archive, BookIdentity::key(BookIdentity::ofPath(archive)), part, "bmp", &scan);
        QCOMPARE(result.status, DecodeService::Status::Done);
        QCOMPARE(scan.refusal, ArchiveAnswers::Refusal::None);
        QCOMPARE(scan.entries.size(), 1);
        QCOMPARE(scan.entries[0].name, entries[first].name);
        QVERIFY(scan.entries[0].bytes == entries[first].data);

        HelperProcess::endIdle();
        const QString page = QStringLiteral("archive://%1::%2")
                                 .arg(archive, QString::fromLatin1(entries[first].name.toBase64()));
        ImageDecode::Options options;
        options.fit = ImageDecode::Fit::Box;
        options.box = QSize(50, 50);
        const QImage drawn = ComicArchive::decodePage(page, options).image;
        QVERIFY(!drawn.isNull());
        QCOMPARE(QColor(drawn.pixel(drawn.width() / 2, drawn.height() / 2)), QColor(qRgb(10 * first, 200, 40)));
    }

    // A solid archive walked in parts, one entry each, by a helper killed
    // once at a point of the walk (after the part named, while it reads on;
    // -1: never): the next part goes to a fresh helper, which unpacks the
    // archive anew to reach it. That is the walk's work, charged to the
    // book's budget, not the part's own CPU, here far less than unpacking
    // the entries before it costs: every entry comes, none is refused.
    void walkKilled_data()
    {
        QTest::addColumn<int>("killedAfter");
        QTest::newRow("undisturbed") << -1;
        QTest::newRow("killed after the first part") << 0;
        QTest::newRow("killed halfway") << kWalked / 2;
        QTest::newRow("killed before the last part") << kWalked - 2;
    }
    void walkKilled()
    {
        QFETCH(int, killedAfter);
        // Pages that do not pack: unpacking each costs what its bytes do.
        // One 7z archive, solid as its tools make it, for every row.
        static Entries entries;
        const QString archive = dir.path() + QStringLiteral("/walked.cb7");
        if (entries.isEmpty()) {
            QRandomGenerator random(kWalked);
            for (int i = 0; i < kWalked; ++i) {
                QByteArray page(256 * 1024, Qt::Uninitialized);
                random.fillRange(reinterpret_cast<quint32 *>(page.data()), page.size() / 4);
                entries.append({QByteArray("p") + QByteArray::number(1000 + i) + ".bmp", page});
            }
            QVERIFY(writeArchive(archive, QStringLiteral("7z"), entries));
        }
        const quint64 book = BookIdentity::key(BookIdentity::ofPath(archive));
        HelperProcess::endIdle();
        DecodeService::setPictureCpuMilliseconds(kPartCpu);
        const auto restore = qScopeGuard([] { DecodeService::setPictureCpuMilliseconds(DecodeWire::kCpuMilliseconds); });
        const auto budget = std::make_shared<DecodeService::Budget>();
        const DecodeService::BudgetScope scope(budget);
        const int before = HelperProcess::started();
        DecodeWire::ArchivePart part;
        part.flags = DecodeWire::kWithBytes;
        part.payloadBytes = 1;
        for (part.first = 0; part.first < kWalked; ++part.first) {
            ArchiveAnswers::Scan scan;
            QCOMPARE(int(DecodeService::scanArchive(archive, book, part, "bmp", &scan).status),
                     int(DecodeService::Status::Done));
            QCOMPARE(scan.refusal, ArchiveAnswers::Refusal::None);
            QCOMPARE(scan.entries.size(), 1);
            QCOMPARE(scan.entries[0].name, entries[part.first].name);
            QVERIFY(scan.entries[0].bytes == entries[part.first].data);
            if (part.first == killedAfter) {
                // While it reads the next part ahead, or once it has.
                QVERIFY(kill(HelperProcess::lastTaken(), SIGKILL) == 0);
            }
        }
        QCOMPARE(HelperProcess::started() - before, killedAfter < 0 ? 1 : 2);
        QVERIFY(!budget->spent());
    }
};

QTEST_MAIN(TestComicArchiveScan)
#include "tst_comicarchivescan.moc"
