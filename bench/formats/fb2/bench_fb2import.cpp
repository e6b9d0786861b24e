// Whole FB2 imports through the import task at 5 MB and 20 MB (linear: 4x the
// book, about 4x the time). Several bodies, a notes body with one note per
// 16 paragraphs (about 3,000 in the larger book), images and an embedded font
// family on the body. Beside it, in the same run: a floor that reads the same
// file with QXmlStreamReader, decodes the binaries and inserts the paragraph
// texts into the library schema in one transaction; and calibre's
// ebook-convert book.fb2 book.txt when it is installed (slow on the larger
// book: run with QTEST_FUNCTION_TIMEOUT=1800000).
// Link targets the book sizes (a link and a note per paragraph) are timed
// against the same text written plainly.

#include "applicationcore.h"
#include "databaseconnection.h"
#include "fb2shapes.h"
#include "importoutcome.h"
#include "installedfonts.h"
#include "imagefixtures.h"
#include "testenvironment.h"
#include "transaction.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtTest>

namespace {


// About `megabytes` MB of FB2: 60 paragraphs per section, one note link per 16.
void writeBook(const QString &path, int megabytes)
{
    // The font bytes are read once and used twice: their size sets the size target, and they are
    // written base64-encoded as the last binary.
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    const QByteArray font = installedFontData(QStringLiteral("DejaVuSans.ttf"));
    file.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook "
               "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" xmlns:l=\"http://www.w3.org/1999/xlink\">"
               "<stylesheet type=\"text/css\">@font-face{font-family:\"Book Sans\";src:url(#sans.ttf)}"
               "body{font-family:\"Book Sans\"} .k{font-weight:bold;color:#600}</stylesheet>"
               "<description><title-info><genre>prose</genre><author><first-name>林</first-name>"
               "<last-name>川</last-name></author><book-title>长夜</book-title><lang>zh</lang>"
               "<coverpage><image l:href=\"#img0\"/></coverpage></title-info></description>");
    const QByteArray text = QStringLiteral("夜里下起了雨，他在破庙里避雨。The rain fell all night long on the "
                                           "old temple. 庙里只有一盏灯，").toUtf8();
    // Base64 writes every 3 bytes as 4, so the embedded font takes about 4/3 of its size in the
    // file. The loops stop short by that much so the finished book lands near the target. For
    // example, at 5 MB with a 750,000-byte font the target is 5,000,000 - 1,000,000 = 4,000,000
    // bytes.
    const qint64 target = qint64(megabytes) * 1000 * 1000 - font.size() * 4 / 3;
    // Counts note links across both main bodies. The notes body later writes exactly this many
    // sections, so every link has a target.
    int notes = 0;
    int section = 0;
    // Two main bodies split the target between them. The first fills sections until the file
    // reaches target / 2, and the second until it reaches the full target.
    for (int body = 0; body < 2; ++body) {
        file.write("<body><title><p>第" + QByteArray::number(body + 1) + "部</p></title>");
        while (file.size() < target * (body + 1) / 2) {
            // Section numbers carry on across both bodies and are never reset.
            file.write("<section><title><p>第" + QByteArray::number(++section) + "章</p></title>");
            // One image every 50 sections (1, 51, 101, ...), taken from img0..img7 by section % 8.
            // For example, section 51 uses img3.
            if (section % 50 == 1)
                file.write("<image l:href=\"#img" + QByteArray::number(section % 8) + "\"/>");
            // Each paragraph holds the text three times: plain, inside emphasis, and inside a
            // style named k, which the stylesheet's .k rule targets.
            for (int p = 0; p < 60; ++p) {
                file.write("<p>" + text + "<emphasis>" + text + "</emphasis><style name=\"k\">" + text
                           + "</style>");
                // p % 16 == 0 holds at p = 0, 16, 32 and 48, so each 60-paragraph section carries
                // four note links.
                if (p % 16 == 0) {
                    // Notes are numbered from 1, so the links #n1..#nN match the section ids the
                    // notes body writes below.
                    const QByteArray note = QByteArray::number(++notes);
                    file.write("<a l:href=\"#n" + note + "\" type=\"note\">[" + note + "]</a>");
                }
                file.write("</p>\n");
            }
            file.write("</section>\n");
        }
        file.write("</body>\n");
    }
    // The notes body comes after both main bodies and holds one section per link id, with the
    // shared text as the note.
    file.write("<body name=\"notes\">");
    for (int n = 1; n <= notes; ++n)
        file.write("<section id=\"n" + QByteArray::number(n) + "\"><title><p>" + QByteArray::number(n)
                   + "</p></title><p>" + text + "</p></section>\n");
    file.write("</body>");
    // Eight solid 400x300 PNGs with hues 0, 40, ... 280. img0 is also the cover image named in the
    // description.
    QImage image(400, 300, QImage::Format_RGB32);
    for (int i = 0; i < 8; ++i) {
        image.fill(QColor::fromHsv(i * 40, 200, 200));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        file.write("<binary id=\"img" + QByteArray::number(i) + "\" content-type=\"image/png\">"
                   + png.toBase64() + "</binary>\n");
    }
    // The binary id matches url(#sans.ttf) in the stylesheet. The root element is closed only
    // after all binaries are written.
    file.write("<binary id=\"sans.ttf\" content-type=\"font/ttf\">" + font.toBase64()
               + "</binary></FictionBook>\n");
    qInfo("book: %.1f MB, %d sections, %d notes", file.size() / 1e6, section, notes);
}

