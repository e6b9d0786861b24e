// Which containers a comic is read from, whatever its suffix says, and what
// a hostile archive comes to: imported through the core, the archive read
// by the helper alone.

#include "coresession.h"
#include "dbtestutils.h"
#include "imagefixtures.h"
#include "importoutcome.h"
#include "paths.h"
#include "rarfixture.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <zip.h>

using Entries = QVector<FixtureEntry>;
Q_DECLARE_METATYPE(Entries)

namespace {

Entries pages(int count = 2)
{
    Entries entries;
    for (int i = 1; i <= count; ++i) {
        QImage page(60, 90, QImage::Format_RGB32);
        page.fill(qRgb(200, 40 + i, 40));
        entries.append({"p" + QByteArray::number(i) + ".png", encodedImage(page, "PNG")});
    }
    return entries;
}

// A ZIP whose entries need the password "pw".
bool writeLockedZip(const QString &path, const Entries &entries)
{
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), 0);
    bool ok = zip != nullptr;
    for (const FixtureEntry &e : entries) {
        const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()), uInt(e.data.size()));
        zip_fileinfo info{};
        ok = ok && zipOpenNewFileInZip3_64(zip, e.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                           -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, "pw", crc, 0) == ZIP_OK
             && zipWriteInFileInZip(zip, e.data.constData(), unsigned(e.data.size())) == ZIP_OK
             && zipCloseFileInZip(zip) == ZIP_OK;
    }
    return zip && zipClose(zip, nullptr) == ZIP_OK && ok;
}

// A RAR 4 block's header with flags added, its CRC (of the header from its
// type on, low 16 bits) made again.
bool addRarFlags(QByteArray &rar, int at, quint16 flags)
{
    if (at + 7 > rar.size())
        return false;
    const int size = quint8(rar[at + 5]) | quint8(rar[at + 6]) << 8;
    const quint16 now = quint16(quint8(rar[at + 3]) | quint8(rar[at + 4]) << 8) | flags;
    rar[at + 3] = char(now & 0xff);
    rar[at + 4] = char(now >> 8);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(rar.constData() + at + 2), uInt(size - 2)));
    rar[at] = char(crc & 0xff);
    rar[at + 1] = char((crc >> 8) & 0xff);
    return true;
}

