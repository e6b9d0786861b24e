// A book opened gets a helper of its own at once, whatever other book's
// helpers are idle: started ahead while its first page is laid out, and
// that one serves its first request, which starts none of its own; one of
// its helpers stays while it is open.

#include "decodeservice.h"
#include "helperprocess.h"

#include <QtTest>

using HelperProcess::Helper;

namespace {

constexpr auto kPictures = Confinement::Executable::Pictures;
constexpr quint64 kOpened = 0xb00c;
constexpr quint64 kOther = 0xa11;

}

class TestHelperStarts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        // None leaves idle while a row runs.
        DecodeService::setIdleTime(60000);
    }
    void cleanup()
    {
        HelperProcess::endIdle();
        QTRY_COMPARE(HelperProcess::running(), 0);
    }

    // idle: the books of the helpers idle when the book is opened (0: one
    // that never had a book); starts: the helpers started for it ahead.
    void startsForTheBookAtHand_data()
    {
        QTest::addColumn<QVector<quint64>>("idle");
        QTest::addColumn<int>("starts");
        QTest::newRow("none idle") << QVector<quint64>() << 1;
        QTest::newRow("another book's idle, room beside it") << QVector<quint64>{kOther} << 1;
        QTest::newRow("another book's idle, no room beside them") << QVector<quint64>{kOther, kOther} << 1;
        QTest::newRow("its own idle") << QVector<quint64>{kOpened} << 0;
        QTest::newRow("one of no book idle") << QVector<quint64>{0} << 0;
    }
    void startsForTheBookAtHand()
    {
        QFETCH(QVector<quint64>, idle);
        QFETCH(int, starts);
        QVector<Helper> taken;
        for (quint64 book : idle) {
            taken.append(HelperProcess::take(kPictures, book));
            QVERIFY(taken.last().valid());
        }
        QVector<pid_t> before;
        for (Helper &helper : taken) {
            before.append(helper.pid);
            HelperProcess::give(helper);
        }
        QCOMPARE(HelperProcess::pids().size(), idle.size());
        const int started = HelperProcess::started();
        HelperProcess::startAhead(kPictures, kOpened);
        // The start ahead is under way or done, never more than the most.
        QTRY_COMPARE(HelperProcess::started(), started + starts);
        QTRY_VERIFY(HelperProcess::running() <= 2);
        QVector<pid_t> ahead;
        for (pid_t pid : HelperProcess::pids()) {
            if (!before.contains(pid))
                ahead.append(pid);
        }
        QCOMPARE(ahead.size(), starts);
        // The book's first request takes that one, or the one that serves
        // it already: it starts none of its own.
        Helper first = HelperProcess::take(kPictures, kOpened);
        QVERIFY(first.valid());
        QCOMPARE(HelperProcess::started(), started + starts);
        if (starts > 0)
            QCOMPARE(first.pid, ahead.first());
        else
            QVERIFY(before.contains(first.pid));
        HelperProcess::give(first);
    }

    // The book at hand keeps one idle helper past the idle time, so a
    // reader who stops on a page does not pay a start at the next turn;
    // another book's leave, and so does its own once it is closed.
    void keptWhileOpen_data()
    {
        QTest::addColumn<bool>("open");
        QTest::newRow("the book open") << true;
        QTest::newRow("the book closed") << false;
    }
    void keptWhileOpen()
    {
        QFETCH(bool, open);
        Helper own = HelperProcess::take(kPictures, kOpened);
        Helper other = HelperProcess::take(kPictures, kOther);
        QVERIFY(own.valid() && other.valid());
        const pid_t kept = own.pid;
        HelperProcess::keep(kPictures, kOpened);
        if (!open)
            HelperProcess::keep(kPictures, 0);
        HelperProcess::give(own);
        HelperProcess::give(other);
        DecodeService::setIdleTime(100);
        QTRY_COMPARE(HelperProcess::pids().size(), open ? 1 : 0);
        if (open)
            QCOMPARE(HelperProcess::pids().first(), kept);
        DecodeService::setIdleTime(60000);
        HelperProcess::keep(kPictures, 0);
    }
};

QTEST_MAIN(TestHelperStarts)
#include "tst_helperstarts.moc"
