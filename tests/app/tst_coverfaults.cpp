// A cover the decoding helper could not read for its own reasons (killed,
// stopped, never started) is never taken for a book without a cover, nor a
// later page for the cover: the import stores what an undisturbed import
// stores, or is refused naming the cover and the book stays as it was. And a
// page whose pictures no helper could read says so and is drawn again.

#include "coresession.h"
#include "decodeservice.h"
#include "importoutcome.h"
#include "keys.h"
#include "novelinfo.h"
#include "quilloraimageprovider.h"
#include "readingpages.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

namespace {

// What one stored book is, as far as a cover goes.
struct Stored {
    int books = 0;
    QString coverPath;
    QByteArray coverHash;
    QString title;

    bool operator==(const Stored &other) const
    {
        return books == other.books && coverPath == other.coverPath && coverHash == other.coverHash
            && title == other.title;
    }
};

QString describe(const Stored &stored)
{
    return QStringLiteral("%1 book(s), cover %2 %3, title %4")
        .arg(stored.books)
        .arg(stored.coverPath, QString::fromLatin1(stored.coverHash.left(8)), stored.title);
}

}

class TestCoverFaults : public QObject, private CoreSession
{
    Q_OBJECT

    // The stand-in helper obeys what this file says (empty: its request's bytes).
    QString m_commands;
    QTemporaryDir m_commandDir;

    void command(const QByteArray &text)
    {
        QFile file(m_commands);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    Stored stored()
    {
        Stored result;
        const QList<QObject *> books = core->getNovelList();
        result.books = books.size();
        if (const auto *book = qobject_cast<NovelInfo *>(books.value(0))) {
            result.coverPath = book->coverPath();
            result.title = book->title();
            QFile cover(book->coverPath());
            if (!book->coverPath().isEmpty() && cover.open(QIODevice::ReadOnly))
                result.coverHash = QCryptographicHash::hash(cover.readAll(), QCryptographicHash::Md5).toHex();
        }
        qDeleteAll(books);
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_commandDir.isValid());
        m_commands = m_commandDir.filePath(QStringLiteral("command"));
        qputenv("QUILLORA_STANDIN_COMMANDS", QFile::encodeName(m_commands));
    }
    void init()
    {
        QVERIFY(open());
        command(QByteArray());
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
    }
    void cleanup()
    {
        command(QByteArray());
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        close();
    }

    // fault: what every request for pixels makes the helper do ("kill" it
    // dies, "stop" it is stopped), or "missing": no helper starts.
    void coverFault_data()
    {
        QTest::addColumn<QString>("book");
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("outcome");

        const QString later = QStringLiteral(" 封面暂时无法解码，请稍后再试");
        const QString missing = QStringLiteral("程序安装不完整（缺少解码组件 harbour-quillora-decode），请重新安装本程序");
        const struct {
            const char *label;
            const char *book;
            // Whether the cover is a picture the import decodes.
            bool decoded;
        } formats[] = {
            {"CBZ", "comic/zip-tool.cbz", true},  {"CB7", "comic/tool-made.cb7", true},
            {"CBR", "comic/stored.cbr", true},    {"PDF", "pdf/outline.pdf", true},
            {"EPUB", "epub/calibre.epub", true},  {"FB2", "fb2/library.fb2", false},
            {"MOBI", "mobi/images.mobi", false},
        };
        for (const auto &format : formats) {
            const QString label = QLatin1String(format.label);
            const QString refused = format.decoded ? label + later : QStringLiteral("ok");
            QTest::newRow(qPrintable(label + ", helper dies twice")) << format.book << QByteArray("kill") << refused;
            QTest::newRow(qPrintable(label + ", helper stopped twice")) << format.book << QByteArray("stop") << refused;
            QTest::newRow(qPrintable(label + ", no helper starts"))
                << format.book << QByteArray("missing") << (format.decoded ? missing : QStringLiteral("ok"));
        }
    }
    void coverFault()
    {
        QFETCH(QString, book);
        QFETCH(QByteArray, fault);
        QFETCH(QString, outcome);
        const QString path = copyTestBook(book);
        QVERIFY(!path.isEmpty());
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const Stored undisturbed = stored();
        QCOMPARE(undisturbed.books, 1);
        QVERIFY2(!undisturbed.coverHash.isEmpty(), qPrintable(describe(undisturbed)));

        // The same book again, its helpers failing.
        if (fault == "missing")
            DecodeService::setHelperPath(env->root() + QStringLiteral("/gone/harbour-quillora-decode"));
        else
            command(fault);
        QCOMPARE(importOutcome(*core, path), outcome);
        command(QByteArray());
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const Stored after = stored();
        QVERIFY2(after == undisturbed, qPrintable(describe(after) + " / " + describe(undisturbed)));
    }