// A Debian tool's run in folder: true when it ends well.
bool run(const QString &folder, const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The tool a kind of archive is made with, when it is not installed.
QString missingTool(const QString &kind)
{
    const QString tool = (kind.contains("7z") && kind.contains("locked")) || kind == "dictionary" ? QStringLiteral("7z")
        : kind == "zip -P"                                             ? QStringLiteral("zip")
        : kind.startsWith("sparse")                                    ? QStringLiteral("tar")
                                                                       : QString();
    return !tool.isEmpty() && QStandardPaths::findExecutable(tool).isEmpty() ? tool : QString();
}

// Entries made by a Debian tool in a folder of their files: the 7z tool with
// a password, its pictures alone ("locked 7z") or its names too ("7z with
// locked names"), Info-ZIP's "zip -P"; or by a script of the comic test
// data: "rar5", "locked rar5" (file encryption records), "rar5 with locked
// names" (an archive encryption header), "tar with links", "sparse SIZE
// FORMAT" (make-tar.py), "padded SIZE", "dictionary", "shared COUNT"
// (make-bounds.py).
bool writeWithTool(const QString &path, const QString &kind, const Entries &entries)
{
    QTemporaryDir folder;
    QStringList names;
    QStringList pairs;
    for (int i = 0; i < entries.size(); ++i) {
        // Each a file of its own, whatever its name says.
        const QString file = folder.path() + "/entry" + QString::number(i);
        if (!Paths::writeFile(file, entries.at(i).data))
            return false;
        pairs << QString::fromUtf8(entries.at(i).name) + '=' + file;
    }
    QFile::remove(path);
    const QString data = QStringLiteral(QUILLORA_TEST_DATA_DIR "/comic/");
    if (kind.contains("rar5")) {
        const QString form = kind == "rar5" ? "plain" : kind == "locked rar5" ? "locked files" : "locked names";
        return run(folder.path(), "python3", QStringList{data + "make-rar5.py", form, path} + pairs);
    }
    if (kind == "tar with links" || kind.startsWith("sparse"))
        return run(folder.path(), "python3",
                   QStringList{data + "make-tar.py", kind == "tar with links" ? "links" : kind, path} + pairs);
    if (kind.startsWith("padded") || kind == "dictionary" || kind.startsWith("shared"))
        return run(folder.path(), "python3", QStringList{data + "make-bounds.py", kind, path} + pairs);
    // The tools take names as files: the pages by their own names.
    QTemporaryDir named;
    for (const FixtureEntry &e : entries) {
        names << QString::fromUtf8(e.name);
        if (!QDir().mkpath(QFileInfo(named.path() + '/' + names.last()).path())
            || !Paths::writeFile(named.path() + '/' + names.last(), e.data))
            return false;
    }
    if (kind == "zip -P")
        return run(named.path(), "zip", QStringList{"-q", "-P", "pw", path} + names);
    QStringList arguments{"a", "-t7z", "-bd", "-ppw"};
    if (kind == "7z with locked names")
        arguments << "-mhe=on";
    return run(named.path(), "7z", arguments + QStringList{path} + names);
}

// A container of kind holding entries: "rar4", "locked rar4" (its first
// file's data behind a password), "rar4 with locked names", "zip", "stored zip", "prefixed zip",
// "locked zip", "cab" and "lha" (their signatures before nothing of theirs),
// else what writeArchive writes.
bool write(const QString &path, const QString &kind, const Entries &entries)
{
    if (kind == "rar4")
        return writeRar4(path, entries);
    if (kind.contains("rar5") || (kind.contains("locked") && kind.contains("7z")) || kind == "zip -P"
        || kind == "tar with links" || kind.startsWith("sparse") || kind.startsWith("padded")
        || kind == "dictionary" || kind.startsWith("shared"))
        return writeWithTool(path, kind, entries);
    if (kind.startsWith("locked rar4") || kind == "rar4 with locked names") {
        QFile file(path);
        if (!writeRar4(path, entries) || !file.open(QIODevice::ReadOnly))
            return false;
        QByteArray rar = file.readAll();
        file.close();
        // The main header after the 7-byte mark, 13 bytes; the first file's after it.
        const bool names = kind == "rar4 with locked names";
        return addRarFlags(rar, names ? 7 : 20, names ? 0x0080 : 0x0004) && Paths::writeFile(path, rar);
    }
    if (kind == "zip" || kind == "stored zip")
        return writeZip(path, entries, kind == "zip" ? 6 : 0);
    if (kind == "locked zip")
        return writeLockedZip(path, entries);
    if (kind == "prefixed zip" || kind == "cab" || kind == "lha") {
        QFile file(path);
        if (kind == "prefixed zip") {
            if (!writeZip(path, entries) || !file.open(QIODevice::ReadOnly))
                return false;
            const QByteArray zip = file.readAll();
            file.close();
            return Paths::writeFile(path, "#!/bin/sh\nexit 0\n" + zip);
        }
        const QByteArray head = kind == "cab" ? QByteArray("MSCF\0\0\0\0", 8) : QByteArray("\x21\x00-lh5-", 7);
        return Paths::writeFile(path, head + QByteArray(600, '\1') + entries.first().data);
    }
    return writeArchive(path, kind, entries);
}

// Every file (any folder may be made on the way to a book's) under
// folder but those under skip and the library's own
// settings and database, with its size and time.
QStringList listing(const QString &folder, const QString &skip)
{
    const QString library = Paths::configLocation();
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.startsWith(skip) || (!library.isEmpty() && path.startsWith(library)))
            continue;
        const QFileInfo info = it.fileInfo();
        files << path + ' ' + QString::number(info.size()) + ' ' + QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    files.sort();
    return files;
}

} // namespace

class TestComicContainers : public QObject, private CoreSession
{
    Q_OBJECT

    // "ok" with the pages kept, or the import's refusal.
    void check(const QString &path, const QString &expected, int pagesKept)
    {
        const QStringList before = listing(env->root(), dataDir(path).chopped(1));
        QCOMPARE(importOutcome(*core, path), expected);
        // Nothing but the book's own folder changes, whatever the archive names.
        QCOMPARE(listing(env->root(), dataDir(path).chopped(1)).join("\n"), before.join("\n"));
        const QString id = md5Hex(path);
        const QStringList kept = DbTestUtils::column(
            "SELECT image_id FROM unified_paragraph WHERE novel_id = ? AND image_id <> ''", id);
        QCOMPARE(kept.size(), expected == "ok" ? pagesKept : 0);
    }

private slots:
    void init() { QVERIFY(open()); }
    void cleanup() { close(); }

