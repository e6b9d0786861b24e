// CBZ books made here with minizip and comics made by the zip and 7z tools
// (tests/data/comic), imported through the core: scan rules, page order,
// cover, limits, re-import, reading.

#include "cbzparser.h"
#include "chapterinfo.h"
#include "coresession.h"
#include "dbtestutils.h"
#include "imagefixtures.h"
#include "importoutcome.h"
#include "readingpages.h"
#include "unifiedparagraphdao.h"
#include "pageimageloader.h"

#include <QTextCodec>
#include <QtTest>
#include <zip.h>

namespace {

// The four fill colours a generated page may have; colourOf names a picture by these, so a colour
// entry is its page's identity in every check below.
const QStringList Colours{"red", "green", "blue", "yellow"};

// Entry "name|content|flags": content a colour, "bad", "big", "huge", "bomb", "x"
// or "xml:<text>"; flags "gbk" (name stored as GBK), "utf8", "enc", "lie".
// A first entry "raw:<text>" writes the text alone; no entries, no file.
bool writeCbz(const QString &path, const QStringList &entries)
{
    QFile file(path);
    // With no entries nothing is written and true is returned, so the "missing file" row imports a
    // path that does not exist.
    if (entries.isEmpty() || entries.first().startsWith("raw:"))
        return entries.isEmpty() || (file.open(QIODevice::WriteOnly) && file.write(entries.first().toUtf8()) > 0);
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), 0);
    for (const QString &spec : entries) {
        const QStringList f = spec.split('|');
        const QString content = f.value(1), flags = f.value(2);
        // Non-picture contents default to the eight bytes "garbage!", which no image reader
        // decodes; "x" is a single byte; "xml:" text is stored as written.
        QByteArray data = content.startsWith("xml:") ? content.mid(4).toUtf8() : QByteArray(content == "x" ? "x" : "garbage!");
        if (Colours.contains(content) || content == "big") {
            // Colour pages are 30x40, the one size colourOf names by colour; "big" is a 4000x3000
            // blue page, which colourOf names by its size instead.
            QImage page(content == "big" ? QSize(4000, 3000) : QSize(30, 40), QImage::Format_RGB32);
            page.fill(QColor(content == "big" ? "blue" : content));
            // The format comes from the entry's suffix, so "1.webp" is written as WebP and "2.tif"
            // as TIFF.
            data = encodedImage(page, QFileInfo(f[0]).suffix().toUpper().toLatin1(), 100);
        } else if (content == "huge") {
            // One byte past the parser's page limit, so the page is refused by its size alone.
            data = QByteArray(int(CbzParser::MaxPageBytes) + 1, '\0');
        } else if (content == "bomb") {
            data = pngBomb(20000, 10000);
        }
        // A "gbk" name is stored as GBK bytes without the UTF-8 flag; pages() reads such bytes
        // back as GB18030.
        const QByteArray name = flags.contains("gbk") ? QTextCodec::codecForName("GBK")->fromUnicode(f[0]) : f[0].toUtf8();
        // The CRC is computed before writing because minizip takes it when the entry is opened
        // (for encryption) and when a raw entry is closed.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
        zip_fileinfo info{};
        const bool lie = flags.contains("lie");
        // For "lie" the entry is opened raw and stored (method 0), so the data goes in unchanged;
        // 0x800 is the ZIP flag marking the name as UTF-8, and "enc" encrypts with password "pw".
        if (zipOpenNewFileInZip4_64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, lie ? 0 : Z_DEFLATED, 6, lie,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, flags.contains("enc") ? "pw" : nullptr,
                                    crc, 0, flags.contains("utf8") ? 0x800 : 0, 0) != ZIP_OK
            || zipWriteInFileInZip(zip, data.constData(), unsigned(data.size())) != ZIP_OK)
            return false;
        // A raw close records an uncompressed size of 8 whatever was written, so the archive
        // states a size its data does not have; both closes return ZIP_OK, which is zero, on
        // success, hence the truthy test.
        if (lie ? zipCloseFileInZipRaw64(zip, 8, crc) : zipCloseFileInZip(zip))
            return false;
    }
    return zipClose(zip, nullptr) == ZIP_OK;
}