    // A comic's first page read while its helpers fail: it says so, the
    // reader hears of a missing helper once, and the page is drawn again
    // once a helper answers, however often its helpers were killed.
    void pageDrawnAgain_data()
    {
        QTest::addColumn<QByteArray>("fault");
        // Whether the reader turns away and back, or stays on the page.
        QTest::addColumn<bool>("turnsBack");
        QTest::addColumn<int>("toldMissing");
        QTest::newRow("helper dies twice, page turned back") << QByteArray("kill") << true << 0;
        QTest::newRow("helper dies twice, page stays") << QByteArray("kill") << false << 0;
        QTest::newRow("no helper starts, page turned back") << QByteArray("missing") << true << 1;
        QTest::newRow("no helper starts, page stays") << QByteArray("missing") << false << 1;
    }
    void pageDrawnAgain()
    {
        QFETCH(QByteArray, fault);
        // Read with the real helper, but while it fails.
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        const QString path = copyTestBook(QStringLiteral("comic/zip-tool.cbz"));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const QString bookId = md5Hex(path);
        const QString chapter = core->getChapterIdsByNovelId(bookId).value(0);
        QVERIFY(!chapter.isEmpty());
        if (fault == "missing")
            DecodeService::setHelperPath(env->root() + QStringLiteral("/gone/harbour-quillora-decode"));
        else {
            DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
            command(fault);
        }

        QSignalSpy told(core.get(), &ApplicationCore::readingHelperMissing);
        const QString token = core->openBookForReading(bookId, chapter, 0, -1.0f, 20, 0, 360, 480,
                                                       QStringLiteral("#000000"), QStringLiteral("#ffffff"), QString());
        QVERIFY(!token.isEmpty());
        QuilloraImageProvider provider;
        const QString key = QString::fromUtf8(QUrl::toPercentEncoding(RenderPool::makeKey(chapter, 0)));
        QImage page;
        QTRY_VERIFY((page = provider.requestImage(key, nullptr, QSize())).isNull() == false);
        // No picture (the first page is a red field), and words in the text's colour.
        const QRgb red = qRgb(200, 30, 30);
        const int picture = 1000;
        QCOMPARE(pixelsOf(page, red), 0);
        QVERIFY(pixelsOf(page, qRgb(0, 0, 0)) > 0);
        // The other pages fail the same way; the reader is told once at most.
        QFETCH(bool, turnsBack);
        QFETCH(int, toldMissing);
        if (turnsBack) {
            core->poolReportPageTurn(chapter, 1, token);
            QTRY_VERIFY(core->isPageReady(chapter, 1));
        }
        QTRY_COMPARE(told.count(), toldMissing);
        if (toldMissing)
            QCOMPARE(told.first().first().toString(),
                     QStringLiteral("程序安装不完整（缺少解码组件 harbour-quillora-decode），请重新安装本程序"));

        // Two pages whose helpers were killed twice each: no verdict on the
        // book, whose pictures are asked again.
        if (fault == "kill")
            QTRY_VERIFY(core->isPageReady(chapter, 1));

        // The helper back, the page shown again is drawn with its picture
        // (a stand-in still at work dies on it all the same).
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        if (turnsBack)
            core->poolReportPageTurn(chapter, 0, token);
        QTRY_VERIFY_WITH_TIMEOUT(pixelsOf(provider.requestImage(key, nullptr, QSize()), red) > picture,
                                 3 * RenderPool::AgainMilliseconds + 2000);
        QCOMPARE(told.count(), toldMissing);
        core->closeBook();
    }
};

QTEST_MAIN(TestCoverFaults)
#include "tst_coverfaults.moc"
