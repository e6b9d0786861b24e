// A book's import has one budget of the decoding helper's work, besides each
// request's own: a cover search that meets slow or failing pages, a contents
// scan of slow pages, and a decoder that crashes on every request all end
// with few helpers started and the book's CPU spent, not one budget a page.

#include "coresession.h"
#include "decodeservice.h"
#include "helperprocess.h"
#include "imagefixtures.h"
#include "importoutcome.h"

#include <QtTest>

#include <sys/resource.h>

namespace {

// What the tests let one import spend: a tenth of a real import's.
constexpr int kBookCpu = 1000;

qint64 childrenCpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

}

class TestBookBudget : public QObject, private CoreSession
{
    Q_OBJECT

private slots:
    void initTestCase() { DecodeService::Budget::setImportCpuMilliseconds(kBookCpu); }
    void init() { QVERIFY(open()); }
    void cleanup()
    {
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        close();
    }

    // page: what each page's request makes the stand-in helper do (a comic's
    // page bytes, a PDF page's text); book: a PDF book's facts.
    void bookBudget_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QByteArray>("book");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("mostStarts");

        QTest::newRow("CBZ, every cover page over its budget") << "cbz" << 40 << QByteArray("burn:200;overcpu")
                                                                << QByteArray() << "CBZ 的图片过于复杂，超出处理预算，无法导入" << 3;
        QTest::newRow("CB7, every cover page over its budget") << "cb7" << 40 << QByteArray("burn:200;overcpu")
                                                                << QByteArray() << "CB7 的图片过于复杂，超出处理预算，无法导入" << 3;
        QTest::newRow("CBZ, slow cover pages spend the book's budget")
            << "cbz" << 40 << QByteArray("burn:600;overcpu") << QByteArray()
            << "CBZ 的图片过于复杂，超出处理预算，无法导入" << 2;
        QTest::newRow("CBZ of 3,000 pages, the decoder crashes on each") << "cbz" << 3000 << QByteArray("crash")
                                                                          << QByteArray() << "CBZ 解码失败，无法导入" << 4;
        QTest::newRow("CB7, the decoder aborts on each") << "cb7" << 300 << QByteArray("abort") << QByteArray()
                                                          << "CB7 解码失败，无法导入" << 4;
        QTest::newRow("PDF, slow contents pages") << "pdf" << 12 << QByteArray("burn:300") << QByteArray("pages:12")
                                                   << "ok" << 3;
        QTest::newRow("PDF, every page over its budget") << "pdf" << 12 << QByteArray("burn:200;overcpu")
                                                          << QByteArray("pages:12") << "ok" << 4;
        QTest::newRow("PDF, the decoder crashes on each request") << "pdf" << 12 << QByteArray("crash")
                                                                   << QByteArray("crash") << "PDF 解码失败，无法导入" << 2;
    }
    void bookBudget()
    {
        QFETCH(QString, format);
        QFETCH(int, pages);
        QFETCH(QByteArray, page);
        QFETCH(QByteArray, book);
        QFETCH(QString, outcome);
        QFETCH(int, mostStarts);
        QString path;
        if (format == QLatin1String("pdf")) {
            path = copyTestBook(QStringLiteral("pdf/outline.pdf"), QStringLiteral("book.pdf"));
            qputenv("QUILLORA_STANDIN_PAYLOAD", book);
            qputenv("QUILLORA_STANDIN_TEXT", page);
        } else {
            QVector<FixtureEntry> entries;
            for (int i = 0; i < pages; ++i)
                entries.append({QByteArray("p") + QByteArray::number(10000 + i) + ".png", page + ' '
                                    + QByteArray::number(i)});
            path = env->root() + QStringLiteral("/book.") + format;
            QVERIFY(format == QLatin1String("cbz") ? writeZip(path, entries) : writeArchive(path, "7z", entries));
        }
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const int starts = HelperProcess::started();
        const qint64 cpu = childrenCpuMilliseconds();
        const QString got = importOutcome(*core, path);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer's crash report may outlast the helper's deadline: then
        // the crashes read as the helper's failure, not the decoder's.
        if (outcome.contains(QStringLiteral("解码失败")) && got.contains(QStringLiteral("暂时无法解码")))
            outcome = got;
#endif
        QCOMPARE(got, outcome);
        // Idle helpers are ended, and their CPU counted.
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        QVERIFY2(HelperProcess::started() - starts <= mostStarts, qPrintable(QString::number(HelperProcess::started() - starts)));
        // The book's budget, and the one request that found it spent, at most.
        const qint64 spent = childrenCpuMilliseconds() - cpu;
        QVERIFY2(spent <= kBookCpu + 600 + 100 * mostStarts, qPrintable(QString::number(spent)));
    }
};

QTEST_MAIN(TestBookBudget)
#include "tst_bookbudget.moc"
