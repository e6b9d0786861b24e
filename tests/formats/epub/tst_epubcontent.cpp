// EPUB content through the real import task into a temporary library: what
// each chapter stores, its images and fonts, and that every failure leaves the
// library as it was.

#include "coresession.h"
#include "importoutcome.h"
#include "dbtestutils.h"
#include "epubfixture.h"
#include "fontregistry.h"
#include "imagefixtures.h"
#include "installedfonts.h"
#include "pageimageloader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QtEndian>
#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// Per chapter in order, one line per stored paragraph: its text, an image's
// entry and size, or a table cell's table id and text.
QStringList chapterRows(const QString &novelId)
{
    // Each chapter is left-joined to its paragraphs, so a chapter with none still gives one row,
    // "empty". The grouped subquery concatenates a paragraph's chunks into one text. For kind 2
    // rows, substr keeps only what follows the first "::" of image_id, so only the archive entry
    // and the stored width x height are printed. Kind 8 rows put their table_id before the text.
    // Ordering by chapter_index, then para_index, makes the list comparable line by line.
    return DbTestUtils::column(QStringLiteral(
        "SELECT c.chapter_index || ' ' || CASE WHEN p.id IS NULL THEN 'empty' "
        "WHEN p.kind = 2 THEN 'image ' || substr(p.image_id, instr(p.image_id, '::') + 2) || ' ' "
        "|| p.image_width || 'x' || p.image_height "
        "WHEN p.kind = 8 THEN 'table ' || p.table_id || ' ' || t.text ELSE t.text END "
        "FROM chapter_info c LEFT JOIN unified_paragraph p ON p.chapter_id = c.id "
        "LEFT JOIN (SELECT para_id, group_concat(text, '') AS text FROM unified_chunk "
        "GROUP BY para_id) t ON t.para_id = p.id "
        "WHERE c.novel_id = ? ORDER BY c.chapter_index, p.para_index"), novelId);
}

// Builds a solid-colour PNG of the requested size. Tests use it to check the dimensions a chapter
// stores or the loader reports; the pixel values play no part.
QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return encodedImage(image, "PNG");
}

// One table with one cell. Each arg() gives a separate table, which chapterRows prints as "table
// <id> <text>".
const QString Table = QStringLiteral("<table><tr><td>%1</td></tr></table>");

// Wraps a body in a complete XHTML document whose declaration says UTF-8. The encodings case
// replaces that exact text before re-encoding, so the declaration must keep the literal "UTF-8".
// The default title "T" is the chapter title books_data expects for raw items.
QByteArray document(const QString &body, const QString &title = QStringLiteral("T"))
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                          "<head><title>%1</title></head><body>%2</body></html>").arg(title, body).toUtf8();
}

// Stores the bytes exactly as given and puts the item on the spine. It bypasses addDocument, so
// malformed or non-UTF-8 markup reaches the importer unchanged. The id also names the file: "a"
// becomes "a.xhtml".
void addRaw(EpubFixture &epub, const QString &id, const QByteArray &data)
{
    epub.addItem(id, id + QStringLiteral(".xhtml"), QStringLiteral("application/xhtml+xml"), data);
    epub.spine << id;
}

// Encodes text with a named codec, so a document's bytes match the encoding its declaration
// claims.
QByteArray encoded(const char *codec, const QString &text)
{
    return QTextCodec::codecForName(codec)->fromUnicode(text);
}