// Returns a colour name only for an exactly 30x40 image whose top-left pixel matches; anything
// else becomes "WxH", e.g. "1600x1200" for the cover made from the big page, or "0x0" for a null
// image.
QString colourOf(const QImage &image)
{
    for (const QString &name : Colours) {
        if (image.size() == QSize(30, 40) && image.pixel(0, 0) == QColor(name).rgb())
            return name;
    }
    return QStringLiteral("%1x%2").arg(image.width()).arg(image.height());
}

}

// QTest calls init before and cleanup after every test function, once per data row, so each row
// runs in its own opened session.
class TestCbzImport : public QObject, private CoreSession
{
    Q_OBJECT

    // Page names in stored order, "!" after those of unknown size.
    QStringList pages(const QString &path)
    {
        QStringList names;
        // The book id is the MD5 of its path, and its one chapter's id is that id followed by
        // "_cbz_0".
        const QString id = md5Hex(path);
        QVector<QString> rowIds;
        // rowIds is filled in step with the paragraphs; it is needed only to fetch the text of a
        // left-out page.
        const QVector<Paragraph> paragraphs = UnifiedParagraphDao().loadParagraphs(id, id + "_cbz_0", &rowIds);
        for (int i = 0; i < paragraphs.size(); ++i) {
            const Paragraph &p = paragraphs.at(i);
            if (p.imageId.isEmpty()) {   // a page left out says so, in words
                names << DbTestUtils::column("SELECT text FROM unified_chunk WHERE para_id = ?", rowIds.at(i)).join("");
                continue;
            }
            // After "::" an image id holds the base64 of the entry's raw name bytes; bytes that
            // are not valid UTF-8 decode with a replacement character and are read as GB18030
            // instead.
            const QByteArray raw = QByteArray::fromBase64(p.imageId.section("::", 1).toLatin1());
            QString name = QString::fromUtf8(raw);
            if (name.contains(QChar::ReplacementCharacter))
                name = QTextCodec::codecForName("GB18030")->toUnicode(raw);
            // A width of zero or less marks a page whose size was not learned, e.g. "b.png!" for a
            // one-byte "x" entry.
            names << name + (p.imageWidth > 0 ? "" : "!");
        }
        return names;
    }

private slots:
    void init() { QVERIFY(open()); }
    void cleanup() { close(); }

    void bookSteps_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("pageList");   // "#n": only the count
        QTest::addColumn<QString>("cover");
        QTest::addColumn<QString>("title");