// The floor: one read, binaries decoded, one paragraph and one chunk row per
// paragraph-like element, one transaction.
bool floorImport(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QSqlDatabase db = DatabaseConnection::database();
    // Every insert runs inside this one transaction, which is committed only at the end. Any
    // failed insert returns before the commit.
    Transaction transaction(db);
    QSqlQuery paragraph(db);
    // Every row belongs to the fixed novel id 'floor' with kind 0. The chapter id and paragraph
    // index are bound per row.
    paragraph.prepare(QStringLiteral("INSERT INTO unified_paragraph (id, novel_id, chapter_id, para_index, kind) "
                                     "VALUES (?, 'floor', ?, ?, 0)"));
    QSqlQuery chunk(db);
    // chunk_index is always 0, because the floor stores each paragraph's whole text as a single
    // chunk.
    chunk.prepare(QStringLiteral("INSERT INTO unified_chunk (id, para_id, chunk_index, text) VALUES (?, ?, 0, ?)"));
    QXmlStreamReader reader(&file);
    int section = 0;
    int index = 0;
    qint64 decoded = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        // Only start elements are examined. Sections only advance the chapter counter, and all
        // other elements are read through.
        const QStringRef name = reader.name();
        if (name == QLatin1String("section")) {
            ++section;
        } else if (name == QLatin1String("binary")) {
            decoded += QByteArray::fromBase64(reader.readElementText().toLatin1()).size();
        } else if (name == QLatin1String("p") || name == QLatin1String("v")) {
            const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            // The same id keys the paragraph row and becomes the chunk's para_id.
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            paragraph.addBindValue(id);
            // The section counter serves as the chapter id. Body titles read before a body's first
            // section fall under the previous count, starting at "0".
            paragraph.addBindValue(QString::number(section));
            paragraph.addBindValue(index++);
            chunk.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
            chunk.addBindValue(id);
            chunk.addBindValue(text);
            // Bound values queue up positionally and exec consumes them. Both rows must insert, or
            // the function returns false without committing.
            if (!paragraph.exec() || !chunk.exec())
                return false;
        }
    }
    // Success needs all three: the stream parsed to its end without an XML error, at least one
    // binary decoded, and the commit succeeding.
    return !reader.hasError() && decoded > 0 && transaction.commit();
}

}

class BenchFb2Import : public QObject
{
    Q_OBJECT

private slots:
    void import_data()
    {
        QTest::addColumn<int>("megabytes");
        QTest::newRow("5 MB") << 5;
        QTest::newRow("20 MB") << 20;
    }