// Fills the fixture for one books() data row, keyed by the row's tag. A tag matching no branch
// leaves the fixture empty, so tags here and in books_data must agree exactly.
void build(const QString &kind, EpubFixture &epub)
{
    if (kind == "not well-formed") {
        // Several things make this markup invalid XML: the bare "&", the unclosed <br> and <p>, an
        // <img> without a slash, and an undeclared epub: prefix. The expected dump still keeps
        // "Fish & chips". It puts an empty kind-3 row before "again", and folds the alt text and
        // page-break span into the last paragraph as "open picpage".
        addRaw(epub, "a", "<?xml version=\"1.0\"?><html><head><title>T</title></head><body>"
                          "<p>Fish & chips<br>again<p>open <img src=\"x.png\" alt=\"pic\">"
                          "<span epub:type=\"pagebreak\">page</span></body></html>");
    } else if (kind == "encodings") {
        const QString text = QString::fromUtf8("<p>Café 中文</p>");
        QByteArray utf16 = QTextCodec::codecForName("UTF-16LE")->fromUnicode(
            QString::fromUtf8(document(text)).replace("UTF-8", "UTF-16"));
        addRaw(epub, "a", "\xFF\xFE" + utf16);
        // Latin-1 can hold "Café" but no CJK, and GBK is given only the CJK text. Each document's
        // declaration names the codec its bytes really use.
        addRaw(epub, "b", encoded("ISO-8859-1", QString::fromUtf8(document("<p>Café</p>")).replace("UTF-8", "ISO-8859-1")));
        addRaw(epub, "c", encoded("GBK", QString::fromUtf8(document(QString::fromUtf8("<p>中文</p>"))).replace("UTF-8", "GBK")));
    } else if (kind.endsWith("with entities")) {
        // Both documents are plain. Their contents titles use &rsquo; and &hellip;, which XML does
        // not predefine. Either contents form (nav for tags starting "nav", NCX otherwise) must
        // yield the decoded characters as chapter titles.
        epub.addDocument("a", "a.xhtml", "A", "<p>one</p>");
        epub.addDocument("b", "b.xhtml", "B", "<p>two</p>");
        if (kind.startsWith("nav")) {
            // The nav document is the EPUB 3 form of the contents, so only that variant raises the
            // package version.
            epub.version = "3.0";
            epub.addNav("nav.xhtml", EpubFixture::nav("<nav epub:type=\"toc\"><ol><li><a href=\"a.xhtml\">It&rsquo;s"
                                                      "</a></li><li><a href=\"b.xhtml\">&hellip;</a></li></ol></nav>"));
        } else {
            epub.addNcx("toc.ncx", EpubFixture::ncx(EpubFixture::navPoint("It&rsquo;s", "a.xhtml")
                                                    + EpubFixture::navPoint("&hellip;", "b.xhtml")));
        }
    } else if (kind == "fallbacks") {
        epub.addDocument("a", "a.xhtml", "A", "<p>one</p>");
        // This image item's bytes are no picture, and it names "alt" as its fallback. The expected
        // "Alt=instead" shows the fallback is followed instead of the bytes being decoded. "lone"
        // has bad bytes and no fallback, and the expected list has no chapter for it.
        epub.addItem("img", "p.png", "image/png", "not read");
        epub.items.last().fallback = "alt";
        epub.spine << "img";
        epub.addItem("alt", "alt.xhtml", "application/xhtml+xml", document("<p>instead</p>", "Alt"));
        epub.addItem("lone", "q.png", "image/png", "no fallback");
        epub.spine << "lone";
    } else if (kind == "xml item read through its fallback") {
        // An application/xml spine item is not XHTML. The expected list holds only "Alt=instead",
        // so the text "raw" is never read and the chapter comes from the fallback.
        epub.addItem("x", "x.xml", "application/xml", "<?xml version=\"1.0\"?><dtbook><p>raw</p></dtbook>");
        epub.items.last().fallback = "alt";
        epub.spine << "x";
        epub.addItem("alt", "alt.xhtml", "application/xhtml+xml", document("<p>instead</p>", "Alt"));
    } else if (kind == "svg document drawn") {
        // An SVG spine item 6 wide and 2 high with a <title>. The expected "Map=2:" is one chapter
        // titled from the SVG's title, holding a single textless kind-2 paragraph.
        epub.addItem("s", "s.svg", "image/svg+xml",
                     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6\" height=\"2\"><title>Map</title></svg>");
        epub.spine << "s";
    } else if (kind == "titles from headings") {
        // The expected titles show how document titles meet headings. "The eBook of Fixture" gives
        // way to the first heading, with its inline markup dropped. An empty title takes the h1,
        // keeping its no-break space. "Own" keeps its title over an h1. "Same" becomes "Fourth"
        // where an h3 exists and stays "Same" where none does. Every heading also stays in the
        // text as a kind-1 paragraph.
        epub.addDocument("a", "a.xhtml", "The eBook of Fixture", "<h2>First <i>one</i></h2><p>x</p>");
        epub.addDocument("b", "b.xhtml", "", "<h1>Second&#160;part</h1><p>y</p>");
        epub.addDocument("c", "c.xhtml", "Own", "<h1>Not this</h1><p>z</p>");
        epub.addDocument("d", "d.xhtml", "Same", "<h3>Fourth</h3><p>u</p>");
        epub.addDocument("e", "e.xhtml", "Same", "<p>v</p>");
    } else if (kind == "anchors in blocks") {
        // The NCX points at an empty <a> in the middle of a heading and at an empty span inside a
        // table cell. The expected rows split the heading: "Two " stays in chapter One, and H
        // starts with "heading" as another kind-1 paragraph. The table is not split: both cells go
        // to T.
        epub.addDocument("a", "a.xhtml", "A",
                         "<p>lead</p><h2>Two <a id=\"h\"/>heading</h2><p>text</p>"
                         "<table><tr><td>c1</td><td><span id=\"t\"/>c2</td></tr></table><p>end</p>");
        epub.addNcx("toc.ncx", EpubFixture::ncx(EpubFixture::navPoint("One", "a.xhtml")
                                                + EpubFixture::navPoint("H", "a.xhtml#h")
                                                + EpubFixture::navPoint("T", "a.xhtml#t")));
    } else if (kind == "entries out of order") {
        // The NCX lists x, z, y, but the document order is x, y, z. The expected chapters keep NCX
        // order while the text keeps document order, so Z gets "two" and Y gets "three". No
        // paragraph is lost or repeated.
        epub.addDocument("a", "a.xhtml", "A", "<p id=\"x\">one</p><p id=\"y\">two</p><p id=\"z\">three</p>");
        epub.addNcx("toc.ncx", EpubFixture::ncx(EpubFixture::navPoint("X", "a.xhtml#x")
                                                + EpubFixture::navPoint("Z", "a.xhtml#z")
                                                + EpubFixture::navPoint("Y", "a.xhtml#y")));
    }
}

