// KF8 navigation tables the book sizes: a long label shared by every entry
// under a parent chain deeper than titles read, timed against the same
// number of flat entries with short titles. The ratio stays near 1 from
// 10,000 to 100,000 entries when the reading is linear.

#include "mobiparser.h"
#include "mobishapes.h"

#include <QElapsedTimer>
#include <QtTest>

class BenchMobiNcx : public QObject
{
    Q_OBJECT

private slots:
    void ncx_data()
    {
        QTest::addColumn<int>("size");
        for (int n : {10000, 30000, 100000})
            QTest::addRow("%d entries", n) << n;
    }

    void ncx()
    {
        QFETCH(int, size);
        const auto timed = [size](bool hostile) {
            const MobiNcxShape shape = mobiNcxShape(size, hostile);
            QList<Kf8NavEntry> navigation;
            QElapsedTimer timer;
            timer.start();
            const bool read = MobiParser::readNcx(shape.skeletons, shape.fragments, shape.ncx, &navigation);
            const qint64 ms = timer.elapsed();
            return read ? qMax<qint64>(ms, 1) : qint64(-1);
        };
        const qint64 plainMs = timed(false);
        const qint64 ms = timed(true);
        QVERIFY(plainMs > 0 && ms > 0);
        const double ratio = double(ms) / double(plainMs);
        qInfo("long label, 40 deep: %lld ms; flat: %lld ms; ratio %.2f", ms, plainMs, ratio);
        // Each entry's title is a bounded piece of work.
        QVERIFY2(ms < 2000 || ratio <= 3.0, qPrintable(QStringLiteral("%1 ms, ratio %2").arg(ms).arg(ratio)));
    }
};

QTEST_GUILESS_MAIN(BenchMobiNcx)
#include "bench_mobincx.moc"