    void import()
    {
        QFETCH(int, megabytes);
        // Each row gets its own environment, whose root directory holds the generated book, and
        // whose database the import and the floor both write to.
        TestEnvironment env;
        QVERIFY(env.openDatabase());
        const QString path = env.root() + QStringLiteral("/book.fb2");
        // The book is written before the timer starts, so only the import is timed.
        writeBook(path, megabytes);

        ApplicationCore core;
        bool done = false;
        QString outcome;
        // Both handlers are queued, so they run while qWaitFor spins the event loop. The failure
        // message becomes the outcome, so QCOMPARE below shows it.
        connect(&core, &ApplicationCore::novelImportSucceeded, this,
                [&](const QString &) { done = true; outcome = QStringLiteral("ok"); }, Qt::QueuedConnection);
        connect(&core, &ApplicationCore::novelImportFailed, this,
                [&](const QString &m) { done = true; outcome = m; }, Qt::QueuedConnection);
        // The peak is reset just before the import, so the reported peak and its growth belong to
        // the import alone.
        resetPeakMemory();
        qint64 rssBefore = peakMemoryKiB();
        QElapsedTimer timer;
        timer.start();
        core.importNovel(path);
        // Waits up to 600,000 ms (ten minutes), processing events, until one of the two signals
        // has arrived.
        QVERIFY(QTest::qWaitFor([&] { return done; }, 600000));
        const qint64 importMs = timer.elapsed();
        QCOMPARE(outcome, QStringLiteral("ok"));
        qInfo("import: %lld ms, peak RSS %lld MiB (+%lld MiB over the start)", importMs,
              peakMemoryKiB() / 1024, (peakMemoryKiB() - rssBefore) / 1024);
        // The floor stores one chunk per paragraph; the import one per styled run.
        QSqlQuery rows(DatabaseConnection::database());
        // A single query returns all three counts in one row.
        rows.exec(QStringLiteral("SELECT (SELECT count(*) FROM unified_paragraph), "
                                 "(SELECT count(*) FROM unified_chunk), (SELECT count(*) FROM chapter_info)"));
        if (rows.next())
            qInfo("import stored %d paragraphs, %d chunks, %d chapters", rows.value(0).toInt(),
                  rows.value(1).toInt(), rows.value(2).toInt());

        // The peak is reset again so the floor's figure is its own. The floor writes into the same
        // database, after the import's rows.
        resetPeakMemory();
        rssBefore = peakMemoryKiB();
        timer.restart();
        QVERIFY(floorImport(path));
        const qint64 floorMs = timer.elapsed();
        qInfo("floor: %lld ms, peak RSS %lld MiB (+%lld MiB); import / floor = %.2f", floorMs,
              peakMemoryKiB() / 1024, (peakMemoryKiB() - rssBefore) / 1024, double(importMs) / floorMs);

        const QString convert = QStandardPaths::findExecutable(QStringLiteral("ebook-convert"));
        // Without calibre the row still passes; only the reference figure is missing.
        if (convert.isEmpty()) {
            qInfo("ebook-convert not installed: calibre reference skipped");
            return;
        }
        QProcess process;
        timer.restart();
        process.start(convert, {path, env.root() + QStringLiteral("/book.txt")});
        // Waits up to 1,800,000 ms, the same figure the suggested QTEST_FUNCTION_TIMEOUT allows.
        // The exit code is only logged.
        process.waitForFinished(1800000);
        const qint64 calibreMs = timer.elapsed();
        qInfo("ebook-convert book.fb2 book.txt: %lld ms (exit %d); calibre / import = %.1f", calibreMs,
              process.exitCode(), double(calibreMs) / importMs);
    }

    void linkTargets_data()
    {
        QTest::addColumn<int>("size");
        for (int n : {20000, 100000})
            QTest::addRow("%d links and notes", n) << n;
    }

    void linkTargets()
    {
        QFETCH(int, size);
        TestEnvironment env;
        QVERIFY(env.openDatabase());
        // Writes the chosen shape and then times only the import, each with a fresh
        // ApplicationCore. It returns -1 when the write fails or the outcome is not "ok", and the
        // time is clamped to at least 1 ms so the ratio below never divides by zero.
        const auto timed = [&](bool links) {
            const QString path = env.root() + (links ? QStringLiteral("/links.fb2") : QStringLiteral("/plain.fb2"));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(fb2LinkShape(size, links)) < 0)
                return qint64(-1);
            file.close();
            ApplicationCore core;
            QElapsedTimer timer;
            timer.start();
            const QString outcome = importOutcomeNoPolling(core, path, 600000);
            return outcome == QLatin1String("ok") ? qMax<qint64>(timer.elapsed(), 1) : qint64(-1);
        };
        // The plain shape runs first, then the shape with links, both in the same environment.
        const qint64 plainMs = timed(false);
        const qint64 ms = timed(true);
        QVERIFY(plainMs > 0 && ms > 0);
        const double ratio = double(ms) / double(plainMs);
        qInfo("links and notes %lld ms, plain %lld ms, ratio %.2f", ms, plainMs, ratio);
        // The links shape may take at most 1.5 times the plain one. For example, a plain run of
        // 200 ms allows up to 300 ms.
        QVERIFY2(ratio <= 1.5, qPrintable(QStringLiteral("%1 ms, ratio %2").arg(ms).arg(ratio)));
    }
};

QTEST_MAIN(BenchFb2Import)
#include "bench_fb2import.moc"