// A picture of a book as a reading system shows it: a data: URL, a foreign
// picture with its manifest fallback, a contents entry made of a picture, a
// book packed by a method the reader lacks. Entries to repack go in methods.
void buildShownCase(const QString &kind, EpubFixture &epub, QHash<QString, int> &methods)
{
    // A base64 GIF used as is in the SVG case; the expected row reports it as a 1x1 picture.
    const QString gif = QStringLiteral("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
    // Places one <img> between two text paragraphs. The expected row then shows where the picture,
    // or its alt text in its place, lands, as in "before,picture 5x3,after".
    const auto img = [](const QString &src, const QString &alt) {
        return QStringLiteral("<p>before</p><img src=\"%1\" alt=\"%2\"/><p>after</p>").arg(src, alt);
    };
    const auto base64 = [](const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); };
    if (kind == "data: PNG") {
        epub.addDocument("a", "a.xhtml", "A", img("data:image/png;base64," + base64(png(5, 3)), "five"));
    } else if (kind == "data: JPEG broken over lines, the same picture twice") {
        QImage image(4, 6, QImage::Format_RGB32);
        image.fill(Qt::red);
        QString text = base64(encodedImage(image, "JPEG"));
        // Inserts a newline after every 60 characters, at positions 60, 121, 182 and so on. The
        // step is 61 because each insertion lengthens the string by one, so every line keeps 60
        // characters. The importer must drop the breaks before decoding.
        for (int at = 60; at < text.size(); at += 61)
            text.insert(at, QLatin1Char('\n'));
        // Uses the same data URL twice, and both paragraphs must show 4x6. shownAsReadersSee then
        // requires the images folder to hold exactly one file per distinct stored id.
        epub.addDocument("a", "a.xhtml", "A", img("data:image/jpeg;base64," + text, "jpeg")
                                                  + img("data:image/jpeg;base64," + text, "again"));
    } else if (kind == "data: GIF in an SVG image") {
        epub.addDocument("a", "a.xhtml", "A", "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                         "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><image xlink:href=\"data:image/gif;base64,"
                         + gif + "\"/></svg>");
    } else if (kind == "data: SVG, percent-encoded") {
        // This data URL is not base64: the SVG is percent-encoded in the URL itself. The expected
        // 7x2 comes from its width and height attributes once decoded.
        epub.addDocument("a", "a.xhtml", "A", img("data:image/svg+xml,%3Csvg%20xmlns=%22http://www.w3.org/2000/svg%22"
                                                  "%20width=%227%22%20height=%222%22/%3E", "drawing"));
    } else if (kind == "data: link to a document") {
        // A data: URL used as a link target, not a picture. Only the link text "link" is kept, and
        // shownAsReadersSee checks that no chunk stores a data: anchor.
        epub.addDocument("a", "a.xhtml", "A", "<p><a href=\"data:text/html;base64,PHA+b3RoZXI8L3A+\">link</a></p>");
    } else if (kind == "data: document in a frame") {
        // The frame's source is a data: document, and the expected row has nothing between
        // "before" and "after".
        epub.addDocument("a", "a.xhtml", "A", "<p>before</p><iframe src=\"data:text/html;base64,PHA+b3RoZXI8L3A+\" "
                         "title=\"frame\"/><p>after</p>");
    } else if (kind == "data: not a picture type") {
        // Three unusable pictures follow: a non-image media type here, invalid base64 ("*") next,
        // then valid base64 of text bytes under an image type. Each falls back to its alt text and
        // logs the data: warning.
        epub.addDocument("a", "a.xhtml", "A", img("data:text/plain;base64,aGVsbG8=", "plain"));
    } else if (kind == "data: base64 broken") {
        epub.addDocument("a", "a.xhtml", "A", img("data:image/png;base64,iVBO*w0K", "broken"));
    } else if (kind == "data: bytes of no picture") {
        epub.addDocument("a", "a.xhtml", "A", img("data:image/png;base64," + base64("<p>text</p>"), "text"));
    } else if (kind.startsWith("foreign picture")) {
        // p.heic names the "heic" item. Its chain runs heic → mid → png, or heic → mid → heic for
        // tags ending "loop". The heic and mid bytes are no pictures, so only the 6x4 PNG can be
        // shown; the loop ends at the alt text "foreign".
        epub.addDocument("a", "a.xhtml", "A", img("p.heic", "foreign"));
        epub.addItem("heic", "p.heic", "image/heic", "not read");
        epub.items.last().fallback = "mid";
        epub.addItem("mid", "p.bin", "application/x-picture", "not read");
        epub.items.last().fallback = kind.endsWith("loop") ? "heic" : "png";
        epub.addItem("png", "p.png", "image/png", png(6, 4));
    } else if (kind == "contents entry of a picture") {
        // The nav entry's label is only an image. The expected chapter title "Chapter One" is its
        // alt text, not the document's own title.
        epub.version = "3.0";
        epub.addDocument("a", "a.xhtml", "Document title", "<p>one</p>");
        epub.addItem("c", "c.png", "image/png", png(2, 2));
        epub.addNav("nav.xhtml", EpubFixture::nav("<nav epub:type=\"toc\"><ol><li><a href=\"a.xhtml\">"
                                                  "<img src=\"c.png\" alt=\"Chapter One\"/></a></li></ol></nav>"));
    } else if (kind == "contents entry of a picture, in an NCX") {
        epub.addDocument("a", "a.xhtml", "Document title", "<p>one</p>");
        epub.addItem("c", "c.png", "image/png", png(2, 2));
        // The NCX label's text is a single space next to the img. The expected title still comes
        // from the alt text.
        epub.addNcx("toc.ncx", EpubFixture::ncx("<navPoint id=\"p\"><navLabel><text> </text><img src=\"c.png\" "
                                                "alt=\"Chapter One\"/></navLabel><content src=\"a.xhtml\"/></navPoint>"));
    } else if (kind == "chapter file missing from the archive") {
        epub.addDocument("a", "a.xhtml", "A", "<p>one</p>");
        epub.addDocument("b", "b.xhtml", "B", "<p>two</p>");
        // With b's entry cleared, the expected outcome refuses the book, naming OEBPS/b.xhtml as
        // missing from the archive.
        epub.items.last().entry.clear();
    } else if (kind.startsWith("packed")) {
        epub.addDocument("a", "a.xhtml", "A", "<p>one</p>");
        epub.addDocument("b", "b.xhtml", "B", "<p>two</p>");
        if (kind.contains("bzip2")) {
            // The bzip2 variant marks every listed entry, container and package included, with
            // method 12. The other marks only the second chapter with 93. The outcomes name these
            // bzip2 and Zstandard, and both refuse the whole book. Only the method field changes,
            // not the data as written.
            for (const char *entry : {"META-INF/container.xml", "OEBPS/content.opf", "OEBPS/a.xhtml", "OEBPS/b.xhtml"})
                methods.insert(entry, 12);
        } else {
            methods.insert("OEBPS/b.xhtml", 93);
        }
    }
}

// A chapter, then one spine item read through its manifest fallbacks: a
// foreign JSON source whose chain reaches a document after so many links, or
// loops, or ends at a picture, at nothing or at a document the archive lacks;
// a text item declaring none; a
// scripted document whose static fallback the archive may lack.
void buildSpineFallbackCase(const QString &kind, EpubFixture &epub)
{
    // Every case begins with chapter "a" and ends with "f0" on the spine (the last line). So each
    // expected list starts "A=one", and what f0 leads to, if anything, follows.
    const QString xhtml = QStringLiteral("application/xhtml+xml");
    epub.addDocument("a", "a.xhtml", "A", "<p>one</p>");
    // Adds a JSON item whose text would read "raw source". No expected list contains that text,
    // which shows it is never read as a document.
    const auto foreign = [&epub](const QString &id, const QString &fallback) {
        epub.addItem(id, id + ".json", "application/json", "{ \"novel\": [ { \"para\": \"raw source\" } ] }");
        epub.items.last().fallback = fallback;
    };
    if (kind.startsWith("chain of")) {
        // The third space-separated word of "chain of N links" is N. That gives f0 → f1 → … →
        // f(N-1) → x, which is N fallback hops before the document. With 16 the document is
        // reached; with 17 the item is skipped with the past-bound warning.
        const int links = kind.section(' ', 2, 2).toInt();
        for (int i = 0; i < links; ++i)
            foreign(QStringLiteral("f%1").arg(i), i + 1 < links ? QStringLiteral("f%1").arg(i + 1) : QStringLiteral("x"));
        epub.addItem("x", "x.xhtml", xhtml, document("<p>instead</p>", "Alt"));
    } else if (kind == "a loop") {
        foreign("f0", "f1");
        foreign("f1", "f0");
    } else if (kind == "a fallback to itself") {
        foreign("f0", "f0");
    } else if (kind == "a fallback the manifest lacks") {
        foreign("f0", "ghost");
    } else if (kind == "a document fallback the archive lacks") {
        foreign("f0", "x");
        // x is in the manifest with empty bytes and a cleared entry. The outcome expects refusal
        // naming OEBPS/x.xhtml, not a silent skip.
        epub.addItem("x", "x.xhtml", xhtml, QByteArray());
        epub.items.last().entry.clear();
    } else if (kind == "a picture fallback") {
        foreign("f0", "p");
        epub.addItem("p", "p.png", "image/png", png(4, 4));
    } else if (kind == "text declaring no fallback") {
        // A text/html item named .html with no fallback. The expected "Tagged=mislabelled" shows
        // it is read as a document despite its media type.
        epub.addItem("f0", "t.html", "text/html", document("<p>mislabelled</p>", "Tagged"));
    } else if (kind.startsWith("scripted")) {
        // The fifth argument marks f0 scripted, with "plain" as its fallback. The NCX titles the
        // chapter "Listed" whichever document is read, so only the text shows which one was
        // chosen.
        epub.addItem("f0", "s.xhtml", xhtml, document("<p>needs a script</p>", "Scripted"), "scripted");
        epub.items.last().fallback = "plain";
        epub.addItem("plain", "plain.xhtml", xhtml, document("<p>static</p>", "Plain"));
        if (kind.contains("lacks"))
            epub.items.last().entry.clear();
        epub.addNcx("toc.ncx", EpubFixture::ncx(EpubFixture::navPoint("Listed", "s.xhtml")));
    }
    epub.spine << "f0";
}

