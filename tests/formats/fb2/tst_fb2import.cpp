// FB2 books imported through the core: real-looking books in several
// encodings, the parts of one richer book, and hostile or broken files.

#include "coresession.h"
#include "dbtestutils.h"
#include "bookfilecheck.h"
#include "fb2parser.h"
#include "fb2shapes.h"
#include "fb2xml.h"
#include "fontregistry.h"
#include "importoutcome.h"
#include "installedfonts.h"
#include "novelinfo.h"
#include "readingpages.h"

#include <QDir>
#include <QtTest>

namespace {

// Joins every value the query returns with '|', so a result of several rows compares as one
// string, and a result with no rows gives an empty string.
QString query(const QString &sql, const QString &bookId)
{
    return DbTestUtils::column(sql, bookId).join(QLatin1Char('|'));
}

// A small PNG kept as bytes and re-encoded into base64 `<binary>` elements, so tests can embed a
// real picture in a book.
const QByteArray Png = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==");

// Returns the path when the file is written and an empty string otherwise; callers pass the result
// straight to the import.
QString writeBook(const QString &path, const QByteArray &content)
{
    return Paths::writeFile(path, content) ? path : QString();
}

// Wraps a body in a minimal FictionBook with no namespace and no description. The tail goes after
// the body, where rows put binaries or a description.
QByteArray book(const QByteArray &body, const QByteArray &tail = QByteArray())
{
    return "<?xml version=\"1.0\"?><FictionBook><body>" + body + "</body>" + tail + "</FictionBook>";
}

}

// Gets open, close, core, env, copyTestBook, md5Hex and dataDir from CoreSession. Every query keys
// the book by md5Hex of its path.
class TestFb2Import : public QObject, private CoreSession
{
    Q_OBJECT

private slots:
    // The session is opened before each test function and each data row, and closed in cleanup;
    // QVERIFY here fails the test if opening fails.
    void init() { QVERIFY(open()); }
    void cleanup() { close(); }

