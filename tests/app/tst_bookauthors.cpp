// A book's author reads one way in the library whatever its format: the
// names it gives, or the one placeholder when it gives none (converters
// write "Unknown" for none).

#include "applicationcore.h"
#include "chinesebook.h"
#include "epubfixture.h"
#include "importoutcome.h"
#include "keys.h"
#include "novelinfo.h"
#include "paths.h"
#include "testenvironment.h"

#include <QtTest>

#include <memory>

namespace {

// The single author every row expects when a book gives no usable name.
const QString Placeholder = QStringLiteral("未知作者");

// Builds a minimal FictionBook with one chapter, splicing the given author markup into title-info
// before lang. An empty argument gives a book with no author element at all.
QByteArray fb2(const QByteArray &authors)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description><title-info>"
           "<book-title>Book</book-title>" + authors + "<lang>en</lang></title-info></description>"
           "<body><section><title><p>One</p></title><p>Text of the first chapter.</p></section></body></FictionBook>";
}

// ComicInfo.xml content with the writer markup spliced in after the title.
QByteArray comicInfo(const QByteArray &writer)
{
    return "<?xml version=\"1.0\"?><ComicInfo><Title>Comic</Title>" + writer + "</ComicInfo>";
}

// A 60×80 PNG built in memory, used for every comic page.
QByteArray picture()
{
    QImage image(60, 80, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}

// One database and one ApplicationCore serve all rows, made once in initTestCase. Each row writes
// a file of a different name under the environment root, so imports do not collide.
class TestBookAuthors : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<ApplicationCore> core;

private slots:
    void initTestCase()
    {
        env.reset(new TestEnvironment);
        QVERIFY(env->openDatabase());
        core.reset(new ApplicationCore);
    }

    void cleanupTestCase()
    {
        core.reset();
    }

    // Each format's book without an author, imported for real.
    void imported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("author");
        QTest::newRow("English text") << "plain.txt" << Placeholder;
        QTest::newRow("Chinese text") << "chinese.txt" << Placeholder;
        QTest::newRow("EPUB without creator") << "bare.epub" << Placeholder;
        QTest::newRow("EPUB by \"Unknown\"") << "unknown.epub" << Placeholder;
        QTest::newRow("EPUB by a name") << "named.epub" << "林川";
        QTest::newRow("FB2 without author") << "bare.fb2" << Placeholder;
        QTest::newRow("FB2 by \"Unknown\"") << "unknown.fb2" << Placeholder;
        QTest::newRow("AZW3 by \"Unknown\" (calibre)") << "label.azw3" << Placeholder;
        QTest::newRow("CBZ without writer") << "bare.cbz" << Placeholder;
        QTest::newRow("CBZ by \"Unknown\"") << "unknown.cbz" << Placeholder;
    }
    // Builds the file named by the row, imports it, and reads back the stored novel's author.
    void imported()
    {
        QFETCH(QString, name);
        // The path also decides the novel's id, which is looked up after import.
        const QString path = env->root() + QLatin1Char('/') + name;
        // An empty creator leaves out dc:creator entirely, rather than writing an empty one.
        const auto epub = [&](const QString &creator) {
            EpubFixture book;
            if (!creator.isEmpty())
                book.metadata += QStringLiteral("<dc:creator>%1</dc:creator>").arg(creator);
            book.addDocument(QStringLiteral("c1"), QStringLiteral("c1.xhtml"), QStringLiteral("One"),
                             QStringLiteral("<p>Text of the first chapter.</p>"));
            return book.write(path);
        };
        // A null writer leaves out ComicInfo.xml, so the archive holds only the two pages.
        const auto comic = [&](const QByteArray &writer) {
            QVector<QPair<QString, QByteArray>> entries{{QStringLiteral("001.png"), picture()},
                                                        {QStringLiteral("002.png"), picture()}};
            if (!writer.isNull())
                entries.append({QStringLiteral("ComicInfo.xml"), comicInfo(writer)});
            return writeZipFile(path, entries, false);
        };
        bool written = false;
        // Each branch writes one fixture at path. The Chinese text is generated and renamed into
        // place, and the AZW3 is copied from the test data directory. A name with no branch leaves
        // written false and fails the row.
        if (name == QLatin1String("plain.txt"))
            written = Paths::writeFile(path, "Chapter 1\nThe first line of an English book.\n");
        else if (name == QLatin1String("chinese.txt"))
            written = QFile::rename(ChineseBook::write(env->root(), 2, 300), path);
        else if (name.endsWith(QLatin1String(".epub")))
            written = epub(name == QLatin1String("bare.epub")      ? QString()
                           : name == QLatin1String("unknown.epub") ? QStringLiteral("Unknown")
                                                                   : QStringLiteral("林川"));
        else if (name == QLatin1String("bare.fb2"))
            written = Paths::writeFile(path, fb2(QByteArray()));
        else if (name == QLatin1String("unknown.fb2"))
            written = Paths::writeFile(path, fb2("<author><nickname>Unknown</nickname></author>"));
        else if (name == QLatin1String("label.azw3"))
            written = QFile::copy(QStringLiteral(QUILLORA_TEST_DATA_DIR "/mobi/label.azw3"), path);
        else if (name == QLatin1String("bare.cbz"))
            written = comic(QByteArray());
        else if (name == QLatin1String("unknown.cbz"))
            written = comic("<Writer>Unknown</Writer>");
        QVERIFY(written);
        // importOutcome must report plain success before the novel can be looked up.
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        // Imported books are keyed by the md5 hex of their file path.
        QObject *book = core->getNovelInfo(md5Hex(path));
        QVERIFY(book);
        // QTEST compares the stored author with the row's author column.
        QTEST(qobject_cast<NovelInfo *>(book)->author(), "author");
        // The object returned for the lookup is deleted here once checked.
        delete book;
    }
};

QTEST_MAIN(TestBookAuthors)
#include "tst_bookauthors.moc"
