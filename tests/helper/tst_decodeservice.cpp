// Each request to the decoding helper gets its whole budget however many
// came before it on that helper; a helper that dies for a cause of its own
// costs its request a second try, not the picture; and no answer out of
// turn from a helper reaches the program.

#include "childprocess.h"
#include "confinement.h"
#include "decodeservice.h"
#include "helperprocess.h"
#include "imagefixtures.h"
#include "logcapture.h"
#include "pdfanswers.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <vector>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using DecodeService::Status;

namespace {
constexpr int kBookBytes = 20000;
}
using DecodeWire::Kind;

Q_DECLARE_METATYPE(DecodeService::Status)

namespace {

QByteArray drawing(int groups, int rects, int tag)
{
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                     "width=\"640\" height=\"480\"><!-- " + QByteArray::number(tag) + " --><defs><rect id=\"r\" "
                     "width=\"640\" height=\"480\" fill=\"#369\" fill-opacity=\"0.5\"/><g id=\"g\">";
    svg += QByteArray("<use xlink:href=\"#r\"/>").repeated(rects) + "</g></defs>";
    return svg + QByteArray("<use xlink:href=\"#g\"/>").repeated(groups) + "</svg>";
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// This process's peak resident size, shared memory counted (0 when unknown).
qint64 peakResident()
{
    return qMax<qint64>(0, statusKiB(QStringLiteral("self"), "VmHWM")) * 1024;
}

// The peak set back to the present size; that size, or 0 when the kernel
// cannot.
qint64 resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return 0;
    clear.close();
    return peakResident();
}

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// A drawing that costs about that many milliseconds to draw at 640x480, as
// Qt SVG draws it here.
QByteArray costing(int milliseconds, int tag)
{
    const auto cost = [](const QByteArray &svg) {
        QBuffer buffer;
        buffer.setData(svg);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "svg");
        const double start = threadSeconds();
        reader.read();
        return (threadSeconds() - start) * 1000;
    };
    int groups = 20;
    const double measured = qMax(1.0, cost(drawing(groups, 50, tag)));
    groups = qMax(1, int(groups * milliseconds / measured));
    return drawing(groups, 50, tag);
}

DecodeWire::Policy natural()
{
    return DecodeWire::Policy();
}

DecodeWire::Policy boxed(int side)
{
    DecodeWire::Policy policy;
    policy.fit = DecodeWire::Fit::Box;
    policy.box = QSize(side, side);
    return policy;
}

// The helpers this process started, by pid: its children but the launchers
// the program knows by pid. Not by name: a helper bears its launcher's name
// for a moment after the fork.
QList<pid_t> helpers()
{
    const QList<pid_t> launchers = Confinement::launchers();
    QList<pid_t> found;
    for (const auto &child : ChildProcess::ownChildren()) {
        if (!launchers.contains(pid_t(child.first)))
            found.append(pid_t(child.first));
    }
    return found;
}

// This process's children, for a failure's message.
QString childNames()
{
    QStringList names;
    for (const auto &child : ChildProcess::ownChildren())
        names << QStringLiteral("%1 %2").arg(child.first).arg(QString::fromUtf8(child.second));
    return names.join(QStringLiteral(", "));
}

// The launchers this process started and that run, by pid.
QList<pid_t> launchers()
{
    QList<pid_t> found;
    for (const auto &child : ChildProcess::ownChildren()) {
        if (Confinement::launchers().contains(pid_t(child.first)))
            found.append(pid_t(child.first));
    }
    return found;
}

// A helper forked by a launcher keeps the launcher's command line.
bool madeByLauncher(pid_t pid)
{
    QFile line(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return line.open(QIODevice::ReadOnly) && line.readAll().split('\0').contains(DecodeWire::kLauncherArgument);
}

// Where the first mapping of the library named is in pid's memory (0: none).
quintptr libraryAddress(pid_t pid, const char *library)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (line.contains(library))
            return quintptr(line.left(line.indexOf('-')).toULongLong(nullptr, 16));
    }
    return 0;
}

// A PDF of pages pages, each one uncompressed RGB picture of side x side
// pixels filling a page of side points, its bytes read as they lie: some
// 3 * side^2 bytes a page.
bool writeLargePdf(const QString &path, int pages, int side, int tag)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QVector<qint64> offsets;
    const auto object = [&](const QByteArray &body) {
        offsets.append(file.pos());
        file.write(QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n");
    };
    file.write("%PDF-1.4\n");
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += QByteArray::number(3 + 3 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Count " + QByteArray::number(pages) + " /Kids [" + kids + "] >>");
    const QByteArray size = QByteArray::number(side);
    const QByteArray pixels(3 * side * side, char(0x40 + tag));
    for (int i = 0; i < pages; ++i) {
        const QByteArray content = "q " + size + " 0 0 " + size + " 0 0 cm /I Do Q";
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + ' ' + size + "] /Resources << /XObject << /I "
               + QByteArray::number(5 + 3 * i) + " 0 R >> >> /Contents " + QByteArray::number(4 + 3 * i) + " 0 R >>");
        object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
        object("<< /Type /XObject /Subtype /Image /Width " + size + " /Height " + size
               + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + QByteArray::number(pixels.size())
               + " >>\nstream\n" + pixels + "\nendstream");
    }
    const qint64 xref = file.pos();
    file.write("xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n");
    for (const qint64 offset : offsets)
        file.write(QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n");
    file.write("trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
               + QByteArray::number(xref) + "\n%%EOF\n");
    return file.error() == QFile::NoError;
}

// CPU time (ms) of this process's children, those reaped and those that
// run: a busy machine stretches the clock, not a helper's work.
qint64 childrenCpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    qint64 total = (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    for (const auto &child : ChildProcess::ownChildren()) {
        HelperProcess::State state;
        if (HelperProcess::state(pid_t(child.first), &state))
            total += state.cpuMilliseconds;
    }
    return total;
}

// pid's threads made the machine's least urgent work, and its session's
// group too: a helper leads a session of its own, which the kernel weighs
// as one against the rest where it groups sessions (autogroup).
void leastUrgent(pid_t pid)
{
    // Not before it leads its session: until then its group is its
    // launcher's, in this process's session, and the write would make this
    // test, which asks the pictures, the least urgent.
    if (getsid(pid) != pid)
        return;
    for (const QString &task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        setpriority(PRIO_PROCESS, id_t(task.toInt()), 19);
    QFile group(QStringLiteral("/proc/%1/autogroup").arg(pid));
    if (group.open(QIODevice::WriteOnly))
        group.write("19");
}

// The nice of pid's session's group, as the kernel weighs it among the
// groups (autogroup; 0 when it has none).
int groupNice(pid_t pid)
{
    QFile group(QStringLiteral("/proc/%1/autogroup").arg(pid));
    if (!group.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = group.readAll().trimmed();
    return line.mid(line.lastIndexOf(' ') + 1).toInt();
}

// The helper busy with a request, once it has worked on it a while.
pid_t busyHelper(qint64 afterMilliseconds)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        for (const pid_t pid : helpers()) {
            HelperProcess::State state;
            if (HelperProcess::state(pid, &state) && state.cpuMilliseconds >= afterMilliseconds)
                return pid;
        }
        QThread::msleep(10);
    }
    return -1;
}

}

class TestDecodeService : public QObject
{
    Q_OBJECT

