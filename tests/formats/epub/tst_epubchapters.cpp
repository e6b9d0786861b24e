// The chapter list of EPUB books: spine, table of contents, the chapter walk
// and the files the chapter step leaves in the data folder.

#include "chapterinfo.h"
#include "epubfixture.h"
#include "epubparser.h"
#include "epubshapes.h"
#include "keys.h"
#include "novelinfo.h"
#include "testenvironment.h"

#include <QDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using Fixture = std::function<void(EpubFixture &)>;

// "title|start|end|anchor|endAnchor" per chapter, or the titles only.
QStringList describe(const QVector<ChapterInfo *> &chapters, bool titlesOnly)
{
    // Each row is one chapter: its title alone, or five '|'-joined fields read from dynamic
    // properties. An empty anchor leaves an empty field, as in "Doc B|1|1||", so a row ending in
    // "||" marks a chapter that runs from its document's start to its document's end.
    QStringList rows;
    for (const ChapterInfo *c : chapters) {
        rows << (titlesOnly ? c->title()
                            : QStringList{c->title(), c->property("epubStartIdx").toString(),
                                          c->property("epubEndIdx").toString(), c->property("epubAnchor").toString(),
                                          c->property("epubEndAnchor").toString()}.join(QLatin1Char('|')));
    }
    return rows;
}

QString point(const QString &label, const QString &src, const QString &children = QString())
{
    // Kept short so nested NCX entries read as one expression in the data rows; children go inside
    // the point.
    return EpubFixture::navPoint(label, src, children);
}

QString link(const QString &text, const QString &href, const QString &children = QString())
{
    // Filled in one multi-argument arg() pass, so a '%' followed by a digit inside href or text is
    // not taken as a placeholder for a later argument.
    return QStringLiteral("<li><a href=\"%1\">%2</a>%3</li>").arg(href, text, children);
}

QString tocNav(const QString &items, const QString &type = QStringLiteral("toc"))
{
    // The type is written verbatim, so "landmarks toc" gives a nav whose second type word is toc.
    return QStringLiteral("<nav epub:type=\"%1\"><ol>%2</ol></nav>").arg(type, items);
}

// a.xhtml, b.xhtml and c.xhtml titled "Doc A" ... in OEBPS.
void threeDocuments(EpubFixture &epub)
{
    // The three documents enter the spine in this order, giving indices 0, 1 and 2 in the expected
    // rows.
    for (const char *name : {"a", "b", "c"})
        epub.addDocument(name, name + QStringLiteral(".xhtml"), "Doc " + QString(name).toUpper());
}

Fixture withNcx(const QString &points, const Fixture &more = {})
{
    // Captures by value: the returned fixture runs later, during the test function, after these
    // arguments are gone.
    return [=](EpubFixture &epub) {
        threeDocuments(epub);
        epub.addNcx("toc.ncx", EpubFixture::ncx(points));
        // Runs after the documents and the NCX exist, so it can add to or change what they built.
        if (more)
            more(epub);
    };
}

// Three documents with a nav, and an NCX naming a.xhtml "Ncx A" when asked.
Fixture withNav(const QString &body, const QString &version = "3.0", bool ncxToo = false)
{
    // The version decides which of nav and NCX is read first: 3.0 prefers nav, 2.0 the NCX.
    return [=](EpubFixture &epub) {
        threeDocuments(epub);
        epub.version = version;
        epub.addNav("nav.xhtml", EpubFixture::nav(body));
        if (ncxToo)
            epub.addNcx("toc.ncx", EpubFixture::ncx(point("Ncx A", "a.xhtml")));
    };
}

QString nested(int levels, bool nav)
{
    // Built from the innermost level outward, so level 1 ends up outermost. With levels = 2, inner
    // first holds entry "2" alone, then entry "1" wrapping it. In nav form each level gets its own
    // <ol>.
    QString inner;
    for (int level = levels; level >= 1; --level) {
        const QString src = QStringLiteral("a.xhtml#l%1").arg(level);
        inner = nav ? "<ol>" + link(QString::number(level), src, inner) + "</ol>"
                    : point(QString::number(level), src, inner);
    }
    return inner;
}