    // Each chapter is written as "title=kind:text,..." as chapterDump gives it. In the queries
    // below, kind 0 is text, 1 a title, 2 an image, 6 a note and 8 a table cell.
    void realBooks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("chapters");
        // The nested section 庙中 comes out as a chapter of its own, right after 第二章, so this book
        // gives four chapters.
        QTest::newRow("calibre, nested sections") << "calibre.fb2" << "山路夜雨" << QStringList{
            "第一章 山路=1:第一章 山路,0:他沿着山路走了很久，回头看那座城。,0:The road climbed on through the pines.",
            "第二章 夜雨=1:第二章 夜雨,0:夜里下起了雨，他在破庙里避雨。,0:Rain fell all night on the old temple.",
            "庙中=1:庙中,0:庙里只有一盏灯。", "第三章 归来=1:第三章 归来,0:天亮时他回到了城里。"};
        const QStringList russian{"Глава первая=1:Глава первая,0:Море было серым."};
        // The two single-byte Cyrillic encodings must decode to the same title and text.
        QTest::newRow("windows-1251") << "cp1251.fb2" << "Маяк" << russian;
        QTest::newRow("KOI8-R") << "koi8r.fb2" << "Маяк" << russian;
        // All three Chinese encodings and UTF-16 share one expected text, so a character decoded
        // wrongly in any of them fails that row.
        const QStringList chinese{"第一章=1:第一章,0:海是灰色的，喆。"};
        QTest::newRow("GBK") << "gbk.fb2" << "灯塔" << chinese;
        QTest::newRow("GB2312 declared, GBK inside") << "gb2312.fb2" << "灯塔" << chinese;
        QTest::newRow("UTF-16") << "utf16.fb2" << "灯塔" << chinese;
        // The untitled fourth and fifth sections get the numbered titles 第 4 章 and 第 5 章 from
        // their place in the book. The notes body adds chapters 1 and 2, each holding a kind 6
        // note paragraph.
        QTest::newRow("sections, notes, tables, images") << "library.fb2" << "灯塔" << QStringList{
            "第一部=1:灯塔,1:第一部,0:海是灰的。,0:无名",
            "第一章 启航=1:第一章 启航,0:Hello big world [1],0:Lead bold2,1:小标题,7:一行诗,3:,0:A,2:,0:B",
            "第二章 表格=1:第二章 表格,8:名,8:值,8:注,8:跨列,8:,8:,8:a,8:b c,2:,8:",
            "第 4 章=2:", "第 5 章=0:无题的一章。",
            "1=1:注释,1:1,6:第一条注释。", "2=1:2,6:第二条注释。"};
    }
    // Imports a copy of the stored test book, then compares its title and its chapter dump with
    // the row.
    void realBooks()
    {
        QFETCH(QString, file);
        // copyTestBook returns an empty path when the copy fails, and the QVERIFY below stops the
        // row there.
        const QString path = copyTestBook("fb2/" + file);
        QVERIFY(!path.isEmpty());
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        QTEST(query("SELECT title FROM novel_info WHERE id = ?", md5Hex(path)), "title");
        QTEST(DbTestUtils::chapterDump(md5Hex(path)), "chapters");
    }

    // Headings, table cells (padded to full rows) and titles: "book title#chapter;chapter".
    void structure_data()
    {
        // The dump is "book title#chapter;chapter", with each chapter written as in realBooks.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("dump");
        // The body's title and the title of a section holding only sections both open the first
        // chapter, ahead of its text. A section with only a title still makes a chapter.
        QTest::newRow("titles of bodies and of sections holding only sections")
            << book("<title><p>Book</p></title><section><title><p>Part</p></title><section><p>x</p></section>"
                    "</section><section><title><p>Last</p></title></section>")
            << "b#Part=1:Book,1:Part,0:x;Last=1:Last";
        // In the first cell the text comes before its picture. The second cell has no text, so the
        // picture comes before the cell's empty paragraph. Row two holds only "c", and it is
        // padded with one empty cell to the two columns of row one.
        QTest::newRow("pictures in their cells, above or below the text")
            << book("<section><table><tr><td>a<image href=\"#p\"/></td><td><image href=\"#p\"/></td></tr>"
                    "<tr><td>c</td></tr></table></section>",
                    "<binary id=\"p\" content-type=\"image/png\">" + Png.toBase64() + "</binary>")
            << "b#第 1 章=8:a,2:,2:,8:,8:c,8:";
        // Row one gives a, an empty spanned cell, then b. Row two gives c, d, then an empty cell
        // where b's rowspan reaches. The colspan of 99 is cut to 64 columns: e plus 63 empty
        // cells.
        QTest::newRow("colspan and rowspan keep columns, capped")
            << book("<section><table><tr><td colspan=\"2\">a</td><td rowspan=\"2\">b</td></tr><tr><td>c</td>"
                    "<td>d</td></tr></table><table><tr><td colspan=\"99\">e</td></tr></table></section>")
            << "b#第 1 章=8:a,8:,8:b,8:c,8:d,8:,8:e" + QString(",8:").repeated(63);
        // The two paragraphs of the cell are joined with a space into one cell paragraph.
        QTest::newRow("paragraphs of a cell kept apart")
            << book("<section><table><tr><td><p>one</p><p>two</p></td></tr></table></section>")
            << "b#第 1 章=8:one two";
        // Markup inside book-title is flattened, so the title reads "a b".
        QTest::newRow("markup in the book title") << book("<section><p>t</p></section>", "<description><title-info>"
            "<book-title>a <emphasis>b</emphasis></book-title></title-info></description>") << "a b#第 1 章=0:t";
        // The chapter title drops the link text "[1]", while the title paragraph keeps it. A title
        // paragraph holding only a link adds nothing to the chapter title.
        QTest::newRow("note marker left out of the chapter title")
            << book("<section><title><p>Poems<a href=\"#n1\">[1]</a></p><p><a href=\"#n2\">*</a></p></title>"
                    "<p>x</p></section>")
            << "b#Poems=1:Poems[1],1:*,0:x";
        // With the link text gone, the spaces and the newline around it collapse into one space:
        // "Poems of May".
        QTest::newRow("note marker between words of the chapter title")
            << book("<section><title><p>Poems <a href=\"#n1\">[1]</a>\n of May</p></title><p>x</p></section>")
            << "b#Poems of May=1:Poems [1] of May,0:x";
    }
    void structure()
    {
        QFETCH(QByteArray, content);
        // Every row writes the same file name, so the book id is the same from row to row.
        const QString path = writeBook(env->root() + "/b.fb2", content);
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // The book title and the chapters are joined into the single "title#chapter;chapter"
        // string the rows expect.
        QTEST(query("SELECT title FROM novel_info WHERE id = ?", md5Hex(path)) + '#'
                  + DbTestUtils::chapterDump(md5Hex(path)).join(';'), "dump");
    }

    // A notes section longer than a stored piece: numbered on across pieces,
    // every paragraph a note of its section, in order after its title.
    void longNotesSection()
    {
        // A notes section with title T and 9000 paragraphs, each "ab " plain followed by "c" in
        // emphasis.
        const QString path = writeBook(env->root() + "/long.fb2",
            "<FictionBook><body><section><p>x</p></section></body><body name=\"notes\">"
            "<section id=\"n1\"><title><p>T</p></title>"
            + QByteArray("<p>ab <emphasis>c</emphasis></p>").repeated(9000) + "</section></body></FictionBook>");
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // The notes section is the book's second chapter, which has the suffix _fb2_1.
        const QString chapter = md5Hex(path) + "_fb2_1";
        // Title T sits at para_index 0 and takes glyph 0 and progress index 0. Paragraph i then
        // starts at glyph 1 + 3(i−1) and at progress 1 + 4(i−1). For example, paragraph 2 starts
        // at glyph 4 and at progress 5.
        QCOMPARE(query("SELECT count(*) || ',' || min(para_index) || ',' || max(para_index) || ',' || count(DISTINCT "
                       "para_index) FROM unified_paragraph WHERE chapter_id = ? AND kind = 6 AND footnote_id = 'n1' "
                       "AND first_glyph_index = 1 + 3 * (para_index - 1) AND start_progress_index = "
                       "1 + 4 * (para_index - 1) AND progress_weight = 4", chapter),
                 QStringLiteral("9000,1,9000,9000"));
        // Two chunks per paragraph (plain and emphasis) plus one for the title: 9000 × 2 + 1 =
        // 18001.
        QCOMPARE(query("SELECT count(*) FROM unified_chunk WHERE para_id IN (SELECT id FROM unified_paragraph "
                       "WHERE chapter_id = ?)", chapter), "18001");
        // 9000 paragraphs × 3 glyphs + 1 for T = 27001. The word and progress totals are 9000 × 4
        // + 1 = 36001.
        QCOMPARE(query("SELECT word_count || ',' || glyph_count || ',' || progress_total FROM chapter_info WHERE id = ?",
                       chapter), QStringLiteral("36001,27001,36001"));
        // "T=1:T," is 6 characters, and each ",6:ab c" adds 7, so 19 characters cover the title
        // and the first two notes.
        QCOMPARE(DbTestUtils::chapterDump(md5Hex(path)).value(1).left(19), QStringLiteral("T=1:T,6:ab c,6:ab c"));
    }

    // The richer book in detail: metadata, cover, styles, notes, tables and its
    // font, then read page by page.
    void libraryBook()
    {
        const QString path = env->root() + "/library.fb2";
        QFile source(QStringLiteral(QUILLORA_TEST_DATA_DIR "/fb2/library.fb2"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray font = installedFontData(QStringLiteral("DejaVuSans.ttf"));
        // Fails with this message when the system font file cannot be read.
        QVERIFY2(!font.isEmpty(), "fonts-dejavu-core is not installed");
        // The installed font is added as a binary just before the closing tag, so it is imported
        // along with the book's other binaries.
        const QByteArray content = source.readAll().replace("</FictionBook>", "<binary id=\"sans.ttf\" content-type=\"font/ttf\">"
                                                              + font.toBase64() + "</binary></FictionBook>");
        // The result is not checked. A failed write shows up in the outcome compared below.
        writeBook(path, content);
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const QString id = md5Hex(path);
        const QString dir = dataDir(path);

        // Several tags are joined with ','. The cover is stored in the book's images folder under
        // the md5 of its binary id, keeping its .png extension.
        QCOMPARE(query("SELECT author || '/' || description || '/' || category || '/' || tags || '/' || language "
                       "|| '/' || publisher || '/' || publish_date || '/' || isbn || '/' || cover_path "
                       "FROM novel_info WHERE id = ?", id),
                 "Анна Ли, Q/第一段。 Second./sf/sf,adventure/zh/Quill/2021/978-7-0000/" + dir + "images/"
                     + md5Hex("cover.png") + ".png");
        // The images folder holds exactly one file, the cover.
        QCOMPARE(QDir(dir + "images").entryList(QDir::Files), QStringList{md5Hex("cover.png") + ".png"});
        // The images.importing staging folder is gone once the import succeeds.
        QVERIFY(!QFileInfo::exists(dir + "images.importing"));

        // The alias is built from the book id, the family, weight 400 and not italic. The font
        // data is stored under that alias with a -0 suffix.
        const QString alias = FontRegistry::aliasFamily(id, "Book Sans", 400, false);
        QVERIFY(QFileInfo::exists(dir + "fonts/" + alias + "-0"));
        QVERIFY(QFileInfo::exists(dir + "fonts/manifest.json"));
        // Chunks of chapter 1, "text/bold/italic/scale/vertAlign/href/color/family".
        QCOMPARE(query("SELECT printf('%s/%d/%d/%.1f/%d/%s/%s/%d', k.text, k.bold, k.italic, k.font_scale, "
                       "k.vert_align, k.anchor_href, k.color, k.font_family = '" + alias + "') FROM unified_chunk k "
                       "JOIN unified_paragraph p ON k.para_id = p.id WHERE p.chapter_id = ? || '_fb2_1' "
                       "AND p.kind IN (0, 1) ORDER BY p.para_index, k.chunk_index", id),
                 "第一章 /0/0/1.5/0///1|启航/0/1/1.5/0///1|Hello /0/0/1.0/0///1|big/0/1/1.0/0///1"
                 "| world /0/0/1.0/0///1|[1]/0/0/1.0/0/#n1//1|Lead bold/1/0/1.0/0//#333/1"
                 "|2/1/0/0.8/1//#333/1|小标题/0/0/1.5/0///1|A/0/0/1.0/0///1|B/0/0/1.0/0///1");
        // The chapter title has heading level 0 and the subtitle has level 3.
        QCOMPARE(query("SELECT heading_lv FROM unified_paragraph WHERE chapter_id = ? || '_fb2_1' AND kind = 1 "
                       "ORDER BY para_index", id), "0|3");
        // The first two cells of the second chapter are table 0, row 0, columns 0 and 1 of 3, both
        // header cells. Their alignment values differ: 1 and 0.
        QCOMPARE(query("SELECT table_id || ':' || table_row || ':' || table_column || ':' || table_column_count "
                       "|| ':' || table_header || ':' || alignment FROM unified_paragraph "
                       "WHERE chapter_id = ? || '_fb2_2' AND kind = 8 ORDER BY para_index LIMIT 2", id),
                 "0:0:0:3:1:1|0:0:1:3:1:0");
        // The third chapter holds only the picture, stored at 4x3 and centred.
        QCOMPARE(query("SELECT image_width || 'x' || image_height || ':' || horizontal_center FROM unified_paragraph "
                       "WHERE chapter_id = ? || '_fb2_3'", id), "4x3:1");
        // The cell's picture is part of its table, in its cell, at its size.
        QCOMPARE(query("SELECT table_id || ':' || table_row || ':' || table_column || ':' || table_column_count "
                       "|| ':' || image_width || 'x' || image_height FROM unified_paragraph "
                       "WHERE chapter_id = ? || '_fb2_2' AND kind = 2", id), "0:2:1:3:4x3");
        // The two notes are stored in book order.
        QCOMPARE(query("SELECT footnote_id FROM unified_paragraph WHERE novel_id = ? AND kind = 6", id), "n1|n2");

        // Read page by page as the reading page does; opening brings the book's font back.
        const QImage picture = readingPage(*core, id, id + "_fb2_3", 0);
        QVERIFY(pixelsOf(picture, qRgb(255, 0, 0)) > 100);
        // The cell's 4 x 3 picture is drawn in its cell, not across the page.
        const int inCell = pixelsOf(readingPage(*core, id, id + "_fb2_2", 0), qRgb(255, 0, 0));
        // At most 4 × 3 = 12 red pixels, so the picture in the cell keeps its size. The count is
        // printed when the check fails.
        QVERIFY2(inCell > 0 && inCell <= 12, qPrintable(QString::number(inCell)));
        // The page must not be entirely white, so some text was drawn.
        const QImage text = readingPage(*core, id, id + "_fb2_1", -1);
        QVERIFY(!text.isNull() && pixelsOf(text, qRgb(255, 255, 255)) < text.width() * text.height());
        // Opening the book registered a substitute for the alias family.
        QVERIFY(!QFont::substitutes(alias).isEmpty());
    }

    // A re-import that fails keeps the book's earlier images, fonts and rows together.
    void failedReimportKeepsImages()
    {
        const QString path = env->root() + "/book.fb2";
        // The first import stores one picture from the binary "old".
        writeBook(path, book("<section><image href=\"#old\"/></section>",
                             "<binary id=\"old\" content-type=\"image/png\">" + Png.toBase64() + "</binary>"));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const QStringList before = QDir(dataDir(path) + "images").entryList(QDir::Files);
        // The new version holds a paragraph of only a space, so it has no readable text. It also
        // carries a new image and a font that its stylesheet loads through @font-face.
        writeBook(path, book("<section><p> </p></section>",
                             "<binary id=\"new\" content-type=\"image/png\">" + Png.toBase64() + "</binary>"
                             "<binary id=\"f\" content-type=\"font/ttf\">"
                             + installedFontData(QStringLiteral("DejaVuSans.ttf")).toBase64() + "</binary>")
                            .replace("<body>", "<stylesheet>@font-face{font-family:F;src:url(#f)}</stylesheet><body>"));
        // The import fails with the "no readable text" message.
        QCOMPARE(importOutcome(*core, path), QStringLiteral("FB2 中没有可阅读正文"));
        // The images folder still lists exactly the files of the first import.
        QCOMPARE(QDir(dataDir(path) + "images").entryList(QDir::Files), before);
        // Neither the images nor the fonts of the failed import were kept.
        QCOMPARE(QDir(dataDir(path)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).join(','), "images");
    }

    // Binaries saved by sniffed type, unknown ones and fonts not as images;
    // a swap of the image folder that was cut short is repaired.
    void bookStep_data()
    {
        QTest::addColumn<bool>("interruptedSwap");   // "images.backup" left without "images"
        QTest::newRow("fresh") << false;
        QTest::newRow("interrupted swap repaired") << true;
    }
    void bookStep()
    {
        QFETCH(bool, interruptedSwap);
        // Binary a is declared as octet-stream but holds PNG bytes. Binary b has an unknown type,
        // c is a font, and the last one has no id.
        const QString path = writeBook(env->root() + "/b.fb2", book("<section><p>t</p></section>",
            "<binary id=\"a\" content-type=\"application/octet-stream\">" + Png.toBase64()
            + "</binary><binary id=\"b\" content-type=\"x/unknown\">AAAA</binary>"
              "<binary id=\"c\" content-type=\"font/ttf\">AAAA</binary><binary content-type=\"image/png\">AAAA</binary>"));
        // Only images.backup exists before the import, as it would after a swap cut short.
        if (interruptedSwap)
            QVERIFY(QDir().mkpath(dataDir(path) + "images.backup"));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        QStringList extensions;
        for (const QFileInfo &file : QDir(dataDir(path) + "images").entryInfoList(QDir::Files))
            extensions << file.suffix();
        extensions.sort();
        // Exactly two files: a saved as png from its content and b as img. The font and the binary
        // without an id leave no file.
        QCOMPARE(extensions, QStringList({"img", "png"}));
        // Neither images.backup nor any other images.* folder is left.
        QCOMPARE(QDir(dataDir(path)).entryList({"images.*"}, QDir::Dirs), QStringList());
    }

    // Hostile, huge or broken files: a clear message or the text kept, no crash.
    void bounds_data()
    {
        // Each row names its file, and the name also picks the special writing and checks in
        // bounds().
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");   // "big" and "huge" are written in steps
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("text");      // a text the stored book holds

        // The content is written in bounds(). The stored text must still hold "text" even though
        // the picture is dropped.
        QTest::newRow("binary over 50 MiB") << "big" << QByteArray() << "ok" << "0:text";
        // 100001 closing tags close the 100000 nested sections plus the outer one. The bare text
        // "deep" and the paragraph "in" come out as one paragraph, "deepin".
        QTest::newRow("100k nested sections") << "sections"
            << book(QByteArray("<section><p>outer</p>") + QByteArray("<section>").repeated(100000) + "deep<p>in</p>"
                    + QByteArray("</section>").repeated(100001)) << "ok" << "0:deepin";
        QTest::newRow("100k nested emphasis") << "inlines"
            << book("<section><p>a" + QByteArray("<emphasis>").repeated(100000) + "b"
                    + QByteArray("</emphasis>").repeated(100000) + "</p></section>") << "ok" << "0:ab";
        QTest::newRow("100k nested containers") << "containers"
            << book("<section><cite>" + QByteArray("<epigraph>").repeated(100000) + "<p>x</p>"
                    + QByteArray("</epigraph>").repeated(100000) + "</cite></section>") << "ok" << "0:x";
        // The expected "0:r" is a plain kind 0 paragraph, not a kind 8 cell.
        QTest::newRow("20,000 columns and rows") << "table"
            << book("<section><table><tr>" + QByteArray("<td>c</td>").repeated(20000) + "</tr>"
                    + QByteArray("<tr><td>r</td></tr>").repeated(20000) + "</table></section>") << "ok" << "0:r";
        // One paragraph past the bound refuses the book. An empty expected text passes contains()
        // in every case.
        QTest::newRow("over 2 million paragraphs in one container") << "paragraphs"
            << book("<section><cite>" + QByteArray("<p>a</p>").repeated(Fb2Parser::MaxBookParagraphs + 1)
                    + "</cite></section>") << "FB2 段落过多" << "";
        // The first 60 bytes end inside the closing tag: the 57 bytes up to "</p>" are followed by
        // "</s".
        QTest::newRow("truncated") << "truncated" << book("<section><p>a</p></section>").left(60)
                                   << "FB2 文件已损坏或不完整（可能没有下载完），请重新获取该文件" << "";
        // A description placed before the body, whose book-title holds an element, still imports.
        QTest::newRow("element inside a text field") << "field"
            << QByteArray("<FictionBook><description><title-info><book-title>a<emphasis>b</emphasis></book-title>"
                          "</title-info></description><body><section><p>t</p></section></body></FictionBook>")
            << "ok" << "0:t";
        // A root element other than FictionBook is rejected as an invalid structure.
        QTest::newRow("no FictionBook") << "other" << QByteArray("<book><body><section><p>t</p></section></body></book>")
                                        << "FB2 XML 结构无效" << "";
        // Entity a0 is "ha", and each of a1 to a11 holds ten references to the previous one. a11
        // would therefore expand to 2 × 10^11 characters, and the import reports a damaged file.
        QByteArray dtd = "<?xml version=\"1.0\"?><!DOCTYPE FictionBook [<!ENTITY a0 \"ha\">";
        for (int i = 1; i < 12; ++i)
            dtd += QString("<!ENTITY a%1 \"%2\">").arg(i).arg(QString("&a%1;").arg(i - 1).repeated(10)).toUtf8();
        QTest::newRow("billion laughs") << "laughs"
            << dtd + "]><FictionBook><body><section><p>&a11;</p></section></body></FictionBook>"
            << "FB2 文件已损坏或不完整（可能没有下载完），请重新获取该文件" << "";
        // The leading "=" ties "ab" to the start of the first paragraph, so nothing from the
        // external file appears between a and b.
        QTest::newRow("external entity") << "external"
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE FictionBook [<!ENTITY e SYSTEM \"file://" QUILLORA_TEST_DATA_DIR
                          "/fb2/source-chinese.xml\">]><FictionBook><body><section><p>a&e;b</p></section></body></FictionBook>")
            << "ok" << "=0:ab";
        // A small book is padded past MaxFileBytes by resize in bounds(), and the import is
        // refused as too large.
        QTest::newRow("over 512 MiB") << "huge" << book("<section><p>a</p></section>")
                                      << "FB2 文件过大（超过 512 MiB）" << "";
    }
    void bounds()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        const QString path = env->root() + '/' + name + ".fb2";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            if (name == QLatin1String("big")) {
                // chopped(14) removes "</FictionBook>", leaving the file open inside the "big"
                // binary.
                file.write(book("<section><p>text</p><image href=\"#big\"/></section>",
                                "<binary id=\"big\" content-type=\"image/png\">").chopped(14));
                // 67 MiB of base64 decodes to 67 × 3 / 4 = 50.25 MiB, just over the 50 MiB bound.
                for (int i = 0; i < 67; ++i)
                    file.write(QByteArray(1 << 20, 'A'));
                // The closing tags are written by the shared write below.
                content = "</binary></FictionBook>";
            }
            file.write(content);
            if (name == QLatin1String("huge"))
                QVERIFY(file.resize(Fb2Parser::MaxFileBytes + 1));
        }
        QTEST(importOutcome(*core, path), "outcome");
        const QString dump = DbTestUtils::chapterDump(md5Hex(path)).join(';');
        // On failure, the first 200 characters of the dump are printed.
        QVERIFY2(dump.contains(text), qPrintable(dump.left(200)));
        if (name == QLatin1String("table"))
            QCOMPARE(query("SELECT count(*) FROM unified_paragraph WHERE novel_id = ?", md5Hex(path)), "20001");
        if (name == QLatin1String("big"))
            QVERIFY(QDir(dataDir(path) + "images").isEmpty());
    }

    // Link targets the book sizes: every note a chapter of its own, every
    // link kept on its paragraph, as many as the book holds.
    void linkTargets_data()
    {
        QTest::addColumn<bool>("links");
        QTest::addColumn<QString>("notes");     // count of note paragraphs
        QTest::addColumn<QString>("linked");    // count of link chunks
        // With links, the second body is named notes, so each of its sections holds a note.
        QTest::newRow("30,000 notes, each linked once") << true << "30000" << "30000";
        QTest::newRow("the same text written plainly") << false << "0" << "0";
    }
    void linkTargets()
    {
        QFETCH(bool, links);
        // The same 30000-paragraph shape that the benchmarks use, with or without links.
        const QString path = writeBook(env->root() + "/notes.fb2", fb2LinkShape(30000, links));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const QString id = md5Hex(path);
        // One chapter for the main section plus 30000 for the sections of the second body, in both
        // shapes.
        QCOMPARE(query("SELECT count(*) FROM chapter_info WHERE novel_id = ?", id), "30001");
        // Written plainly, the second body is ordinary text, so it yields no kind 6 paragraphs.
        QTEST(query("SELECT count(*) FROM unified_paragraph WHERE novel_id = ? AND kind = 6", id), "notes");
        QTEST(query("SELECT count(*) FROM unified_chunk k JOIN unified_paragraph p ON k.para_id = p.id "
                    "WHERE p.novel_id = ? AND k.anchor_href LIKE '#n%'", id),
              "linked");
        // The last note names the section it came from.
        QCOMPARE(query("SELECT count(*) FROM unified_paragraph WHERE novel_id = ? AND footnote_id = 'n29999'", id),
                 links ? "1" : "0");
    }

    // A body of many one-paragraph sections: a chapter each, every one holding
    // its own text, numbered across the book; past the chapter bound the book
    // is refused before anything is stored.
    void manySections_data()
    {
        QTest::addColumn<int>("sections");
        QTest::addColumn<QString>("outcome");

        QTest::newRow("60,000 flat sections") << 60000 << "ok";
        // One chapter past the bound must give the shared too-many-chapters message.
        QTest::newRow("one section past the chapter bound") << MaxBookChapters + 1
                                                            << BookFileCheck::tooManyChapters();
    }
    void manySections()
    {
        QFETCH(int, sections);
        const QString path = env->root() + "/flat.fb2";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The body is built in memory and written between the opening and closing tags.
            file.write("<?xml version=\"1.0\"?><FictionBook><body>");
            QByteArray body;
            for (int i = 0; i < sections; ++i)
                body += "<section><p>" + QByteArray::number(i) + "</p></section>\n";
            file.write(body);
            file.write("</body></FictionBook>");
        }
        QTEST(importOutcome(*core, path), "outcome");
        const QString id = md5Hex(path);
        // A refused book leaves no chapters and no paragraphs behind.
        if (sections > MaxBookChapters) {
            QCOMPARE(query("SELECT count(*) FROM chapter_info WHERE novel_id = ?", id), "0");
            QCOMPARE(query("SELECT count(*) FROM unified_paragraph WHERE novel_id = ?", id), "0");
            return;
        }
        const QString count = QString::number(sections);
        // The stored chapter count, the chapter rows and the paragraph rows all equal the section
        // count.
        QCOMPARE(query("SELECT chapters_count FROM novel_info WHERE id = ?", id), count);
        QCOMPARE(query("SELECT count(*) FROM chapter_info WHERE novel_id = ?", id), count);
        QCOMPARE(query("SELECT count(*) FROM unified_paragraph WHERE novel_id = ?", id), count);
        // Chapter n is section n: its place, its numbered title, its one paragraph's text.
        QCOMPARE(query("SELECT count(*) FROM chapter_info c JOIN unified_paragraph p ON p.chapter_id = c.id "
                       "JOIN unified_chunk k ON k.para_id = p.id WHERE c.novel_id = ? "
                       "AND k.text = CAST(c.chapter_index AS TEXT) "
                       "AND c.title = '第 ' || (c.chapter_index + 1) || ' 章' AND p.para_index = 0",
                       id),
                 count);
        // Glyphs are numbered on from one chapter to the next, without gaps.
        QCOMPARE(query("SELECT count(*) FROM chapter_info a JOIN chapter_info b ON b.novel_id = a.novel_id "
                       "AND b.chapter_index = a.chapter_index + 1 WHERE a.novel_id = ? "
                       "AND b.start_glyph_index = a.start_glyph_index + a.glyph_count AND a.glyph_count > 0",
                       id),
                 QString::number(sections - 1));
        // SQLite gives 1 when the book's glyph total equals the sum over its chapters.
        QCOMPARE(query("SELECT n.total_glyphs = (SELECT sum(c.glyph_count) FROM chapter_info c "
                       "WHERE c.novel_id = n.id) FROM novel_info n WHERE n.id = ?",
                       id),
                 "1");
        // The book opens at its last chapter.
        const QStringList chapters =
            DbTestUtils::column("SELECT id FROM chapter_info WHERE novel_id = ? ORDER BY chapter_index", id);
        // The last chapter's single paragraph fits on one page.
        QCOMPARE(readingPages(*core, id, chapters.last(), 0).size(), 1);
    }

    // The XML reader holds a text node whole: bytes past the bound (counted from
    // the last "<") never reach it.
    void longTextRunsAreCut()
    {
        // The text run is 100 x, then an empty element, then 5 y.
        const QString path = writeBook(env->root() + "/run.xml", "<a>" + QByteArray(100, 'x') + "<b/>" + QByteArray(5, 'y') + "</a>");
        // With a bound of 10, the bytes after the '<' of "<a>" are "a>" and eight x, so the other
        // 92 x are dropped. The '<' of "<b/>" starts a new count, so all five y pass.
        Fb2BoundedFile file(path, 10);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader reader(&file);
        reader.readNextStartElement();
        QCOMPARE(reader.readElementText(QXmlStreamReader::IncludeChildElements), QString(8, 'x') + "yyyyy");
        // Cutting the run leaves the XML well formed.
        QVERIFY(!reader.hasError());
    }

    void styleSheetTextIsBounded()
    {
        const QString path = env->root() + "/css.fb2";
        // The stylesheet holds 3 × (2 << 20) = 6291456 characters.
        writeBook(path, "<FictionBook><stylesheet>" + QByteArray("p{}").repeated(2 << 20)
                            + "</stylesheet><body/></FictionBook>");
        Fb2Parser parser;
        // parseBookInfo still succeeds with the oversized stylesheet.
        const ParseResult result = parser.parseBookInfo(path);
        // The caller deletes the novel that the result points to.
        delete result.novel;
        QVERIFY(result.success);
        // The kept stylesheet text is exactly one character longer than MaxStyleSheetChars.
        QCOMPARE(parser.styleSheetText.size(), Fb2Parser::MaxStyleSheetChars + 1);
    }
};

// Builds the test's main function, and the moc include supplies the code for the slots.
QTEST_MAIN(TestFb2Import)
#include "tst_fb2import.moc"
