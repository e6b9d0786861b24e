// PDF books through the registry and the real import task: chapters from an
// outline (pages shared by entries stored once), a printed Chinese contents
// page and page ranges; page paragraphs;
// refused files, and fonts naming a file outside the book; reading the first
// page through the core.

#include "bookidentity.h"
#include "coresession.h"
#include "dbtestutils.h"
#include "decodeservice.h"
#include "filesizelimit.h"
#include "importoutcome.h"
#include "openwatch.h"
#include "paths.h"
#include "pdfclient.h"
#include "pdfchapterparser.h"
#include "pdfpageloader.h"
#include "readingpages.h"

#include <poppler-qt5.h>

#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

// Lets the verdict serve as a data column in checkOfABookHeldUnchecked.
Q_DECLARE_METATYPE(PdfClient::Verdict)

#ifdef QUILLORA_SANITIZED_TESTS
// Poppler under a sanitizer does this work many times slower and unevenly
// with the machine's load, and without the helper's address-space limit:
// whether it fits the helper's budget is not what a sanitized run tells.
#define SKIP_BUDGET_EDGE() QSKIP("poppler's speed or memory under a sanitizer decides this row")
#else
#define SKIP_BUDGET_EDGE() do {} while (false)
#endif

namespace {

// Scripts run with python3 to write books on demand: Hostile takes a place, a target path and an
// output path (or --places to list its places), Heavy a kind named by the row and an output path.
const QString Hostile = QStringLiteral(QUILLORA_TEST_DATA_DIR "/pdf/make-hostile.py");
const QString Heavy = QStringLiteral(QUILLORA_TEST_DATA_DIR "/pdf/make-heavy.py");

// Painted as a block on every page writeBook makes; bookAndPages and readFirstPage look for it
// again in drawn pixels.
const QColor Ink(200, 30, 60);

// Pages of the given size in points, each headed by its text (a Chinese font
// throughout); the second page lists contents lines when there are any.
bool writeBook(const QString &path, const QStringList &heads, const QSizeF &points = QSizeF(595.28, 841.89),
               const QStringList &contents = {}, const QString &title = QString())
{
    // At 72 dpi with no margins one painter unit is one point from the page's corner, so the block
    // covers 60..260 by 200..300 points and the heading's baseline sits at 120.
    QPdfWriter writer(path);
    writer.setTitle(title);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF());
    writer.setPageSize(QPageSize(points, QPageSize::Point, {}, QPageSize::ExactMatch));
    QPainter painter(&writer);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(24);
    painter.setFont(font);
    for (int i = 0; i < heads.size(); ++i) {
        // Every page after the first needs newPage; if the writer refuses one, the book is
        // abandoned and false returned.
        if (i > 0 && !writer.newPage())
            return false;
        painter.fillRect(QRectF(60, 200, 200, 100), Ink);
        painter.drawText(QPointF(60, 120), heads.at(i));
        // Contents lines go only on the second page (index 1), 40 points apart from 340 down.
        for (int k = 0; i == 1 && k < contents.size(); ++k)
            painter.drawText(QPointF(60, 340 + 40 * k), contents.at(k));
    }
    return painter.end();
}

// Headings Page 1, Page 2 and so on, one per page, for books whose text does not matter.
QStringList pages(int count)
{
    QStringList heads;
    for (int i = 0; i < count; ++i)
        heads << QStringLiteral("Page %1").arg(i + 1);
    return heads;
}

// A cover, a contents page, then chapters whose printed page 1 is the third page.
bool writeContentsBook(const QString &path, int lastPrinted)
{
    // Printed page p is page index p + 1 here, so the lines at 1, 3 and 5 point to indices 2, 4
    // and 6; with lastPrinted 7 the last line points to index 8, while 40 points past the ten
    // pages.
    return writeBook(path, {"山海之间", "目录", "第一章 开端", "山风", "第二章 发展", "海浪", "第三章 高潮", "雷声", "尾声", "完"},
                     QSizeF(595.28, 841.89),
                     {"第一章开端……1", "第二章发展……3", "第三章高潮……5", QStringLiteral("尾声……%1").arg(lastPrinted)},
                     "山海之间");
}