        const QString info = "ComicInfo.xml|xml:<ComicInfo><Title>%1</Title>%2</ComicInfo>";
        // Natural order ignores case and compares digits as numbers (Page1, page2, page10), with
        // B.png before b.png; the cover is the first page that decodes, blue Page1.png.
        QTest::newRow("natural order") << QStringList{"page10.png|red", "page2.png|green", "Page1.png|blue", "b.png|x", "B.png|x"}
                                       << "ok" << "B.png!,b.png!,Page1.png,page2.png,page10.png" << "blue" << "case";
        // Skipped: __MACOSX at the top in any case, dot-named files at any depth, folders,
        // encrypted and non-image entries; of the two z.png entries one page remains; __MACOSX
        // below the top is an ordinary folder, so its page comes first and gives the yellow cover.
        QTest::newRow("not pages") << QStringList{"__MACOSX/a.png|red", "__macosx/b.png|red", ".c.png|red", "d/.e.png|red",
                                                  "dir/|x", "enc.png|red|enc", "t.txt|x", "z.png|green", "z.png|red",
                                                  "x/__MACOSX/f.png|yellow"}
                                   << "ok" << "x/__MACOSX/f.png,z.png" << "yellow" << "case";
        // The ordinal counts every archive entry, skipped ones too: a(0), .b(1), __MACOSX/c(2),
        // d.gif(3), e.png(4), so green e.png is the cover although only three pages are kept.
        QTest::newRow("front cover by ordinal") << QStringList{"a.png|red", ".b.png|red", "__MACOSX/c.png|red", "d.gif|x", "e.png|green",
                                                               info.arg("Storm", "<Pages><Page Image=\"4\" Type=\"FrontCover\"/></Pages>")}
                                                << "ok" << "a.png,d.gif!,e.png" << "green" << "Storm";
        // The named cover a.png does not decode, so the cover falls to the next decodable page,
        // green b.png.
        QTest::newRow("front cover undecodable") << QStringList{"a.png|bad", "b.png|green", "c.png|red",
                                                                 info.arg("Storm", "<Pages><Page Image=\"0\" Type=\"FrontCover\"/></Pages>")}
                                                 << "ok" << "a.png!,b.png,c.png" << "green" << "Storm";
        // The entry with a false size is kept but unsized and is not the cover, the bomb is left
        // out with a notice in its place, and the cover is a scaled copy of the big page.
        QTest::newRow("size lie, bomb, big") << QStringList{"a.png|red|lie", "b.png|bomb", "c.png|big"}
                                             << "ok" << "a.png!,此页过大，未导入：b.png,c.png" << "1600x1200" << "case";
        // A left-out page keeps its place in the order as a text paragraph.
        QTest::newRow("a page too large") << QStringList{"a.png|red", "b.png|huge", "c.png|green"}
                                          << "ok" << "a.png,此页过大，未导入：b.png,c.png" << "red" << "case";
        QTest::newRow("WebP and TIFF pages") << QStringList{"1.webp|red", "2.tif|green"} << "ok" << "1.webp,2.tif" << "red" << "case";
        QTest::newRow("GBK and UTF-8 names") << QStringList{"第10页.png|red|gbk", "第2页.png|green|gbk", "第1页.png|blue|utf8"}
                                             << "ok" << "第1页.png,第2页.png,第10页.png" << "blue" << "case";
        // A top-level ComicInfo.xml wins over a nested one whichever comes first; with only nested
        // ones, the first in archive order (a/) gives the title.
        QTest::newRow("top ComicInfo after nested") << QStringList{"p.png|red", "x/" + info.arg("Nested", ""), info.arg("Top", "")}
                                                   << "ok" << "p.png" << "red" << "Top";
        QTest::newRow("top ComicInfo first") << QStringList{"p.png|red", info.arg("Top", ""), "x/" + info.arg("Nested", "")}
                                             << "ok" << "p.png" << "red" << "Top";
        QTest::newRow("nested ComicInfo") << QStringList{"p.png|red", "a/" + info.arg("A", ""), "b/" + info.arg("B", "")}
                                          << "ok" << "p.png" << "red" << "A";
        // Text starting with "PK" is not an archive; the outcome reports plain text rather than a
        // damaged CBZ.
        QTest::newRow("not a ZIP") << QStringList{"raw:PK not a zip"}
                                   << "文件不是 CBZ 格式，而是纯文本；请把扩展名改为 .txt 后再导入" << "" << "" << "";
        QTest::newRow("missing file") << QStringList() << "文件不存在" << "" << "" << "";
        QTest::newRow("no page") << QStringList{"a.txt|x"} << "CBZ 中没有支持的图片" << "" << "" << "";
        QTest::newRow("nothing decodes") << QStringList{"a.png|bad", "b.png|bomb"} << "CBZ 中没有可解码的图片" << "" << "" << "";
        // One decodable page and 19999 one-byte ones: 20000 entries import, and one more gets its
        // own refusal.
        QStringList many{"a.png|red"};
        for (int i = 1; i < 20000; ++i)
            many << QStringLiteral("p%1.png|x").arg(i);
        QTest::newRow("20000 pages") << many << "ok" << "#20000" << "red" << "case";
        QTest::newRow("20001 pages") << many + QStringList{"q.png|x"} << "CBZ 图片数量过多" << "" << "" << "";
    }

    void bookSteps()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, outcome);
        QFETCH(QString, pageList);
        QFETCH(QString, cover);
        QFETCH(QString, title);
        // The file name gives the default title "case" and, through md5Hex, the id used in the
        // queries.
        const QString path = env->root() + "/case.cbz";
        QVERIFY(writeCbz(path, entries));
        QCOMPARE(importOutcome(*core, path), outcome);
        // A failed import stores no title, so value(0) of the empty result is the empty string
        // such rows expect.
        QCOMPARE(DbTestUtils::column("SELECT title FROM novel_info WHERE id = ?", md5Hex(path)).value(0), title);
        if (outcome != "ok") {
            // A failed import must leave no data folder behind.
            QVERIFY(!QFileInfo::exists(dataDir(path)));
            return;
        }
        const QStringList got = pages(path);
        // A "#n" row compares only the count, so the 20000 names need not be listed.
        QCOMPARE(pageList.startsWith('#') ? "#" + QString::number(got.size()) : got.join(','), pageList);
        QCOMPARE(colourOf(QImage(dataDir(path) + "cover.png")), cover);
        // Only the copied archive and the cover may remain; any other file there fails the row.
        QCOMPARE(QDir(dataDir(path)).entryList(QDir::Files), QStringList({"book.cbz", "cover.png"}));
    }

    // A second import of the same path while the loader holds the old copy
    // open; one whose store fails keeps the old copy and cover.
    void reimport_data()
    {
        QTest::addColumn<bool>("commit");
        QTest::newRow("stored") << true;
        QTest::newRow("store fails") << false;
    }

    void reimport()
    {
        QFETCH(bool, commit);
        // The path stays the same, so both imports share one id and data folder, and copy names
        // the stored archive the loader reads.
        const QString path = env->root() + "/again.cbz", copy = dataDir(path) + "book.cbz";
        QVERIFY(writeCbz(path, {"old.png|red"}));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // Reads a page from the stored copy through a zipraw URL of the copy's path and the base64
        // entry name, drawn at 30x40 so colourOf can name it.
        const auto page = [&copy](const QByteArray &name) {
            return colourOf(PageImageLoader::loadDrawn("zipraw://" + copy + "::" + QString::fromLatin1(name.toBase64()),
                                                       QSize(30, 40)));
        };
        QCOMPARE(page("old.png"), QStringLiteral("red"));
        // Removed first so the rewritten archive holds only new.png.
        QFile::remove(path);
        QVERIFY(writeCbz(path, {"new.png|green"}));
        // The trigger aborts every insert into unified_paragraph, so the second import fails while
        // storing its pages.
        if (!commit)
            DbTestUtils::execSql("CREATE TRIGGER full BEFORE INSERT ON unified_paragraph BEGIN SELECT RAISE(ABORT, 'full'); END");
        // Only success is compared, so any failure text satisfies the failing row.
        QCOMPARE(importOutcome(*core, path) == "ok", commit);

        const QString kept = commit ? "new.png" : "old.png";
        // After a failed store the old cover and copy stay: old.png still reads red and the folder
        // holds no extra file.
        QCOMPARE(colourOf(QImage(dataDir(path) + "cover.png")), commit ? "green" : "red");
        QCOMPARE(page(kept.toLatin1()), commit ? "green" : "red");
        QCOMPARE(QDir(dataDir(path)).entryList(QDir::Files), QStringList({"book.cbz", "cover.png"}));
    }

    // Real books through the core: import, open, the pages in order.
    void readThroughCore_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("colours");
        // Colours as QColor::name() writes them, sampled at the centre of each page.
        const QStringList pages{"#c81e1e", "#1ea03c", "#1e3cc8"};
        QTest::newRow("zip tool") << "zip-tool.cbz" << "Harbour Tales #1" << pages;
        QTest::newRow("7z tool") << "7z-tool.cbz" << "7z-tool" << pages;
        QTest::newRow("7z tool, CB7") << "tool-made.cb7" << "工具做的漫画" << QStringList{"#c81e1e", "#1ea028", "#283cc8"};
        QTest::newRow("RAR 4 written by hand, CBR") << "stored.cbr" << "stored"
                                                    << QStringList{"#c81e1e", "#1ea028", "#283cc8"};
        QTest::newRow("bsdtar CBT, names differing only in normalisation")
            << "normalisation.cbt" << "normalisation" << QStringList{"#c81e1e", "#1ea028", "#283cc8"};
    }

    void readThroughCore()
    {
        QFETCH(QString, file);
        QFETCH(QString, title);
        QFETCH(QStringList, colours);
        const QString path = copyTestBook("comic/" + file);
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // Each book imports as one chapter; the returned objects are deleted here once the title
        // and id are read.
        const QList<QObject *> chapters = core->getChaptersByNovelId(md5Hex(path));
        QCOMPARE(chapters.size(), 1);
        QCOMPARE(qobject_cast<ChapterInfo *>(chapters.first())->title(), title);
        const QString chapter = qobject_cast<ChapterInfo *>(chapters.first())->id();
        qDeleteAll(chapters);
        QStringList shown;
        for (const QImage &image : readingPages(*core, md5Hex(path), chapter))
            shown << QColor(image.pixel(image.width() / 2, image.height() / 2)).name();
        QCOMPARE(shown, colours);
    }
};

QTEST_MAIN(TestCbzImport)
#include "tst_cbzimport.moc"