// "1", "1 - 2", ... for the levels kept, then the two documents no entry names.
QStringList nestedTitles(int levels)
{
    // Each kept level's title is its parent's title, " - ", then its own number: for 3 levels,
    // "1", "1 - 2", "1 - 2 - 3". Every level points into a.xhtml, so b and c stay uncovered and
    // keep their own titles.
    QStringList list{"1"};
    for (int level = 2; level <= levels; ++level)
        list << list.last() + " - " + QString::number(level);
    return list << "Doc B" << "Doc C";
}

}

// QTest data columns and QFETCH need the std::function type registered as a metatype.
Q_DECLARE_METATYPE(Fixture)

class TestEpubChapters : public QObject
{
    Q_OBJECT

private:
    // Recreated for every test function by init() and dropped by cleanup(), so no test sees
    // another's files.
    std::unique_ptr<TestEnvironment> env;

    QString bookPath(const QString &name = QStringLiteral("book.epub")) { return env->root() + '/' + name; }

    // The chapters of the book at path through both steps; blocked is made a
    // folder in the stage before the chapter step.
    QVector<ChapterInfo *> chapters(const QString &path, std::unique_ptr<NovelInfo> *book = nullptr,
                                    QString *error = nullptr, const QString &blocked = QString())
    {
        // Both steps must run on the same parser object: parseChapters writes into the stage that
        // the parser itself set up.
        EpubParser parser;
        const ParseResult info = parser.parseBookInfo(path);
        if (error)
            *error = info.errorMessage;
        if (!info.success)
            return {};
        // Takes ownership of the parsed book, so it is freed on return unless the caller asked for
        // it through book.
        std::unique_ptr<NovelInfo> novel(info.novel);
        // A directory holding "keep" stands where the chapter step wants to write a file of that
        // name, so that write fails. It has to exist before parseChapters runs.
        if (!blocked.isEmpty())
            QDir().mkpath(parser.folderStage()->stageDir() + blocked + "/keep");
        // Overwrites the first step's error message, so error ends up holding the message from
        // whichever step ran last.
        const ParseResult list = parser.parseChapters(path, novel.get());
        if (error)
            *error = list.errorMessage;
        // As after the import's commit: the staged files are the book's.
        if (list.success)
            parser.folderStage()->swapIn();
        // The chapters are returned even when no book is requested; the caller owns them and must
        // delete them.
        if (book)
            *book = std::move(novel);
        return list.chapters;
    }

    // Shared body of the chapter-walk and contents tests; only the row format differs between
    // them.
    void check(bool titlesOnly)
    {
        QFETCH(Fixture, build);
        QFETCH(QStringList, expected);
        EpubFixture epub;
        build(epub);
        QVERIFY(epub.write(bookPath()));
        const QVector<ChapterInfo *> list = chapters(bookPath());
        QCOMPARE(describe(list, titlesOnly), expected);
        qDeleteAll(list);
    }

private slots:
    void init() { env.reset(new TestEnvironment); }
    void cleanup() { env.reset(); }

