// Whole PDF imports through the import task, 500 and 2,000 pages, chapters
// from an outline, from a printed contents page and from page ranges; long
// outlines of 20,000 and 60,000 entries beside qpdf reading them; then
// the first page of an imported book shown at 1080x2340. poppler-utils'
// pdfinfo (which reads every page size) and pdftoppm are timed alongside on
// the same file when installed.

#include "applicationcore.h"
#include "chapterinfo.h"
#include "databaseconnection.h"
#include "keys.h"
#include "pdfchapterparser.h"
#include "quilloraimageprovider.h"
#include "renderpool.h"
#include "testenvironment.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QtTest>

namespace {

// The three ways a book can mark its chapters. The test data passes them as int.
enum class Chapters { Outline, ContentsPage, Ranges };

// Each figure is the fastest of this many runs: the machine is shared.
constexpr int Runs = 5;

// A plain PDF written object by object: A4 pages with a heading, a few
// lines of text and a filled box; one outline entry or one contents line
// every 25 pages.
QByteArray makePdf(int pages, Chapters kind)
{
    QByteArray out("%PDF-1.4\n");
    QVector<qint64> offsets;
    // Records each object's byte offset before appending it, and numbers objects from 1 in the
    // order they are written. The calls below must therefore follow the numbering laid out in the
    // next comment, and the offsets feed the xref table.
    const auto object = [&](const QByteArray &body) {
        offsets.append(out.size());
        out += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const int chapterEvery = 25;
    // One chapter per 25 pages: 500 pages give 20 chapters and 2,000 give 80.
    const int chapters = pages / chapterEvery;
    // 1 catalog, 2 pages, 3 font, 4 outlines, then per page: page and content,
    // then the outline items.
    const int firstPage = 5;
    // Pages take two objects each (page, then content). With 500 pages they occupy 5..1004, and
    // the outline items start at 1005.
    const int firstItem = firstPage + 2 * pages;
    // Page i is object 5 + 2i and its content is the next number: page 0 is 5 with content 6, page
    // 1 is 7 with content 8.
    const auto pageRef = [&](int i) { return QByteArray::number(firstPage + 2 * i) + " 0 R"; };
    // Pages 1, 26, 51, ... carry the chapter headings, numbered i / 25, so page 26 reads
    // Appendix1. Page 0 of a contents-page book reads Contents, and all other pages show their
    // 1-based number.
    const auto heading = [&](int i) {
        if (kind == Chapters::ContentsPage && i == 0)
            return QByteArray("Contents");
        if (i % chapterEvery == 1)
            return "Appendix" + QByteArray::number(i / chapterEvery);
        return "Page " + QByteArray::number(i + 1);
    };

    // Only the outline kind links the outline root from the catalog, so the other kinds have no
    // reachable outline.
    object("<< /Type /Catalog /Pages 2 0 R"
           + QByteArray(kind == Chapters::Outline ? " /Outlines 4 0 R /PageMode /UseOutlines" : "") + " >>");
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += pageRef(i) + ' ';
    // The page tree lists every page object directly in a single Kids array.
    object("<< /Type /Pages /Count " + QByteArray::number(pages) + " /Kids [" + kids + "] >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    // Object 4 is always written, so the numbering stays fixed. It is an empty outline with Count
    // 0 for the other kinds, or when there are fewer than 25 pages.
    object(kind == Chapters::Outline && chapters > 0
               ? "<< /Type /Outlines /First " + QByteArray::number(firstItem) + " 0 R /Last "
                     + QByteArray::number(firstItem + chapters - 1) + " 0 R /Count "
                     + QByteArray::number(chapters) + " >>"
               : QByteArray("<< /Type /Outlines /Count 0 >>"));
    for (int i = 0; i < pages; ++i) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
               "/Contents " + QByteArray::number(firstPage + 2 * i + 1) + " 0 R >>");
        // A red filled box, the heading at 24 pt, then 11 pt lines that each move 14 units down.
        QByteArray content = "0.8 0.1 0.2 rg 72 500 200 100 re f 0 g BT /F1 24 Tf 72 760 Td ("
            + heading(i) + ") Tj /F1 11 Tf 0 -20 Td";
        // Lists one line per chapter with page c * 25 + 1. The line for chapter 2 reads
        // Appendix2......51, and page index 51 carries the heading Appendix2.
        if (kind == Chapters::ContentsPage && i == 0) {
            // Printed numbers count from the page after this one.
            for (int c = 0; c < chapters; ++c)
                content += " 0 -14 Td (Appendix" + QByteArray::number(c) + "......"
                    + QByteArray::number(c * chapterEvery + 1) + ") Tj";
        } else {
            for (int l = 0; l < 30; ++l)
                content += " 0 -14 Td (The sea rose against the rocks below the old lighthouse, line "
                    + QByteArray::number(l) + ".) Tj";
        }
        content += " ET";
        // /Length is the byte size of the content stream written between stream and endstream.
        object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    // Outline items exist only for the outline kind. Each points at the page carrying that
    // chapter's heading, and they are chained by Prev and Next, with none before the first or
    // after the last.
    for (int c = 0; kind == Chapters::Outline && c < chapters; ++c) {
        QByteArray item = "<< /Title (Chapter " + QByteArray::number(c + 1) + ") /Parent 4 0 R /Dest ["
            + pageRef(c * chapterEvery + 1) + " /Fit]";
        if (c > 0)
            item += " /Prev " + QByteArray::number(firstItem + c - 1) + " 0 R";
        if (c + 1 < chapters)
            item += " /Next " + QByteArray::number(firstItem + c + 1) + " 0 R";
        object(item + " >>");
    }
    // The xref offset is taken before the table is written, because startxref must point at the
    // table's first byte.
    const qint64 xref = out.size();
    // Entry 0 is the free-list head. Then comes one entry per object in number order, so /Size is
    // the object count plus one.
    out += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (qint64 offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

// A long outline: `entries` items, two to a page, in chapters of ten that
// each hold nine sections; every third destination is named through the
// name tree, as typesetting tools write them.
QByteArray outlinePdf(int entries)
{
    QByteArray out("%PDF-1.4\n");
    QVector<qint64> offsets;
    // n is shorthand for QByteArray::number.
    const auto n = [](qint64 value) { return QByteArray::number(value); };
    const auto object = [&](const QByteArray &body) {
        offsets.append(out.size());
        out += n(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    // Rounded up: 20,000 entries give 10,000 pages and 2,000 chapters, and 25 entries give 13
    // pages and 3 chapters.
    const int pages = (entries + 1) / 2;
    const int chapters = (entries + 9) / 10;
    // 1 catalog, 2 pages, 3 outlines, 4 one shared page content, then the
    // pages, then the items: chapter c is item 10c, its sections follow it.
    const int firstPage = 5;
    // Outline item i is object firstItem + i, directly after the last page object.
    const int firstItem = firstPage + pages;
    const auto item = [&](int i) { return n(firstItem + i) + " 0 R"; };
    // Entry i points at page i / 2, so entries 0 and 1 share the first page.
    const auto dest = [&](int i) { return "[" + n(firstPage + i / 2) + " 0 R /XYZ 0 800 0]"; };
    QByteArray names;
    // Every third entry gets a named destination: entry 3 is stored under d100003 with its page
    // destination.
    for (int i = 0; i < entries; i += 3)
        names += "(d" + n(100000 + i) + ") " + dest(i) + " ";
    object("<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /Names << /Dests << /Names [" + names + "] >> >> >>");
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += n(firstPage + i) + " 0 R ";
    object("<< /Type /Pages /Count " + n(pages) + " /Kids [" + kids + "] >>");
    // The outline root's First is item 0, and its Last is the final chapter's top item 10 *
    // (chapters - 1). Count covers the chapters only.
    object("<< /Type /Outlines /First " + item(0) + " /Last " + item(10 * (chapters - 1)) + " /Count "
           + n(chapters) + " >>");
    // One content stream, object 4, is shared by every page.
    const QByteArray content = "0.8 0.1 0.2 rg 72 500 200 100 re f";
    object("<< /Length " + n(content.size()) + " >>\nstream\n" + content + "\nendstream");
    for (int i = 0; i < pages; ++i)
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
    // Items 10c are chapter tops and the nine after each are its sections. last is clamped to the
    // final entry: with 25 entries, chapter 2 is item 20 and its sections run to 24.
    for (int i = 0; i < entries; ++i) {
        const int chapter = i / 10;
        const bool top = i % 10 == 0;
        const int last = qMin(entries - 1, 10 * chapter + 9);
        // Chapters hang under the outline root (object 3) and sections under their chapter's top
        // item. Every third entry reaches its page through a GoTo action naming the destination,
        // and the rest use a direct /Dest.
        QByteArray body = "<< /Title (" + QByteArray(top ? "Chapter " : "Section ") + n(i) + ") /Parent "
            + (top ? QByteArray("3 0 R") : item(10 * chapter))
            + (i % 3 == 0 ? " /A << /S /GoTo /D (d" + n(100000 + i) + ") >>" : " /Dest " + dest(i));
        // A chapter with sections gets First, Last and Count. A full chapter counts 9.
        if (top && last > i)
            body += " /First " + item(i + 1) + " /Last " + item(last) + " /Count " + n(last - i);
        // Chapters link to neighbouring chapters 10 items apart; sections link to neighbouring
        // sections 1 apart.
        const int previous = top ? i - 10 : i - 1;
        const int next = top ? i + 10 : i + 1;
        // A section with i % 10 == 1 is its chapter's first child and gets no Prev. The last
        // section gets no Next, and neither does the last chapter.
        if (top ? previous >= 0 : i % 10 > 1)
            body += " /Prev " + item(previous);
        if (top ? next < entries : i < last)
            body += " /Next " + item(next);
        object(body + " >>");
    }
    const qint64 xref = out.size();
    out += "xref\n0 " + n(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (qint64 offset : offsets)
        out += n(offset).rightJustified(10, '0') + " 00000 n \n";
    return out + "trailer\n<< /Size " + n(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + n(xref)
           + "\n%%EOF\n";
}

// Reads the VmHWM line of /proc/self/status, for example "VmHWM:   123456 kB", and returns the
// first number after the label, in KiB. Returns 0 when the file cannot be opened or has no such
// line.
qint64 peakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Fastest of a few runs of a tool in ms, -1 when it is not installed.
qint64 timeTool(const QString &tool, const QStringList &arguments)
{
    // Looks the tool up on PATH, so a missing tool gives -1 before any run.
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty())
        return -1;
    qint64 best = -1;
    for (int run = 0; run < Runs; ++run) {
        QProcess process;
        QElapsedTimer timer;
        timer.start();
        process.start(program, arguments);
        // A run that has not finished within ten minutes or exits non-zero discards all runs and
        // gives -1.
        if (!process.waitForFinished(600000) || process.exitCode() != 0)
            return -1;
        // The first successful run sets best, and later runs can only lower it.
        best = best < 0 ? timer.elapsed() : qMin(best, timer.elapsed());
    }
    return best;
}

void printReference(const char *what, qint64 ours, qint64 reference)
{
    // A negative reference means the tool was missing or failed.
    if (reference < 0)
        qInfo("%s: not installed, no reference", what);
    else
        qInfo("%s: %lld ms; ours / reference = %.2f", what, reference,
              double(ours) / double(qMax<qint64>(reference, 1)));
}

// Waits in an event loop of its own, so the figure carries no polling delay.
bool importBook(ApplicationCore &core, const QString &path)
{
    bool ok = false;
    QEventLoop loop;
    // The loop is the context object, so both connections end when it is destroyed at return, and
    // repeated imports on one core do not pile up handlers.
    QObject::connect(&core, &ApplicationCore::novelImportSucceeded, &loop, [&](const QString &) {
        ok = true;
        loop.quit();
    });
    QObject::connect(&core, &ApplicationCore::novelImportFailed, &loop, [&](const QString &) { loop.quit(); });
    // After ten minutes without a signal the loop quits, and false is returned.
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    core.importNovel(path);
    loop.exec();
    return ok;
}
}

class BenchPdfImport : public QObject
{
    Q_OBJECT

private slots:
    void import_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("kind");
        // Three chapter kinds at 500 pages, and the outline and ranges kinds at 2,000 pages.
        QTest::newRow("500 pages, outline") << 500 << int(Chapters::Outline);
        QTest::newRow("500 pages, contents page") << 500 << int(Chapters::ContentsPage);
        QTest::newRow("500 pages, ranges") << 500 << int(Chapters::Ranges);
        QTest::newRow("2000 pages, outline") << 2000 << int(Chapters::Outline);
        QTest::newRow("2000 pages, ranges") << 2000 << int(Chapters::Ranges);
    }

    void import()
    {
        QFETCH(int, pages);
        QFETCH(int, kind);
        TestEnvironment env;
        QVERIFY(env.openDatabase());
        const QString path = env.root() + QStringLiteral("/book.pdf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makePdf(pages, Chapters(kind)));
        file.close();

        ApplicationCore core;
        // Writing 5 to clear_refs resets the kernel's peak RSS. When the file cannot be opened,
        // the peak counts from process start.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        const qint64 rssBefore = peakMemoryKiB();
        // The first import, then re-imports of the same file.
        qint64 ms = -1;
        // The same core imports the same file Runs times: a first import, then re-imports. The
        // fastest run is kept.
        for (int run = 0; run < Runs; ++run) {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(importBook(core, path));
            ms = ms < 0 ? timer.elapsed() : qMin(ms, timer.elapsed());
        }
        // Chapters are looked up by md5Hex of the file path. The returned objects are deleted here
        // after counting.
        const QObjectList chapters = core.getChaptersByNovelId(md5Hex(path));
        qInfo("import: %lld ms, %d chapters, peak RSS %lld MiB (+%lld MiB over the start)", ms,
              int(chapters.size()), peakMemoryKiB() / 1024, (peakMemoryKiB() - rssBefore) / 1024);
        qDeleteAll(chapters);
        // pdfinfo with -f 1 -l pages prints every page's size, so it too touches each page.
        printReference(qPrintable(QStringLiteral("pdfinfo -f 1 -l %1").arg(pages)), ms,
                       timeTool(QStringLiteral("pdfinfo"),
                                {QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"),
                                 QString::number(pages), path}));
    }

    // Reading a long outline, and importing the book, beside qpdf reading
    // the same outline with every entry's page (its JSON output).
    void outline_data()
    {
        QTest::addColumn<int>("entries");
        QTest::newRow("20000 entries") << 20000;
        // Two entries a page: the most pages a book may have.
        QTest::newRow("40000 entries") << 40000;
    }

    void outline()
    {
        QFETCH(int, entries);
        TestEnvironment env;
        QVERIFY(env.openDatabase());
        const QString path = env.root() + QStringLiteral("/book.pdf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(outlinePdf(entries));
        file.close();

        // The import first, so its peak is its own; then the outline alone.
        const auto resetPeak = [] {
            QFile clear(QStringLiteral("/proc/self/clear_refs"));
            if (clear.open(QIODevice::WriteOnly))
                clear.write("5");
        };
        resetPeak();
        const qint64 rssBefore = peakMemoryKiB();
        ApplicationCore core;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(importBook(core, path));
        const qint64 imported = timer.elapsed();
        // The peak is captured right after the import, before any outline read can raise it.
        const qint64 importPeak = peakMemoryKiB();
        const QObjectList chapters = core.getChaptersByNovelId(md5Hex(path));
        qInfo("import: %lld ms, %d chapters (%d pages), peak RSS %lld MiB (+%lld MiB over the start)", imported,
              int(chapters.size()), (entries + 1) / 2, importPeak / 1024, (importPeak - rssBefore) / 1024);
        qDeleteAll(chapters);
        resetPeak();
        const qint64 readBefore = peakMemoryKiB();
        qint64 read = -1;
        for (int run = 0; run < Runs; ++run) {
            QElapsedTimer timer;
            timer.start();
            // Each read must return exactly entries items, every chapter and every section. The
            // fastest of the runs is kept.
            QCOMPARE(PdfChapterParser::extractTocFromOutline(path).size(), entries);
            read = read < 0 ? timer.elapsed() : qMin(read, timer.elapsed());
        }
        qInfo("outline read: %lld ms, peak RSS +%lld MiB over the start", read, (peakMemoryKiB() - readBefore) / 1024);
        // qpdf is timed once, as the fastest of its runs, and set beside both the outline read and
        // the whole import.
        const qint64 floor = timeTool(QStringLiteral("qpdf"), {QStringLiteral("--json"),
                                                               QStringLiteral("--json-key=outlines"), path});
        printReference("qpdf --json --json-key=outlines (outline read)", read, floor);
        printReference("qpdf --json --json-key=outlines (import)", imported, floor);
    }

    // The outline the book sizes, read at a tenth of its length and whole:
    // the time per entry stays the same when the reading is linear.
    void outlineGrowth()
    {
        // Only the parser is timed here, so no database is opened.
        TestEnvironment env;
        // Returns milliseconds per entry, with the best time clamped to at least 1 ms. Returns -1
        // when the file cannot be written or any read returns a different count.
        const auto perEntry = [&](int entries) {
            const QString path = env.root() + QStringLiteral("/outline%1.pdf").arg(entries);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(outlinePdf(entries)) < 0)
                return -1.0;
            file.close();
            qint64 best = -1;
            for (int run = 0; run < Runs; ++run) {
                QElapsedTimer timer;
                timer.start();
                if (PdfChapterParser::extractTocFromOutline(path).size() != entries)
                    return -1.0;
                best = best < 0 ? timer.elapsed() : qMin(best, timer.elapsed());
            }
            qInfo("%d entries: %lld ms", entries, best);
            return double(qMax<qint64>(best, 1)) / entries;
        };
        // A tenfold step in size. If 4,000 entries take 40 ms (0.01 ms each), 40,000 may take at
        // most 600 ms before the ratio exceeds 1.5.
        const double small = perEntry(4000);
        const double large = perEntry(40000);
        QVERIFY(small > 0 && large > 0);
        qInfo("per entry: %.1f us at 4,000, %.1f us at 40,000; ratio %.2f", small * 1000, large * 1000,
              large / small);
        QVERIFY2(large / small <= 1.5, qPrintable(QString::number(large / small)));
    }

    // Open for reading to the first page image, as the reading page asks for it.
    void firstPage()
    {
        TestEnvironment env;
        QVERIFY(env.openDatabase());
        const QString path = env.root() + QStringLiteral("/book.pdf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makePdf(500, Chapters::Outline));
        file.close();
        ApplicationCore core;
        QVERIFY(importBook(core, path));
        const QObjectList chapters = core.getChaptersByNovelId(md5Hex(path));
        QVERIFY(!chapters.isEmpty());
        // The first chapter's id addresses the page opened for reading and the render key.
        const QString chapter = qobject_cast<ChapterInfo *>(chapters.first())->id();
        qDeleteAll(chapters);
        QSqlQuery query(DatabaseConnection::database());
        // Takes the image_id of the first row with para_index 0 and reads the number after "dpi=".
        // The reference renders at that same resolution.
        QVERIFY(query.exec(QStringLiteral("SELECT image_id FROM unified_paragraph WHERE para_index = 0")) && query.next());
        const int dpi = query.value(0).toString().section(QStringLiteral("dpi="), 1).toInt();

        QuilloraImageProvider provider;
        // The key is percent-encoded in the form the image provider receives, for chapter and page
        // 0.
        const QString key = QString::fromUtf8(QUrl::toPercentEncoding(RenderPool::makeKey(chapter, 0)));
        QImage image;
        QElapsedTimer timer;
        // The timer starts before the book is opened, so the figure covers both the opening and
        // the first render.
        timer.start();
        // The first opening of the book in this process, as after a start.
        const QString token = core.openBookForReading(md5Hex(path), chapter, 0, -1.0f, 20, 0, 1080, 2340,
                                                      QStringLiteral("#000000"), QStringLiteral("#ffffff"),
                                                      QString());
        QVERIFY(!token.isEmpty());
        // Polls the provider every time qWaitFor wakes, storing each result, until a non-null
        // image arrives or 60 seconds pass.
        QVERIFY(QTest::qWaitFor([&] { return !(image = provider.requestImage(key, nullptr, QSize())).isNull(); },
                                60000));
        const qint64 ms = timer.elapsed();
        qInfo("open for reading -> first page image %dx%d: %lld ms", image.width(), image.height(), ms);
        const QString stored = QString::number(dpi);
        // pdftoppm renders only page 1 at the stored dpi, writing to files prefixed page in the
        // environment root.
        printReference(qPrintable(QStringLiteral("pdftoppm -r %1 -f 1 -l 1").arg(dpi)), ms,
                       timeTool(QStringLiteral("pdftoppm"),
                                {QStringLiteral("-r"), stored, QStringLiteral("-f"), QStringLiteral("1"),
                                 QStringLiteral("-l"), QStringLiteral("1"), path, env.root() + QStringLiteral("/page")}));
    }
};

QTEST_MAIN(BenchPdfImport)
#include "bench_pdfimport.moc"