    QString m_helper = QStringLiteral(QUILLORA_DECODE_HELPER);
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        // Launchers stay while the test counts its descriptors: one leaving
        // or coming meanwhile would change the count.
        Confinement::setLauncherIdleTime(60000);
    }

    void init()
    {
        qunsetenv("QUILLORA_STANDIN_HELLO");
        DecodeService::setHelperPath(m_helper);
    }

    void request_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<Status>("status");

        QTest::newRow("three near the budget on one helper") << "near budget" << QByteArray() << Status::Done;
        QTest::newRow("helper killed mid-request") << "kill" << QByteArray() << Status::Done;
        QTest::newRow("helper stopped mid-request") << "stop" << QByteArray() << Status::Done;
        QTest::newRow("over budget large, drawn small") << "sizes" << QByteArray() << Status::Refused;
        QTest::newRow("helper missing") << "missing" << QByteArray() << Status::Unavailable;
        QTest::newRow("a second 60 MB PDF beside the first") << "large books" << QByteArray() << Status::Done;
        QTest::newRow("pictures and drawings on a helper without poppler")
            << "no poppler" << QByteArray() << Status::Done;
        // A stand-in helper answering as its bytes say.
        QTest::newRow("good answer") << "standin" << QByteArray("good") << Status::Done;
        QTest::newRow("good answer in shared memory") << "standin" << QByteArray("shared") << Status::Done;
        QTest::newRow("killed once, then good") << "standin" << QByteArray("once:kill") << Status::Done;
        QTest::newRow("crashes") << "standin" << QByteArray("crash") << Status::Failed;
        QTest::newRow("indexed rows") << "standin" << QByteArray("indexed") << Status::Refused;
        QTest::newRow("3x5000 for 200x100") << "standin" << QByteArray("tall") << Status::Refused;
        QTest::newRow("stride off by one pixel") << "standin" << QByteArray("stride") << Status::Refused;
        QTest::newRow("natural size past the budget") << "standin" << QByteArray("natural") << Status::Refused;
        QTest::newRow("rows cut short") << "standin" << QByteArray("short-rows") << Status::Refused;
        QTest::newRow("memory not sealed") << "standin" << QByteArray("unsealed") << Status::Refused;
        QTest::newRow("memory shorter than the rows") << "standin" << QByteArray("short-memory") << Status::Refused;
        QTest::newRow("bytes after a picture's rows") << "standin" << QByteArray("payload") << Status::Refused;
        QTest::newRow("1 GiB memory for the rows") << "standin" << QByteArray("oversized") << Status::Refused;
        QTest::newRow("two descriptors with the rows")
            << "standin" << QByteArray("two-descriptors") << Status::Done;
        QTest::newRow("format no image has") << "standin" << QByteArray("format") << Status::Refused;
        QTest::newRow("outcome no helper gives") << "standin" << QByteArray("outcome") << Status::Refused;
        // A PDF page's part comes at the size asked, never one the helper chose.
        QTest::newRow("page part at the asked size") << "pdf page" << QByteArray("good") << Status::Done;
        QTest::newRow("page part a row short") << "pdf page" << QByteArray("short") << Status::Refused;
        QTest::newRow("page part a column wider") << "pdf page" << QByteArray("wide") << Status::Refused;
        // Its hello, before any request, says it is not confined as it should be.
        QTest::newRow("says its filter failed") << "standin hello" << QByteArray("unfiltered") << Status::Unavailable;
        QTest::newRow("says what no helper says") << "standin hello" << QByteArray("garbage") << Status::Unavailable;
    }

    // A PDF book's answer in bytes: past the bound or cut short, the helper
    // is ended; within it, the bytes are taken only when they read whole.
    void pdfAnswer_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<Status>("status");
        QTest::addColumn<bool>("read");
        QTest::newRow("good") << QByteArray("good") << Status::Done << true;
        QTest::newRow("longer than the bound") << QByteArray("too long") << Status::Refused << false;
        QTest::newRow("truncated, the helper gone") << QByteArray("truncated") << Status::Refused << false;
        QTest::newRow("garbage") << QByteArray("garbage") << Status::Done << false;
        QTest::newRow("ends inside an item") << QByteArray("cut short") << Status::Done << false;
        QTest::newRow("bytes after the answer") << QByteArray("trailing") << Status::Done << false;
        QTest::newRow("a count past the bytes") << QByteArray("count past the bytes") << Status::Done << false;
    }
    void pdfAnswer()
    {
        QFETCH(QByteArray, answer);
        QFETCH(Status, status);
        QFETCH(bool, read);
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        qputenv("QUILLORA_STANDIN_PAYLOAD", answer);
        const QString book = m_dir.filePath(QStringLiteral("book.pdf"));
        QFile file(book);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("%PDF-1.4\n") > 0);
        file.close();
        const DecodeService::Result result = DecodeService::readPdf(Kind::PdfBook, book);
        QCOMPARE(result.status, status);
        PdfAnswers::Book facts;
        QCOMPARE(PdfAnswers::read(result.payload, &facts), read);
        if (read) {
            QCOMPARE(facts.pages, 3);
            QCOMPARE(facts.pagePoints.size(), 3);
            QCOMPARE(facts.outline.size(), 2);
            QCOMPARE(facts.outline.last().title, QStringLiteral("Two"));
        }
        QCOMPARE(helpers().size(), status == Status::Done ? 1 : 0);
    }

    void request()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, answer);
        QFETCH(Status, status);
        static int tag = 0;
        ++tag;
        if (scenario.startsWith(QLatin1String("standin"))) {
            const bool hello = scenario == QLatin1String("standin hello");
            const QByteArray said = hello ? answer : QByteArray();
            qputenv("QUILLORA_STANDIN_HELLO", said);
            if (hello)
                answer = "good";
            DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
            const QString mark = m_dir.filePath(QString::number(tag));
            qputenv("QUILLORA_STANDIN_MARK", mark.toUtf8());
            // Nothing the helper sent is held after its answer: no memory
            // mapped past the rows, no descriptor the program did not ask for.
            const qint64 peak = resetPeakResident();
            LogCapture log;
            const DecodeService::Result result = DecodeService::decode(Kind::Picture, answer, boxed(100));
            QCOMPARE(result.status, status);
            if (hello) {
                // Not a byte of the request reached it.
                QVERIFY(!QFile::exists(mark));
                QCOMPARE(log.lines(QtWarningMsg).filter(QStringLiteral("unconfined")).size(),
                         said == "unfiltered" ? 1 : 0);
            }
            if (peak > 0)
                QVERIFY2(peakResident() - peak < 64 * 1024 * 1024, qPrintable(QString::number(peakResident() - peak)));
            const int descriptors = openDescriptors();
            for (int i = 0; i < 20; ++i)
                DecodeService::decode(Kind::Picture, answer, boxed(100));
            QCOMPARE(openDescriptors(), descriptors);
            if (status == Status::Done) {
                QCOMPARE(result.image.size(), QSize(100, 50));
                QCOMPARE(result.image.format(), QImage::Format_RGB32);
                QCOMPARE(result.image.pixel(99, 49), qRgb(0x7f, 0x7f, 0x7f) | 0xff000000);
            } else {
                QVERIFY(result.image.isNull());
            }
            // A helper that answered out of turn is not kept.
            QCOMPARE(helpers().size(), status == Status::Done ? 1 : 0);
            return;
        }
        if (scenario == QLatin1String("pdf page")) {
            DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
            const QString book = m_dir.filePath(QStringLiteral("page.pdf"));
            QFile file(book);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("%PDF-1.4\n") > 0);
            file.close();
            DecodeWire::PdfPart pdf;
            pdf.page = answer == "short" ? 1 : answer == "wide" ? 2 : 0;
            pdf.whole = QSize(200, 100);
            pdf.part = QRect(40, 10, 120, 60);
            const DecodeService::Result result = DecodeService::drawPdfPage(book, pdf, natural());
            QCOMPARE(result.status, status);
            QCOMPARE(result.image.size(), status == Status::Done ? pdf.part.size() : QSize(0, 0));
            return;
        }
        if (scenario == QLatin1String("large books")) {
            // Twenty pages of 3 MB pictures each: a helper holds each book
            // once, and keeps both open.
            QStringList books;
            for (int i = 0; i < 2; ++i) {
                books << m_dir.filePath(QStringLiteral("large%1-%2.pdf").arg(tag).arg(i));
                QVERIFY(writeLargePdf(books.last(), 20, 1000, i));
            }
            const auto lastPage = [](const QString &book) {
                DecodeWire::PdfPart pdf;
                pdf.page = 19;
                pdf.dpi = 36;
                return DecodeService::drawPdfPage(book, pdf, natural());
            };
            for (const QString &book : books) {
                QCOMPARE(DecodeService::readPdf(Kind::PdfBook, book).status, status);
                const DecodeService::Result page = lastPage(book);
                QCOMPARE(page.status, status);
                QCOMPARE(page.image.size(), QSize(500, 500));
                const int grey = 0x40 + books.indexOf(book);
                QCOMPARE(page.image.pixel(250, 250) | 0xff000000u, qRgb(grey, grey, grey));
            }
            const DecodeService::Result again = lastPage(books.first());
            QCOMPARE(again.status, status);
            QCOMPARE(again.openedMs, -1);
            return;
        }
        if (scenario == QLatin1String("no poppler")) {
            const auto mapped = [](pid_t pid) {
                QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
                return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libpoppler");
            };
            // The picture helper is kept idle however long the PDF's helper
            // takes to start on a busy machine.
            DecodeService::setIdleTime(600000);
            const auto restore = qScopeGuard([] { DecodeService::setIdleTime(5000); });
            QImage picture(30, 20, QImage::Format_RGB32);
            picture.fill(Qt::darkRed);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(picture.save(&buffer, "PNG"));
            QCOMPARE(DecodeService::decode(Kind::Picture, bytes, natural()).status, status);
            QCOMPARE(DecodeService::decode(Kind::Drawing, drawing(1, 1, tag), natural()).status, status);
            const QList<pid_t> pictures = helpers();
            QCOMPARE(pictures.size(), 1);
            QVERIFY(!mapped(pictures.first()));
            // A PDF goes to a helper that does map it, beside the other.
            const QString book = m_dir.filePath(QStringLiteral("small%1.pdf").arg(tag));
            QVERIFY(writeLargePdf(book, 1, 10, 0));
            QCOMPARE(DecodeService::readPdf(Kind::PdfBook, book).status, status);
            const QList<pid_t> both = helpers();
            QCOMPARE(both.size(), 2);
            QVERIFY(both.contains(pictures.first()));
            for (const pid_t pid : both)
                QCOMPARE(mapped(pid), pid != pictures.first());
            QCOMPARE(DecodeService::decode(Kind::Picture, bytes, natural()).status, status);
            QCOMPARE(helpers(), both);
            QVERIFY(!mapped(pictures.first()));
            return;
        }
        if (scenario == QLatin1String("missing")) {
            const QByteArray svg = drawing(1, 1, tag);
            DecodeService::setHelperPath(m_dir.filePath(QStringLiteral("none")));
            QCOMPARE(DecodeService::decode(Kind::Drawing, svg, natural()).status, status);
            // Nothing is held against the drawing once a helper is there.
            DecodeService::setHelperPath(m_helper);
            QCOMPARE(DecodeService::decode(Kind::Drawing, svg, natural()).status, Status::Done);
            return;
        }
        if (scenario == QLatin1String("near budget")) {
            // Each would pass the budget of a helper's life together with
            // the ones before; each keeps its own.
            // Drawn ahead, and the helper kept however long a busy machine
            // keeps this test from asking the next: the clock ends no idle
            // helper meanwhile.
            QList<QByteArray> svgs;
            for (int i = 0; i < 3; ++i)
                svgs << costing(DecodeWire::kCpuMilliseconds * 2 / 3, tag * 10 + i);
            DecodeService::setIdleTime(600000);
            const auto restore = qScopeGuard([] { DecodeService::setIdleTime(5000); });
            QList<pid_t> served;
            for (const QByteArray &svg : svgs) {
                const DecodeService::Result result = DecodeService::decode(Kind::Drawing, svg, natural());
                QCOMPARE(result.status, status);
                QCOMPARE(result.image.size(), QSize(640, 480));
                served += helpers();
            }
            QCOMPARE(served.size(), 3);
            QCOMPARE(served.count(served.first()), 3);
            return;
        }
        if (scenario == QLatin1String("sizes")) {
            // About four times the budget at 1280x960, a sixth of it at 320x240.
            const QByteArray svg = costing(DecodeWire::kCpuMilliseconds, tag);
            DecodeWire::Policy large = boxed(1280);
            QCOMPARE(DecodeService::decode(Kind::Drawing, svg, large).status, status);
            // Not drawn again: none of the budget's work is spent on it.
            const qint64 spent = childrenCpuMilliseconds();
            QCOMPARE(DecodeService::decode(Kind::Drawing, svg, large).status, status);
            QVERIFY2(childrenCpuMilliseconds() - spent < DecodeWire::kCpuMilliseconds / 4,
                     qPrintable(QString::number(childrenCpuMilliseconds() - spent)));
            const DecodeService::Result small = DecodeService::decode(Kind::Drawing, svg, boxed(320));
            QCOMPARE(small.status, Status::Done);
            QCOMPARE(small.image.size(), QSize(320, 240));
            return;
        }
        // A request whose helper is killed or stopped while it draws.
        const QByteArray svg = costing(DecodeWire::kCpuMilliseconds / 2, tag);
        auto pending = std::async(std::launch::async, [&] { return DecodeService::decode(Kind::Drawing, svg, natural()); });
        const pid_t busy = busyHelper(100);
        QVERIFY(busy > 0);
        ::kill(busy, scenario == QLatin1String("kill") ? SIGKILL : SIGSTOP);
        // Other requests go on meanwhile.
        const DecodeService::Result other = DecodeService::decode(Kind::Drawing, drawing(1, 1, -tag), natural());
        QCOMPARE(other.status, Status::Done);
        // A stopped helper is waited for a while, not for the whole deadline.
        if (scenario == QLatin1String("stop"))
            QVERIFY(pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
        const DecodeService::Result result = pending.get();
        QCOMPARE(result.status, status);
        QCOMPARE(result.image.size(), QSize(640, 480));
        QVERIFY(!helpers().contains(busy));
    }

    // A helper's failure is the helper's: a request whose helper died, for
    // any cause, is asked again of a fresh helper with a fresh descriptor of
    // the book; only one that fails twice is refused, and it is remembered.
    // facts is the subject the book's answer gives (the bytes its helper
    // read of the book), empty when there is none.
    void helperFaults_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("facts");
        QTest::addColumn<int>("starts");
        const QString whole = QString::number(kBookBytes);
        QTest::newRow("undisturbed") << QByteArray("good") << Status::Done << whole << 1;
        QTest::newRow("killed at the first attempt") << QByteArray("once:kill") << Status::Done << whole << 2;
        QTest::newRow("stopped at the first attempt") << QByteArray("once:stop") << Status::Done << whole << 2;
        QTest::newRow("aborted at the first attempt") << QByteArray("once:abort") << Status::Done << whole << 2;
        QTest::newRow("out of memory at the first attempt") << QByteArray("once:oom") << Status::Done << whole << 2;
        QTest::newRow("exits with an error at the first attempt") << QByteArray("once:exit") << Status::Done << whole << 2;
        QTest::newRow("book read to its end, then killed") << QByteArray("once:read-kill") << Status::Done << whole << 2;
        QTest::newRow("killed at both attempts") << QByteArray("kill") << Status::Unavailable << QString() << 2;
        QTest::newRow("stopped at both attempts") << QByteArray("stop") << Status::Unavailable << QString() << 2;
        QTest::newRow("aborted at both attempts") << QByteArray("abort") << Status::Failed << QString() << 2;
        QTest::newRow("out of memory at both attempts") << QByteArray("oom") << Status::Failed << QString() << 2;
        QTest::newRow("crashes at both attempts") << QByteArray("crash") << Status::Failed << QString() << 2;
        QTest::newRow("over its CPU budget") << QByteArray("overcpu") << Status::Refused << QString() << 1;
    }
    void helperFaults()
    {
        QFETCH(QByteArray, answer);
        QFETCH(Status, status);
        QFETCH(QString, facts);
        QFETCH(int, starts);
        static int tag = 0;
        ++tag;
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        qputenv("QUILLORA_STANDIN_PAYLOAD", answer);
        qputenv("QUILLORA_STANDIN_MARK", m_dir.filePath(QStringLiteral("fault%1").arg(tag)).toUtf8());
        // Each row's book is another file: nothing refused before is held against it.
        const QString book = m_dir.filePath(QStringLiteral("fault%1.pdf").arg(tag));
        QFile file(book);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(kBookBytes, '%')) == kBookBytes);
        file.close();
        const int before = HelperProcess::started();
        const DecodeService::Result result = DecodeService::readPdf(Kind::PdfBook, book);
        QCOMPARE(result.status, status);
        PdfAnswers::Book read;
        QCOMPARE(PdfAnswers::read(result.payload, &read), !facts.isEmpty());
        QCOMPARE(read.subject, facts);
        QCOMPARE(HelperProcess::started() - before, starts);
        // What failed twice, or went over its budget, is not asked again.
        const DecodeService::Result again = DecodeService::readPdf(Kind::PdfBook, book);
        const bool held = status == Status::Failed || status == Status::Refused;
        if (held)
            QCOMPARE(again.status, status);
        QCOMPARE(HelperProcess::started() - before, starts + (held || status == Status::Done ? 0 : 2));
    }

    // A book whose pages keep being refused is asked ever more rarely, not
    // at a helper's start and a whole budget a page; a page refused is not
    // asked again, and one answered page ends the run.
    void bookRefusals_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<Status>("status");
        QTest::addColumn<int>("starts");
        QTest::newRow("every page answered") << QByteArray("good") << Status::Done << 1;
        QTest::newRow("the first page over its budget, the others answered") << QByteArray("once:overcpu")
                                                                            << Status::Done << 2;
        // Asked: the first three, then one in 2, 4 and 8.
        QTest::newRow("every page over its budget") << QByteArray("overcpu") << Status::Refused << 5;
        QTest::newRow("every page crashes twice") << QByteArray("crash") << Status::Failed << 10;
    }
    void bookRefusals()
    {
        QFETCH(QByteArray, answer);
        QFETCH(Status, status);
        QFETCH(int, starts);
        static int tag = 0;
        ++tag;
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        qputenv("QUILLORA_STANDIN_TEXT", answer);
        qputenv("QUILLORA_STANDIN_MARK", m_dir.filePath(QStringLiteral("pages%1").arg(tag)).toUtf8());
        const QString book = m_dir.filePath(QStringLiteral("pages%1.pdf").arg(tag));
        QFile file(book);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(kBookBytes, '%')) == kBookBytes);
        file.close();
        const int before = HelperProcess::started();
        DecodeWire::PdfPart pdf;
        for (pdf.page = 0; pdf.page < 12; ++pdf.page) {
            const DecodeService::Result result = DecodeService::readPdf(Kind::PdfText, book, pdf);
            QCOMPARE(int(result.status), int(pdf.page == 0 && answer.startsWith("once:") ? Status::Refused : status));
        }
        pdf.page = 0;
        QCOMPARE(DecodeService::readPdf(Kind::PdfText, book, pdf).status, answer.startsWith("once:") ? Status::Refused : status);
        QCOMPARE(HelperProcess::started() - before, starts);
    }

    // Nothing waits on a helper that does nothing: a helper stopped before
    // its exec, stopped or silent before its hello, silent or late with its
    // answer, or dead after it, costs its request a few seconds at most and
    // is the helper's failure (Unavailable), never the picture's; one that
    // works is waited for; and quitting ends such a request within 2 s,
    // with no child left. Requests run under a budget that waits 3 s in
    // all for helpers that do nothing. stops: starts whose child
    // stops before its exec; requestMs and quitMs: hang checks, generous.
    void helperWaits_data()
    {
        QTest::addColumn<QByteArray>("hello");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("stops");
        QTest::addColumn<Status>("status");
        QTest::addColumn<int>("requestMs");
        QTest::addColumn<bool>("quitWhileWaiting");
        QTest::newRow("stopped before its exec once") << QByteArray() << QByteArray("good") << 1 << Status::Done
                                                      << 12000 << false;
        QTest::newRow("stopped before every exec") << QByteArray() << QByteArray("good") << 100
                                                   << Status::Unavailable << 20000 << true;
        QTest::newRow("stopped after its exec, before its hello")
            << QByteArray("stop") << QByteArray("good") << 0 << Status::Unavailable << 12000 << true;
        QTest::newRow("never says hello") << QByteArray("silent") << QByteArray("good") << 0 << Status::Unavailable
                                          << 12000 << true;
        QTest::newRow("never answers") << QByteArray() << QByteArray("silent") << 0 << Status::Unavailable << 12000
                                       << true;
        QTest::newRow("answers late, within its time") << QByteArray() << QByteArray("late:300;good") << 0
                                                       << Status::Done << 12000 << false;
        // Past the 3 s the budget waits, as slow as a sanitizer's build is.
        const QByteArray past = QByteArray::number(4000 * DecodeWire::kSlowdown);
        QTest::newRow("answers past its time") << QByteArray() << "late:" + past + ";good" << 0
                                               << Status::Unavailable << 12000 << true;
        QTest::newRow("dies after its answer") << QByteArray() << QByteArray("die-after") << 0 << Status::Done
                                               << 12000 << false;
        // A helper that works is waited for, past the time its book waits
        // for helpers that do nothing.
        QTest::newRow("works past its book's time") << QByteArray() << QByteArray("steady:600;good") << 0
                                                    << Status::Done << 12000 << false;
    }
    void helperWaits()
    {
        QFETCH(QByteArray, hello);
        QFETCH(QByteArray, answer);
        QFETCH(int, stops);
        QFETCH(Status, status);
        QFETCH(int, requestMs);
        QFETCH(bool, quitWhileWaiting);
        static int tag = 0;
        ++tag;
        qputenv("QUILLORA_STANDIN_HELLO", hello);
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const auto cleanUp = qScopeGuard([] {
            Confinement::stopBeforeExecForTests(0);
            qunsetenv("QUILLORA_STANDIN_HELLO");
        });
        const auto ask = [&](int pass, bool budget = true) {
            const DecodeService::BudgetScope scope(budget ? std::make_shared<DecodeService::Budget>(
                                                       60000, DecodeService::Budget::kCrashes, true,
                                                       3000 * DecodeWire::kSlowdown)
                                                          : nullptr);
            return DecodeService::decode(Kind::Picture, answer + ' ' + QByteArray::number(tag * 10 + pass),
                                         boxed(100)).status;
        };
        Confinement::stopBeforeExecForTests(stops);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(ask(1), status);
        QVERIFY2(timer.elapsed() < requestMs * DecodeWire::kSlowdown, qPrintable(QString::number(timer.elapsed())));
        // A helper that died after its answer is found so by the next request.
        if (answer == "die-after")
            QCOMPARE(ask(2), Status::Done);
        // The book's time is no verdict on the picture: asked on its own,
        // it is drawn.
        if (answer.startsWith("steady:"))
            QCOMPARE(ask(1, false), Status::Done);
        if (!quitWhileWaiting)
            return;
        Confinement::stopBeforeExecForTests(stops);
        auto pending = std::async(std::launch::async, [&] { return ask(3); });
        QTest::qWait(500);
        timer.restart();
        {
            const DecodeService::Quitting quitting;
            QCOMPARE(pending.get(), Status::Unavailable);
            QVERIFY2(timer.elapsed() < 2000 * DecodeWire::kSlowdown, qPrintable(QString::number(timer.elapsed())));
            // Every helper and launcher is gone, whatever state it was in.
            QTRY_VERIFY2_WITH_TIMEOUT(ChildProcess::ownChildren().isEmpty(), qPrintable(childNames()),
                                      2000 * DecodeWire::kSlowdown);
            // Nothing starts meanwhile.
            QCOMPARE(DecodeService::decode(Kind::Picture, "good", boxed(100)).status, Status::Unavailable);
        }
    }

    // A start whose child stopped before its exec holds no other start back:
    // a request asked meanwhile is answered while that child still waits
    // for its deadline; the first request is then answered by another helper.
    void stuckStartHoldsNoOther()
    {
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const auto stopped = [] {
            for (const auto &child : ChildProcess::ownChildren()) {
                HelperProcess::State state;
                if (HelperProcess::state(pid_t(child.first), &state) && state.stopped)
                    return true;
            }
            return false;
        };
        // One start first, and its helper let go: whatever tests ran before,
        // the program knows then how this helper starts, and the stopped
        // child is a helper's, not a launcher's that a start would wait for.
        QCOMPARE(DecodeService::decode(Kind::Picture, "good ahead", boxed(100)).status, Status::Done);
        HelperProcess::endIdle();
        Confinement::stopBeforeExecForTests(1);
        auto first = std::async(std::launch::async,
                                [] { return DecodeService::decode(Kind::Picture, "good first", boxed(100)).status; });
        QTRY_VERIFY(stopped());
        // The children then, the stopped one among them: a start held back
        // by it would make its child only once that one is ended at its
        // deadline, which is the clock's, however busy the machine. So the
        // order is what is checked, not how soon the request is answered.
        QList<qint64> before;
        for (const auto &child : ChildProcess::ownChildren())
            before << child.first;
        std::atomic<bool> running{true};
        std::atomic<bool> beside{false};
        auto watcher = std::async(std::launch::async, [&] {
            while (running && !beside) {
                bool newer = false;
                for (const auto &child : ChildProcess::ownChildren())
                    newer = newer || !before.contains(child.first);
                // Looked at after the newer one: still stopped then, it was
                // still stopped when that one came.
                beside = newer && stopped();
                QThread::msleep(1);
            }
        });
        const auto stop = qScopeGuard([&] { running = false; });
        QCOMPARE(DecodeService::decode(Kind::Picture, "good second", boxed(100)).status, Status::Done);
        QTRY_VERIFY_WITH_TIMEOUT(beside || !stopped(), 60000);
        running = false;
        watcher.get();
        QVERIFY(beside);
        QCOMPARE(first.get(), Status::Done);
        QTRY_VERIFY(!stopped());
    }

    // What failed is remembered, the least recently used forgotten first:
    // a second pass over a book's worth of refused pictures starts no
    // helper; a picture whose helpers are killed is no verdict, and is
    // asked again (again: helpers started on the second pass).
    void refusalMemory_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("again");
        QTest::addColumn<Status>("last");
        QTest::newRow("300 pictures answered out of turn, twice") << "pictures" << QByteArray("tall") << 300 << 300
                                                                  << 0 << Status::Refused;
        QTest::newRow("a picture whose helpers kill themselves") << "picture" << QByteArray("kill") << 2 << 4 << 4
                                                                 << Status::Unavailable;
    }
    void refusalMemory()
    {
        QFETCH(QString, what);
        QFETCH(QByteArray, answer);
        QFETCH(int, requests);
        QFETCH(int, starts);
        QFETCH(int, again);
        QFETCH(Status, last);
        static int tag = 0;
        ++tag;
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const auto ask = [&](int i) {
            const QByteArray bytes = what == QLatin1String("pictures")
                ? answer + ' ' + QByteArray::number(tag * 1000 + i) : answer + ' ' + QByteArray::number(tag);
            return DecodeService::decode(Kind::Picture, bytes, boxed(100)).status;
        };
        for (int pass = 0; pass < 2; ++pass) {
            const int before = HelperProcess::started();
            Status status = Status::Done;
            for (int i = 0; i < requests; ++i)
                status = ask(i);
            QCOMPARE(status, last);
            QCOMPARE(HelperProcess::started() - before, pass == 0 ? starts : again);
        }
    }

    // A helper with nothing to do leaves after the idle time, its memory
    // with it; the next request, or a start ahead of need, brings one back.
    void idleHelper_data()
    {
        QTest::addColumn<bool>("ahead");
        QTest::newRow("leaves, then the next request starts one") << false;
        QTest::newRow("leaves, then is started ahead of need") << true;
    }
    void idleHelper()
    {
        QFETCH(bool, ahead);
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "PNG"));
        QCOMPARE(DecodeService::decode(Kind::Picture, bytes, natural()).status, Status::Done);
        const QList<pid_t> first = helpers();
        QCOMPARE(first.size(), 1);
        DecodeService::setIdleTime(300);
        QTRY_COMPARE(helpers().size(), 0);
        // A killed helper stops counting among ours as it turns zombie; the
        // pool's thread counts it out once it has reaped it, a moment later.
        QTRY_COMPARE(HelperProcess::running(), 0);
        DecodeService::setIdleTime(60000);
        if (ahead) {
            // Returns before the helper has started; it comes meanwhile.
            DecodeService::prepare();
            QTRY_COMPARE(helpers().size(), 1);
        }
        const QList<pid_t> started = helpers();
        const DecodeService::Result again = DecodeService::decode(Kind::Picture, bytes, natural());
        QCOMPARE(again.status, Status::Done);
        QCOMPARE(again.image.pixel(39, 29), QColor(Qt::darkCyan).rgb());
        const QList<pid_t> now = helpers();
        QCOMPARE(now.size(), 1);
        QVERIFY(now.first() != first.first());
        // The one started ahead served the request.
        if (ahead)
            QCOMPARE(now, started);
        DecodeService::setIdleTime(5000);
    }

    // Helpers come from their executable's launcher, which the program
    // replaces at once when it died or stops answering, or after it left
    // idle; no request fails meanwhile.
    // A helper made before its launcher was renewed after a crash shares the
    // layout the fault was tried on: busy then, it is not kept when given
    // back, whether or not a request used it meanwhile.
    void olderLayoutLeaves()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        HelperProcess::Helper busy = HelperProcess::take(Confinement::Executable::Pictures);
        QVERIFY(busy.valid());
        const pid_t pid = busy.pid;
        Confinement::renewLauncher(Confinement::Executable::Pictures);
        HelperProcess::give(busy);
        // By the pids the program knows: one just forked may not have taken
        // its own name yet.
        QVERIFY(!HelperProcess::pids().contains(pid));
        // Those made after it are kept as before.
        HelperProcess::Helper fresh = HelperProcess::take(Confinement::Executable::Pictures);
        QVERIFY(fresh.valid() && fresh.pid != pid);
        const pid_t kept = fresh.pid;
        HelperProcess::give(fresh);
        QVERIFY(HelperProcess::pids().contains(kept));
    }

    void launcher_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("none") << QString();
        QTest::newRow("launcher killed") << "kill";
        QTest::newRow("launcher stopped") << "stop";
        QTest::newRow("launcher left idle") << "idle";
        // Its helper crashed: the retry comes from a launcher executed anew.
        QTest::newRow("helper crashed") << "crash";
    }
    void launcher()
    {
        QFETCH(QString, fault);
#if defined(__SANITIZE_THREAD__)
        QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        QImage picture(20, 10, QImage::Format_RGB32);
        picture.fill(Qt::darkMagenta);
        const QByteArray bytes = encodedImage(picture, "PNG");
        const auto served = [&] {
            const DecodeService::Result result = DecodeService::decode(Kind::Picture, bytes, natural());
            return result.status == Status::Done && result.image.pixel(19, 9) == QColor(Qt::darkMagenta).rgb();
        };
        const auto helpersLeave = [] {
            DecodeService::setIdleTime(100);
            QTRY_COMPARE(helpers().size(), 0);
            QTRY_COMPARE(HelperProcess::running(), 0);
            DecodeService::setIdleTime(5000);
        };
        QVERIFY(served());
        QCOMPARE(helpers().size(), 1);
        const pid_t first = helpers().first();
        QVERIFY(madeByLauncher(first));
        const quintptr layout = libraryAddress(first, "libc.so");
        QVERIFY(layout != 0);
        const QList<pid_t> before = launchers();
        QVERIFY(!before.isEmpty());
        if (fault == QLatin1String("crash")) {
            // Idle, as if a request had left it to fault on the next.
            QVERIFY(::kill(first, SIGSEGV) == 0);
            QTRY_VERIFY(!helpers().contains(first));
        } else {
            helpersLeave();
        }
        for (pid_t launcher : before) {
            if (fault == QLatin1String("kill"))
                ::kill(launcher, SIGKILL);
            else if (fault == QLatin1String("stop"))
                ::kill(launcher, SIGSTOP);
        }
        if (fault == QLatin1String("idle")) {
            Confinement::setLauncherIdleTime(100);
            QTRY_COMPARE(launchers().size(), 0);
            Confinement::setLauncherIdleTime(60000);
        }
        QVERIFY(served());
        QCOMPARE(helpers().size(), 1);
        QVERIFY(madeByLauncher(helpers().first()));
        if (fault == QLatin1String("crash"))
            QVERIFY(libraryAddress(helpers().first(), "libc.so") != layout);
        helpersLeave();
        // The next one comes from a launcher again, none of those before.
        QVERIFY(served());
        QVERIFY(madeByLauncher(helpers().first()));
        const QList<pid_t> after = launchers();
        QVERIFY(!after.isEmpty());
        if (!fault.isEmpty()) {
            for (pid_t launcher : before)
                QVERIFY(!after.contains(launcher));
        }
    }

    // An answer in the memory the program lent stands only when the helper
    // holds that memory no more: else it could repaint the picture shown.
    void lentMemoryTakenBack_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<Status>("status");
        QTest::newRow("let go before its answer") << QByteArray("lent") << Status::Done;
        QTest::newRow("still mapped") << QByteArray("lent-mapped") << Status::Refused;
        // A shared mapping one call can make writable again.
        QTest::newRow("mapped read-only") << QByteArray("lent-readonly") << Status::Refused;
        QTest::newRow("its descriptor still held") << QByteArray("lent-descriptor") << Status::Refused;
    }

    void lentMemoryTakenBack()
    {
        QFETCH(QByteArray, answer);
        QFETCH(Status, status);
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        // 200x100: large enough for memory the program lends.
        DecodeService::Result first
            = DecodeService::decode(Kind::Picture, "good", boxed(200), QByteArray(), QImage(), true);
        QCOMPARE(first.status, Status::Done);
        const uchar *rows = first.image.constBits();
        // Handed back whole, as a reader hands back a picture it shows no more.
        QImage reuse = std::move(first.image);
        const DecodeService::Result lent
            = DecodeService::decode(Kind::Picture, answer, boxed(200), QByteArray(), std::move(reuse), true);
        QCOMPARE(lent.status, status);
        if (status == Status::Done) {
            QCOMPARE(lent.image.constBits(), rows);
            QCOMPARE(lent.image.pixel(199, 99), qRgb(0x7f, 0x7f, 0x7f) | 0xff000000);
        } else {
            QVERIFY(lent.image.isNull());
            // It is not kept for another request.
            QTRY_COMPARE(helpers().size(), 0);
        }
    }

    // A helper serves one book all its life: whatever comes, no helper is
    // given two books' pictures, and a request of no book goes only to one
    // that never had a book. Steps: "a"/"b" a picture of that book, "-" one
    // of no book, "crash" the last helper crashes idle (the next request's
    // retry comes from a launcher executed anew), "ab" both books at once.
    void routing_data()
    {
        QTest::addColumn<QStringList>("steps");
        // Helpers started in all.
        QTest::addColumn<int>("starts");
        QTest::newRow("one book, read on") << QStringList{"a", "a", "a"} << 1;
        QTest::newRow("two books one after the other") << QStringList{"a", "b", "a", "b"} << 2;
        QTest::newRow("a book, then none, then the book") << QStringList{"a", "-", "a"} << 2;
        QTest::newRow("none, then a book: the helper becomes the book's") << QStringList{"-", "a", "-"} << 2;
        QTest::newRow("three books, two helpers at most") << QStringList{"a", "b", "c", "a"} << 4;
        QTest::newRow("two books queued at once") << QStringList{"ab", "ab", "ab"} << 2;
        QTest::newRow("a crash and its retry") << QStringList{"a", "b", "crash", "a", "b"} << 3;
    }

    void routing()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, starts);
