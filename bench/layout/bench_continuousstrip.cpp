/*
 * Times ContinuousStrip::rebuild over made-up chapters. layOut fills the chapter order, the
 * index-to-id positions and each chapter's page layouts, and the strip is built from these three.
 * Each benchmark then rebuilds the strip around a chapter being read. rebuild times repeated
 * rebuilds of a layout that does not change. prependOneChapter builds a strip without ch0, puts
 * ch0 back, and times rebuilding a copy of that strip.
 */
#include "continuousstrip.h"

#include <QtTest>

namespace {

// A chapter of about `pages` screen pages of 27 px lines, four to a paragraph,
// the way the page builder hands it over.
QVector<PageLayout> chapter(const QString &id, int pages, const LayoutConfig &config)
{
    // Lines per page is the text area height divided by the line height, truncated. For example, a
    // 1000 px area gives 37 lines, and the 27 px left over go unused.
    const int perPage = int(config.textAreaHeight() / 27.0f);
    QVector<PageLayout> out(pages);
    int index = 0;
    for (int p = 0; p < pages; ++p) {
        for (int i = 0; i < perPage; ++i, ++index) {
            LayoutLine line;
            line.chapterId = id;
            line.lineIndex = index;
            line.paragraphIndex = index / 4;
            line.startGlyph = 20 * index;
            line.endGlyph = 20 * index + 20;
            line.height = 27;
            out[p].lines.append(line);
        }
    }
    return out;
}

}

class BenchContinuousStrip : public QObject
{
    Q_OBJECT

    QMap<QString, int> m_order;
    ChapterPositions m_atIndex;
    QHash<QString, QVector<PageLayout>> m_layouts;
    LayoutConfig m_config;

    void layOut(int chapters, int pages)
    {
        m_order.clear();
        m_atIndex.clear();
        m_layouts.clear();
        // One config serves both the layouts built here and every later rebuild call.
        m_config.continuousMode = true;
        for (int c = 0; c < chapters; ++c) {
            const QString id = QStringLiteral("ch%1").arg(c);
            m_order.insert(id, c);
            m_atIndex.insert(c, id);
            m_layouts.insert(id, chapter(id, pages, m_config));
        }
    }

private slots:
    void rebuild_data()
    {
        QTest::addColumn<int>("chapters");
        QTest::newRow("3 chapters x 500 pages") << 3;
        QTest::newRow("6 chapters x 500 pages") << 6;
    }

    // Every rebuild after the first compares all pages against the last strip.
    void rebuild()
    {
        QFETCH(int, chapters);
        layOut(chapters, 500);
        ContinuousStrip strip(m_order, m_atIndex, m_layouts);
        // The reading chapter sits in the middle: 3 chapters give ch1 and 6 give ch3.
        QString reading = QStringLiteral("ch%1").arg(chapters / 2);
        int page = 0;
        // This rebuild runs outside the measured block, so every measured run already has a
        // previous strip.
        strip.rebuild(m_config, reading, page);
        QBENCHMARK {
            strip.rebuild(m_config, reading, page);
        }
        // Checks that the strip holds at least every page laid out: 1500 pages for 3 chapters,
        // 3000 for 6.
        QVERIFY(strip.stripPages().size() >= chapters * 500);
    }

    // Five chapters on the strip, then the one before them arrives.
    void prependOneChapter()
    {
        layOut(6, 500);
        // take removes ch0 from the layouts only. m_order and m_atIndex still list it at index 0.
        const QVector<PageLayout> first = m_layouts.take(QStringLiteral("ch0"));
        ContinuousStrip five(m_order, m_atIndex, m_layouts);
        QString reading = QStringLiteral("ch3");
        int page = 0;
        five.rebuild(m_config, reading, page);
        // ch0 returns to the layouts only after the five-chapter strip has been rebuilt once.
        m_layouts.insert(QStringLiteral("ch0"), first);
        // Each run copies the five-chapter strip and the reading position afresh, so every run
        // starts from the same state.
        QBENCHMARK {
            ContinuousStrip strip(five);
            QString at = reading;
            int atPage = page;
            strip.rebuild(m_config, at, atPage);
        }
    }
};

QTEST_MAIN(BenchContinuousStrip)
#include "bench_continuousstrip.moc"
