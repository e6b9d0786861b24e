/*
 * Checks PageRenderer's output pixel by pixel, and its caches. Rows build PageLayout values by
 * hand or with PageBuilder::buildPages. pixels draws each row into a 200 x 200 image and compares
 * probe points with the expected colours; transparent probes check only alpha. Other slots cover
 * the drawn-image cache (byte limit, least-recently-used eviction, reset by generation), rendering
 * while the program quits, and reuse of a page's buffer. initTestCase writes the PNG fixtures that
 * the rows name by path, so it must run before them.
 */
#include "decodeservice.h"
#include "imagefixtures.h"
#include "logcapture.h"
#include "pagebuilder.h"
#include "pagerenderer.h"
#include "testpages.h"
#include "testpdf.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// A point to sample in the rendered page, the colour expected there, and the largest per-channel
// difference accepted.
struct Probe
{
    QPoint at;
    QColor colour; // Qt::transparent: alpha 0
    // Two levels of slack absorb rounding in blending; the ramp row widens it to 60.
    int tolerance = 2;
};

const QColor Grey(230, 230, 230);
const QColor Honeydew(240, 255, 240);
const QColor Lemon(255, 250, 205);

// A 200 x 200 page with 10-pixel margins, so content spans (10, 10) to (190, 190) on a Grey
// background.
LayoutConfig smallPage()
{
    LayoutConfig config;
    config.pageWidth = config.pageHeight = 200;
    config.marginTop = config.marginBottom = config.marginLeft = config.marginRight = 10;
    config.backgroundColor = Grey;
    config.textColor = Qt::black;
    return config;
}