    // Which spine range and anchors each chapter gets.
    void chapterWalk_data()
    {
        QTest::addColumn<Fixture>("build");
        QTest::addColumn<QStringList>("expected");

        // The NCX covers only ch1 and ch2. The cover keeps its title, while toc has an empty title
        // and falls back to its file name without the extension.
        QTest::newRow("uncovered documents titled from their title or file name") << Fixture([](EpubFixture &epub) {
            epub.addDocument("cover", "cover.xhtml", "Cover");
            epub.addDocument("toc", "toc.xhtml", QString());
            epub.addDocument("c1", "ch1.xhtml", "x");
            epub.addDocument("c2", "ch2.xhtml", "y");
            epub.addNcx("toc.ncx", EpubFixture::ncx(point("One", "ch1.xhtml") + point("Two", "ch2.xhtml")));
        }) << QStringList{"Cover|0|0||", "toc|1|1||", "One|2|2||", "Two|3|3||"};
        // From f0 the chain needs 20 links to reach the chapter, from f3 17, from f4 16 and from
        // f19 1. So f0 and f3 are dropped, while f4 twice and f19 give three chapters, numbered 0
        // to 2.
        QTest::newRow("a fallback chain is followed 16 links, a repeated entry alike") << Fixture([](EpubFixture &epub) {
            epub.addDocument("c", "c.xhtml", "Chapter");
            epub.spine.clear();
            for (int i = 0; i < 20; ++i) {
                epub.addItem(QStringLiteral("f%1").arg(i), "f.heic", "image/heic", QByteArray());
                epub.items.last().fallback = i < 19 ? QStringLiteral("f%1").arg(i + 1) : QStringLiteral("c");
            }
            epub.spine << "f0" << "f3" << "f4" << "f4" << "f19";
        }) << QStringList{"Chapter|0|0||", "Chapter|1|1||", "Chapter|2|2||"};
        // The first chapter in a document starts at the document's start, not at its own anchor.
        // Its start anchor is empty and its end anchor is the next entry's anchor.
        QTest::newRow("two anchors in one document; its lead-in joins the first")
            << withNcx(point("A1", "a.xhtml#x") + point("A2", "a.xhtml#y"))
            << QStringList{"A1|0|0||y", "A2|0|0|y|", "Doc B|1|1||", "Doc C|2|2||"};
        // Document b opens with text before "mid", so A spans spine 0 to 1 and ends at that
        // anchor.
        QTest::newRow("text before an anchor runs on from the chapter before")
            << withNcx(point("A", "a.xhtml") + point("B", "b.xhtml#mid") + point("C", "c.xhtml"))
            << QStringList{"A|0|1||mid", "B|1|1|mid|", "C|2|2||"};
        // Entries that resolve to a start already taken add no chapter. The bare link to a.xhtml
        // adds none either, because A already starts at the document's start.
        QTest::newRow("a repeated anchor or a bare link merges")
            << withNcx(point("A", "a.xhtml#x") + point("again", "a.xhtml#x") + point("bare", "a.xhtml"))
            << QStringList{"A|0|0||", "Doc B|1|1||", "Doc C|2|2||"};
        // B covers b.xhtml up to "z", and B2 takes b.xhtml from "z" on.
        QTest::newRow("a bare link then an anchor splits")
            << withNcx(point("B", "b.xhtml") + point("B2", "b.xhtml#z"))
            << QStringList{"Doc A|0|0||", "B|1|1||z", "B2|1|1|z|", "Doc C|2|2||"};
        // The NCX sits in ncx/, so the relative href resolves beside it rather than to
        // Text/ch1.xhtml. Only the file name matches the spine item.
        QTest::newRow("a link that misses the spine matches by file name") << Fixture([](EpubFixture &epub) {
            epub.addDocument("c1", "Text/ch1.xhtml", "x");
            epub.addNcx("ncx/toc.ncx", EpubFixture::ncx(point("One", "Text/ch1.xhtml")));
        }) << QStringList{"One|0|0||"};
        // Both hrefs are percent-encoded and the second manifest href carries "?v=1". They match
        // only once decoded and stripped of the query. The expected anchor is the decoded one.
        QTest::newRow("percent-encoded names and anchors") << Fixture([](EpubFixture &epub) {
            epub.addDocument("c1", "Chapter%201.xhtml", "x");
            epub.addDocument("c2", "%E7%AC%AC2.xhtml?v=1", "y");
            epub.addNcx("toc.ncx", EpubFixture::ncx(point("One", "Chapter%201.xhtml")
                                                    + point("Two", "%E7%AC%AC2.xhtml#%E8%8A%82")));
            epub.items[1].entry = QStringLiteral("OEBPS/第2.xhtml");   // the archive holds decoded names
        }) << QStringList{"One|0|1||节", "Two|1|1|节|"};
        // The unknown idref is added before the documents, yet it takes no spine index: Doc A
        // still gets 0.
        QTest::newRow("an idref missing from the manifest is skipped") << Fixture([](EpubFixture &epub) {
            epub.spine << "ghost";
            threeDocuments(epub);
        }) << QStringList{"Doc A|0|0||", "Doc B|1|1||", "Doc C|2|2||"};
        // A missing file and an external URL cover no spine item, so every document keeps its own
        // title.
        QTest::newRow("a link outside the spine is dropped")
            << withNcx(point("Elsewhere", "gone.xhtml") + point("http", "http://example.com/a.xhtml"))
            << QStringList{"Doc A|0|0||", "Doc B|1|1||", "Doc C|2|2||"};
    }
    void chapterWalk() { check(false); }