// Marks entries of a written ZIP as packed by another method, in both headers.
bool repack(const QString &path, const QHash<QString, int> &methods)
{
    // Opened read-write because the patched bytes are written back over the same file.
    QFile zip(path);
    if (!zip.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = zip.readAll();
    for (auto it = methods.constBegin(); it != methods.constEnd(); ++it) {
        const QByteArray name = it.key().toUtf8();
        // Every occurrence of the entry name is checked, since the name follows both its local
        // header and its central directory record. A match counts only when the fixed-size header
        // sits directly before it. A local header is 30 bytes, signature PK\3\4, method at offset
        // 8. A central record is 46 bytes, signature PK\1\2, method at offset 10. So a name at
        // byte 130 with "PK\3\4" at 100 gets its method written at 108.
        for (int at = bytes.indexOf(name); at >= 0; at = bytes.indexOf(name, at + 1)) {
            const int field = at >= 30 && bytes.mid(at - 30, 4) == "PK\x03\x04" ? at - 30 + 8
                : at >= 46 && bytes.mid(at - 46, 4) == "PK\x01\x02" ? at - 46 + 10 : -1;
            // ZIP stores the method as a 16-bit little-endian value.
            if (field >= 0)
                qToLittleEndian<quint16>(quint16(it.value()), bytes.data() + field);
        }
    }
    // The file's size never changes, so writing the whole buffer back from offset 0 replaces it
    // without truncating. An empty methods hash leaves the bytes as they were.
    return zip.seek(0) && zip.write(bytes) == bytes.size();
}

// Per chapter, its title and its paragraphs: the text, or a picture's size
// as the page-image loader decodes it.
QStringList shownChapters(const QString &novelId)
{
    QStringList dump;
    // Each row is "id|title". The id is split off to query paragraphs, and section('|', 1) keeps
    // the rest, so a title containing '|' survives.
    const QStringList chapters = DbTestUtils::column(
        QStringLiteral("SELECT id || '|' || title FROM chapter_info WHERE novel_id = ? ORDER BY chapter_index"), novelId);
    for (const QString &chapter : chapters) {
        QStringList shown;
        // Each paragraph row is "kind|image_id|text". Only kind exactly 2 matches "2|"; those
        // become "picture WxH" from PageImageLoader, which proves the stored image really decodes.
        // Other kinds keep their text from the third field on.
        for (const QString &row : DbTestUtils::column(QStringLiteral(
                 "SELECT p.kind || '|' || coalesce(p.image_id, '') || '|' || coalesce(group_concat(k.text, ''), '') "
                 "FROM unified_paragraph p LEFT JOIN unified_chunk k ON k.para_id = p.id "
                 "WHERE p.chapter_id = ? GROUP BY p.id ORDER BY p.para_index"), chapter.section('|', 0, 0))) {
            if (!row.startsWith("2|")) {
                shown << row.section('|', 2);
                continue;
            }
            const QSize size = PageImageLoader::imageSize(row.section('|', 1, 1));
            shown << QStringLiteral("picture %1x%2").arg(size.width()).arg(size.height());
        }
        // A chapter prints as "title=para,para", for example "A=before,picture 5x3,after".
        dump << chapter.section('|', 1) + '=' + shown.join(',');
    }
    return dump;
}

}

// Tests use the privately inherited CoreSession's env, core, open() and close(). Each book goes
// through importOutcome, and md5Hex(path) serves as the novel id in every query.
class TestEpubContent : public QObject, private CoreSession
{
    Q_OBJECT

    QString bookPath(const QString &name) const { return env->root() + QLatin1Char('/') + name; }

private slots:
    // QtTest calls init and cleanup around every test function and every data row, so each case
    // runs in a freshly opened session.
    void init() { QVERIFY(open()); }
    void cleanup() { close(); }