#if defined(__SANITIZE_THREAD__)
        QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        HelperProcess::setPath(m_helper);
        QTRY_COMPARE(HelperProcess::running(), 0);
        std::map<QChar, std::shared_ptr<DecodeService::Budget>> books;
        for (const char name : {'a', 'b', 'c'})
            books[QChar::fromLatin1(name)] = std::make_shared<DecodeService::Budget>();
        // Each helper's book, as the requests it served tell ('-': none).
        std::map<pid_t, QChar> served;
        pid_t last = -1;
        // The launchers of pictures before a crash, and the book of the helper that crashed.
        QList<pid_t> launchersBefore;
        QChar crashed;
        const auto pictureLaunchers = [] {
            QList<pid_t> found;
            for (pid_t pid : launchers()) {
                if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(
                        QLatin1String(Confinement::kPictureHelperName)))
                    found.append(pid);
            }
            return found;
        };
        const int before = HelperProcess::started();
        const auto ask = [&](QChar book, int tag) {
            const std::unique_ptr<DecodeService::BudgetScope> scope(
                book == QLatin1Char('-') ? nullptr : new DecodeService::BudgetScope(books.at(book)));
            QImage picture(30, 20, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(tag * 37 % 360, 255, 200));
            const DecodeService::Result result
                = DecodeService::decode(Kind::Picture, encodedImage(picture, "PNG"), natural());
            return std::make_pair(result.status == Status::Done && result.image.pixel(0, 0) == picture.pixel(0, 0),
                                  HelperProcess::lastTaken());
        };
        const auto record = [&](QChar book, pid_t helper) {
            QVERIFY(helper > 0);
            const auto known = served.find(helper);
            // A helper of no book may take one; none ever takes another.
            if (known != served.end() && known->second != QLatin1Char('-'))
                QCOMPARE(book, known->second);
            if (known != served.end() && book == QLatin1Char('-'))
                QCOMPARE(known->second, QLatin1Char('-'));
            served[helper] = book;
            last = helper;
        };
        for (int i = 0; i < steps.size(); ++i) {
            const QString &step = steps.at(i);
            if (step == QLatin1String("crash")) {
                launchersBefore = pictureLaunchers();
                QVERIFY(!launchersBefore.isEmpty());
                crashed = served.at(last);
                QVERIFY(::kill(last, SIGSEGV) == 0);
                QTRY_VERIFY(!helpers().contains(last));
            } else if (step == QLatin1String("ab")) {
                auto other = std::async(std::launch::async, ask, QLatin1Char('b'), 2 * i + 1);
                const auto mine = ask(QLatin1Char('a'), 2 * i);
                const auto theirs = other.get();
                QVERIFY(mine.first && theirs.first);
                record(QLatin1Char('a'), mine.second);
                record(QLatin1Char('b'), theirs.second);
            } else {
                const auto answered = ask(step.at(0), i);
                QVERIFY(answered.first);
                record(step.at(0), answered.second);
                if (step.at(0) == crashed) {
                    // Its retry's helper is of a launcher executed since.
                    QVERIFY(madeByLauncher(answered.second));
                    QVERIFY(!pictureLaunchers().isEmpty());
                    for (pid_t launcher : launchersBefore)
                        QVERIFY(!pictureLaunchers().contains(launcher));
                    crashed = QChar();
                }
            }
        }
        QCOMPARE(HelperProcess::started() - before, starts);
    }

    // Requests from several threads at once each get their own picture back,
    // in the order each thread asked, from no more helpers than are allowed.
    // slow: drawings over their budget asked first, each on a thread of its
    // own, which the pictures do not wait for: one more helper serves them
    // meanwhile.
    void concurrent_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("large");
        QTest::addColumn<int>("slow");
        QTest::newRow("two threads, small pictures") << 2 << false << 0;
        QTest::newRow("four threads, small pictures") << 4 << false << 0;
        QTest::newRow("four threads, pictures answered in shared memory") << 4 << true << 0;
        QTest::newRow("two threads of pictures behind two slow drawings") << 2 << false << 2;
        QTest::newRow("one thread of a picture behind one slow drawing") << 1 << false << 1;
    }
    void concurrent()
    {
        QFETCH(int, threads);
        QFETCH(bool, large);
        QFETCH(int, slow);
        constexpr int kEach = 12;
        const auto encoded = [](const QSize &size, QRgb colour) {
            QImage picture(size, QImage::Format_RGB32);
            picture.fill(colour);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, "BMP");
            return bytes;
        };
        const QSize size = large ? QSize(700, 500) : QSize(9, 7);
        std::atomic<int> most{0};
        std::atomic<bool> running{true};
        // The drawings' helpers, the only ones meanwhile, are made the
        // machine's least urgent work from their start: a busy machine then
        // stretches the drawings more than the pictures' waits (an idle one
        // neither).
        HelperProcess::endIdle();
        const int ownNice = groupNice(getpid());
        std::atomic<bool> drawingsOnly{slow > 0};
        auto watcher = std::async(std::launch::async, [&] {
            while (running) {
                most = qMax(int(most), HelperProcess::running());
                for (const pid_t pid : drawingsOnly ? helpers() : QList<pid_t>())
                    leastUrgent(pid);
                QThread::msleep(2);
            }
        });
        // A failed check returns early: the watcher ends before it is waited for.
        const auto stop = qScopeGuard([&] { running = false; });
        static int tag = 0;
        // Pictures answered, and how many of them were when the first
        // drawing ended (-1: none ended yet).
        std::atomic<int> answered{0};
        std::atomic<int> answeredBeforeDrawings{-1};
        std::vector<std::future<Status>> drawings;
        for (int d = 0; d < slow; ++d) {
            const QByteArray svg = costing(8000 * DecodeWire::kSlowdown, 900 + ++tag);
            drawings.push_back(std::async(std::launch::async, [svg, &answered, &answeredBeforeDrawings] {
                const Status status = DecodeService::decode(Kind::Drawing, svg, natural()).status;
                int none = -1;
                answeredBeforeDrawings.compare_exchange_strong(none, answered.load());
                return status;
            }));
        }
        // The drawings' helpers are busy with them (started later on a busy
        // machine, where their budgets of CPU time last longer too).
        QTRY_COMPARE_WITH_TIMEOUT(HelperProcess::running(), slow, 60000);
        const QList<pid_t> drawers = slow > 0 ? helpers() : QList<pid_t>();
        for (const pid_t pid : drawers) {
            QTRY_COMPARE(getpriority(PRIO_PROCESS, id_t(pid)), 19);
            QTRY_COMPARE(groupNice(pid), 19);
        }
        // This test, which asks the pictures, is not made less urgent with them.
        QCOMPARE(groupNice(getpid()), ownNice);
        drawingsOnly = false;
        std::vector<std::future<QVector<QRgb>>> work;
        for (int t = 0; t < threads; ++t) {
            work.push_back(std::async(std::launch::async, [&, t] {
                QVector<QRgb> seen;
                for (int i = 0; i < kEach; ++i) {
                    const QRgb colour = qRgb(t * 40, i * 20, 200);
                    const DecodeService::Result result
                        = DecodeService::decode(Kind::Picture, encoded(size, colour), natural());
                    seen.append(result.status == Status::Done && result.image.size() == size
                                    ? result.image.pixel(size.width() / 2, size.height() / 2) | 0xff000000u
                                    : 0u);
                    ++answered;
                }
                return seen;
            }));
        }
        for (int t = 0; t < threads; ++t) {
            const QVector<QRgb> seen = work[t].get();
            for (int i = 0; i < kEach; ++i)
                QCOMPARE(seen.at(i), qRgb(t * 40, i * 20, 200));
        }
        // The pictures are in: the drawings may spend their budgets as soon
        // as the machine lets them (their groups' nice 0 needs no privilege).
        for (const pid_t pid : drawers) {
            QFile group(QStringLiteral("/proc/%1/autogroup").arg(pid));
            if (group.open(QIODevice::WriteOnly))
                group.write("0");
        }
        for (std::future<Status> &drawing : drawings)
            QCOMPARE(drawing.get(), Status::Refused);
        // Pictures came while the drawings were still being drawn: they did
        // not wait for one to end. (Not all of them: on a busy machine a
        // helper's start takes longer, a drawing's budget of CPU time does not.)
        if (slow > 0)
            QVERIFY2(answeredBeforeDrawings > 0, qPrintable(QString::number(answeredBeforeDrawings)));
        running = false;
        watcher.get();
        // One beside the two kept, while they are slow.
        QVERIFY2(most <= 3, qPrintable(QString::number(most)));
        // No more are kept than before.
        QTRY_VERIFY(HelperProcess::running() <= 2);
    }

    // A helper answers every large picture in one memory it keeps: no
    // answer may show what an earlier one left there.
    void keptMemory_data()
    {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<bool>("drawingLast");
        // The last picture half clear, enlarged to this size (none: natural).
        QTest::addColumn<QSize>("enlarged");
        // The last one a BMP cut after its first ten pixels, which Qt's
        // reader answers leaving the other rows unwritten.
        QTest::addColumn<bool>("truncatedLast");

        QTest::newRow("opaque picture, then a clear drawing of its size")
            << QList<QSize>{{600, 400}, {600, 400}} << true << QSize() << false;
        QTest::newRow("large, then smaller") << QList<QSize>{{1000, 800}, {300, 300}} << false << QSize() << false;
        QTest::newRow("small, then past the memory kept")
            << QList<QSize>{{300, 300}, {2600, 1800}, {400, 200}} << false << QSize() << false;
        QTest::newRow("opaque picture, then a half clear one enlarged to its size")
            << QList<QSize>{{1000, 800}, {10, 8}} << false << QSize(1000, 800) << false;
        QTest::newRow("solid picture, then a truncated one")
            << QList<QSize>{{400, 400}, {300, 300}} << false << QSize() << true;
        QTest::newRow("small solid picture, then a truncated one")
            << QList<QSize>{{120, 100}, {100, 100}} << false << QSize() << true;
    }

    void keptMemory()
    {
        QFETCH(QList<QSize>, sizes);
        QFETCH(bool, drawingLast);
        QFETCH(QSize, enlarged);
        QFETCH(bool, truncatedLast);
        HelperProcess::setPath(m_helper);
        for (int i = 0; i < sizes.size(); ++i) {
            const bool last = i == sizes.size() - 1;
            const QSize size = last && enlarged.isValid() ? enlarged : sizes.at(i);
            const bool drawn = drawingLast && last;
            const bool clear = last && enlarged.isValid();
            const QColor colour = QColor::fromHsv(i * 90 % 360, 255, 200, clear ? 128 : 255);
            QByteArray bytes;
            if (drawn) {
                bytes = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\"/>")
                            .arg(size.width()).arg(size.height()).toUtf8();
            } else {
                QImage picture(sizes.at(i), clear ? QImage::Format_ARGB32 : QImage::Format_RGB32);
                picture.fill(colour);
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::WriteOnly);
                QVERIFY(picture.save(&buffer, clear ? "PNG" : "BMP"));
            }
            if (last && truncatedLast) {
                // Its headers (54 bytes) and ten pixels of three bytes.
                bytes.truncate(84);
                const DecodeService::Result result = DecodeService::decode(Kind::Picture, bytes, natural());
                const QColor before = QColor::fromHsv((i - 1) * 90 % 360, 255, 200);
                int shown = 0;
                for (int y = 0; y < result.image.height(); ++y) {
                    for (int x = 0; x < result.image.width(); ++x)
                        shown += (result.image.pixel(x, y) | 0xff000000u) == before.rgb() ? 1 : 0;
                }
                QCOMPARE(shown, 0);
                continue;
            }
            const DecodeService::Result result = DecodeService::decode(
                drawn ? Kind::Drawing : Kind::Picture, bytes, clear ? boxed(enlarged.width()) : natural());
            QCOMPARE(result.status, Status::Done);
            QCOMPARE(result.image.size(), size);
            for (const QPoint &at : {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1),
                                     QPoint(size.width() / 2, size.height() / 2)}) {
                const QRgb pixel = result.image.pixel(at);
                if (drawn) {
                    QCOMPARE(qAlpha(pixel), 0);
                } else if (clear) {
                    // Premultiplied: nothing of what was there shows through.
                    const QColor read = QColor::fromRgba(qUnpremultiply(result.image.pixel(at)));
                    QVERIFY2(qAbs(read.alpha() - 128) <= 2 && qAbs(read.red() - colour.red()) <= 3
                                 && qAbs(read.green() - colour.green()) <= 3 && qAbs(read.blue() - colour.blue()) <= 3,
                             qPrintable(read.name(QColor::HexArgb)));
                } else {
                    QCOMPARE(pixel | 0xff000000u, colour.rgb());
                }
            }
        }
    }

    // A picture read with an earlier one's image to reuse is written where
    // that image stands when it has its size, never showing what was there.
    void readInPlace_data()
    {
        QTest::addColumn<QList<QSize>>("sizes");
        // Each picture's size as read (none: natural).
        QTest::addColumn<int>("box");
        // Of each picture after the first: read where the last one stood.
        QTest::addColumn<QList<bool>>("inPlace");
        // The helper leaves before that picture (-1: never).
        QTest::addColumn<int>("replaced");

        QTest::newRow("three of one size, read at their natural size")
            << QList<QSize>{{400, 300}, {400, 300}, {400, 300}} << 0 << QList<bool>{true, true} << -1;
        QTest::newRow("three of one size, scaled down to the same size")
            << QList<QSize>{{800, 600}, {800, 600}, {800, 600}} << 400 << QList<bool>{true, true} << -1;
        QTest::newRow("another size between two of one size")
            << QList<QSize>{{400, 300}, {300, 400}, {400, 300}} << 0 << QList<bool>{false, false} << -1;
        // No helper writes where another one could.
        QTest::newRow("four of one size, another helper from the third")
            << QList<QSize>{{400, 300}, {400, 300}, {400, 300}, {400, 300}} << 0 << QList<bool>{true, false, true} << 2;
    }

    void readInPlace()
    {
        QFETCH(QList<QSize>, sizes);
        QFETCH(int, box);
        QFETCH(QList<bool>, inPlace);
        QFETCH(int, replaced);
        HelperProcess::setPath(m_helper);
        QImage last;
        for (int i = 0; i < sizes.size(); ++i) {
            if (i == replaced) {
                DecodeService::setIdleTime(300);
                QTRY_COMPARE(HelperProcess::running(), 0);
                DecodeService::setIdleTime(5000);
            }
            const QColor colour = QColor::fromHsv(i * 100 % 360, 255, 200);
            QImage picture(sizes.at(i), QImage::Format_RGB32);
            picture.fill(colour);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(picture.save(&buffer, "PNG"));
            const uchar *before = last.constBits();
            const DecodeService::Result result
                = DecodeService::decode(Kind::Picture, bytes, box ? boxed(box) : natural(), QByteArray(), std::move(last),
                                         true);
            QCOMPARE(result.status, Status::Done);
            const QSize size = box ? sizes.at(i).scaled(box, box, Qt::KeepAspectRatio) : sizes.at(i);
            QCOMPARE(result.image.size(), size);
            if (i > 0)
                QCOMPARE(result.image.constBits() == before, inPlace.at(i - 1));
            for (const QPoint &at : {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1)})
                QCOMPARE(result.image.pixel(at) | 0xff000000u, colour.rgb());
            last = result.image;
        }
    }

    // A picture the program lets go takes its pages with it at once; the
    // helper it was lent to holds none of them.
    void letGoPictureLeavesHelper()
    {
        HelperProcess::setPath(m_helper);
        DecodeService::setIdleTime(300);
        QTRY_COMPARE(HelperProcess::running(), 0);
        DecodeService::setIdleTime(5000);
        QImage picture(800, 600, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const QByteArray bytes = encodedImage(picture, "BMP");
        // The second is read into the first one's memory, lent to the helper,
        // which lets it go before it answers: none of it stays with the helper.
        QImage last;
        qint64 before = -1;
        const auto sharedKiB = [] { return statusKiB(QString::number(helpers().value(0)), "RssShmem"); };
        // Give or take a page: the counts are in whole pages.
        const qint64 pictureKiB = 800 * 600 * 4 / 1024 - 8;
        for (int i = 0; i < 2; ++i) {
            const DecodeService::Result result
                = DecodeService::decode(Kind::Picture, bytes, natural(), {}, std::move(last), true);
            QCOMPARE(result.status, Status::Done);
            QCOMPARE(helpers().size(), 1);
            if (i == 0)
                before = sharedKiB();
            last = result.image;
        }
        QVERIFY2(before >= 0 && sharedKiB() < before + pictureKiB, qPrintable(QString::number(sharedKiB())));
        // The program's own pages go with the picture at once.
        const qint64 own = statusKiB(QStringLiteral("self"), "RssShmem");
        last = QImage();
        QVERIFY2(statusKiB(QStringLiteral("self"), "RssShmem") <= own - pictureKiB,
                 qPrintable(QString::number(statusKiB(QStringLiteral("self"), "RssShmem"))));
    }

    // A helper keeps its own memory for its answers only while the program
    // lends it none: once it has been lent, a picture asked without is sent
    // and its memory goes, so it does not stand in both processes.
    void ownMemoryAfterLending_data()
    {
        // Each request hands back the picture before it as reuse, or not.
        QTest::addColumn<QList<bool>>("reused");
        QTest::addColumn<bool>("kept");
        QTest::newRow("never lent") << QList<bool>{false, false, false} << true;
        QTest::newRow("lent, then asked without") << QList<bool>{false, true, false} << false;
        QTest::newRow("lent, then asked without twice") << QList<bool>{false, true, false, false} << false;
    }

    void ownMemoryAfterLending()
    {
        QFETCH(QList<bool>, reused);
        QFETCH(bool, kept);
        HelperProcess::setPath(m_helper);
        DecodeService::setIdleTime(300);
        QTRY_COMPARE(HelperProcess::running(), 0);
        DecodeService::setIdleTime(5000);
        QImage picture(800, 600, QImage::Format_RGB32);
        picture.fill(Qt::darkMagenta);
        const QByteArray bytes = encodedImage(picture, "BMP");
        // Give or take a page: the counts are in whole pages.
        const qint64 pictureKiB = 800 * 600 * 4 / 1024 - 8;
        QVector<QImage> held;
        for (const bool reuse : reused) {
            QImage last = reuse ? held.takeLast() : QImage();
            const DecodeService::Result result
                = DecodeService::decode(Kind::Picture, bytes, natural(), {}, std::move(last), true);
            QCOMPARE(result.status, Status::Done);
            QCOMPARE(result.image.pixel(799, 599), picture.pixel(799, 599));
            QCOMPARE(helpers().size(), 1);
            held.append(result.image);
        }
        const QString helper = QString::number(helpers().value(0));
        // Kept: it is there as the answer comes. Let go: the helper does so
        // once its answer is sent, as soon as a busy machine lets it.
        if (kept)
            QVERIFY2(statusKiB(helper, "RssShmem") >= pictureKiB, qPrintable(QString::number(statusKiB(helper, "RssShmem"))));
        else
            QTRY_VERIFY2_WITH_TIMEOUT(statusKiB(helper, "RssShmem") < pictureKiB,
                                      qPrintable(QString::number(statusKiB(helper, "RssShmem"))), 60000);
    }

    // A picture sent without its format's name is read by the plugin its
    // head names, the others left unloaded; one whose head tells nothing is
    // still read by whichever plugin knows it.
    void unnamedLoadsOnePlugin_data()
    {
        QTest::addColumn<QByteArray>("format");
        // The image plugins the helper has loaded once it answered.
        QTest::addColumn<QStringList>("plugins");
        QTest::newRow("PNG") << QByteArray("PNG") << QStringList{};
        QTest::newRow("JPEG") << QByteArray("JPEG") << QStringList{QStringLiteral("libqjpeg.so")};
        QTest::newRow("BMP") << QByteArray("BMP") << QStringList{};
    }

    void unnamedLoadsOnePlugin()
    {
        QFETCH(QByteArray, format);
        HelperProcess::setPath(m_helper);
        DecodeService::setIdleTime(300);
        QTRY_COMPARE(HelperProcess::running(), 0);
        DecodeService::setIdleTime(5000);
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        const QByteArray bytes = encodedImage(picture, format.constData());
        if (bytes.isEmpty())
            QSKIP("no writer for this format here");
        const DecodeService::Result result = DecodeService::decode(Kind::Picture, bytes, natural());
        QCOMPARE(result.status, Status::Done);
        QCOMPARE(result.image.size(), picture.size());
        QCOMPARE(helpers().size(), 1);
        QFile maps(QStringLiteral("/proc/%1/maps").arg(helpers().value(0)));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        QStringList loaded;
        for (const QByteArray &line : maps.readAll().split('\n')) {
            const QString name = QFileInfo(QString::fromLocal8Bit(line.mid(line.lastIndexOf(' ') + 1))).fileName();
            if (line.contains("/imageformats/") && !loaded.contains(name))
                loaded << name;
        }
        QTEST(loaded, "plugins");
    }

    // Pictures read into memory a helper can be lent hold a descriptor each:
    // however many are held, no more do than a helper keeps mapped. One read
    // once (a cover, a size) is in the program's own memory and holds none.
    void heldPictures_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("recycled");
        QTest::addColumn<int>("descriptors");
        QTest::newRow("five held") << 5 << true << DecodeWire::kKeptLentMemories;
        QTest::newRow("sixty held") << 60 << true << DecodeWire::kKeptLentMemories;
        QTest::newRow("sixty read once") << 60 << false << 0;
    }

    void heldPictures()
    {
        QFETCH(int, count);
        QFETCH(bool, recycled);
        QFETCH(int, descriptors);
        HelperProcess::setPath(m_helper);
        // The helper's socket is open already.
        QCOMPARE(DecodeService::decode(Kind::Picture, QByteArray("P6\n1 1\n255\n\x01\x02\x03", 14), natural()).status,
                 Status::Done);
        const int before = openDescriptors();
        QVector<QImage> held;
        for (int i = 0; i < count; ++i) {
            QImage picture(200, 150, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(i * 7 % 360, 255, 200));
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(picture.save(&buffer, "BMP"));
            const DecodeService::Result result
                = DecodeService::decode(Kind::Picture, bytes, natural(), {}, QImage(), recycled);
            QCOMPARE(result.status, Status::Done);
            QCOMPARE(result.image.pixel(199, 149), picture.pixel(0, 0));
            held.append(result.image);
        }
        QCOMPARE(openDescriptors() - before, descriptors);
        for (int i = 0; i < count; ++i)
            QCOMPARE(held.at(i).pixel(0, 0) | 0xff000000u, QColor::fromHsv(i * 7 % 360, 255, 200).rgb());
        held.clear();
        QCOMPARE(openDescriptors(), before);
    }
};

QTEST_MAIN(TestDecodeService)
#include "tst_decodeservice.moc"