    // Titles the two table-of-contents readers give, and which one is read.
    void tableOfContents_data()
    {
        QTest::addColumn<Fixture>("build");
        QTest::addColumn<QStringList>("expected");
        // A nav toc with a single entry naming a.xhtml "Nav A"; rows differ by which reader wins.
        const QString navA = tocNav(link("Nav A", "a.xhtml"));

        // A child's title is its ancestors' titles and its own label, joined by " - ".
        QTest::newRow("nested NCX points")
            << withNcx(point("Part I", "a.xhtml", point("Chapter 1", "b.xhtml", point("Scene", "c.xhtml"))))
            << QStringList{"Part I", "Part I - Chapter 1", "Part I - Chapter 1 - Scene"};
        // "Volume" points only at a fragment, so it is not listed, yet its label still prefixes
        // its child. The unlabelled point leaves b.xhtml titled from the document, and its child
        // "Two" takes no prefix.
        QTest::newRow("fragment-only and unlabelled NCX points are not listed")
            << withNcx(point("Volume", "#v", point("One", "a.xhtml")) + point("", "b.xhtml", point("Two", "c.xhtml")))
            << QStringList{"Volume - One", "Doc B", "Two"};
        QTest::newRow("EPUB 3 reads nav before the NCX") << withNav(navA, "3.0", true)
                                                         << QStringList{"Nav A", "Doc B", "Doc C"};
        QTest::newRow("EPUB 2 reads the NCX before nav") << withNav(navA, "2.0", true)
                                                         << QStringList{"Ncx A", "Doc B", "Doc C"};
        QTest::newRow("nav without a toc falls back to the NCX")
            << withNav(tocNav(link("Nav A", "a.xhtml"), "landmarks"), "3.0", true)
            << QStringList{"Ncx A", "Doc B", "Doc C"};
        // The NCX has an unclosed navPoint. Although EPUB 2 prefers the NCX, its XML error makes
        // the nav's titles win.
        QTest::newRow("an NCX with an XML error falls back to nav") << Fixture([navA](EpubFixture &epub) {
            withNav(navA, "2.0")(epub);
            epub.addNcx("toc.ncx", "<ncx><navMap>" + point("Ncx A", "a.xhtml").toUtf8() + "<navPoint></navMap></ncx>");
        }) << QStringList{"Nav A", "Doc B", "Doc C"};
        QTest::newRow("page lists skipped, a second word of type counts")
            << withNav(tocNav(link("Page", "a.xhtml"), "page-list") + tocNav(link("Toc B", "b.xhtml"), "landmarks toc"))
            << QStringList{"Doc A", "Toc B", "Doc C"};
        // Markup inside a link is dropped and whitespace collapses, so "<b>Deep</b>\n B" reads
        // "Deep B". The level under a span heading adds an empty segment between separators.
        QTest::newRow("nav headings and skipped levels")
            << withNav(tocNav("<li><span>Part</span><ol>" + link("P1", "a.xhtml") + "</ol></li>"
                              + link("A", "b.xhtml", "<ol><li><span>x</span><ol>" + link("<b>Deep</b>\n B", "c.xhtml")
                                                         + "</ol></li></ol>")))
            << QStringList{"P1", "A", "A -  - Deep B"};
        // Levels past 32 are not read, so the titles stop at "1 - ... - 32".
        QTest::newRow("an NCX nested 40 deep keeps 32 levels") << withNcx(nested(40, false)) << nestedTitles(32);
        QTest::newRow("nav nested 40 deep keeps 32 levels")
            << withNav("<nav epub:type=\"toc\">" + nested(40, true) + "</nav>") << nestedTitles(32);
        // Line breaks, indentation and tabs collapse to single spaces, and the entity is decoded.
        QTest::newRow("NCX label over indented lines") << withNcx(point("Part\r\n    One &amp;\tTwo", "a.xhtml"))
                                                                   << QStringList{"Part One & Two", "Doc B", "Doc C"};
        // A 600-character label is cut to its first 500 characters.
        QTest::newRow("titles end at 500 characters") << withNcx(point(QString(600, 'x'), "a.xhtml"))
                                                      << QStringList{QString(500, 'x'), "Doc B", "Doc C"};
    }
    void tableOfContents() { check(true); }

