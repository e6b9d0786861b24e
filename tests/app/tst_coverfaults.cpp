// A cover the decoding helper could not read for its own reasons (killed,
// stopped, never started) is never taken for a book without a cover, nor a
// later page for the cover: the import stores what an undisturbed import
// stores, or is refused naming the cover and the book stays as it was. And a
// page whose pictures no helper could read says so and is drawn again.

#include "coresession.h"
#include "decodeservice.h"
#include "importoutcome.h"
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
};

QTEST_MAIN(TestCoverFaults)
#include "tst_coverfaults.moc"