    // Every container under every comic suffix: the container is known from
    // its bytes; ZIP alone is a CBZ, anything but a comic's containers is
    // refused as no comic archive.
    void containers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        const QString notComic = QStringLiteral("%1 文件不是漫画压缩包（ZIP、RAR、7z 或 tar），无法导入");
        const struct {
            const char *kind;
            // Its outcome as a .cbz (empty: no comic archive); every other
            // suffix imports it, or refuses it as no comic archive.
            const char *asCbz;
            bool comic;
        } kinds[] = {
            {"zip", "ok", true},
            {"prefixed zip", "ok", true},
            {"rar4", "文件不是 CBZ 格式，而是 RAR 压缩包；请把扩展名改为 .cbr 后再导入", true},
            {"rar5", "文件不是 CBZ 格式，而是 RAR 压缩包；请把扩展名改为 .cbr 后再导入", true},
            {"7z", "文件不是 CBZ 格式，而是 7z 压缩包；请把扩展名改为 .cb7 后再导入", true},
            {"tar", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"ustar", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"gnutar", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"v7tar", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"tar.gz", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"tar.bz2", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"tar.xz", "文件不是 CBZ 格式，而是 tar 归档；请把扩展名改为 .cbt 后再导入", true},
            {"raw.gz", "文件不是 CBZ 格式，而是 gzip、bzip2 或 xz 压缩数据", false},
            {"cpio", "", false},
            {"iso9660", "", false},
            {"xar", "", false},
            {"warc", "", false},
            {"mtree", "", false},
            {"ar", "", false},
            {"cab", "", false},
            {"lha", "", false},
        };
        static const char *const suffixes[] = {"cbz", "cbr", "cb7", "cbt"};
        for (const auto &k : kinds) {
            for (const char *suffix : suffixes) {
                const QString label = QString::fromLatin1(suffix).toUpper();
                QString expected = k.comic ? QStringLiteral("ok") : notComic.arg(label);
                // A tree of names in text is told for what it is where the suffix is strict.
                if (QLatin1String(k.kind) == QLatin1String("mtree") && QLatin1String(suffix) != QLatin1String("cbt"))
                    expected = QStringLiteral("文件不是 %1 格式，而是纯文本；请把扩展名改为 .txt 后再导入").arg(label);
                else if (QLatin1String(suffix) == QLatin1String("cbz"))
                    expected = *k.asCbz ? QString::fromUtf8(k.asCbz) : notComic.arg(label);
                QTest::newRow(QByteArray(k.kind) + " as ." + suffix) << k.kind << suffix << expected;
            }
        }
    }
    void containers()
    {
        QFETCH(QString, kind);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        const QString path = env->root() + "/book." + suffix;
        const Entries entries = kind == "raw.gz" ? pages(1) : pages();
        QVERIFY(write(path, kind, entries));
        check(path, expected, 2);
    }

    // Archives made to hurt: each refused or read for what it is, and
    // nothing outside the book's folder written.
    void hostile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("kept");

        Entries climbing = pages();
        climbing.append({"../../outside.png", pages(1).first().data});
        climbing.append({"/tmp/absolute.png", pages(1).first().data});
        climbing.append({"a/../../../up.png", pages(1).first().data});
        for (const char *kind : {"tar", "7z", "zip", "rar4", "rar5"})
            QTest::addRow("names climbing out, %s", kind) << kind << "cbr" << climbing << "ok" << 2;

        Entries many;
        for (int i = 0; i < 20001; ++i)
            many.append({"n/" + QByteArray::number(i) + ".txt", "x"});
        many += pages();
        QTest::newRow("20,001 entries, tar") << "tar" << "cbt" << many << "CBT 文件条目过多" << 0;
        QTest::newRow("20,001 entries, 7z") << "7z" << "cb7" << many << "CB7 文件条目过多" << 0;
        Entries listed = pages();
        while (listed.size() < 200001)
            listed.append({"n/" + QByteArray::number(listed.size()), QByteArray()});
        QTest::newRow("200,001 entries, zip") << "stored zip" << "cbz" << listed << "CBZ 文件条目过多" << 0;

        // Bounds of what reading a book may cost: said as such, never as
        // damage or as pictures too complex. Zeros ahead of the pages take
        // more CPU to unpack than reaching them may; a dictionary of 256 MiB is
        // more memory than a helper has; a page that points at 48 MiB of
        // data shared by 400 pages is left out unread, each time alike.
        QTest::newRow("16 GiB of padding ahead of the pages, tar.xz")
            << "padded 17179869184" << "cbt" << pages()
            << "CBT 文件中页面之前的数据过多，解压到页面所需的处理超出预算，无法导入" << 0;
        QTest::newRow("a 256 MiB dictionary, 7z") << "dictionary" << "cb7" << pages()
                                                 << "CB7 文件解压所需的内存过大，本机无法打开" << 0;
        QTest::newRow("400 pages sharing one 48 MiB entry, zip") << "shared 400" << "cbz" << pages(1)
                                                                    + Entries{{"z.png", pages(2).last().data}}
                                                                << "ok" << 1;
        QTest::newRow("430 pages sharing one 48 MiB entry, over 20 GiB, zip")
            << "shared 430" << "cbz" << pages(1) << "CBZ 文件解压后过大" << 0;

        // Links are no pages, and nothing is written through them; a page
        // under a folder named like a link to elsewhere stays a page.
        QTest::newRow("symbolic and hard links, tar") << "tar with links" << "cbt" << pages() << "ok" << 3;
        // A sparse page unpacks to its whole size: a page of holes is left
        // out, one past the book's bound refuses the book.
        for (const char *format : {"gnu", "posix"}) {
            QTest::addRow("sparse page of holes, %s tar", format)
                << QString("sparse 20971520 ") + format << "cbt" << pages() << "ok" << 2;
            QTest::addRow("sparse entry past the book's bound, %s tar", format)
                << QString("sparse 32212254720 ") + format << "cbt" << pages() << "CBT 文件解压后过大" << 0;
        }

        Entries bomb = pages();
        bomb.insert(1, {"bomb.png", pngBomb(20000, 10000)});
        bomb.insert(1, {"zeros.png", pages(1).first().data + QByteArray(40 << 20, '\0')});
        for (const char *kind : {"tar.xz", "7z", "zip"})
            QTest::addRow("bombs beside pages, %s", kind) << kind << "cbt" << bomb << "ok" << 2;

        Entries folders = pages();
        folders.prepend({"p0.png", QByteArray(), true});
        QTest::newRow("a folder named like a page") << "tar" << "cbt" << folders << "ok" << 2;

        QTest::newRow("a picture behind a password, rar") << "locked rar4" << "cbr" << pages(1)
                                                          << "CBR 文件已加密，无法导入" << 0;
        QTest::newRow("names behind a password, rar") << "rar4 with locked names" << "cbr" << pages()
                                                      << "CBR 文件已加密，无法导入" << 0;
        QTest::newRow("a picture behind a password, rar5") << "locked rar5" << "cbr" << pages(1)
                                                           << "CBR 文件已加密，无法导入" << 0;
        QTest::newRow("names behind a password, rar5") << "rar5 with locked names" << "cbr" << pages()
                                                       << "CBR 文件已加密，无法导入" << 0;
        QTest::newRow("pictures behind a password, 7z") << "locked 7z" << "cb7" << pages()
                                                        << "CB7 文件已加密，无法导入" << 0;
        QTest::newRow("names behind a password, 7z") << "7z with locked names" << "cb7" << pages()
                                                     << "CB7 文件已加密，无法导入" << 0;
        QTest::newRow("pictures behind a password, zip -P") << "zip -P" << "cbz" << pages()
                                                            << "CBZ 文件已加密，无法导入" << 0;
        QTest::newRow("pictures behind a password, zip") << "locked zip" << "cbz" << pages()
                                                        << "CBZ 文件已加密，无法导入" << 0;
        QTest::newRow("pictures behind a password, zip as .cbr") << "locked zip" << "cbr" << pages()
                                                                 << "CBR 文件已加密，无法导入" << 0;
    }
    void hostile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, suffix);
        QFETCH(Entries, entries);
        QFETCH(QString, expected);
        QFETCH(int, kept);
        if (!missingTool(kind).isEmpty())
            QSKIP(qPrintable(missingTool(kind) + " is not installed: this archive cannot be made"));
        const QString path = env->root() + "/sub/book." + suffix;
        QVERIFY(QDir().mkpath(env->root() + "/sub/a/b"));
        QVERIFY(write(path, kind, entries));
        check(path, expected, kept);
        QVERIFY(!QFile::exists("/tmp/absolute.png"));
        QVERIFY(!QFile::exists("/tmp/escape.png"));
    }

    // An archive cut short: what it held before the cut is damage, never pages.
    void cut_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("suffix");
        for (const char *kind : {"tar.gz", "7z", "rar4", "rar5", "locked rar5", "zip"})
            QTest::addRow("%s", kind) << kind << "cbr";
    }
    void cut()
    {
        QFETCH(QString, kind);
        QFETCH(QString, suffix);
        const QString path = env->root() + "/cut." + suffix;
        QVERIFY(write(path, kind, pages(4)));
        QFile file(path);
        QVERIFY(file.resize(file.size() * 2 / 3));
        check(path, QStringLiteral("%1 文件已损坏或不完整（可能没有下载完），请重新获取该文件").arg(suffix.toUpper()), 0);
    }
};

QTEST_MAIN(TestComicContainers)
#include "tst_comiccontainers.moc"