    // Shapes whose size the book decides: a chapter for each spine entry
    // that reaches a document within the fallback bound, or for each contents
    // entry; the contents' long parent titles cut.
    void packageShapes_data()
    {
        QTest::addColumn<int>("shape");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chapters");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        // In the deep nav every entry's joined title starts with the outermost level's 500 'A's.
        // The cut to 500 characters therefore leaves exactly that title.
        const QString deep = QString(500, 'A');
        QTest::newRow("spine naming its chapter directly") << int(EpubShape::DirectSpine) << 3000 << 3000
                                                           << "Chapter|0|0||" << "Chapter|2999|2999||";
        // Only the chapter itself and f2984 to f2999 reach it within 16 links: 1 + 16 = 17
        // chapters, numbered 0 to 16.
        QTest::newRow("fallback chain in the spine") << int(EpubShape::FallbackChain) << 3000 << 17
                                                     << "Chapter|0|0||" << "Chapter|16|16||";
        // f0 needs 3000 links, so every repeat is dropped and only the directly named chapter
        // remains.
        QTest::newRow("chain head listed again and again") << int(EpubShape::ChainHeadRepeated) << 3000 << 1
                                                           << "Chapter|0|0||" << "Chapter|0|0||";
        // Unlike the image chain, each scripted spine entry gives a chapter; the 16-link cut does
        // not show here.
        QTest::newRow("scripted chain in the spine") << int(EpubShape::ScriptedChain) << 3000 << 3000
                                                     << "Chapter|0|0||" << "Chapter|2999|2999||";
        // All 3000 entries point into the one document, so every chapter has spine range 0 to 0.
        // Each ends at the next entry's anchor, and the last runs to the document's end.
        QTest::newRow("long NCX") << int(EpubShape::LongNcx) << 3000 << 3000 << "E0|0|0||a1"
                                  << "E2999|0|0|a2999|";
        QTest::newRow("long nav") << int(EpubShape::LongNav) << 3000 << 3000 << "E0|0|0||a1"
                                  << "E2999|0|0|a2999|";
        QTest::newRow("deep nav of long titles") << int(EpubShape::DeepNav) << 3000 << 3000
                                                 << deep + "|0|0||a1" << deep + "|0|0|a2999|";
    }
    void packageShapes()
    {
        QFETCH(int, shape);
        QFETCH(int, size);
        EpubFixture epub;
        // The shape enum travels through the data table as int and is cast back here.
        buildEpubShape(epub, EpubShape(shape), size);
        QVERIFY(epub.write(bookPath()));
        const QVector<ChapterInfo *> list = chapters(bookPath());
        const QStringList rows = describe(list, false);
        qDeleteAll(list);
        // The list is deleted before the checks, so only the copied rows are compared.
        QTEST(rows.size(), "chapters");
        QTEST(rows.first(), "first");
        QTEST(rows.last(), "last");
    }

    void entryLimit()
    {
        QString items;
        // Ten entries beyond the limit; all point into a.xhtml.
        for (int i = 0; i < 100010; ++i)
            items += QStringLiteral("<li><a href=\"a.xhtml#%1\">%1</a></li>").arg(i);
        EpubFixture epub;
        withNav(tocNav(items))(epub);
        QVERIFY(epub.write(bookPath()));
        const QVector<ChapterInfo *> list = chapters(bookPath());
        // The first 100000 entries are kept, plus b.xhtml and c.xhtml, which no kept entry names.
        QCOMPARE(list.size(), 100000 + 2);
        QCOMPARE(list.at(99999)->title(), QStringLiteral("99999"));
        // Chapter file numbers widen beyond four digits: the 100002nd chapter is chapter_100001.
        QVERIFY(list.last()->path().endsWith(QStringLiteral("/chapter_100001.xhtml")));
        qDeleteAll(list);
    }