// An opaque picture of one colour.
QImage filled(int w, int h, const QColor &colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

Q_DECLARE_METATYPE(QVector<Probe>)
Q_DECLARE_METATYPE(PageLayout)
Q_DECLARE_METATYPE(LayoutConfig)

class TestPageRenderer : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    QString path(const char *name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        // The ramp fits the loader's box as it is: only the painter can smooth it.
        QImage ramp = filled(2048, 2, Qt::white);
        // The first row is black and the second white. Being 2048 wide, the ramp fits the loader's
        // box unscaled, so any grey in the output comes from the painter's smoothing.
        std::fill_n(reinterpret_cast<QRgb *>(ramp.scanLine(0)), 2048, qRgb(0, 0, 0));
        // The top 20 rows are red and the bottom 20 blue, which shows which part of a tall picture
        // lands on the page.
        QImage halves = filled(20, 40, Qt::blue);
        for (int y = 0; y < 20; ++y)
            std::fill_n(reinterpret_cast<QRgb *>(halves.scanLine(y)), 20, qRgb(255, 0, 0));
        // red.png is 2:1 and blue.png square, so the fitted and enlarged rows can be traced.
        QVERIFY(filled(20, 10, Qt::red).save(path("red.png")) && filled(10, 10, Qt::blue).save(path("blue.png"))
                && ramp.save(path("ramp.png")) && halves.save(path("halves.png")));
    }

    void pixels_data()
    {
        QTest::addColumn<PageLayout>("page");
        QTest::addColumn<LayoutConfig>("config");
        QTest::addColumn<QString>("key"); // set: keyed mode
        QTest::addColumn<QVector<Probe>>("probes");
        const LayoutConfig config = smallPage();
        PageLayout page;

        // The first line's band runs from the image top down to the second line at 100 + 10 = 110.
        // So y 108 is Lemon and y 112 is Grey again.
        page.lines = {textLine(0, 20), textLine(100, 20)};
        page.lines[0].docBgColor = Lemon;
        QTest::newRow("bands: first from the image top, uncoloured one repainted") << page << config << QString()
            << QVector<Probe>{{{5, 2}, Lemon}, {{5, 108}, Lemon}, {{5, 112}, Grey}, {{195, 198}, Grey}};

        // The line sits at y 30 to 60 on the page, and its background extends over the 10 of
        // spaceAfter to y 70. So 32 and 68 are Honeydew while 72 and the margin at x 5 stay Grey.
        page.lines = {textLine(20, 30)};
        page.lines[0].spaceAfter = 10;
        page.lines[0].bgColor = Honeydew;
        QTest::newRow("line background over its spacing, inside the margins") << page << config << QString()
            << QVector<Probe>{{{100, 32}, Honeydew}, {{100, 68}, Honeydew}, {{5, 50}, Grey}, {{100, 72}, Grey}};

        // The space before a paragraph lies above its first line, except at
        // the top of a page.
        LayoutConfig unspaced = config;
        unspaced.paragraphSpacing = 0;
        // A full-block glyph makes the line's ink easy to probe. The copy is given paragraph 1 and
        // 40 of space before it.
        LayoutLine first = textLine(0, 24, {shapedRun(QString(QChar(0x2588)), 20, {0, 0})});
        LayoutLine spaced = first;
        first.paragraphIndex = 0;
        spaced.paragraphIndex = 1;
        spaced.spaceBefore = 40;
        page = PageBuilder::buildPages({first, spaced}, unspaced).constFirst();
        // The gap at y 45 below the first line stays Grey; the second block appears only after the
        // 40 of space, at y 84.
        QTest::newRow("space before a paragraph above its first line") << page << unspaced << QString()
            << QVector<Probe>{{{15, 45}, Grey}, {{15, 84}, Qt::black}};
        LayoutConfig strip = unspaced;
        strip.continuousMode = true;
        page = PageBuilder::buildPages({first, spaced}, strip).constFirst();
        QTest::newRow("space before a paragraph, continuous") << page << strip << QString()
            << QVector<Probe>{{{15, 45}, Grey}, {{15, 84}, Qt::black}};
        page = PageBuilder::buildPages({spaced}, unspaced).constFirst();
        // Alone on the page, the spaced line's block starts near the top, at y 24, because its
        // space before is dropped.
        QTest::newRow("space before dropped at the page top") << page << unspaced << QString()
            << QVector<Probe>{{{15, 24}, Qt::black}};

        GlyphRunItem highlighted = shapedRun(QString::fromUtf8(" \u2588"), 40, {0, 0});
        highlighted.highlightColor = Lemon;
        // The run's box moved by the 10 margins into page coordinates.
        const QRectF box = highlighted.boundingRect.translated(10, 10);
        page.lines = {textLine(0, 50, {highlighted})};
        // The run's leading space shows only the highlight; its block glyph shows black text on
        // top of it.
        QTest::newRow("highlight behind the run, text on it") << page << config << QString()
            << QVector<Probe>{{QPoint(box.left() + 4, box.center().y()), Lemon},
                              {QPoint(box.right() - 6, box.center().y()), Qt::black}};

        LayoutLine row = textLine(0, 60, {shapedRun(QString(8, QChar(0x2588)), 30, {0, 5}, 1)});
        row.isTableRow = true;
        // Eight 30-wide blocks would reach x 240, but the run is clipped to its 90-wide cell. So
        // (140, 30) in the second cell shows that cell's Honeydew.
        row.cells = {{0, 0, 90, 60, 1, true, QColor()}, {90, 0, 90, 60, 2, false, Honeydew}};
        page.lines = {row};
        QTest::newRow("table row: faint header, coloured cell, run clipped to its cell") << page << config << QString()
            << QVector<Probe>{{{50, 30}, Qt::black}, {{50, 66}, QColor(208, 208, 208)}, {{140, 30}, Honeydew}};

        // Decoded images are enlarged to the loader's box; laid-out lines carry their display size.
        page.lines = {textLine(0, 20), imageLine(20, 10, path("red.png"), 20), imageLine(40, 10, path("blue.png"), 20),
                      textLine(60, 50, {shapedRun(QString(QChar(0x2588)), 40, {0, 0})})};
        page.lines[0].docBgColor = Lemon;
        // Only the keyed red image is drawn; the blue image, the text and even the document
        // background stay transparent.
        QTest::newRow("keyed mode: only the keyed image, the rest transparent") << page << config << path("red.png")
            << QVector<Probe>{{{15, 35}, Qt::red}, {{15, 55}, Qt::transparent}, {{5, 5}, Qt::transparent},
                              {{20, 90}, Qt::transparent}};

        // A picture that cannot be read is drawn as a grey outline in its place.
        page.lines = {imageLine(20.5, 40, path("missing.png"))};
        QTest::newRow("missing image: grey outline") << page << config << QString()
            << QVector<Probe>{{{100, 30}, QColor(Qt::gray)}, {{180, 65}, Grey}};

        // The 20 x 10 red picture is enlarged to the 180 content width, making it 90 tall. Centred
        // in the 180 height, it runs from 10 + 45 = 55 to 145, matching probes 52, 58, 142 and
        // 148.
        page.lines = {imageLine(0, 90, path("red.png"))};
        page.lines[0].vCenter = true;
        QTest::newRow("fitted image enlarged and centred in paged mode") << page << config << QString()
            << QVector<Probe>{{{100, 52}, Grey}, {{100, 58}, Qt::red}, {{185, 142}, Qt::red}, {{100, 148}, Grey}};
        LayoutConfig continuous = config;
        continuous.continuousMode = true;
        // In continuous mode it stays at the top, from y 10 to 100.
        QTest::newRow("fitted image not centred in continuous mode") << page << continuous << QString()
            << QVector<Probe>{{{100, 12}, Qt::red}, {{100, 102}, Grey}};

        // Taller than the page: only the part on it is decoded, where it lies.
        page.lines = {imageLine(-180, 360, path("halves.png"), 180)};
        QTest::newRow("tall image above the page top, continuous") << page << continuous << QString()
            << QVector<Probe>{{{5, 100}, Grey}, {{15, 0}, Qt::red}, {{15, 20}, Qt::blue}, {{185, 185}, Qt::blue},
                              {{100, 195}, Grey}};

        page.lines = {imageLine(0, 20, path("ramp.png"), 180)};
        // 180 x 20 squeezes the two-row ramp into a smooth mid-grey; tolerance 60 accepts anything
        // near 128.
        QTest::newRow("scaled image resampled smoothly") << page << config << QString()
            << QVector<Probe>{{{100, 20}, QColor(128, 128, 128), 60}};

        // Two spaces with no ink, with the height set so that only the decoration lines show.
        auto blank = [](qreal x, qreal height) {
            GlyphRunItem run = shapedRun(QStringLiteral("  "), 10, {x, 0});
            run.boundingRect.setHeight(height);
            return run;
        };
        GlyphRunItem under = blank(0, 19.5), link = blank(50, 19.5), strike = blank(100, 21);
        under.underline = true;
        link.anchorHref = QStringLiteral("#note");
        strike.strikeOut = true;
        page.lines = {textLine(0, 30, {under, link, strike})};
        // The decoration probes sit just below the underline and link runs and inside the
        // strike-out, each with grey one step past it. This shows a line at least a pixel thick is
        // drawn.
        QTest::newRow("underline, link and strike-out at least one pixel") << page << config << QString()
            << QVector<Probe>{{{13, 30}, Qt::black}, {{63, 30}, Qt::black}, {{113, 20}, Qt::black},
                              {{13, 32}, Grey}, {{113, 22}, Grey}};
    }
    void pixels()
    {
        QFETCH(PageLayout, page);
        QFETCH(LayoutConfig, config);
        QFETCH(QString, key);
        QFETCH(QVector<Probe>, probes);
        // A non-empty key switches to DrawKeyedImages.
        const QImage image = PageRenderer::forCurrentThread().renderPage(
            page, config, key, QImage(), QRect(),
            key.isEmpty() ? PageRenderer::DrawEverything : PageRenderer::DrawKeyedImages);
        QCOMPARE(image.size(), QSize(200, 200));
        for (const Probe &p : probes) {
            const QColor got = image.pixelColor(p.at);
            const int off = qMax(qAbs(got.red() - p.colour.red()),
                                 qMax(qAbs(got.green() - p.colour.green()), qAbs(got.blue() - p.colour.blue())));
            // Transparent probes check only that alpha is 0. Every other probe needs full alpha
            // and each channel within the tolerance.
            const bool same = p.colour.alpha() == 0 ? got.alpha() == 0 : got.alpha() == 255 && off <= p.tolerance;
            QVERIFY2(same, qPrintable(QStringLiteral("at (%1, %2): got %3 alpha %4, want %5").arg(p.at.x())
                                          .arg(p.at.y()).arg(got.name()).arg(got.alpha()).arg(p.colour.name())));
        }
    }

    void drawnImages()
    {
        PageRenderer renderer;
        // The byte limit: 4096 * 1536 * 4 bytes. One more row exceeds it, so that image is refused
        // and the total stays exactly at the limit.
        renderer.storeDrawnImage("limit", filled(4096, 1536, Qt::red)); // exactly the 24 MiB
        renderer.storeDrawnImage("over", filled(4096, 1537, Qt::red));
        QVERIFY(renderer.lookupDrawnImage("over").isNull());
        QCOMPARE(renderer.drawnImageBytes(), PageRenderer::DrawnImageCacheLimit);
        // 16 MiB each: the least recently used goes.
        renderer.storeDrawnImage("a", filled(4096, 1024, Qt::red));
        renderer.storeDrawnImage("b", filled(4096, 1024, Qt::red));
        QVERIFY(renderer.lookupDrawnImage("limit").isNull() && renderer.lookupDrawnImage("a").isNull());
        QVERIFY(!renderer.lookupDrawnImage("b").isNull());

        // A page image shared by neighbouring pages is decoded once per book opening.
        const QString shared = m_dir.filePath("shared.png");
        QVERIFY(filled(10, 10, Qt::blue).save(shared));
        PageLayout page;
        page.lines = {imageLine(0, 10, shared)};
        // Within generation 7 the first render caches the picture. It is then drawn blue from the
        // cache after its file is deleted. Resetting to the same generation keeps it; generation 8
        // empties the cache to zero bytes.
        renderer.resetForGeneration(7);
        renderer.renderPageSimple(page, smallPage());
        QVERIFY(QFile::remove(shared));
        QCOMPARE(renderer.renderPageSimple(page, smallPage()).pixelColor(15, 15), QColor(Qt::blue));
        renderer.resetForGeneration(7);
        QVERIFY(!renderer.lookupDrawnImage(shared).isNull());
        renderer.resetForGeneration(8);
        QVERIFY(renderer.lookupDrawnImage(shared).isNull());
        QCOMPARE(renderer.drawnImageBytes(), 0);
    }

    // While the program quits every picture ends unread: its page says so
    // and the log says nothing, whichever loader the picture goes through.
    void quittingIsNoFailure_data()
    {
        QTest::addColumn<QString>("source");  // %1: the test's folder
        QTest::addColumn<int>("width");       // 0: laid out without a size
        QTest::addColumn<bool>("batch");      // drawn as a batch of PDF pages
        QTest::newRow("picture") << "%1/red.png" << 100 << false;
        QTest::newRow("picture without a size") << "%1/red.png" << 0 << false;
        QTest::newRow("comic page") << "zipraw://%1/comic.cbz::cC8xLnBuZw==" << 100 << false;
        QTest::newRow("PDF page") << "pdf://%1/book.pdf?page=0&dpi=72" << 100 << false;
        QTest::newRow("PDF pages in a batch") << "pdf://%1/book.pdf?page=0&dpi=72" << 100 << true;
        QTest::newRow("PDF page without a size") << "pdf://%1/book.pdf?page=0&dpi=72" << 0 << false;
    }
    void quittingIsNoFailure()
    {
        QFETCH(QString, source);
        QFETCH(int, width);
        QFETCH(bool, batch);
        QVERIFY(writeZip(path("comic.cbz"), {{"p/1.png", encodedImage(filled(20, 10, Qt::red), "PNG")}})
                && writeTestPdf(path("book.pdf"), {{100, 50}}, {Qt::red}));
        PageLayout page;
        // Width 0 lays the picture out without a size.
        page.lines = {imageLine(0, 50, source.arg(m_dir.path()), width)};
        QVector<bool> again;
        LogCapture log;
        {
            // The quitting scope covers every render and closes before the log is read.
            const DecodeService::Quitting quitting;
            PageRenderer renderer;
            if (batch)
                renderer.renderPdfBatch({page}, smallPage(), &again);
            else
                renderer.renderPages({page}, smallPage(), &again);
        }
        const QStringList said = log.lines(QtWarningMsg) + log.lines(QtCriticalMsg);
        QVERIFY2(said.isEmpty(), qPrintable(said.join('\n')));
        // Not the picture's fault: worth drawing again.
        QCOMPARE(again, QVector<bool>{true});
    }

    // A page that left the window lends its buffer to the next page of its size, never one still shared.
    void spareBuffer_data()
    {
        QTest::addColumn<bool>("stillShown");
        QTest::addColumn<int>("nextSide");
        QTest::addColumn<bool>("reused");
        QTest::newRow("left the window") << false << 200 << true;
        QTest::newRow("still shown") << true << 200 << false;
        QTest::newRow("another size") << false << 300 << false;
    }
    void spareBuffer()
    {
        QFETCH(bool, stillShown);
        QFETCH(int, nextSide);
        PageLayout red;
        red.lines = {imageLine(0, 180, path("red.png"), 180)};
        QImage leaving = PageRenderer::forCurrentThread().renderPageSimple(red, smallPage());
        const uchar *bits = leaving.constBits();
        // Keeping a copy in shown leaves the image shared. recyclePageImage must then refuse it
        // and leave leaving intact.
        const QImage shown = stillShown ? leaving : QImage();
        PageRenderer::recyclePageImage(leaving);
        // leaving becomes null only when its buffer was taken as the spare.
        QCOMPARE(leaving.isNull(), !stillShown);
        LayoutConfig config = smallPage();
        config.pageWidth = config.pageHeight = nextSide;
        const QImage next = PageRenderer::forCurrentThread().renderPageSimple(PageLayout(), config);
        // The buffer is reused only for a page of the same size whose image was given up.
        QTEST(next.constBits() == bits, "reused");
        // The reused buffer is repainted with the Grey background, so nothing of the red page is
        // left.
        QCOMPARE(next.pixelColor(100, 100), Grey);
        // Drops the spare so it does not carry into other tests.
        PageRenderer::dropSpareBuffer();
    }
};

// Runs the tests under a full application object, because this test renders pages.
QTEST_MAIN(TestPageRenderer)
#include "tst_pagerenderer.moc"
