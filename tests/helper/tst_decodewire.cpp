// Sizes a book or a helper's answer gives are scaled in 64 bits: a side near
// 2^31 is scaled, refused or answered as it is, never wrapped, on either side
// of the wire.

#include "archiveanswers.h"
#include "decodeservice.h"
#include "decodewire.h"

#include <QtTest>

#include <climits>

using DecodeService::Status;
using DecodeWire::Fit;
using DecodeWire::Kind;

Q_DECLARE_METATYPE(DecodeService::Status)

namespace {

constexpr int k2p30 = 1 << 30;

// The reading view's policy for a picture: a page's box, a strip's width
// for a tall one (0: none), not enlarged.
DecodeWire::Policy boxed(const QSize &box, int stripWidth, bool enlarge = false)
{
    DecodeWire::Policy policy;
    policy.fit = Fit::Box;
    policy.box = box;
    policy.stripWidth = stripWidth;
    policy.enlarge = enlarge;
    return policy;
}

QByteArray drawing(const QByteArray &width, const QByteArray &height)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height
        + "\"><rect width=\"10\" height=\"10\" fill=\"#369\"/></svg>";
}

}

class TestDecodeWire : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
    }

    void target_data()
    {
        QTest::addColumn<QSize>("natural");
        QTest::addColumn<int>("stripWidth");
        QTest::addColumn<bool>("enlarge");
        QTest::addColumn<QSize>("expected");

        QTest::newRow("2^30 + 1 wide, a line high") << QSize(k2p30 + 1, 1) << 512 << false << QSize();
        QTest::newRow("2^31 - 1 wide, a line high") << QSize(INT_MAX, 1) << 512 << false << QSize();
        QTest::newRow("2^31 - 1 wide and high") << QSize(INT_MAX, INT_MAX) << 512 << false << QSize(540, 540);
        QTest::newRow("2^31 - 1 high, a pixel wide: strip, never enlarged")
            << QSize(1, INT_MAX) << 512 << false << QSize(1, INT_MAX);
        QTest::newRow("2^30 + 1 high, 2^30 wide: no strip") << QSize(k2p30, k2p30 + 1) << 512 << false
                                                            << QSize(540, 540);
        QTest::newRow("2^31 - 1 high, 2^30 wide: no strip") << QSize(k2p30, INT_MAX) << 512 << false
                                                            << QSize(480, 960);
        QTest::newRow("2^31 - 1 high, 2^30 - 1 wide: strip") << QSize(k2p30 - 1, INT_MAX) << 512 << false
                                                             << QSize(512, 1024);
        QTest::newRow("just over twice as high: strip") << QSize(1000, 2001) << 512 << false << QSize(512, 1024);
        QTest::newRow("twice as high: box") << QSize(1000, 2000) << 512 << false << QSize(480, 960);
        QTest::newRow("fits, not enlarged") << QSize(100, 50) << 512 << false << QSize(100, 50);
        QTest::newRow("fits, enlarged") << QSize(100, 50) << 512 << true << QSize(540, 270);
        QTest::newRow("no width") << QSize(0, 100) << 512 << true << QSize();
        QTest::newRow("negative width") << QSize(-5, 100) << 512 << true << QSize();
        QTest::newRow("negative height") << QSize(100, INT_MIN) << 512 << false << QSize();
    }
    void target()
    {
        QFETCH(QSize, natural);
        QFETCH(int, stripWidth);
        QFETCH(bool, enlarge);
        const DecodeWire::Policy policy = boxed(QSize(540, 960), stripWidth, enlarge);
        QTEST(DecodeWire::target(natural, policy), "expected");
        QTEST(DecodeWire::answerSize(natural, policy), "expected");
    }

    // A PDF page's bound: the page's size a pixel larger, within the longest side.
    void pdfBound_data()
    {
        QTest::addColumn<QSize>("natural");
        QTest::addColumn<int>("longestSide");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("2^31 - 1 square, no side") << QSize(INT_MAX, INT_MAX) << 0 << QSize(INT_MAX, INT_MAX);
        QTest::newRow("2^31 - 1 wide, no side") << QSize(INT_MAX, 100) << 0 << QSize(INT_MAX, 101);
        QTest::newRow("2^31 - 1 wide, side 4000") << QSize(INT_MAX, 100) << 4000 << QSize(4000, 1);
        QTest::newRow("2^31 - 1 high, side 4000") << QSize(2, INT_MAX) << 4000 << QSize(1, 4000);
        QTest::newRow("empty") << QSize(0, 100) << 4000 << QSize();
        QTest::newRow("negative") << QSize(-7, 100) << 0 << QSize();
    }
    void pdfBound()
    {
        QFETCH(QSize, natural);
        QFETCH(int, longestSide);
        DecodeWire::PdfPart pdf;
        pdf.page = 0;
        pdf.dpi = 150;
        pdf.longestSide = longestSide;
        QTEST(DecodeWire::pdfAnswerBound(pdf, natural), "expected");
    }

    // Drawings a book sizes past any budget, drawn by the real helper as the
    // cover thumbnail asks (a strip for tall ones): refused for their size,
    // the helper kept; a small one is drawn.
    void drawingSizes_data()
    {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QSize>("size");
        QTest::newRow("2,000,000,000 wide, 1 high")
            << drawing("2000000000", "1") << Status::SizeRefused << QSize();
        QTest::newRow("1 wide, 2,000,000,000 high")
            << drawing("1", "2000000000") << Status::SizeRefused << QSize();
        QTest::newRow("2^31 - 1 wide, 2^30 + 1 high")
            << drawing("2147483647", "1073741825") << Status::Done << QSize(512, 256);
        QTest::newRow("2^30 + 1 square")
            << drawing("1073741825", "1073741825") << Status::Done << QSize(512, 512);
        QTest::newRow("0 wide: sized by what it draws") << drawing("0", "100") << Status::Done << QSize(10, 10);
        QTest::newRow("negative height") << drawing("100", "-100") << Status::Unreadable << QSize();
        QTest::newRow("small, twice as high") << drawing("40", "100") << Status::Done << QSize(40, 100);
    }
    void drawingSizes()
    {
        QFETCH(QByteArray, svg);
        DecodeWire::Policy policy = boxed(QSize(512, 768), 512);
        policy.maxPixels = 4 * 1000 * 1000;
        const DecodeService::Result result = DecodeService::decode(Kind::Drawing, svg, policy);
        QFETCH(Status, status);
        QCOMPARE(int(result.status), int(status));
        QTEST(result.image.isNull() ? QSize() : result.image.size(), "size");
    }

    // The bytes a comic page may hold, from the size its header declares,
    // as the helper and the program both bound it: past the cap, however
    // far, it is the cap.
    void pageBytes_data()
    {
        QTest::addColumn<QSize>("declared");
        QTest::addColumn<qint64>("bytes");
        const qint64 cap = DecodeWire::kMaxEntryBytes;
        const qint64 slack = ArchiveAnswers::kPageSlackBytes;
        QTest::newRow("100 x 60") << QSize(100, 60) << 16 * 6000 + slack;
        QTest::newRow("a row under the cap") << QSize(2048, 1471) << cap - 16 * 2048;
        QTest::newRow("at the cap") << QSize(2048, 1472) << cap;
        QTest::newRow("not declared") << QSize(-1, -1) << cap;
        QTest::newRow("none high") << QSize(100, 0) << cap;
        QTest::newRow("2^31 - 1 wide, a line high") << QSize(INT_MAX, 1) << cap;
        QTest::newRow("1.1e9 x 2.0e9") << QSize(1100000000, 2000000000) << cap;
        QTest::newRow("2^31 - 1 each way") << QSize(INT_MAX, INT_MAX) << cap;
    }
    void pageBytes()
    {
        QFETCH(QSize, declared);
        QTEST(ArchiveAnswers::pageBytes(declared), "bytes");
    }

    // A helper that answers a drawing's natural size near 2^31: the program
    // checks the answer against its own sizing, and refuses it.
    void answeredSizes_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<Status>("status");
        QTest::newRow("200 x 100") << QByteArray("good") << Status::Done;
        QTest::newRow("2^31 - 1 wide") << QByteArray("wide") << Status::Refused;
        QTest::newRow("2^31 - 1 high") << QByteArray("high") << Status::Refused;
    }
    void answeredSizes()
    {
        QFETCH(QByteArray, command);
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const DecodeService::Result result
            = DecodeService::decode(Kind::Drawing, command, boxed(QSize(512, 768), 512));
        QTEST(result.status, "status");
        QCOMPARE(result.image.isNull(), result.status != Status::Done);
    }
};

QTEST_GUILESS_MAIN(TestDecodeWire)
#include "tst_decodewire.moc"
