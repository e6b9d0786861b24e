/*
 * Runs broken, mismatched or oversized book files through the real import and checks that each is
 * refused with exactly the expected user-facing message and that nothing reaches the library. One
 * TestEnvironment and one ApplicationCore serve every row. initTestCase opens the environment's
 * database before the core is made, and cleanupTestCase drops the core. refused() builds each
 * row's file under the environment root, from test data, generated bytes or a freshly zipped
 * broken EPUB, and compares the text importOutcome returns. chapterBound() writes books one
 * chapter over MaxBookChapters and checks that no chapter or paragraph row is left behind.
 */
#include "applicationcore.h"
#include "decodeservice.h"
#include "bookfilecheck.h"
#include "dbtestutils.h"
#include "epubfixture.h"
#include "iformatparser.h"
#include "importoutcome.h"
#include "testenvironment.h"

#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

// An EPUB of a page alone: no container, no package document.
QByteArray epubWithoutPackage()
{
    // The temporary folder and the zip inside it are deleted on return, so the bytes are read into
    // memory first. The file is opened only after writeZipFile has written it. Any failure yields
    // an empty array, which refused() rejects.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("book.epub"));
    QFile file(path);
    // Holds only the mimetype entry and one page. With no META-INF/container.xml, nothing leads to
    // a package document.
    const bool written = writeZipFile(path, {{QStringLiteral("mimetype"), "application/epub+zip"},
                                             {QStringLiteral("OEBPS/c1.xhtml"), "<html><body><p>Text.</p></body></html>"}},
                                      true);
    return written && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An EPUB whose container.xml names a package document it does not hold.
QByteArray epubNamingMissingPackage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("book.epub"));
    QFile file(path);
    // container.xml points at OEBPS/content.opf, but the archive holds OEBPS/other.opf, so a
    // package-like file exists but not at the named path.
    const bool written = writeZipFile(
        path,
        {{QStringLiteral("mimetype"), "application/epub+zip"},
         {QStringLiteral("META-INF/container.xml"),
          "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
          "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
          "</rootfiles></container>"},
         {QStringLiteral("OEBPS/other.opf"), "<package/>"},
         {QStringLiteral("OEBPS/c1.xhtml"), "<html><body><p>Text.</p></body></html>"}},
        true);
    return written && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray testData(const QString &name)
{
    // The data directory macro is a string literal joined with the slash at compile time. A
    // missing or unreadable file gives an empty array.
    QFile file(QStringLiteral(QUILLORA_TEST_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

// Broken files through the real import: each is refused with its own cause.
class TestRefusals : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestEnvironment> env;
    // Made after env has opened the database, and released in cleanupTestCase, so the core goes
    // before the environment it runs in.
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

    void refused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("source");   // test data; empty: no file
        // For example, a 1000-byte source keeps 500 bytes with -2, becomes an empty file with 0,
        // and keeps its first seven bytes with 7.
        QTest::addColumn<int>("keep");         // bytes of it kept; -1: all, -2: half
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("helper");      // false: the decoding helper cannot start

        // Shared cut-off message. The truncated rows prefix it with the format name and a space,
        // as in "EPUB " + cutOff.
        const QString cutOff = QStringLiteral("文件已损坏或不完整（可能没有下载完），请重新获取该文件");
        // An empty source makes refused() create nothing, so the path does not exist when the
        // import looks at it.
        QTest::newRow("missing EPUB") << "gone.epub" << "" << -1 << "文件不存在" << true;
        QTest::newRow("missing CBZ") << "gone.cbz" << "" << -1 << "文件不存在" << true;
        QTest::newRow("missing text") << "gone.txt" << "" << -1 << "文件不存在" << true;
        // What stands there is no file: said whatever the name, never opened.
        QTest::newRow("folder named .epub") << "folder.epub" << "folder" << -1 << "不是书籍文件：这是一个文件夹" << true;
        // A folder is reported as a folder even when its name carries no book suffix.
        QTest::newRow("folder without a suffix") << "Books" << "folder" << -1 << "不是书籍文件：这是一个文件夹" << true;
        QTest::newRow("FIFO named .txt") << "pipe.txt" << "fifo" << -1
                                         << "不是书籍文件：这是一个命名管道（FIFO）" << true;
        // refused() makes this a symbolic link to /dev/null, so the path resolves to a device
        // while its suffix says PDF.
        QTest::newRow("device named .pdf") << "null.pdf" << "device" << -1 << "不是书籍文件：这是一个设备" << true;
        // keep 0 truncates everything, leaving a file that exists but holds no bytes.
        QTest::newRow("empty EPUB") << "empty.epub" << "epub/calibre.epub" << 0 << "文件为空" << true;
        QTest::newRow("truncated EPUB") << "cut.epub" << "epub/calibre.epub" << -2 << "EPUB " + cutOff << true;
        QTest::newRow("truncated CBZ") << "cut.cbz" << "comic/zip-tool.cbz" << -2 << "CBZ " + cutOff << true;
        QTest::newRow("truncated CB7") << "cut.cb7" << "comic/tool-made.cb7" << -2 << "CB7 " + cutOff << true;
        QTest::newRow("truncated MOBI") << "cut.mobi" << "mobi/mobi6.mobi" << -2 << "MOBI " + cutOff << true;
        QTest::newRow("truncated CBR") << "cut.cbr" << "comic/stored.cbr" << -2 << "CBR " + cutOff << true;
        // Only seven bytes are kept, just the start of a real CBR, yet the expected message is the
        // same cut-off message a halved file gets.
        QTest::newRow("CBR of its signature alone") << "short.cbr" << "comic/stored.cbr" << 7
                                                    << "CBR " + cutOff << true;
        QTest::newRow("truncated CBT") << "cut.cbt" << "comic/normalisation.cbt" << -2 << "CBT " + cutOff << true;
        // A cut-off file is reported under its suffix's format, EPUB, not under the CBZ it really
        // is.
        QTest::newRow("truncated CBZ named .epub") << "cut-comic.epub" << "comic/zip-tool.cbz" << -2 << "EPUB " + cutOff << true;
        QTest::newRow("truncated PDF") << "cut.pdf" << "pdf/outline.pdf" << -2 << "PDF " + cutOff << true;
        QTest::newRow("password-protected PDF") << "locked.pdf" << "pdf/locked.pdf" << -1
                                                << "PDF 文件有密码保护，请先解除密码再导入" << true;
        // Whole files under another format's suffix. The expected message names the suffix's
        // format, what the content was found to be, and the suffix to use instead.
        QTest::newRow("MOBI named .epub") << "book.epub" << "mobi/mobi6.mobi" << -1
                                          << "文件不是 EPUB 格式，而是 MOBI 电子书；请把扩展名改为 .mobi 后再导入" << true;
        QTest::newRow("CBZ named .epub") << "comic.epub" << "comic/zip-tool.cbz" << -1
                                         << "文件不是 EPUB 格式，而是 ZIP 漫画压缩包；请把扩展名改为 .cbz 后再导入" << true;
        QTest::newRow("PDF named .epub") << "paper.epub" << "pdf/outline.pdf" << -1
                                         << "文件不是 EPUB 格式，而是 PDF 文档；请把扩展名改为 .pdf 后再导入" << true;
        QTest::newRow("EPUB named .pdf") << "book.pdf" << "epub/calibre.epub" << -1
                                         << "文件不是 PDF 格式，而是 EPUB 电子书；请把扩展名改为 .epub 后再导入" << true;
        QTest::newRow("EPUB named .mobi") << "book.mobi" << "epub/calibre.epub" << -1
                                          << "文件不是 MOBI 格式，而是 EPUB 电子书；请把扩展名改为 .epub 后再导入" << true;
        QTest::newRow("FB2 named .cbr") << "book.cbr" << "fb2/library.fb2" << -1
                                        << "文件不是 CBR 格式，而是 FB2 电子书；请把扩展名改为 .fb2 后再导入" << true;
        QTest::newRow("text named .pdf") << "notes.pdf" << "xhtml/chapters.md" << -1
                                         << "文件不是 PDF 格式，而是纯文本；请把扩展名改为 .txt 后再导入" << true;
        // A picture gets no suffix advice, only the kind of content it was found to be.
        QTest::newRow("picture named .cbz") << "page.cbz" << "png" << -1 << "文件不是 CBZ 格式，而是图片" << true;
        // Unrecognised bytes are named with the suffix's format, here EPUB and below TXT.
        QTest::newRow("unknown bytes named .epub") << "noise.epub" << "noise" << -1
                                                   << "文件不是 EPUB 格式，无法识别其内容" << true;
        // The missing container and the missing named package expect one and the same message.
        QTest::newRow("EPUB without its package") << "bare.epub" << "bare epub" << -1
                                                  << "EPUB 文件不完整：找不到书的内容清单（.opf 文件），无法读取" << true;
        QTest::newRow("EPUB naming a missing package") << "lost.epub" << "lost package" << -1
                                                       << "EPUB 文件不完整：找不到书的内容清单（.opf 文件），无法读取" << true;
        QTest::newRow("truncated FB2") << "cut.fb2" << "fb2/library.fb2" << -2 << "FB2 " + cutOff << true;
        QTest::newRow("unknown bytes named .txt") << "noise.txt" << "noise" << -1
                                                  << "文件不是 TXT 格式，无法识别其内容" << true;
        // Only spaces, tabs and line breaks: a text file with no readable words.
        QTest::newRow("text of spaces") << "blank.txt" << "spaces" << -1 << "文件中没有可读的文字" << true;

        // Each once the decoding helper is gone: the installation is what to mend.
        const QString missing = QStringLiteral("程序安装不完整（缺少解码组件 harbour-quillora-decode），请重新安装本程序");
        QTest::newRow("EPUB, helper missing") << "book.epub" << "epub/calibre.epub" << -1 << missing << false;
        QTest::newRow("CBZ, helper missing") << "comic.cbz" << "comic/zip-tool.cbz" << -1 << missing << false;
        QTest::newRow("PDF, helper missing") << "paper.pdf" << "pdf/outline.pdf" << -1 << missing << false;
    }

    void refused()
    {
        QFETCH(QString, name);
        QFETCH(QString, source);
        QFETCH(int, keep);
        // All rows share one root, so some names recur across rows. Opening with WriteOnly
        // truncates an existing file, so each row's content is its own.
        const QString path = env->root() + QLatin1Char('/') + name;
        if (source == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (source == QLatin1String("fifo")) {
            // mkfifo returns 0 on success. Mode 0600 limits the pipe to its owner.
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (source == QLatin1String("device")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
        } else if (!source.isEmpty()) {
            // Generated sources are: a picture signature followed by filler, a block of 0x01 bytes
            // followed by zeros, whitespace only, or one of the broken EPUBs built above. Any
            // other value names a file under the test data directory.
            QByteArray bytes = source == QLatin1String("png") ? QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, 'x')
                : source == QLatin1String("noise")            ? QByteArray(4000, '\x01') + QByteArray(100, '\0')
                : source == QLatin1String("spaces")           ? QByteArray(" \n\t\r\n   \n")
                : source == QLatin1String("bare epub")        ? epubWithoutPackage()
                : source == QLatin1String("lost package")     ? epubNamingMissingPackage()
                                                              : testData(source);
            // An empty array means the source could not be read or built, and the row would then
            // test nothing.
            QVERIFY(!bytes.isEmpty());
            // -2 halves, -1 keeps everything, and any other value is a byte count. A 9000-byte
            // source with -2 is cut to 4500 bytes.
            bytes.truncate(keep == -2 ? bytes.size() / 2 : keep == -1 ? bytes.size() : keep);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The write must take every byte, or the file would be shorter than the row intends.
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }
        QFETCH(bool, helper);
        // Points the decode service at a path under the root that does not exist, so the helper
        // cannot start.
        if (!helper)
            DecodeService::setHelperPath(env->root() + QStringLiteral("/gone/harbour-quillora-decode"));
        const QString outcome = importOutcome(*core, path);
        // Restored before QTEST, which returns from the function on a mismatch. Otherwise a
        // failing row would leave every later row without the helper.
        if (!helper)
            DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        QTEST(outcome, "message");
        // All rows share one database, so an empty list also shows that no earlier row stored a
        // book.
        QCOMPARE(core->getNovelList().size(), 0);
    }

    // Books of one chapter more than any book may have, in formats whose
    // parsers do not count chapters themselves: refused with the bound's
    // message, nothing stored.
    void chapterBound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("chapters");

        // Each row is exactly one chapter over the bound.
        QTest::newRow("text of headed chapters") << "many.txt" << MaxBookChapters + 1;
        QTest::newRow("EPUB spine") << "many.epub" << MaxBookChapters + 1;
    }
    void chapterBound()
    {
        QFETCH(QString, name);
        QFETCH(int, chapters);
        const QString path = env->root() + QLatin1Char('/') + name;
        if (name.endsWith(QLatin1String(".txt"))) {
            // A line each, the shortest chapter that is not a contents entry.
            QByteArray text;
            // Each chapter is a numbered heading line followed by one body line, so N chapters
            // give N headings.
            for (int i = 1; i <= chapters; ++i)
                text += QStringLiteral("第%1章\n这是正文。\n").arg(i).toUtf8();
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(text), qint64(text.size()));
        } else {
            // One document read again and again: every place in the spine is a chapter.
            EpubFixture epub;
            epub.addDocument(QStringLiteral("c1"), QStringLiteral("c1.xhtml"), QStringLiteral("One"),
                             QStringLiteral("<p>Text.</p>"));
            // Appends chapters − 1 more references to the same document c1 to the spine.
            for (int i = 1; i < chapters; ++i)
                epub.spine.append(QStringLiteral("c1"));
            QVERIFY(epub.write(path));
        }
        // The outcome must be exactly the bound's message from BookFileCheck, not some other
        // refusal.
        QCOMPARE(importOutcome(*core, path), BookFileCheck::tooManyChapters());
        QCOMPARE(core->getNovelList().size(), 0);
        // chapter_info and unified_paragraph must both stay empty, so a refusal leaves no partial
        // book.
        QCOMPARE(DbTestUtils::rowCount(QStringLiteral("chapter_info")), 0);
        QCOMPARE(DbTestUtils::rowCount(QStringLiteral("unified_paragraph")), 0);
    }
};

// QTEST_MAIN supplies main(). The moc include is needed because the Q_OBJECT class is declared in
// this source file.
QTEST_MAIN(TestRefusals)
#include "tst_refusals.moc"
