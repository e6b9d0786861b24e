// The helper writes a picture's rows into memory the program lends it when
// the sizes agree, keeps the few memories lent in turn mapped, and lets go
// of one the program marked gone, or refused.

#include "sharedrows.h"

#include <QtTest>

#include <climits>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QSize kSize(100, 60);
constexpr size_t kBytes = 100 * 60 * 4;

// A memory as the program lends it; unsealed or short when asked.
int memory(bool sealed = true, size_t bytes = kBytes)
{
    const int file = memfd_create("lent", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0 || ftruncate(file, off_t(bytes)) != 0)
        return -1;
    if (sealed && fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        return -1;
    return file;
}

ino_t inode(int file)
{
    struct stat info {};
    return fstat(file, &info) == 0 ? info.st_ino : 0;
}

}

class TestSharedRows : public QObject
{
    Q_OBJECT

private slots:
    void lend_data()
    {
        // Steps: a letter lends that memory (a fresh descriptor of it each
        // time), "!x" marks x gone as the program does, "-" asks with
        // none lent; u is not sealed, s shorter than the rows.
        QTest::addColumn<QStringList>("steps");
        // The memories whose descriptor of that step the helper still holds
        // at the end, as "letter:step".
        QTest::addColumn<QStringList>("held");
        // The last lending took the rows.
        QTest::addColumn<bool>("written");

        QTest::newRow("lent again: the first descriptor kept, the second closed")
            << QStringList{"a", "a"} << QStringList{"a:0"} << true;
        QTest::newRow("marked gone: let go when the next is lent")
            << QStringList{"a", "b", "!a", "c"} << QStringList{"b:1", "c:3"} << true;
        QTest::newRow("marked gone: let go at the next request, whatever it lends")
            << QStringList{"a", "b", "!a", "-"} << QStringList{"b:1"} << false;
        QTest::newRow("five in turn: the oldest let go")
            << QStringList{"a", "b", "c", "d", "e", "b"} << QStringList{"b:1", "c:2", "d:3", "e:4"} << true;
        QTest::newRow("not sealed: refused") << QStringList{"a", "u"} << QStringList{"a:0"} << false;
        QTest::newRow("shorter than the rows: refused") << QStringList{"s"} << QStringList{} << false;
    }