// `pages` pages and one outline entry "E<i>" (or the PDF string titles[i])
// per destination, written by hand (QPdfWriter writes no outline). A
// destination is a page index, "s<page>" a string looked up in the name tree
// through a GoTo action, "n<page>" a name of the catalog's /Dests, "i<page>"
// a page number, ">k" page 0 with the next item being item k, or "-" for an
// item that is no dictionary.
QByteArray outlinePdf(int pages, const QByteArrayList &dests, const QByteArrayList &titles = {})
{
    // Objects are numbered 1 catalog, 2 root page tree, 3 outline root, 4 to 3 + pages the pages,
    // then one per item, and last the page-tree node; fit(k) refers to object 4 + k, page k. With
    // 6 pages and seven items the items are objects 10 to 16 and the node 17.
    const auto n = [](int value) { return QByteArray::number(value); };
    const auto fit = [&](const QByteArray &page) { return "[" + n(4 + page.toInt()) + " 0 R /Fit]"; };
    // The first half of the pages hangs from a node of its own, the rest from the root.
    const int half = pages / 2, node = 4 + pages + int(dests.size());
    QByteArray kids = half > 0 ? n(node) + " 0 R " : QByteArray(), nodeKids, names, named;
    for (int i = 0; i < pages; ++i)
        (i < half ? nodeKids : kids) += n(4 + i) + " 0 R ";
    // The destination text is its own key: s3 becomes the string (s3) in the name tree and n3 the
    // name /n3 in /Dests, each mapping to page 3.
    for (const QByteArray &dest : dests) {
        if (dest.startsWith('s'))
            names += "(" + dest + ") " + fit(dest.mid(1)) + " ";
        else if (dest.startsWith('n'))
            named += "/" + dest + " " + fit(dest.mid(1)) + " ";
    }
    const int items = dests.size();
    // The catalog carries both a name tree of destinations and a /Dests dictionary, so s and n
    // items resolve through different lookups.
    QByteArrayList objects{"<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /Names << /Dests << /Names [" + names
                               + "] >> >> /Dests << " + named + ">> >>",
                           "<< /Type /Pages /Kids [" + kids + "] /Count " + n(pages) + " >>",
                           "<< /Type /Outlines /First " + n(4 + pages) + " 0 R /Last " + n(3 + pages + items)
                               + " 0 R /Count " + n(items) + " >>"};
    for (int i = 0; i < pages; ++i)
        objects << "<< /Type /Page /Parent " + n(i < half ? node : 2) + " 0 R /MediaBox [0 0 200 200] >>";
    for (int i = 0; i < items; ++i) {
        const QByteArray &dest = dests.at(i);
        // A >k item only changes its /Next link; its page is fit(">k"), whose toInt fails to 0, so
        // pointing back at an earlier item makes a loop on page 0.
        const int next = dest.startsWith('>') ? dest.mid(1).toInt() : i + 1;
        // A - item is a bare string, no dictionary, and an i item puts a plain integer where a
        // page reference belongs; /Prev always names the previous item's object and /Next is left
        // out after the last item.
        objects << (dest == "-" ? "(damaged)"
                    : "<< /Title " + (i < titles.size() ? titles.at(i) : "(E" + n(i) + ")") + " /Parent 3 0 R "
                       + (dest.startsWith('s') ? "/A << /S /GoTo /D (" + dest + ") >>"
                          : dest.startsWith('n') ? "/Dest /" + dest
                          : dest.startsWith('i') ? "/Dest [" + dest.mid(1) + " /Fit]" : "/Dest " + fit(dest))
                       + (i > 0 ? " /Prev " + n(3 + pages + i) + " 0 R" : QByteArray())
                       + (next < items ? " /Next " + n(4 + pages + next) + " 0 R" : QByteArray()) + " >>");
    }
    // The node is appended last so that its object number is the one reserved in node.
    objects << "<< /Type /Pages /Parent 2 0 R /Kids [" + nodeKids + "] /Count " + n(half) + " >>";
    QByteArray pdf = "%PDF-1.4\n";
    // Each offset is taken before its object is appended and written as ten digits, after the free
    // entry for object 0; startxref then points at the xref table, which begins where the objects
    // end.
    QByteArray xref = "xref\n0 " + n(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int i = 0; i < objects.size(); ++i) {
        xref += n(pdf.size()).rightJustified(10, '0') + " 00000 n \n";
        pdf += n(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    return pdf + xref + "trailer\n<< /Size " + n(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + n(pdf.size()) + "\n%%EOF\n";
}
}

// Grows a PDF by an update that adds one stream no page uses.
bool padPdf(const QString &path, int bytes)
{
    // Appends an incremental update: object 900 holding a stream of the given number of bytes, an
    // xref section for that one object, and a trailer whose /Prev is the old startxref, so earlier
    // objects stay as they were and only the size grows.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray pdf = file.readAll();
    const int at = pdf.lastIndexOf("startxref");
    if (at < 0)
        return false;
    // The old xref offset is the first line after the last startxref keyword.
    const QByteArray previous = pdf.mid(at + 9).trimmed().split('\n').value(0).trimmed();
    const QByteArray object = "\n900 0 obj\n<< /Length " + QByteArray::number(bytes) + " >>\nstream\n"
        + QByteArray(bytes, 'q') + "\nendstream\nendobj\n";
    const qint64 xref = pdf.size() + object.size();
    // Object 900 starts one byte after the old end, since its text begins with a newline; the new
    // xref starts after the whole object.
    return file.write(object + "xref\n900 1\n" + QByteArray::number(pdf.size() + 1).rightJustified(10, '0')
                      + " 00000 n \ntrailer\n<< /Size 901 /Root 1 0 R /Prev " + previous + " >>\nstartxref\n"
                      + QByteArray::number(xref) + "\n%%EOF\n") > 0;
}

// Files may grow to this size while an import copies a book larger than it.
constexpr int CopyRoom = 8 << 20;
// BigBook exceeds CopyRoom, so under a FileSizeLimit of CopyRoom a copy of a padded book cannot be
// written, while the book itself can still be read.
constexpr int BigBook = 12 << 20;

// Imports go through importOutcome on the session's core, which gives "ok" or the message text
// shown for a refusal; results are read back from the database by the md5 of the book's path.
class TestPdfBooks : public QObject, private CoreSession
{
    Q_OBJECT

    QString file(const QString &name) const { return env->root() + QLatin1Char('/') + name; }
    // "title|first page|last page" per chapter, from the stored rows and the pages' ids.
    QStringList storedChapters(const QString &path)
    {
        // Each row gives a chapter's title, its paragraph count and the page URL of its paragraph
        // 0; the first page comes from that URL and the last is first + count - 1, counting one
        // paragraph per page, so 3 paragraphs from page 2 read as 2..4.
        QStringList got;
        for (const QString &row : DbTestUtils::column(
                 "SELECT c.title || '|' || count(p.id) || '|' || (SELECT image_id FROM unified_paragraph f "
                 "WHERE f.chapter_id = c.id AND f.para_index = 0) FROM chapter_info c JOIN unified_paragraph p "
                 "ON p.chapter_id = c.id WHERE c.novel_id = ? GROUP BY c.id ORDER BY c.chapter_index", md5Hex(path))) {
            const int first = PdfPageLoader::parsePdfUrl(row.section('|', 2)).page;
            got << QStringLiteral("%1|%2|%3").arg(row.section('|', 0, 0)).arg(first)
                       .arg(first + row.section('|', 1, 1).toInt() - 1);
        }
        return got;
    }

private slots:
    // Each test runs in a fresh session, opened here and closed in cleanup.
    void init() { QVERIFY(open()); }
    void cleanup() { close(); }

    // A chapter runs from its first page to the page before the next chapter; the first chapter
    // takes the book's title, or its file name, and covers the pages before the first entry.
    void chapters_data()
    {
        QTest::addColumn<QString>("book");
        QTest::addColumn<QStringList>("chapters");
        QTest::newRow("outline, front matter, item without destination")
            << "outline" << QStringList{"The Lighthouse Keeper|0|1", "Chapter One|2|2", "A Storm|3|4",
                                        "Chapter Two|5|7", "Chapter Three|8|11"};
        // Printed page 1 is index 2, so the second chapter's printed page 3 is index 4, and the
        // last line's printed 7 gives index 8, running to the end.
        QTest::newRow("printed contents, page numbers offset by the front matter")
            << "contents 7" << QStringList{"山海之间|0|1", "第一章开端|2|3", "第二章发展|4|5",
                                           "第三章高潮|6|7", "尾声|8|9"};
        // Six pages, with items E0 to E5 pointing to page 1, string s1, name n1, 3, 3 and 5: E0,
        // E1 and E2 share page 1 and join with " / " into one chapter lasting to page 2, E3 and E4
        // share page 3, and page 0 before them takes the file's name.
        QTest::newRow("outline entries sharing pages, named and action destinations")
            << "dests 6 1 s1 n1 3 3 5" << QStringList{"book|0|0", "E0 / E1 / E2|1|2", "E3 / E4|3|4", "E5|5|5"};
        // Item i points at page 1199 - i, so sorting by page yields E1199 first on page 0, each
        // chapter one page long.
        QString targets = "dests 1200";   // last page first: the order is the sort's
        QStringList pageAfterPage;
        for (int i = 0; i < 1200; ++i) {
            targets += QStringLiteral(" %1").arg(1199 - i);
            pageAfterPage << QStringLiteral("E%1|%2|%2").arg(1199 - i).arg(i);
        }
        QTest::newRow("long outline") << targets << pageAfterPage;
        QTest::newRow("printed contents with section numbers and dot leaders")
            << "sections" << QStringList{"论文模板|0|1", "1 模板介绍 / 1.1 使用说明|2|3", "2 排版要求|4|5",
                                          "3 参考文献|6|7"};
        // The last line points at printed 40, past the ten pages, and the whole book becomes one
        // page-range chapter, 0 to 9.
        QTest::newRow("printed contents pointing past the end") << "contents 40" << QStringList{"第1-10页|0|9"};
        // Made by make-contents.py: no contents heading, every title heads its page.
        const QStringList farm{"1 Introduction|2|3", "2 The Farm|4|5", "3 Weather|6|7", "4 The Harvest|8|9",
                               "5 Winter|10|11"};
        // These chapters start at index 2, after a cover and a contents page, and each runs two
        // pages.
        QTest::newRow("adjacent dot leaders") << "adjacent.pdf" << QStringList("adjacent|0|1") + farm;
        QTest::newRow("spaced dots, middle dots and ellipses") << "spaced.pdf" << QStringList("spaced|0|1") + farm;
        QTest::newRow("contents in two columns, spaced leaders")
            << "two-column.pdf" << QStringList{"two-column|0|1", "1 Method / 1.1 Sampling|2|2", "1.2 Counting|3|3",
                                               "2 Results / 2.1 Spring|4|4", "2.2 Summer|5|5", "3 Discussion|6|6",
                                               "3.1 Errors / 3.2 Outlook|7|7", "4 Summary|8|9"};
        // Dot leaders in a price list do not make contents: its fourteen pages become one range.
        QTest::newRow("price list with dot leaders is no contents") << "price.pdf" << QStringList{"第1-14页|0|13"};
        QTest::newRow("Chinese text through a predefined CMap, font not embedded")
            << "cmap.pdf" << QStringList{"cmap|0|1", "第一章 山风|2|3", "第二章 海浪|4|5", "第三章 雷声|6|7"};
        // Top-level entries without leaders; printed page 1 is the fifth page.
        const QStringList opening{
            "1 模板介绍 / 1.1 使用说明 / 1.2 文件结构|4|4", "2 排版要求 / 2.1 页面设置 / 2.2 字体字号|5|5", "2.3 行距|6|6",
            "3 图表格式 / 3.1 插图 / 3.2 表格|7|7", "3.3 公式|8|8", "4 论文结构 / 4.1 封面 / 4.2 摘要|9|9",
            "4.3 目录 / 4.4 正文|10|10"};
        QTest::newRow("contents over two pages in two columns, a wrapped title")
            << "thesis.pdf" << QStringList("thesis|0|3") + opening + QStringList{
                   "4.5 致谢 / 4.6 名单 / 4.6.1 指导小组、公开评阅人和答辩委员会名单 / 4.6.2 评阅意见|11|11", "4.7 声明|12|12",
                   "5 参考文献 / 5.1 著录格式 / 5.2 引用方式|13|13", "6 常见问题 / 6.1 编译错误|14|14",
                   "7 附录说明 / 7.1 附录格式 / 7.2 附录编号|15|15", "7.3 附录图表 / 7.4 附录公式|16|16",
                   "7.5 附录细则 / 7.5.1 细则第1条 / 7.5.2 细则第2条|17|17",
                   "7.5.3 细则第3条 / 7.5.4 细则第4条 / 7.5.5 细则第5条|18|18",
                   "7.5.6 细则第6条 / 7.5.7 细则第7条 / 7.5.8 细则第8条|19|19",
                   "7.5.9 细则第9条 / 7.5.10 细则第10条 / 7.5.11 细则第11条|20|20",
                   "7.5.12 细则第12条 / 7.5.13 细则第13条 / 7.5.14 细则第14条|21|21",
                   "7.5.15 细则第15条 / 7.5.16 细则第16条 / 7.5.17 细则第17条 / 7.6 附录排序|22|22",
                   "7.7 附录字体 / 7.8 附录页眉|23|23", "7.9 附录页码 / 7.10 附录目录|24|24",
                   "7.11 附录引用 / 7.12 附录结尾|25|25", "8 结论|26|27"};
        QTest::newRow("contents over three pages, heading on the first only")
            << "three-pages.pdf" << QStringList("three-pages|0|3") + opening + QStringList{
                   "4.5 致谢 / 4.6 名单|11|11", "4.7 声明|12|12", "5 参考文献 / 5.1 著录格式 / 5.2 引用方式|13|13",
                   "6 常见问题 / 6.1 编译错误|14|14", "7 附录说明 / 7.1 附录格式 / 7.2 附录编号|15|15",
                   "7.3 附录图表 / 7.4 附录公式|16|16", "7.5 附录细则|17|21", "7.6 附录排序|22|22",
                   "7.7 附录字体 / 7.8 附录页眉|23|23", "7.9 附录页码 / 7.10 附录目录|24|24",
                   "7.11 附录引用 / 7.12 附录结尾|25|25", "8 结论|26|27"};
        // A page after the contents joins them only as their continuation.
        const QStringList report{"1 Introduction|2|4", "2 Methods|5|7", "3 Results|8|10", "4 Discussion|11|23"};
        // The first chapter's page itself carries a list with leaders, and it must not be read as
        // more contents.
        QTest::newRow("results list with leaders on the first chapter page")
            << "results.pdf" << QStringList("results|0|1") + report;
        QTest::newRow("results list pointing past the end")
            << "results-past.pdf" << QStringList("results-past|0|1") + report;
        QTest::newRow("list of figures going on from the contents")
            << "figures.pdf" << QStringList{"figures|0|2", "1 Introduction|3|4", "2 The Farm|5|6", "3 Weather|7|8",
                                            "4 The Harvest|9|10", "5 Winter|11|12"};
        QTest::newRow("second contents page going on from the first, naming the first title again")
            << "continued.pdf" << QStringList{"continued|0|2", "1 Method / 1.1 Sampling|3|3", "1.2 Counting|4|4",
                                              "2 Results / 2.1 Spring|5|5", "2.2 Summer|6|6", "3 Discussion|7|7",
                                              "3.1 Method errors / 3.2 Outlook|8|8", "4 Summary|9|10"};
        QTest::newRow("contents over two pages, the first entry a preface printed before them")
            << "preface.pdf" << QStringList{"preface|0|0", "Preface|1|3", "1 Method|4|4", "2 Results|5|5",
                                            "3 Discussion|6|6", "4 Errors|7|7", "5 Outlook|8|8", "6 Summary|9|10"};
        QTest::newRow("single leader dot after a long title")
            << "single-dot.pdf" << QStringList{"single-dot|0|1", "1 绪论 / 1.1 研究背景|2|3", "2 浮动对象 / 2.1 插图|4|4",
                                               "2.2 浮动对象：插图和表格|5|5", "2.3 表格|6|6", "3 结论|7|8"};
        // No line has a leader, so nothing confirms the lines as contents and the eight pages
        // become one range.
        QTest::newRow("entries without leaders, none with one to confirm them")
            << "no leaders" << QStringList{"第1-8页|0|7"};
        QTest::newRow("entries without leaders kept between entries in order, one out of order left")
            << "leaders and none" << QStringList{"论文模板|0|1", "1 模板介绍 / 1.1 使用说明|2|3", "2 排版要求|4|5",
                                                 "3 参考文献|6|7"};
        // With no outline or contents, pages go in ranges of 30: 0-29, 30-59, and 60-74 holding
        // the last 15.
        QTest::newRow("75 pages in ranges")
            << "75" << QStringList{"第1-30页|0|29", "第31-60页|30|59", "第61-75页|60|74"};
    }
    void chapters()
    {
        // Contents lines of a thesis drawn by QPainter.
        static const QHash<QString, QStringList> sectionLines{
            {"sections", {"1 模板介绍 …… 1", "1.1 使用说明 …… 1", "2 排版要求 …… 3", "3 参考文献 …… 5"}},
            {"no leaders", {"1 模板介绍 1", "1.1 使用说明 1", "2 排版要求 3", "3 参考文献 5"}},
            {"leaders and none", {"1 模板介绍 1", "1.1 使用说明 …… 1", "9 正文 2", "2 排版要求 …… 3", "3 参考文献 5"}}};
        QFETCH(QString, book);
        QFETCH(QStringList, chapters);
        // The row's book picks how the file is made: outline and names ending .pdf copy test data,
        // dests rows build an outline from the page count and the destinations after it,
        // sectionLines keys draw a thesis whose second page lists those lines, contents N uses
        // writeContentsBook, and a bare number writes that many plain pages.
        QString path = file("book.pdf");
        if (book == "outline" || book.endsWith(".pdf"))
            path = copyTestBook("pdf/" + (book == "outline" ? "outline.pdf" : book));
        else if (book.startsWith("dests"))
            QVERIFY(Paths::writeFile(path, outlinePdf(book.section(' ', 1, 1).toInt(), book.section(' ', 2).toLatin1().split(' '))));
        else if (sectionLines.contains(book))
            QVERIFY(writeBook(path, {"论文模板", "目录", "1 模板介绍", "正文", "2 排版要求", "正文", "3 参考文献", "完"},
                              QSizeF(595.28, 841.89), sectionLines.value(book), "论文模板"));
        else if (book.startsWith("contents"))
            QVERIFY(writeContentsBook(path, book.section(' ', 1).toInt()));
        else
            QVERIFY(writeBook(path, pages(book.toInt())));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        QCOMPARE(storedChapters(path), chapters);
    }

    // Book record, cover, and the page paragraphs at the configured quality.
    void bookAndPages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("quality");
        QTest::addColumn<QString>("record");   // title|author|description
        QTest::addColumn<QSize>("page");       // first page's pixels
        QTest::newRow("ghostscript information, 150 dpi") << "outline.pdf" << 1
            << "The Lighthouse Keeper|Mara Quill|A short novel of the sea" << QSize(1240, 1754);
        QTest::newRow("no information, odd name, 200 dpi") << "What is Life?.pdf" << 2
            << "What is Life?|未知作者|未知简介" << QSize(1653, 2339);
        QTest::newRow("quality not a number: lowest step, 100 dpi") << "a.b.pdf" << -1
            << "a|未知作者|未知简介" << QSize(826, 1169);
        QTest::newRow("poster page: dpi and cover bounded") << "poster.v2.pdf" << 1
            << "poster|未知作者|未知简介" << QSize(8000, 8000);
    }
    void bookAndPages()
    {
        QFETCH(QString, name);
        QFETCH(int, quality);
        QFETCH(QString, record);
        QFETCH(QSize, page);
        // Quality is written to the settings file the import reads; -1 stores the text high, which
        // is no number, and that row expects the lowest step.
        QSettings(Paths::settingsFile(), QSettings::NativeFormat)
            .setValue("READ_SETTING/PDF_DPI", quality < 0 ? QVariant("high") : QVariant(quality));
        const QString path = name == "outline.pdf" ? copyTestBook("pdf/" + name) : file(name);
        // The poster's pages are 14400 points square, so even at 72 dpi they would be 14400
        // pixels, past the 8000 the row expects.
        if (name.startsWith("poster"))
            QVERIFY(writeBook(path, pages(2), QSizeF(14400, 14400)));
        else if (name != "outline.pdf")
            QVERIFY(writeBook(path, pages(3)));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));

        // Without document information the title is the file name up to its first dot (a.b.pdf
        // gives a, poster.v2.pdf gives poster), and author and description hold placeholder texts.
        const QVariantMap novel = DbTestUtils::storedRow("novel_info", md5Hex(path));
        QCOMPARE(QStringList({novel.value("title").toString(), novel.value("author").toString(),
                              novel.value("description").toString()}).join('|'), record);
        const QImage cover(novel.value("cover_path").toString());
        // The cover stays within 1600 pixels on its longer side, even for the poster.
        QVERIFY(!cover.isNull() && qMax(cover.width(), cover.height()) <= 1600);

        // The first two pages: "image id|width|height|start progress|kind".
        const QStringList rows = DbTestUtils::column(
            "SELECT image_id || '|' || image_width || '|' || image_height || '|' || start_progress_index || '|' || kind "
            "FROM unified_paragraph WHERE novel_id = ? ORDER BY chapter_id, para_index LIMIT 2", md5Hex(path));
        QCOMPARE(rows.size(), 2);
        const QString id = rows.first().section('|', 0, 0);
        QCOMPARE(QSize(rows.first().section('|', 1, 1).toInt(), rows.first().section('|', 2, 2).toInt()), page);
        QCOMPARE(rows.first().section('|', 4), QStringLiteral("2"));
        // The second paragraph, from the second page, starts at progress 1200.
        QCOMPARE(rows.last().section('|', 3, 3), QStringLiteral("1200"));
        // Pages point at the copy named book.pdf in the book's data folder, not at the imported
        // path; section drops only what follows the last question mark.
        QCOMPARE(id.section('?', 0, -2), "pdf://" + dataDir(path) + "/book.pdf");
        const PdfPageUrl url = PdfPageLoader::parsePdfUrl(id);
        QCOMPARE(url.page, 0);
        // The size computed again from the URL's path, page and dpi must match the stored one.
        QCOMPARE(PdfPageLoader::pageSize(url.path, url.page, url.dpi), page);
        if (name.startsWith("poster"))
            return;
        // The recorded page drawn whole: the box painted at 60..260 x 200..300 points.
        PdfPageLoader loader;
        const QImage drawn = loader.renderPage(id, page, QRect(QPoint(), page), 1.0f);
        QCOMPARE(drawn.size(), page);
        // The block's centre, 160 by 250 points, scaled by dpi / 72 into pixels; outline.pdf has
        // no such block, so only the written books must show Ink there.
        const QColor box = drawn.pixelColor(160 * url.dpi / 72, 250 * url.dpi / 72);
        QCOMPARE(box == Ink, name != "outline.pdf");
    }

    void dpiForQuality_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<int>("fitDpi");
        QTest::addColumn<int>("dpi");
        // Steps 2 and 3 grow faster than the fit and stop at a cap: a fit of 300 gives 400 and
        // 600, while 700 gives 800 and 1200.
        QTest::newRow("0, small screen") << 0 << 100 << 72;
        QTest::newRow("0") << 0 << 150 << 100;
        QTest::newRow("1") << 1 << 217 << 217;
        QTest::newRow("unknown step as 1") << 9 << 217 << 217;
        QTest::newRow("2") << 2 << 300 << 400;
        QTest::newRow("2, capped") << 2 << 700 << 800;
        QTest::newRow("3") << 3 << 300 << 600;
        QTest::newRow("3, capped") << 3 << 700 << 1200;
    }
    void dpiForQuality()
    {
        QFETCH(int, quality);
        QFETCH(int, fitDpi);
        QFETCH(int, dpi);
        QCOMPARE(PdfChapterParser::dpiForQuality(quality, fitDpi), dpi);
    }

    // Refused files and failed stores leave the library and the data folders
    // as they were, an earlier import of the same path included.
    void refused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("password") << "locked" << "PDF 文件有密码保护，请先解除密码再导入";
        QTest::newRow("truncated") << "truncated" << "PDF 文件已损坏或不完整（可能没有下载完），请重新获取该文件";
        QTest::newRow("a page past the page bound") << "pages" << "PDF 页数过多";
        QTest::newRow("200,000-page tree, 1.8 MB") << "200,000-page tree" << "PDF 页数过多";
        QTest::newRow("book read past the helper's budget") << "overcpu" << "PDF 文件过于复杂，超出处理预算，无法导入";
        QTest::newRow("helper crashes on the book twice") << "crash" << "PDF 解码失败，无法导入";
        QTest::newRow("broken cross-reference naming object 20,000,000, 263 bytes")
            << "broken cross-reference, object 20,000,000" << "PDF 解码失败，无法导入";
        QTest::newRow("helper's answer unreadable") << "garbage" << "无法打开 PDF 文件";
        QTest::newRow("re-import of a changed book, store fails") << "store" << "构建排版数据失败";
        QTest::newRow("re-import, no room for the copy") << "nocopy" << "无法复制 PDF 文件";
    }
    void refused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // Every kind starts from a copy of outline.pdf at book.pdf; store and nocopy import it
        // once, so that the re-import has an earlier import to preserve.
        const QString path = copyTestBook("pdf/outline.pdf", "book.pdf");
        // Padded to BigBook, the book's later copy exceeds CopyRoom, though the limit only applies
        // to the refused import below.
        if (kind == "nocopy")
            QVERIFY(padPdf(path, BigBook));
        if (kind == "store" || kind == "nocopy")
            QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        if (kind == "store") {
            // The trigger aborts every insert into unified_paragraph, so the re-import fails while
            // storing.
            DbTestUtils::execSql("CREATE TRIGGER full BEFORE INSERT ON unified_paragraph BEGIN SELECT RAISE(ABORT, 'full'); END");
        }
        // Each data file as its name and the md5 of its hex, empty when the file cannot be opened;
        // comparing before and after shows no file added, removed or changed.
        const auto files = [&] {
            QStringList sums;
            const QDir dir(dataDir(path));
            for (const QString &name : dir.entryList(QDir::Files)) {
                QFile file(dir.filePath(name));
                sums << name + ' ' + (file.open(QIODevice::ReadOnly) ? md5Hex(QString::fromLatin1(file.readAll().toHex())) : "");
            }
            return sums;
        };
        const QStringList rows = DbTestUtils::allRows();
        const QStringList before = files();
        // The book is removed, and each kind writes its own file at the same path.
        QFile::remove(path);
        if (kind == "store") {
            // A different three-page book, so the re-import has new pages to store.
            QVERIFY(writeBook(path, pages(3)));
        } else if (kind == "truncated") {
            copyTestBook("pdf/outline.pdf", "book.pdf");
            // Cut to 900 bytes, the copy of outline.pdf loses its end.
            QFile(path).resize(900);
        } else if (kind == "pages") {
            // One page more than MaxPages, with an empty outline.
            QVERIFY(Paths::writeFile(path, outlinePdf(PdfChapterParser::MaxPages + 1, {})));
        } else if (kind == "nocopy") {
            copyTestBook("pdf/outline.pdf", "book.pdf");
            // One byte more than the first import's book, so the changed book must be copied
            // again, and the copy exceeds CopyRoom.
            QVERIFY(padPdf(path, BigBook + 1));
        } else if (kind.contains("tree") || kind.contains("cross-reference")) {
            SKIP_BUDGET_EDGE();
            // The heavy script writes the page tree or the broken cross-reference the row names;
            // under sanitizers the row is skipped.
            QCOMPARE(QProcess::execute("python3", {Heavy, kind, path}), 0);
        } else if (kind == "crash" || kind == "garbage" || kind == "overcpu") {
            copyTestBook("pdf/outline.pdf", "book.pdf");
            // The decode helper is switched to the one the build names, and the payload variable
            // carries the kind; the rows expect the crash, unreadable-answer and over-budget
            // messages.
            DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
            qputenv("QUILLORA_STANDIN_PAYLOAD", kind.toLatin1());
        } else {
            copyTestBook("pdf/locked.pdf", "book.pdf");
        }
        // The guard restores the decode helper's path when the test ends, however it ends, so
        // later tests use the normal helper.
        const auto helper = qScopeGuard([] { DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER)); });
        // Only nocopy limits file size, to CopyRoom; every other kind writes without a limit.
        const FileSizeLimit room(kind == "nocopy" ? CopyRoom : RLIM_INFINITY);
        QCOMPARE(importOutcome(*core, path), message);
        // A refused import must leave every database row and every data file as they were before
        // it.
        QCOMPARE(DbTestUtils::allRows(), rows);
        QCOMPARE(files(), before);
    }

    // A first import whose copy finds no room reads the book where it is.
    void firstImportWithoutRoomForTheCopy()
    {
        const QString path = copyTestBook("pdf/outline.pdf");
        // Padded past CopyRoom, the book cannot be copied during an import under that limit.
        QVERIFY(padPdf(path, BigBook));
        {
            // The limit holds only for this block, so the checks after it write freely.
            const FileSizeLimit room(CopyRoom);
            QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        }
        // The distinct sources before the question mark of every page id must be the book at its
        // own path, since no copy was made.
        const QStringList sources = DbTestUtils::column(
            "SELECT DISTINCT substr(image_id, 1, instr(image_id, '?') - 1) FROM unified_paragraph WHERE novel_id = ?",
            md5Hex(path));
        QCOMPARE(sources, QStringList("pdf://" + path));
        QVERIFY(!QFile::exists(dataDir(path) + "book.pdf"));
    }

    // "title|page" per entry as read from the outline, in page order.
    void outlineEntries_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<QByteArrayList>("dests");
        QTest::addColumn<QByteArrayList>("titles");
        QTest::addColumn<QStringList>("entries");
        // All five items point at page 0; titles are trimmed, and the one made only of spaces
        // gives no entry.
        QTest::newRow("titles: UTF-16BE with a surrogate pair, PDFDocEncoding, blank")
            << 1 << QByteArrayList{"0", "0", "0", "0", "0"}
            << QByteArrayList{"<FEFF4E0A6D77>", "<FEFFD83DDE00>", "(Caf\\351 \\200 \\223ne)", "(  Spaced  )", "(  )"}
            << QStringList{"上海|0", "\U0001F600|0", "Café • ﬁne|0", "Spaced|0"};
        // With three pages, i2 puts E0 on page index 2 and item 1 is a page reference to page 1;
        // then the - item ends the list, so the item after it never appears, and sorting by page
        // puts E1 before E0.
        QTest::newRow("page numbers; a damaged item ends its list, earlier entries kept")
            << 3 << QByteArrayList{"i2", "1", "-", "0"} << QByteArrayList{} << QStringList{"E1|1", "E0|2"};
        // Integers read as page indices: 0 is page 0, while -1 and 2147483647 give no entry.
        QTest::newRow("page numbers at INT_MAX and below 1 point at no page")
            << 2 << QByteArrayList{"i2147483647", "i-1", "i0", "1"} << QByteArrayList{} << QStringList{"E2|0", "E3|1"};
        // Item 2's /Next points back at item 0; each item is read once, and E1 and E2 on page 0
        // keep their outline order ahead of E0 on page 1.
        QTest::newRow("items in a loop read once") << 2 << QByteArrayList{"1", "0", ">0"} << QByteArrayList{}
                                                   << QStringList{"E1|0", "E2|0", "E0|1"};
    }
    void outlineEntries()
    {
        QFETCH(int, pages);
        QFETCH(QByteArrayList, dests);
        QFETCH(QByteArrayList, titles);
        const QString path = file("outline.pdf");
        QVERIFY(Paths::writeFile(path, outlinePdf(pages, dests, titles)));
        QStringList got;
        for (const PdfTocEntry &entry : PdfChapterParser::extractTocFromOutline(path))
            got << QStringLiteral("%1|%2").arg(entry.title).arg(entry.startPage);
        QTEST(got, "entries");
    }

    // Outlines the book sizes: every entry found however its destination is
    // named, each a page of its own, in page order.
    void outlineShapes_data()
    {
        QTest::addColumn<QByteArray>("kind");   // prefix of every destination
        QTest::newRow("page references") << QByteArray();
        QTest::newRow("names of the catalog's destinations") << QByteArray("n");
        QTest::newRow("strings of the name tree") << QByteArray("s");
        QTest::newRow("page numbers") << QByteArray("i");
    }
    void outlineShapes()
    {
        QFETCH(QByteArray, kind);
        SKIP_BUDGET_EDGE();
        // 20000 pages and items, item i pointing at page 19999 - i through the row's kind of
        // destination, so after sorting the first entry is E19999 on page 0 and the last E0 on
        // page 19999.
        const int entries = 20000;
        QByteArrayList dests;
        for (int i = entries - 1; i >= 0; --i)
            dests << kind + QByteArray::number(i);
        const QString path = file("outline.pdf");
        QVERIFY(Paths::writeFile(path, outlinePdf(entries, dests)));
        const QVector<PdfTocEntry> found = PdfChapterParser::extractTocFromOutline(path);
        QCOMPARE(found.size(), entries);
        QCOMPARE(QStringLiteral("%1|%2").arg(found.first().title).arg(found.first().startPage),
                 QStringLiteral("E%1|0").arg(entries - 1));
        QCOMPARE(QStringLiteral("%1|%2").arg(found.last().title).arg(found.last().startPage),
                 QStringLiteral("E0|%1").arg(entries - 1));
    }

    // However many entries a small file's outline holds, the chapters are bounded.
    void outlineBounded()
    {
        SKIP_BUDGET_EDGE();
        const QString path = file("outline.pdf");
        // One page and MaxTocEntries + 5 items, all at page 0; the entries found stop at
        // MaxTocEntries.
        QVERIFY(Paths::writeFile(path, outlinePdf(1, QVector<QByteArray>(PdfChapterParser::MaxTocEntries + 5, "0").toList())));
        QCOMPARE(PdfChapterParser::extractTocFromOutline(path).size(), PdfChapterParser::MaxTocEntries);
    }

    // A font naming a file or FIFO outside the book, in every place and
    // spelling the script knows, is refused before poppler opens it: at
    // import, and when a stored copy turns hostile, for reading.
    void namesOutsideTheBook_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("target");
        QProcess places;
        // The script lists its places one per line; each place gives two rows, one naming a
        // regular file and one a FIFO.
        places.start("python3", {Hostile, "--places"});
        QVERIFY(places.waitForFinished());
        for (const QString &place : QString::fromUtf8(places.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            QTest::newRow(qPrintable(place + ", file")) << place << "secret";
            QTest::newRow(qPrintable(place + ", FIFO")) << place << "fifo";
        }
    }
    void namesOutsideTheBook()
    {
        QFETCH(QString, place);
        QFETCH(QString, target);
        const QString outside = file("outside"), path = file("book.pdf");
        // The outside folder holds a file and an owner-only FIFO; the script then writes a book
        // whose font names the row's target there.
        QVERIFY(QDir().mkpath(outside) && Paths::writeFile(outside + "/secret", "secret"));
        QCOMPARE(mkfifo(QFile::encodeName(outside + "/fifo").constData(), 0600), 0);
        QCOMPARE(QProcess::execute("python3", {Hostile, place, outside + '/' + target, path}), 0);
        const QStringList rows = DbTestUtils::allRows();
        // A reader stuck on the FIFO is let go after a failure, so that the test ends.
        bool passed = false;
        // If a check fails before passed is set, a detached thread opens the FIFO read-write
        // without blocking every 100 ms for 60 s, so a reader stuck opening it can go on and the
        // test ends.
        const auto release = qScopeGuard([&passed, fifo = QFile::encodeName(outside + "/fifo")] {
            if (!passed)
                std::thread([fifo] {
                    for (int i = 0; i < 600; ++i, QThread::msleep(100))
                        ::close(::open(fifo.constData(), O_RDWR | O_NONBLOCK));
                }).detach();
        });
        // Watches the outside folder; the import and the reading steps below must open nothing in
        // it.
        const OpenWatch watch(outside);
        // Given a wait of 20000, the import is refused with its own message, and no row changes.
        QCOMPARE(importOutcome(*core, path, 20000), QStringLiteral("PDF 文件引用了它以外的文件（可能是恶意文件），为安全起见无法导入"));
        QCOMPARE(DbTestUtils::allRows(), rows);
        const QString page = "pdf://" + path + "?page=0&dpi=72";
        // Read in the helper, which gets the book as an open file and reaches
        // no other: drawn without the named file, or refused, never past it.
        PdfPageLoader().renderPage(page, QSize(595, 842), QRect(0, 0, 595, 842), 1.0f);
        PdfPageLoader::imageForUrl(page);
        QCOMPARE(watch.opened(), QStringList());
        passed = true;
    }

    // Files that cost poppler far more than their size: each imports within
    // the import's wait, with its cover when its first page may be drawn
    // within the helper's budget;
    // "drawn" or "refused" per page of the stored copy, whose verdict is kept
    // beside it.
    void heavyForms_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("cover");
        QTest::addColumn<QStringList>("pages");
        QTest::newRow("Flate image past the pixel bound") << "Flate image 60000x60000, second page" << true
                                                           << QStringList{"drawn", "refused"};
        QTest::newRow("JPEG 2000 image past the pixel bound, first page")
            << "JPEG 2000 image 60000x60000, first page" << false << QStringList{"refused", "drawn"};
        QTest::newRow("Flate image within the bound") << "Flate image 4000x4000, second page" << true
                                                      << QStringList{"drawn", "drawn"};
        QTest::newRow("PostScript function shading, over budget at any size")
            << "PostScript function shading, ten times as long" << false << QStringList{"refused"};
        // Its words cost poppler twice the budget, its drawing half of it.
        QTest::newRow("10,000 overlapping text operators, contents scan over budget")
            << "10,000 overlapping text operators" << true << QStringList{"drawn"};
        QTest::newRow("form XObjects nested deep, 10^7 fills")
            << "form XObjects seven deep by ten" << false << QStringList{"refused"};
        QTest::newRow("objects round-robin over six object streams")
            << "objects round-robin over six object streams, 276 KB" << true << QStringList{"drawn"};
    }
    void heavyForms()
    {
        QFETCH(QString, kind);
        QFETCH(bool, cover);
        QFETCH(QStringList, pages);
        SKIP_BUDGET_EDGE();
        const QString path = file("heavy.pdf");
        QCOMPARE(QProcess::execute("python3", {Heavy, kind, path}), 0);
        // The import must succeed even when some pages are refused; its wait is 20000 times
        // DecodeWire::kSlowdown.
        QCOMPARE(importOutcome(*core, path, 20000 * DecodeWire::kSlowdown), QStringLiteral("ok"));
        // A cover is stored only when the first page could be drawn, as each row's cover column
        // says.
        QCOMPARE(!DbTestUtils::storedRow("novel_info", md5Hex(path)).value("cover_path").toString().isEmpty(), cover);
        // One page: a chapter by size, whatever the contents scan made of it.
        if (pages.size() == 1)
            QCOMPARE(storedChapters(path), QStringList("第1-1页|0|0"));
        const QString copy = dataDir(path) + "book.pdf";
        // The verdict sits beside the copy, in a file named with .check appended.
        QVERIFY(QFile::exists(copy + ".check"));
        QStringList got;
        for (int i = 0; i < pages.size(); ++i) {
            // Each page of the stored copy at 72 dpi; renderPage and imageForUrl must agree on
            // whether it can be drawn.
            const QString id = QStringLiteral("pdf://%1?page=%2&dpi=72").arg(copy).arg(i);
            const bool drawn = !PdfPageLoader().renderPage(id, QSize(595, 842), QRect(0, 0, 595, 842), 1.0f).isNull();
            QCOMPARE(!PdfPageLoader::imageForUrl(id).isNull(), drawn);
            got << (drawn ? "drawn" : "refused");
        }
        QCOMPARE(got, pages);
    }

    // The words the contents scan reads are those poppler's Qt wrapper finds
    // on the page: the same boxes and letters, in the same order, ending
    // lines and followed by spaces where it says.
    void wordsAsPopplerReadsThem_data()
    {
        QTest::addColumn<QString>("book");
        QTest::newRow("two columns") << "two-column.pdf";
        QTest::newRow("Chinese through a CMap") << "cmap.pdf";
        QTest::newRow("spaced letters") << "spaced.pdf";
        QTest::newRow("words touching") << "adjacent.pdf";
        QTest::newRow("three pages") << "three-pages.pdf";
        QTest::newRow("figures") << "figures.pdf";
    }
    void wordsAsPopplerReadsThem()
    {
        QFETCH(QString, book);
        // The book is read straight from test data, both in this process by poppler and through
        // the helper.
        const QString path = QStringLiteral(QUILLORA_TEST_DATA_DIR "/pdf/") + book;
        const std::unique_ptr<Poppler::Document> document(Poppler::Document::load(path));
        QVERIFY(document);
        // At most the first three pages, each compared word by word with poppler's own text boxes.
        for (int index = 0; index < qMin(3, document->numPages()); ++index) {
            const std::unique_ptr<Poppler::Page> page(document->page(index));
            const QList<Poppler::TextBox *> boxes = page->textList();
            // textList hands its boxes to the caller, so the guard deletes them whichever check
            // fails.
            const auto cleanup = qScopeGuard([&] { qDeleteAll(boxes); });
            DecodeWire::PdfPart pdf;
            pdf.page = index;
            const DecodeService::Result result = PdfClient::read(DecodeWire::Kind::PdfWords, path, pdf);
            QCOMPARE(int(result.status), int(DecodeService::Status::Done));
            PdfAnswers::PageText text;
            QVERIFY(PdfAnswers::read(result.payload, &text));
            // The counts must match before words and boxes are paired by index.
            QCOMPARE(text.words.size(), boxes.size());
            for (int i = 0; i < boxes.size(); ++i) {
                const PdfAnswers::Word &word = text.words.at(i);
                QCOMPARE(word.text, boxes.at(i)->text());
                QCOMPARE(word.box, boxes.at(i)->boundingBox());
                // A word ends a line exactly when poppler gives it no next word.
                QCOMPARE(word.lineEnd, !boxes.at(i)->nextWord());
                QCOMPARE(word.spaceAfter, boxes.at(i)->hasSpaceAfter());
            }
            // A page with no words must still give the same text poppler reads from the whole
            // page, a null rectangle standing for the whole page.
            if (boxes.isEmpty())
                QCOMPARE(text.text, page->text(QRectF()));
        }
    }

    // The check's verdict kept beside the stored copy holds for that file
    // only: rewritten in place with a font naming a file outside the book,
    // its size and times put back, it is checked again before it is read.
    void verdictOfTheCopy_data()
    {
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("copy as imported: kept verdict, drawn") << false;
        QTest::newRow("copy rewritten in place, size and times restored: checked again, refused") << true;
    }
    void verdictOfTheCopy()
    {
        QFETCH(bool, rewritten);
        const QString outside = file("outside"), hostile = file("hostile.pdf"), path = file("book.pdf");
        QVERIFY(QDir().mkpath(outside) && Paths::writeFile(outside + "/secret", "secret"));
        // The hostile script writes a book whose page font names the outside file.
        QCOMPARE(QProcess::execute("python3", {Hostile, "page font", outside + "/secret", hostile}), 0);
        QFile made(hostile);
        QVERIFY(made.open(QIODevice::ReadOnly));
        const QByteArray climbing = made.readAll();
        // The same book naming a plain CMap of the same length.
        QByteArray plain = climbing;
        // Each replacement keeps its length, so plain has the same size as climbing and only the
        // content tells them apart.
        plain.replace("#2F", "AAA").replace("..", "AA");
        QVERIFY(plain != climbing && plain.size() == climbing.size());
        QVERIFY(Paths::writeFile(path, plain));
        // The plain book imports, and its copy gets a check file.
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const QString copy = dataDir(path) + "book.pdf";
        // The cause is the second line of the check file: empty when the copy was accepted, and
        // none when the file cannot be opened.
        const auto storedCause = [&copy] {
            QFile stored(copy + ".check");
            return stored.open(QIODevice::ReadOnly) ? stored.readAll().split('\n').value(1) : QByteArray("none");
        };
        QCOMPARE(storedCause(), QByteArray());
        // The copy is overwritten in place with the hostile bytes, then its access and
        // modification times are set back to those read before, so size and times match the
        // checked file.
        if (rewritten) {
            struct stat before {};
            QCOMPARE(::stat(QFile::encodeName(copy).constData(), &before), 0);
            QFile book(copy);
            QVERIFY(book.open(QIODevice::ReadWrite) && book.write(climbing) == climbing.size());
            book.close();
            const timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0), 0);
        }
        const QString id = QStringLiteral("pdf://%1?page=0&dpi=72").arg(copy);
        // Drawing fails only for the rewritten copy, and only then does the check file gain a
        // cause, so the copy was checked again.
        QCOMPARE(PdfPageLoader().renderPage(id, QSize(595, 842), QRect(0, 0, 595, 842), 1.0f).isNull(), rewritten);
        QCOMPARE(storedCause().isEmpty(), !rewritten);
    }

    // A book a helper opened on the program's verdict, which the program has
    // since lost (a file outside the library, its verdicts forgotten): the
    // check then asked goes to that helper, and gives what a helper that
    // never held the book gives.
    void checkOfABookHeldUnchecked_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<PdfClient::Verdict>("verdict");
        QTest::addColumn<QVector<int>>("refusedPages");
        QTest::newRow("plain book, held") << "plain" << PdfClient::Verdict::Held << QVector<int>();
        QTest::newRow("image past the pixel bound on its second page, held but for that page")
            << "Flate image 60000x60000, second page" << PdfClient::Verdict::Held << QVector<int>{1};
        QTest::newRow("font naming a file outside the book, refused")
            << "page font" << PdfClient::Verdict::Refused << QVector<int>();
    }
    void checkOfABookHeldUnchecked()
    {
        QFETCH(QString, kind);
        QFETCH(PdfClient::Verdict, verdict);
        QFETCH(QVector<int>, refusedPages);
        const QString outside = file("outside"), path = file("book.pdf");
        // Each kind makes book.pdf outside the library: a plain copy, a hostile font from the
        // hostile script, or a heavy book.
        if (kind == QLatin1String("plain")) {
            QVERIFY(QFile::copy(QStringLiteral(QUILLORA_TEST_DATA_DIR "/pdf/outline.pdf"), path));
        } else if (kind == QLatin1String("page font")) {
            QVERIFY(QDir().mkpath(outside) && Paths::writeFile(outside + "/secret", "secret"));
            QCOMPARE(QProcess::execute("python3", {Hostile, kind, outside + "/secret", path}), 0);
        } else {
            QCOMPARE(QProcess::execute("python3", {Heavy, kind, path}), 0);
        }
        DecodeWire::PdfPart pdf;
        pdf.page = 0;
        // The request names the book by its identity key and marks it as checked.
        pdf.book = BookIdentity::key(BookIdentity::ofPath(path));
        pdf.checked = 1;
        // The facts asked as once the verdict is held: the helper opens the book unchecked.
        QCOMPARE(DecodeService::readPdf(DecodeWire::Kind::PdfBook, path, pdf).status, DecodeService::Status::Done);
        PdfAnswers::Verdict found;
        // The verdict, its refused pages and refusesBook must agree: only a Refused verdict
        // refuses the whole book, while a held book may still list a refused page.
        QCOMPARE(PdfClient::verdict(path, &found), verdict);
        QCOMPARE(found.refusedPages, refusedPages);
        QCOMPARE(found.refusesBook(), verdict == PdfClient::Verdict::Refused);
    }

    // Chinese text through a predefined CMap is drawn (poppler-data's CMaps,
    // fontconfig's CJK font): ink where the contents titles stand.
    void cmapTextDrawn()
    {
        const QString path = copyTestBook("pdf/cmap.pdf");
        const QString id = "pdf://" + path + "?page=1&dpi=72";
        const QImage page = PdfPageLoader().renderPage(id, QSize(595, 842), QRect(0, 0, 595, 842), 1.0f);
        int ink = 0;
        // Counts dark pixels, gray below 128, in the 68 by 78 pixel box at 72..140 by 108..186 of
        // page 1 at 72 dpi; more than 300 means text was drawn there.
        for (int y = 108; y < 186; ++y) {
            for (int x = 72; x < 140; ++x)
                ink += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
        }
        QVERIFY2(ink > 300, qPrintable(QString::number(ink)));
    }

    // The reading page shows the first page as the PDF draws it: the ink block in place.
    void readFirstPage()
    {
        const QString path = file("read.pdf");
        QVERIFY(writeBook(path, pages(2)));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // Counts pixels of exactly Ink's colour on the reading page for chapter md5_0, page 0.
        const int ink = pixelsOf(readingPage(*core, md5Hex(path), md5Hex(path) + "_0", 0), Ink.rgb());
        // The threshold works out as 360 × 480 / 40 = 4320 pixels.
        QVERIFY2(ink > 360 * 480 / 40, qPrintable(QString::number(ink)));
    }
};

QTEST_MAIN(TestPdfBooks)
#include "tst_pdfbooks.moc"