    // One book with every kind of chapter the content step meets.
    void chaptersStored()
    {
        // The five documents cover an image, tables, an anchored heading, an entry whose case
        // differs from its href, an empty body and an in-document anchor.
        EpubFixture epub;
        epub.addDocument("d1", "text/one.xhtml", "One",
                         "<h1>One</h1><p>Alpha text.</p><img src=\"../images/p.png\" width=\"300\"/>"
                         + Table.arg("a1"));
        epub.addDocument("d2", "text/two.xhtml", "Two",
                         Table.arg("b1") + "<h2 id=\"mid\">Mid</h2><p>Beta.</p>" + Table.arg("c1"));
        epub.addDocument("d3", "text/three.xhtml", "Three", "<p>Gamma.</p>");
        epub.items.last().entry = "OEBPS/Text/THREE.xhtml";   // the package names it in another case
        epub.addDocument("d4", "text/four.xhtml", "Four", "");
        epub.addDocument("d5", "text/five.xhtml", "Five", "<p>Delta.</p><p id=\"x\">Epsilon.</p>");
        // Shown at width 300, this 600x400 picture is stored as 300x200: height = 300 × 400 / 600.
        epub.addItem("img", "images/p.png", "image/png", png(600, 400));
        // "Mid" points inside two.xhtml, so table b1 before it joins chapter One. "X" cuts
        // five.xhtml in two. "Lost" names an anchor that does not exist and ends up an empty
        // chapter.
        epub.addNcx("toc.ncx", EpubFixture::ncx(
            EpubFixture::navPoint("One", "text/one.xhtml") + EpubFixture::navPoint("Mid", "text/two.xhtml#mid")
            + EpubFixture::navPoint("Three", "text/three.xhtml") + EpubFixture::navPoint("Four", "text/four.xhtml")
            + EpubFixture::navPoint("Five", "text/five.xhtml") + EpubFixture::navPoint("X", "text/five.xhtml#x")
            + EpubFixture::navPoint("Lost", "text/five.xhtml#nosuch")));
        const QString path = bookPath("book.epub");
        QVERIFY(epub.write(path));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));

        QCOMPARE(chapterRows(md5Hex(path)), (QStringList{
            // Two documents, each with its table 0: the chapter numbers them 0 and 1;
            // the image keeps its width and takes its height from its natural size.
            "0 One", "0 Alpha text.", "0 image OEBPS/images/p.png 300x200", "0 table 0 a1", "0 table 1 b1",
            "1 Mid", "1 Beta.", "1 table 0 c1",
            "2 Gamma.",
            "3 empty",
            // One document cut at its anchors; one that never comes cuts where the
            // next one would (here the document's end): no text twice.
            "4 Delta.", "5 Epsilon.", "6 empty"}));

        // Checks the counts stored for the chapter found through the entry whose case differs.
        QCOMPARE(DbTestUtils::column("SELECT word_count || '/' || glyph_count FROM chapter_info "
                                     "WHERE novel_id = ? AND chapter_index = 2", md5Hex(path)), QStringList("6/2"));
        const QString imageId =
            DbTestUtils::column("SELECT image_id FROM unified_paragraph WHERE novel_id = ? AND kind = 2", md5Hex(path)).value(0);
        // The image id points into the data home. The loader reports the picture's natural
        // 600x400, not the 300x200 stored for display.
        QVERIFY(imageId.startsWith("zip://" + env->dataHome()));
        QCOMPARE(PageImageLoader::imageSize(imageId), QSize(600, 400));

        // Imported again, the copy the image loader holds open is replaced.
        epub.items[5].data = png(600, 200);
        // The picture (items[5]; d1 to d5 are 0 to 4) is replaced by a 600x200 image at the same
        // path. The check needs only width ≈ 3 × height within 8 pixels, so it tells the new
        // picture from the old 600x400 one.
        QVERIFY(epub.write(path));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const QImage again = PageImageLoader::loadImage(imageId);
        QVERIFY(qAbs(again.width() - again.height() * 3) < 8);
        // The import must leave the global thread pool at its default size.
        QCOMPARE(QThreadPool::globalInstance()->maxThreadCount(), QThread::idealThreadCount());
    }

    // An IDPF-obfuscated font is registered under the book's alias and kept
    // in the manifest, which registers it again later.
    void embeddedFonts()
    {
        // The font is taken from the fonts installed on the machine, so the test needs DejaVuSans
        // present.
        const QByteArray font = installedFontData(QStringLiteral("DejaVuSans.ttf"));
        QVERIFY(!font.isEmpty());
        const QString uid = QStringLiteral("urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        const QByteArray key = QCryptographicHash::hash(uid.toUtf8(), QCryptographicHash::Sha1);
        EpubFixture epub;
        // The identifier element carries the uid the key came from; the importer must derive the
        // same key from it.
        epub.metadata += QStringLiteral("<dc:identifier id=\"id\">%1</dc:identifier>").arg(uid);
        epub.addDocument("d1", "one.xhtml", "One",
                         "<p style=\"font-family: Book\">Text.</p>");
        epub.addItem("css", "style.css", "text/css",
                     "@font-face { font-family: Book; src: url(fonts/book.ttf); }");
        epub.addItem("font", "fonts/book.ttf", "application/x-font-ttf",
                     FontRegistry::deobfuscate(font, key, 1040));
        // The href climbs out of OEBPS so the file lands in META-INF. Its CipherReference names
        // the font's archive path together with the IDPF embedding algorithm.
        epub.addItem("enc", "../META-INF/encryption.xml", "application/xml", QByteArray(
            "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
            "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData>"
            "<enc:EncryptionMethod Algorithm=\"http://www.idpf.org/2008/embedding\"/>"
            "<enc:CipherData><enc:CipherReference URI=\"OEBPS/fonts/book.ttf\"/></enc:CipherData>"
            "</enc:EncryptedData></encryption>"));
        const QString path = bookPath("fonts.epub");
        QVERIFY(epub.write(path));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));

        // This is the alias for "Book" at weight 400, not italic, in this book. Converted chunks
        // must carry it instead of the plain family name.
        const QString alias = FontRegistry::aliasFamily(md5Hex(path), "Book", 400, false);
        FontRegistry &registry = FontRegistry::instance();
        // The text was converted with the book's font; no book is open, so
        // the registry holds none once the import has ended.
        QCOMPARE(DbTestUtils::column("SELECT font_family FROM unified_chunk WHERE text = ?", "Text."), QStringList(alias));
        QCOMPARE(registry.activeBookId(), QString());
        QFile manifest(dataDir(path) + "fonts/manifest.json");
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        const QJsonObject record =
            QJsonDocument::fromJson(manifest.readAll()).object().value("fonts").toArray().first().toObject();
        QCOMPARE(record.value("obfuscation").toString(), QStringLiteral("idpf"));
        QCOMPARE(record.value("resourcePath").toString(), QStringLiteral("OEBPS/fonts/book.ttf"));

        QVERIFY(registry.loadManifest(md5Hex(path), dataDir(path)));
        QCOMPARE(registry.resolveStyledFamily("Book", 400, false), alias);
    }

    // Books as tools and people make them: markup that is not well-formed, other
    // encodings, tables of contents with entities, fallbacks, chapter cuts.
    void books_data()
    {
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("not well-formed") << QStringList{"T=0:Fish & chips,3:,0:again,0:open picpage"};
        QTest::newRow("encodings") << QStringList{
            QString::fromUtf8("T=0:Café 中文"), QString::fromUtf8("T=0:Café"), QString::fromUtf8("T=0:中文")};
        // Both contents forms must decode the entities to the same titles.
        for (const char *toc : {"nav with entities", "ncx with entities"})
            QTest::newRow(toc) << QStringList{QString::fromUtf8("It\u2019s=0:one"), QString::fromUtf8("\u2026=0:two")};
        QTest::newRow("fallbacks") << QStringList{"A=0:one", "Alt=0:instead"};
        QTest::newRow("xml item read through its fallback") << QStringList{"Alt=0:instead"};
        QTest::newRow("svg document drawn") << QStringList{"Map=2:"};
        QTest::newRow("titles from headings") << QStringList{
            "First one=1:First one,0:x", QString::fromUtf8("Second part=1:Second\u00a0part,0:y"),
            "Own=1:Not this,0:z", "Fourth=1:Fourth,0:u", "Same=0:v"};
        // The heading goes on as a heading; the table goes whole to its chapter.
        QTest::newRow("anchors in blocks") << QStringList{
            "One=0:lead,1:Two ", "H=1:heading,0:text", "T=8:c1,8:c2,0:end"};
        QTest::newRow("entries out of order") << QStringList{"X=0:one", "Z=0:two", "Y=0:three"};
    }
    void books()
    {
        EpubFixture epub;
        // The row's tag selects the fixture built in build().
        const QString tag = QString::fromUtf8(QTest::currentDataTag());
        build(tag, epub);
        const QString path = bookPath("book.epub");
        QVERIFY(epub.write(path));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        QTEST(DbTestUtils::chapterDump(md5Hex(path)), "expected");
    }

    // What every reading system shows of such books, and what the reader is
    // told of one it cannot read. A data: URL that is no picture is named
    // by its alt text, with a warning.
    void shownAsReadersSee_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("warning");
        // The warning the importer must log when a data: picture cannot be used.
        const QString dataWarning = QStringLiteral("data: 图片无法使用，显示替代文字");
        QTest::newRow("data: PNG") << "ok" << QStringList{"A=before,picture 5x3,after"} << "";
        QTest::newRow("data: JPEG broken over lines, the same picture twice") << "ok" << QStringList{
            "A=before,picture 4x6,after,before,picture 4x6,after"} << "";
        QTest::newRow("data: GIF in an SVG image") << "ok" << QStringList{"A=picture 1x1"} << "";
        QTest::newRow("data: SVG, percent-encoded") << "ok" << QStringList{"A=before,picture 7x2,after"} << "";
        QTest::newRow("data: link to a document") << "ok" << QStringList{"A=link"} << "";
        QTest::newRow("data: document in a frame") << "ok" << QStringList{"A=before,after"} << "";
        QTest::newRow("data: not a picture type") << "ok" << QStringList{"A=before,plain,after"} << dataWarning;
        QTest::newRow("data: base64 broken") << "ok" << QStringList{"A=before,broken,after"} << dataWarning;
        QTest::newRow("data: bytes of no picture") << "ok" << QStringList{"A=before,text,after"} << dataWarning;
        QTest::newRow("foreign picture, fallback chain to a PNG") << "ok"
                                                                  << QStringList{"A=before,picture 6x4,after"} << "";
        QTest::newRow("foreign picture, fallback chain in a loop") << "ok"
                                                                   << QStringList{"A=before,foreign,after"} << "";
        QTest::newRow("contents entry of a picture") << "ok" << QStringList{"Chapter One=one"} << "";
        QTest::newRow("contents entry of a picture, in an NCX") << "ok" << QStringList{"Chapter One=one"} << "";
        // A refused book must leave no chapters, so its expected list is empty.
        QTest::newRow("chapter file missing from the archive")
            << QString::fromUtf8("EPUB 文件不完整：缺少章节文件 OEBPS/b.xhtml，请重新获取该文件") << QStringList() << "";
        QTest::newRow("packed with bzip2") << QString::fromUtf8("EPUB 使用了不支持的压缩方式（bzip2），无法导入")
                                           << QStringList() << "";
        QTest::newRow("packed: one chapter with Zstandard")
            << QString::fromUtf8("EPUB 使用了不支持的压缩方式（Zstandard），无法导入") << QStringList() << "";
    }
    void shownAsReadersSee()
    {
        QFETCH(QString, outcome);
        QFETCH(QStringList, expected);
        QFETCH(QString, warning);
        EpubFixture epub;
        QHash<QString, int> methods;
        buildShownCase(QString::fromUtf8(QTest::currentDataTag()), epub, methods);
        const QString path = bookPath("book.epub");
        QVERIFY(epub.write(path));
        // repack runs for every row; with an empty methods hash it changes nothing.
        QVERIFY(repack(path, methods));
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        QCOMPARE(importOutcome(*core, path), outcome);
        QCOMPARE(shownChapters(md5Hex(path)), expected);
        // A data: picture is a file of the book's own folder, each written once.
        QSet<QString> files;
        for (const QString &id : DbTestUtils::column("SELECT image_id FROM unified_paragraph WHERE novel_id = ? "
                                                     "AND kind = 2 AND image_id NOT LIKE 'zip://%'", md5Hex(path))) {
            QVERIFY2(id.startsWith(dataDir(path) + "images/") && QFileInfo(id).isFile(), qPrintable(id));
            files.insert(id);
        }
        // The folder must hold no more files than there are distinct ids, so a repeated picture is
        // written once. The LIKE pattern in the next check, built in SQL as "data:%", must match
        // no stored link anchor.
        QCOMPARE(QDir(dataDir(path) + "images").entryList(QDir::Files).size(), files.size());
        // Nor is a link one: nothing in the book can open it.
        QCOMPARE(DbTestUtils::column("SELECT count(*) FROM unified_chunk WHERE anchor_href LIKE ? || '%'", "data:"),
                 QStringList("0"));
    }

    // A spine item is read as the first document its fallbacks lead to
    // within 16 links, a scripted one only when the archive holds no other;
    // a foreign source that declares a fallback is never read as text: with
    // no document in reach it is left out, and the log says so; with only a
    // document the archive lacks, the book is refused by that file's name.
    void spineFallbacks_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("warning");
        // Both warnings name f0, the item each case puts last on the spine. pastBound adds the
        // note about a chain over 16 levels or a loop.
        const QString leftOut = QStringLiteral("spine 项没有可用的 fallback，已跳过: f0");
        const QString pastBound = leftOut + QStringLiteral(" （fallback 链超过 16 级或成环）");
        // 15 and 16 hops reach the document; 17 hops, a two-item loop and a self-loop all log
        // pastBound.
        QTest::newRow("chain of 15 links") << "ok" << QStringList{"A=one", "Alt=instead"} << "";
        QTest::newRow("chain of 16 links") << "ok" << QStringList{"A=one", "Alt=instead"} << "";
        QTest::newRow("chain of 17 links") << "ok" << QStringList{"A=one"} << pastBound;
        QTest::newRow("a loop") << "ok" << QStringList{"A=one"} << pastBound;
        QTest::newRow("a fallback to itself") << "ok" << QStringList{"A=one"} << pastBound;
        // A fallback id absent from the manifest, or a chain ending at a picture, logs the plain
        // leftOut warning without the bound note.
        QTest::newRow("a fallback the manifest lacks") << "ok" << QStringList{"A=one"} << leftOut;
        QTest::newRow("a document fallback the archive lacks")
            << QString::fromUtf8("EPUB 文件不完整：缺少章节文件 OEBPS/x.xhtml，请重新获取该文件") << QStringList() << "";
        QTest::newRow("a picture fallback") << "ok" << QStringList{"A=one"} << leftOut;
        QTest::newRow("text declaring no fallback") << "ok" << QStringList{"A=one", "Tagged=mislabelled"} << "";
        // A scripted document yields to its static fallback when the archive has one. Otherwise,
        // in the next row, it is read itself.
        QTest::newRow("scripted, with its fallback") << "ok" << QStringList{"A=one", "Listed=static"} << "";
        QTest::newRow("scripted, the archive lacks its fallback") << "ok"
            << QStringList{"A=one", "Listed=needs a script"} << "";
    }
    void spineFallbacks()
    {
        QFETCH(QString, outcome);
        QFETCH(QStringList, expected);
        QFETCH(QString, warning);
        EpubFixture epub;
        buildSpineFallbackCase(QString::fromUtf8(QTest::currentDataTag()), epub);
        const QString path = bookPath("book.epub");
        QVERIFY(epub.write(path));
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        QCOMPARE(importOutcome(*core, path), outcome);
        QCOMPARE(shownChapters(md5Hex(path)), expected);
    }

    // Every word of every document lands in exactly one chapter, wherever the
    // table of contents points: anchors in paragraphs, spans, headings and
    // cells, missing ones, entries out of order.
    void everyWordOnce()
    {
        // A fixed seed builds the same 12 random books on every run, so a failure can be
        // reproduced.
        QRandomGenerator random(20261209);
        for (int round = 0; round < 12; ++round) {
            EpubFixture epub;
            QStringList words;
            QStringList targets;
            const int documents = 1 + random.bounded(4);
            for (int d = 0; d < documents; ++d) {
                QString body;
                const QString file = QStringLiteral("d%1.xhtml").arg(d);
                targets << file;
                for (int b = 0; b < 3 + random.bounded(12); ++b) {
                    const QString word = QStringLiteral("w%1x%2").arg(d).arg(b);
                    const QString id = QStringLiteral("a%1x%2").arg(d).arg(b);
                    // Each block adds two words. Its anchor sits on the paragraph, on a span
                    // inside it, in the middle of a heading, or on the second table cell, so cuts
                    // can fall inside a block.
                    words << word << word + QLatin1Char('b');
                    static const char *const forms[] = {
                        "<p id=\"%1\">%2 %2b</p>", "<p>%2 <span id=\"%1\">%2b</span></p>",
                        "<h2>%2 <a id=\"%1\"/>%2b</h2>",
                        "<table><tr><td>%2</td><td id=\"%1\">%2b</td></tr></table>"};
                    body += QString::fromLatin1(forms[random.bounded(4)]).arg(id, word);
                    targets << file + QLatin1Char('#') + id;
                }
                // Targets also include each whole file and an anchor that exists nowhere.
                targets << file + QStringLiteral("#missing");
                epub.addDocument(QStringLiteral("d%1").arg(d), file, QStringLiteral("D"), body);
            }
            QString points;
            // Picks 2 to 11 entries drawn with repetition and in any order, so entries can repeat,
            // go backwards or miss.
            for (int e = 0; e < 2 + random.bounded(10); ++e)
                points += EpubFixture::navPoint(QStringLiteral("E%1").arg(e),
                                                targets.at(random.bounded(targets.size())));
            epub.addNcx("toc.ncx", EpubFixture::ncx(points));
            const QString path = bookPath("book.epub");
            QVERIFY(epub.write(path));
                QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
            // Joins all of the book's chunk texts with spaces and splits them again. Sorting both
            // lists compares them as multisets, so any word lost or stored twice fails, whichever
            // chapter holds it.
            QStringList stored = DbTestUtils::column("SELECT group_concat(t.text, ' ') FROM unified_chunk t "
                                                     "JOIN unified_paragraph p ON t.para_id = p.id WHERE p.novel_id = ?",
                                                     md5Hex(path)).value(0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            std::sort(stored.begin(), stored.end());
            std::sort(words.begin(), words.end());
            QCOMPARE(stored, words);
        }
    }

    // Books that reach the content step and cannot be stored: the library keeps
    // what it had, rows and data folder, earlier import of the same file included.
    // A chapter one of whose documents cannot be read is such a failure, named
    // in the warning (checked when given) even when the other chapters convert.
    void failuresLeaveLibrary_data()
    {
        // kind selects the broken book. A non-empty warning is the tail of the parser's failure
        // log line.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("warning");
        QTest::newRow("no chapter has content") << "empty" << "";
        QTest::newRow("document over the entry cap") << "large document" << "";
        QTest::newRow("content over the book cap") << "bomb" << "";
        QTest::newRow("one document listed over the book cap") << "relisted" << "";
        QTest::newRow("small file, too many paragraphs") << "paragraphs" << "";
        QTest::newRow("book over the paragraph bound, refused before storing") << "book paragraphs" << "";
        QTest::newRow("store refused") << "store" << "";
        QTest::newRow("chapter with a bad CRC") << "crc" << "spine 文件已损坏: OEBPS/two.xhtml";
        QTest::newRow("chapter whose local header is damaged") << "header" << "spine 文件已损坏: OEBPS/two.xhtml";
        // Kinds ending ".epub" are prebuilt books copied from the test data.
        QTest::newRow("chapter with lying sizes") << "lying-sizes.epub" << "spine 文件已损坏: b.xhtml";
        // Refused with the chapters, before the content step, for its method
        // or its absence.
        QTest::newRow("chapter compressed with bzip2") << "bzip2-entry.epub" << "";
        QTest::newRow("chapter missing from the archive") << "missing" << "";
        // 21 MiB of text in one chapter makes it unreadable, per the warning.
        QTest::newRow("chapter over 20 MiB") << "over cap" << "无法读取 spine 文件: OEBPS/two.xhtml";
    }
    void failuresLeaveLibrary()
    {
        QFETCH(QString, kind);
        QFETCH(QString, warning);
        const QString path = bookPath("fail.epub");
        // First imports a good book at the same path. The failing import must then leave its rows
        // and folder untouched.
        EpubFixture good;
        good.addDocument("d1", "one.xhtml", "One", "<p>Kept text.</p>");
        QVERIFY(good.write(path));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // Snapshot of every row in the database, compared after the failed import.
        const QStringList before = DbTestUtils::allRows();
        // The data folder's files and their bytes.
        const auto files = [&] {
            // Lists every file under the data folder, hidden ones included, with the MD5 of its
            // bytes, sorted. Any file added, removed or changed then shows up in the comparison.
            QStringList sums;
            QDirIterator it(dataDir(path), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                sums << file.fileName() + (file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex() : QByteArray());
            }
            sums.sort();
            return sums;
        };
        const QStringList folder = files();

        EpubFixture epub;
        // The whole message must match: the parser's prefix, any detail, then the warning at the
        // end.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
                "^\\[EpubUnifiedParser\\] XHTML解析失败: .* " + QRegularExpression::escape(warning) + "$"));
        if (kind.endsWith(".epub")) {
            // The good book is removed so the prebuilt failing one is copied into the same place.
            QVERIFY(QFile::remove(path));
            QCOMPARE(copyTestBook("epub/" + kind, "fail.epub"), path);
        } else if (!warning.isEmpty() || kind == "missing") {
            epub.addDocument("d1", "one.xhtml", "One", "<p>First.</p>");
            epub.addDocument("d2", "two.xhtml", "Two", kind == "over cap"
                                 ? QStringLiteral("<p>%1</p>").arg(QString(21 * 1024 * 1024, 'b')) : "<p>Second.</p>");
            epub.addDocument("d3", "three.xhtml", "Three", "<p>Third.</p>");
            if (kind == "missing")
                epub.items[1].entry.clear();
        } else if (kind == QLatin1String("empty")) {
            epub.addDocument("d1", "one.xhtml", "One", "");
            epub.addDocument("d2", "two.xhtml", "Two", "<div> </div>");
        } else if (kind == QLatin1String("large document")) {
            epub.addDocument("d1", "one.xhtml", "One", QString(21 * 1024 * 1024, QLatin1Char('a')));
        } else if (kind == QLatin1String("bomb")) {
            // One 19 MiB document, then 27 more items with the same bytes. That is 28 × 19 = 532
            // MiB inflated, while each entry stays under the 21 MiB used for the entry-cap row.
            epub.addDocument("d0", "d0.xhtml", "Z",
                             QStringLiteral("<p>%1</p>").arg(QString(19 * 1024 * 1024, QLatin1Char('z'))));
            for (int i = 1; i < 28; ++i) {
                epub.addItem(QStringLiteral("d%1").arg(i), QStringLiteral("d%1.xhtml").arg(i),
                             "application/xhtml+xml", epub.items.first().data);
                epub.spine << QStringLiteral("d%1").arg(i);
            }
        } else if (kind == QLatin1String("relisted")) {
            epub.addDocument("d0", "d0.xhtml", "Z",
                             QStringLiteral("<p>%1</p>").arg(QString(19 * 1024 * 1024, QLatin1Char('z'))));
            // The same total is reached by listing the one d0 item 28 times on the spine.
            for (int i = 1; i < 28; ++i)
                epub.spine << QStringLiteral("d0");
        } else if (kind == QLatin1String("paragraphs")) {
            // 120,000 paragraphs in one small, very compressible file.
            epub.addDocument("d1", "one.xhtml", "One", QStringLiteral("<p>a</p>").repeated(120000));
        } else if (kind == QLatin1String("book paragraphs")) {
            // Each of the 23 documents holds 90,000 paragraphs, under the single-file row's
            // 120,000. Together they come to 2,070,000.
            const QString body = QStringLiteral("<p>a</p>").repeated(90000);
            for (int i = 0; i < 23; ++i)
                epub.addDocument(QStringLiteral("d%1").arg(i), QStringLiteral("d%1.xhtml").arg(i), "C", body);
            // A store that began would fail here and never reach the bound.
            DbTestUtils::execSql("CREATE TRIGGER refuse BEFORE INSERT ON unified_paragraph "
                                 "BEGIN SELECT RAISE(ABORT, 'stored'); END");
            // The trigger aborts every paragraph insert. Seeing the paragraph-limit warning
            // instead of that abort shows the book was refused before storing began.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("全书段落超过上限"));
        } else {
            epub.addDocument("d1", "one.xhtml", "One", "<p>New text.</p>");
            // The "store" row lets conversion succeed, then aborts chunk inserts, so the store
            // fails partway and must be rolled back.
            DbTestUtils::execSql("CREATE TRIGGER refuse BEFORE INSERT ON unified_chunk "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        // Prebuilt books are already in place; every other kind is written now.
        QVERIFY(kind.endsWith(".epub") || epub.write(path));
        if (kind == "crc" || kind == "header") {
            // One byte of the second document's CRC (in both headers alike) or local signature.
            QFile zip(path);
            QVERIFY(zip.open(QIODevice::ReadWrite));
            QByteArray bytes = zip.readAll();
            // Visits each occurrence of the second document's name. For "crc" it flips offset 14
            // of the local header and offset 16 of the central record, both the CRC-32, so the two
            // headers agree and only the data check fails. For "header" it flips the first byte of
            // the local signature. XOR with 0x5A always changes the byte.
            for (int at = bytes.indexOf("OEBPS/two.xhtml"); at >= 46; at = bytes.indexOf("OEBPS/two.xhtml", at + 1)) {
                const int field = bytes.mid(at - 30, 4) == "PK\x03\x04" ? at - 30 + (kind == "crc" ? 14 : 0)
                    : bytes.mid(at - 46, 4) == "PK\x01\x02" && kind == "crc" ? at - 46 + 16 : -1;
                if (field >= 0)
                    bytes[field] = char(bytes.at(field) ^ 0x5A);
            }
            QVERIFY(zip.seek(0) && zip.write(bytes) == bytes.size());
        }
        // Peak memory is read before the import. Growth must stay under 200 × 1024 KiB, far below
        // the bomb's inflated size.
        const qint64 rssBefore = peakMemoryKiB();
        // bzip2 and missing are refused before the content step with their own messages. Every
        // other row ends with the generic layout-data failure.
        QCOMPARE(importOutcome(*core, path), kind == "bzip2-entry.epub"
                     ? QString::fromUtf8("EPUB 使用了不支持的压缩方式（bzip2），无法导入")
                     : kind == "missing" ? QString::fromUtf8("EPUB 文件不完整：缺少章节文件 OEBPS/two.xhtml，请重新获取该文件")
                     : QStringLiteral("构建排版数据失败"));
        // Rows and files must equal the snapshots taken after the good import.
        QCOMPARE(DbTestUtils::allRows(), before);
        QCOMPARE(files(), folder);
        // Nothing near the book's inflated size was held (sanitizers' shadow
        // memory and quarantine make the figure meaningless there).
#ifndef QUILLORA_SANITIZED_TESTS
        QVERIFY2(peakMemoryKiB() - rssBefore < 200 * 1024, qPrintable(QString::number(peakMemoryKiB() - rssBefore)));
#else
        // In sanitized builds the measurement is taken but not checked.
        Q_UNUSED(rssBefore)
#endif
    }
};

// QTEST_MAIN creates the application and runs every private slot. The moc include supplies the
// Q_OBJECT code for a class defined in a .cpp file.
QTEST_MAIN(TestEpubContent)
#include "tst_epubcontent.moc"