    void lend()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, held);
        QFETCH(bool, written);
        std::map<QChar, int> memories;
        std::map<QString, std::pair<int, ino_t>> lent;
        SharedRows rows;
        QImage last;
        for (int i = 0; i < steps.size(); ++i) {
            const QString &step = steps.at(i);
            if (step.startsWith(QLatin1Char('!'))) {
                QCOMPARE(fcntl(memories.at(step.at(1)), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
                continue;
            }
            rows.giveBack();
            if (step == QLatin1String("-")) {
                // A request that lends nothing.
                rows.forgetGone();
                last = rows.image(kSize, QImage::Format_RGB32);
                QVERIFY(!rows.holdsLent(last));
                continue;
            }
            const QChar name = step.at(0);
            if (!memories.count(name))
                memories[name] = memory(name != QLatin1Char('u'), name == QLatin1Char('s') ? kBytes / 2 : kBytes);
            QVERIFY(memories.at(name) >= 0);
            const int given = dup(memories.at(name));
            lent[QStringLiteral("%1:%2").arg(name).arg(i)] = {given, inode(given)};
            rows.lend(given, kSize, QImage::Format_RGB32);
            last = rows.image(kSize, QImage::Format_RGB32);
            QVERIFY(!last.isNull());
            last.fill(QColor::fromHsv(i * 40, 255, 200));
            QCOMPARE(rows.holdsLent(last), written || i < steps.size() - 1);
        }
        // What the helper wrote is in the program's memory.
        if (written) {
            const int file = memories.at(steps.last().at(0));
            void *at = mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, file, 0);
            QVERIFY(at != MAP_FAILED);
            QCOMPARE(*static_cast<const QRgb *>(at), last.pixel(0, 0));
            munmap(at, kBytes);
        }
        for (const auto &entry : lent) {
            const bool open = fcntl(entry.second.first, F_GETFD) >= 0 && inode(entry.second.first) == entry.second.second;
            QVERIFY2(open == held.contains(entry.first), qPrintable(entry.first));
        }
        for (const auto &entry : memories)
            close(entry.second);
    }

    // Sizes a request declares, however large or amiss: refused, the memory
    // lent with them too, never wrapped into a size that seems to fit.
    void declaredSizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("2^31 - 1 each way") << QSize(INT_MAX, INT_MAX);
        QTest::newRow("2^31 - 1 wide, 2^30 + 1 high") << QSize(INT_MAX, (1 << 30) + 1);
        QTest::newRow("a row over 2 GiB") << QSize(1 << 29, 1);
        QTest::newRow("less than no width") << QSize(-7, 60);
    }
    void declaredSizes()
    {
        QFETCH(QSize, size);
        SharedRows rows;
        rows.lend(memory(), size, QImage::Format_RGB32);
        QVERIFY(rows.image(size, QImage::Format_RGB32).isNull());
        QVERIFY(rows.image(size, QImage::Format_Grayscale8).isNull());
        QVERIFY(!rows.holdsLent(rows.image(kSize, QImage::Format_RGB32)));
    }

    // The helper's own memory for answers is kept between them until the
    // program lends its own; from then on an answer outside the lent memory
    // is written into memory given back once it is sent, and made elsewhere
    // it is never copied for a descriptor.
    void ownMemory_data()
    {
        // Requests after the first (in its own memory): "-" lends nothing,
        // "a" lends a memory of the answer's size, "b" one of another size.
        QTest::addColumn<QStringList>("steps");
        // Whether the memory of each answer outlives it.
        QTest::addColumn<QList<bool>>("keeps");
        QTest::addColumn<bool>("kept");
        // Rows made elsewhere after the last step are copied into it.
        QTest::addColumn<bool>("copied");
        QTest::newRow("never lent: kept")
            << QStringList{"-", "-", "-", "-"} << QList<bool>{true, true, true, true} << true << true;
        QTest::newRow("lent once: given back")
            << QStringList{"-", "a"} << QList<bool>{true, false} << false << false;
        QTest::newRow("lent, then none lent: made and given back")
            << QStringList{"a", "-", "-"} << QList<bool>{false, false, false} << false << false;
        QTest::newRow("lent of another size: given back")
            << QStringList{"b", "-"} << QList<bool>{false, false} << false << false;
        QTest::newRow("lent, then lent again") << QStringList{"a", "a"} << QList<bool>{false, false} << false << false;
    }

    void ownMemory()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, keeps);
        SharedRows rows;
        QVERIFY(!rows.image(kSize, QImage::Format_RGB32).isNull());
        QVERIFY(rows.keeps());
        rows.trim();
        QList<bool> kept;
        for (const QString &step : qAsConst(steps)) {
            rows.giveBack();
            if (step != QLatin1String("-")) {
                const QSize size = step == QLatin1String("a") ? kSize : kSize * 2;
                const int file = memory(true, kBytes * 4);
                QVERIFY(file >= 0);
                rows.lend(file, size, QImage::Format_RGB32);
            }
            const QImage image = rows.image(kSize, QImage::Format_RGB32);
            QVERIFY(!image.isNull());
            QCOMPARE(rows.holdsLent(image), step == QLatin1String("a"));
            QVERIFY(rows.holds(image));
            kept << (rows.keeps() && !rows.holdsLent(image));
            if (rows.holdsLent(image))
                rows.letGoLent();
            rows.giveBack();
            rows.trim();
        }
        QCOMPARE(kept, keeps);
        QTEST(rows.descriptor() >= 0, "kept");
        QTEST(rows.takesCopy(kBytes), "copied");
    }

    // Rows made elsewhere (a PDF page's) are copied into this memory when it
    // holds them already, or from the helper's second such answer on: its
    // first goes on the socket.
    void copies_data()
    {
        // Whether a picture was read into the memory before.
        QTest::addColumn<bool>("made");
        QTest::addColumn<QList<qint64>>("asked");
        QTest::addColumn<QList<bool>>("taken");
        QTest::newRow("a fresh helper's first on the socket, the next here")
            << false << QList<qint64>{kBytes, kBytes, kBytes} << QList<bool>{false, true, true};
        QTest::newRow("into the memory a picture made") << true << QList<qint64>{kBytes} << QList<bool>{true};
        QTest::newRow("past that memory: on the socket once")
            << true << QList<qint64>{8 << 20, kBytes, 8 << 20} << QList<bool>{false, true, true};
    }

    void copies()
    {
        QFETCH(bool, made);
        QFETCH(QList<qint64>, asked);
        SharedRows rows;
        if (made)
            QVERIFY(!rows.image(kSize, QImage::Format_RGB32).isNull());
        QList<bool> taken;
        for (const qint64 bytes : asked)
            taken << rows.takesCopy(bytes);
        QTEST(taken, "taken");
    }
};

QTEST_MAIN(TestSharedRows)
#include "tst_sharedrows.moc"