    void numberingAndFiles()
    {
        EpubFixture epub;
        for (int i = 0; i < 3; ++i)
            epub.addDocument(QStringLiteral("d%1").arg(i), QStringLiteral("d%1.xhtml").arg(i), "T");
        // A user's file name holding "::" must not reach image sources.
        const QString path = bookPath(QStringLiteral("a::b.epub"));
        QVERIFY(epub.write(path));
        std::unique_ptr<NovelInfo> novel;
        const QVector<ChapterInfo *> list = chapters(path, &novel);
        const QString x = md5Hex(path);
        const QString dir = novel->dataDir();
        // The data folder is named by the hash of the book path, so the "::" in the file name
        // never appears in the folder path.
        QVERIFY(dir.endsWith('/' + x + '/'));
        QStringList got;
        for (const ChapterInfo *c : list) {
            got << QStringList{c->id(), c->path().mid(dir.size()), c->prevChapter(), c->nextChapter(),
                               QString::number(c->chapterIndex()), QString::number(c->novelProcess())}.join(' ');
        }
        qDeleteAll(list);
        // Id is hash_index, and the prev and next links are empty at the ends (hence the double
        // spaces). The progress value is index / (count - 1): 0, 0.5 and 1 for three chapters.
        QCOMPARE(got, (QStringList{x + "_0 chapter_0000.xhtml  " + x + "_1 0 0",
                                   x + "_1 chapter_0001.xhtml " + x + "_0 " + x + "_2 1 0.5",
                                   x + "_2 chapter_0002.xhtml " + x + "_1  2 1"}));

        QFile meta(dir + ".epub_meta");
        QVERIFY(meta.open(QIODevice::ReadOnly));
        // The sidecar lists the kept copy's path, the package document and each spine document,
        // one per line. The final newline leaves an empty last field after the split.
        QCOMPARE(QString::fromUtf8(meta.readAll()).split('\n'),
                 (QStringList{dir + "book.epub", "OEBPS/content.opf", "OEBPS/d0.xhtml", "OEBPS/d1.xhtml",
                              "OEBPS/d2.xhtml", ""}));
        QFile copy(dir + "book.epub"), original(path);
        QVERIFY(copy.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
        // The kept copy must match the imported file byte for byte.
        QCOMPARE(copy.readAll(), original.readAll());

        // Importing the copy itself keeps it.
        const QVector<ChapterInfo *> again = chapters(dir + "book.epub");
        QCOMPARE(again.size(), 3);
        qDeleteAll(again);
        // Source and destination are the same file here; it must not end up empty or removed.
        QVERIFY(QFileInfo(dir + "book.epub").size() > 0);
    }

    // What fails the book-information or chapter step, with the message the user sees.
    void failures_data()
    {
        QTest::addColumn<Fixture>("build");
        QTest::addColumn<QString>("blockedFile");   // made a folder so it cannot be written; "/": the book folder
        QTest::addColumn<QString>("message");

        // The manifest item is never added to the spine.
        QTest::newRow("empty spine") << Fixture([](EpubFixture &epub) {
            epub.addItem("a", "a.xhtml", "application/xhtml+xml", "x");
        }) << QString() << QStringLiteral("未解析到章节");
        QTest::newRow("malformed package") << Fixture([](EpubFixture &epub) {
            threeDocuments(epub);
            epub.metadata = "<dc:title>";
        }) << QString() << QStringLiteral("未解析到章节");
        // Paired with the plain file created below at the book folder's path, so the folder cannot
        // be made.
        QTest::newRow("book folder cannot be made") << Fixture(&threeDocuments) << "/"
                                                    << QStringLiteral("无法保留书籍原有文件");
        // The sidecar's name is blocked inside the stage before the chapter step writes it.
        QTest::newRow("sidecar cannot be written") << Fixture(&threeDocuments) << ".epub_meta"
                                                   << QStringLiteral("保存书籍文件失败");
    }
    void failures()
    {
        QFETCH(Fixture, build);
        QFETCH(QString, blockedFile);
        QFETCH(QString, message);
        EpubFixture epub;
        build(epub);
        QVERIFY(epub.write(bookPath()));
        // The book's folder sits under the data home and is named by the hash of the book path, as
        // numberingAndFiles checks.
        const QString folder = env->dataHome() + "/com.tivex/harbour-Quillora/" + md5Hex(bookPath());
        // A plain file takes the place where the book folder should go, so creating that folder
        // fails.
        if (blockedFile == "/")
            QVERIFY(QDir().mkpath(QFileInfo(folder).path()) && QFile(folder).open(QIODevice::WriteOnly));
        QString error;
        // A failure at either step yields no chapters; the message compared is the one left by the
        // last step that ran.
        QVERIFY(chapters(bookPath(), nullptr, &error, blockedFile).isEmpty());
        QCOMPARE(error, message);
    }
};

QTEST_MAIN(TestEpubChapters)
#include "tst_epubchapters.moc"
