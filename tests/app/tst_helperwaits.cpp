// An import never waits on a helper for ever: whatever its helpers do at
// each wait (stopped before their exec or before their hello, silent, late,
// dead after an answer), the import ends with an outcome within its time,
// a helper's failure is said as the decoding's, never the book's, and
// quitting while it waits ends it within 2 s with nothing of the book stored.
// A helper is judged by its work, never by the clock: a slow one that works
// is waited for, and only what it spent itself is a verdict on a page.

#include "childprocess.h"
#include "confinement.h"
#include "coresession.h"
#include "databaseconnection.h"
#include "decodeservice.h"
#include "helperprocess.h"
#include "bookfolder.h"
#include "bookidentity.h"
#include "imagefixtures.h"
#include "importoutcome.h"
#include "pdfanswers.h"
#include "pdfclient.h"

#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

Q_DECLARE_METATYPE(DecodeService::Status)

namespace {

// What the tests let one import wait for helpers that do nothing.
constexpr int kImportWall = 4000 * DecodeWire::kSlowdown;

int books()
{
    QSqlQuery query(DatabaseConnection::database());
    return query.exec(QStringLiteral("SELECT COUNT(*) FROM novel_info")) && query.next() ? query.value(0).toInt()
                                                                                        : -1;
}

}

class TestHelperWaits : public QObject, private CoreSession
{
    Q_OBJECT

    // A PDF book of 8 pages of its own (its identity, verdict and refusals)
    // whose pages the stand-in draws as command says, its facts already
    // asked, as opening it does; empty when it could not be made.
    QString standinPdf(const QByteArray &command)
    {
        static int tag = 0;
        ++tag;
        DecodeService::setStillTime(1000 * DecodeWire::kSlowdown);
        const QString commands = env->root() + QStringLiteral("/commands");
        mark = env->root() + QStringLiteral("/mark%1").arg(tag);
        if (!Paths::writeFile(commands, command))
            return QString();
        qputenv("QUILLORA_STANDIN_COMMANDS", commands.toUtf8());
        qputenv("QUILLORA_STANDIN_MARK", mark.toUtf8());
        // The stand-in answers its pages 1 and 2 out of turn: those from 3 on are asked.
        qputenv("QUILLORA_STANDIN_PAYLOAD", "pages:8");
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        const QString path = Paths::dataLocation() + QStringLiteral("/faults-%1.pdf").arg(tag);
        if (!QDir().mkpath(Paths::dataLocation()) || !Paths::writeFile(path, "%PDF-1.4\n")
            || PdfClient::verdict(path) != PdfClient::Verdict::Held)
            return QString();
        // Its helper leaves: each row's first page starts one.
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        return path;
    }

    static DecodeService::Status drawPage(const QString &path, int page)
    {
        DecodeWire::PdfPart pdf;
        pdf.page = page;
        pdf.whole = QSize(200, 100);
        pdf.part = QRect(0, 0, 200, 100);
        return PdfClient::draw(path, pdf, DecodeWire::Policy()).status;
    }

    // The stand-in's mark for the book made last.
    QString mark;

private slots:
    void initTestCase() { DecodeService::Budget::setImportStillMilliseconds(kImportWall); }
    void init() { QVERIFY(open()); }
    void cleanup()
    {
        DecodeService::setStillTime(3000 * DecodeWire::kSlowdown);
        qunsetenv("QUILLORA_STANDIN_COMMANDS");
        Confinement::stopBeforeExecForTests(0);
        qunsetenv("QUILLORA_STANDIN_HELLO");
        qunsetenv("QUILLORA_STANDIN_MARK");
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
        close();
    }

    // page: what each page's request makes the stand-in do (a comic's page
    // bytes, a PDF page's text); book: a PDF book's facts; hello: how it
    // starts; stops: starts whose child stops before its exec. stored: the
    // import succeeds, else it fails as the decoding's, not the book's.
    void helperWaits_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QByteArray>("hello");
        QTest::addColumn<int>("stops");
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QByteArray>("book");
        QTest::addColumn<bool>("stored");

        QTest::newRow("PDF, undisturbed") << "pdf" << 3 << QByteArray() << 0 << QByteArray("good")
                                          << QByteArray("good") << true;
        QTest::newRow("PDF, a helper stopped before its exec") << "pdf" << 3 << QByteArray() << 1
                                                               << QByteArray("good") << QByteArray("good") << true;
        QTest::newRow("PDF, every helper stopped before its exec")
            << "pdf" << 3 << QByteArray() << 1000 << QByteArray("good") << QByteArray("good") << false;
        QTest::newRow("PDF, helpers stopped before their hello")
            << "pdf" << 3 << QByteArray("stop") << 0 << QByteArray("good") << QByteArray("good") << false;
        QTest::newRow("PDF, helpers never say hello") << "pdf" << 3 << QByteArray("silent") << 0
                                                      << QByteArray("good") << QByteArray("good") << false;
        QTest::newRow("PDF, facts never answered") << "pdf" << 3 << QByteArray() << 0 << QByteArray("good")
                                                   << QByteArray("silent") << false;
        QTest::newRow("PDF, facts answered late") << "pdf" << 3 << QByteArray() << 0 << QByteArray("good")
                                                  << QByteArray("late:300;good") << true;
        QTest::newRow("PDF, helpers die after each answer") << "pdf" << 3 << QByteArray() << 0
                                                            << QByteArray("die-after") << QByteArray("die-after")
                                                            << true;
        QTest::newRow("CBZ, undisturbed") << "cbz" << 20 << QByteArray() << 0 << QByteArray("good") << QByteArray()
                                          << true;
        QTest::newRow("CBZ of 3,000 pages, never answered") << "cbz" << 3000 << QByteArray() << 0
                                                            << QByteArray("silent") << QByteArray() << false;
        QTest::newRow("CBZ, helpers stopped before their hello")
            << "cbz" << 20 << QByteArray("stop") << 0 << QByteArray("good") << QByteArray() << false;
        QTest::newRow("CBZ, helpers die after each answer") << "cbz" << 20 << QByteArray() << 0
                                                            << QByteArray("die-after") << QByteArray() << true;
    }
    void helperWaits()
    {
        QFETCH(QString, format);
        QFETCH(int, pages);
        QFETCH(QByteArray, hello);
        QFETCH(int, stops);
        QFETCH(QByteArray, page);
        QFETCH(QByteArray, book);
        QFETCH(bool, stored);
        QString path;
        if (format == QLatin1String("pdf")) {
            path = copyTestBook(QStringLiteral("pdf/outline.pdf"), QStringLiteral("book.pdf"));
            qputenv("QUILLORA_STANDIN_PAYLOAD", book);
            qputenv("QUILLORA_STANDIN_TEXT", page);
        } else {
            QVector<FixtureEntry> entries;
            for (int i = 0; i < pages; ++i)
                entries.append({QByteArray("p") + QByteArray::number(10000 + i) + ".png",
                                page + ' ' + QByteArray::number(i)});
            path = env->root() + QStringLiteral("/book.") + format;
            QVERIFY(writeZip(path, entries));
        }
        qputenv("QUILLORA_STANDIN_HELLO", hello);
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        Confinement::stopBeforeExecForTests(stops);
        QElapsedTimer timer;
        timer.start();
        const QString outcome = importOutcome(*core, path, 60000 * DecodeWire::kSlowdown);
        // Its time to wait, and a few seconds of the import's own work.
        QVERIFY2(timer.elapsed() < kImportWall + 10000 * DecodeWire::kSlowdown,
                 qPrintable(QString::number(timer.elapsed())));
        QVERIFY(outcome != QLatin1String("timeout"));
        if (stored) {
            QCOMPARE(outcome, QStringLiteral("ok"));
            QCOMPARE(books(), 1);
        } else {
            // For now (its pictures, or the archive the helper reads), or for
            // the session once its helpers died too often.
            QVERIFY2(outcome.contains(QStringLiteral("暂时无法解码")) || outcome.contains(QStringLiteral("暂时无法读取"))
                         || outcome.contains(QStringLiteral("解码失败")),
                     qPrintable(outcome));
            QCOMPARE(books(), 0);
        }
        if (stored)
            return;

        // The same import again, and the program quits while it waits.
        Confinement::stopBeforeExecForTests(stops);
        core->importNovel(path);
        QTest::qWait(700);
        timer.restart();
        core.reset();
        QVERIFY2(timer.elapsed() < 2000 * DecodeWire::kSlowdown, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(books(), 0);
        // Every helper and launcher is gone, whatever state it was in (later
        // under a sanitizer, as every wait on a helper is).
        QTRY_VERIFY_WITH_TIMEOUT(ChildProcess::ownChildren().isEmpty(), 5000 * DecodeWire::kSlowdown);
    }

    // The pages of a PDF book drawn through the client the reader's pages
    // go through, as their helper does command on each of them, and the
    // first shown again. status: what the reader gets for each; starts:
    // helpers started for them (a retry starts another); again: started
    // when the first is shown again (0: its refusal is held); kept: the CPU
    // the first is kept refused at beside the book (0: nothing kept). A
    // helper that works, however slowly, is waited for; one stopped,
    // killed or that neither works nor answers is retried and is no
    // verdict; what crashes twice is refused for the session only; only
    // what spent more than its CPU is kept beside the book.
    void loadAndFaults_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<DecodeService::Status>("status");
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("again");
        QTest::addColumn<int>("kept");
        using S = DecodeService::Status;
        const int cpu = DecodeWire::kCpuMilliseconds;
        QTest::newRow("undisturbed") << QByteArray("good") << S::Done << 1 << 0 << 0;
        // 1.25 s of CPU at an eighth of a CPU: 10 s or more, what a request
        // could wait before.
        QTest::newRow("slow and steady, a page's work at an eighth of a CPU")
            << "steady:" + QByteArray::number(cpu * 5 / 8) + ";good" << S::Done << 1 << 0 << 0;
        QTest::newRow("answers late, within its still time") << QByteArray("late:300;good") << S::Done << 1 << 0 << 0;
        QTest::newRow("stopped once") << QByteArray("once:stop") << S::Done << 2 << 0 << 0;
        QTest::newRow("killed once") << QByteArray("once:kill") << S::Done << 2 << 0 << 0;
        QTest::newRow("stopped every time") << QByteArray("stop") << S::Unavailable << 4 << 2 << 0;
        QTest::newRow("killed every time, as by the kernel short of memory")
            << QByteArray("kill") << S::Unavailable << 4 << 2 << 0;
        QTest::newRow("never answers") << QByteArray("silent") << S::Unavailable << 4 << 2 << 0;
        QTest::newRow("crashes every time") << QByteArray("crash") << S::Failed << 4 << 0 << 0;
        QTest::newRow("over its CPU, by its own limit") << QByteArray("overcpu") << S::Refused << 2 << 0 << cpu;
        QTest::newRow("over its CPU, as the program counts it")
            << "burn:" + QByteArray::number(cpu * 2) + ";good" << S::Refused << 2 << 0 << cpu;
    }
    void loadAndFaults()
    {
        QFETCH(QByteArray, command);
        QFETCH(DecodeService::Status, status);
        QFETCH(int, starts);
        QFETCH(int, again);
        QFETCH(int, kept);
        const QString path = standinPdf(command);
        QVERIFY(!path.isEmpty());
        const auto draw = [&](int page) { return drawPage(path, page); };
        int before = HelperProcess::started();
        for (int page = 3; page < 5; ++page)
            QCOMPARE(draw(page), status);
        QCOMPARE(HelperProcess::started() - before, starts);
        before = HelperProcess::started();
        QCOMPARE(draw(3), status);
        QCOMPARE(HelperProcess::started() - before, again);
        PdfAnswers::Verdict verdict;
        QVERIFY(BookFolder::readVerdict(path, BookIdentity::ofPath(path), &verdict));
        QCOMPARE(verdict.costlyPages.value(3), kept);
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
    }

    // A page cancelled while its helper draws it (the reader turned on):
    // the caller stops waiting at once, but the helper, its book open, is
    // kept for the next page once its answer was read to its end and
    // dropped; one that stops meanwhile is ended, never given back; quitting
    // meanwhile leaves nothing; one whose answer is out of turn is ended
    // too. command: what the cancelled page's helper
    // does once it has it (the next pages are drawn at once); starts:
    // helpers started for the next page.
    void cancelledPage_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<int>("starts");
        QTest::newRow("drawing, then the next page") << QByteArray("once:late:400;good") << false << 0;
        QTest::newRow("drawing, then the program quits") << QByteArray("once:late:2000;good") << true << 0;
        QTest::newRow("stops while its answer is read") << QByteArray("once:late:400;stop") << false << 1;
        QTest::newRow("answers out of turn") << QByteArray("once:late:400;wide") << false << 1;
    }
    void cancelledPage()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, quits);
        QFETCH(int, starts);
        const QString path = standinPdf(command);
        QVERIFY(!path.isEmpty());
        const int before = HelperProcess::started();
        const auto budget = std::make_shared<DecodeService::Budget>(DecodeService::Budget::kTurnCpuMilliseconds);
        std::atomic<int> status{-1};
        std::unique_ptr<QThread> turn(QThread::create([&] {
            DecodeService::BudgetScope scope(budget);
            status = int(drawPage(path, 3));
        }));
        turn->start();
        // The helper has the page.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 5000 * DecodeWire::kSlowdown);
        const QVector<pid_t> drawing = HelperProcess::pids();
        budget->cancel();
        // Not waiting for the answer, which would be drawn.
        QTRY_VERIFY_WITH_TIMEOUT(turn->isFinished(), 5000 * DecodeWire::kSlowdown);
        QCOMPARE(status.load(), int(DecodeService::Status::Unavailable));
        if (quits) {
            {
                DecodeService::Quitting quitting;
                QCOMPARE(DecodeService::draining(), 0);
            }
            QTRY_VERIFY_WITH_TIMEOUT(ChildProcess::ownChildren().isEmpty(), 5000 * DecodeWire::kSlowdown);
            QCOMPARE(HelperProcess::running(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(DecodeService::draining(), 0, 10000 * DecodeWire::kSlowdown);
        QCOMPARE(drawPage(path, 4), DecodeService::Status::Done);
        QCOMPARE(HelperProcess::started() - before, 1 + starts);
        // One that stopped or answered out of turn is gone, not idle.
        if (starts > 0) {
            for (pid_t pid : drawing)
                QVERIFY(!HelperProcess::pids().contains(pid));
        }
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_DECODE_HELPER));
    }

    // A launcher whose answer comes later than the program waits for it, as
    // a descheduled one's does: held before its fork (it never made the
    // helper) or after it (it did, and the program never heard of it), once
    // or in its replacement too. The import is stored as undisturbed, and
    // no process is left that the program does not know: what the launcher
    // forked for a launch given up on is ended, its socket with it, and
    // never hears another helper's requests.
    void lateLauncher_data()
    {
        QTest::addColumn<QByteArray>("hello");
        QTest::addColumn<int>("holds");
        QTest::newRow("held before its fork") << QByteArray("launch-before:1500:1") << 1;
        QTest::newRow("held after its fork") << QByteArray("launch-after:1500:1") << 1;
        QTest::newRow("held after its fork, its replacement too") << QByteArray("launch-after:1500:2") << 2;
        QTest::newRow("held just past the wait, after its fork") << QByteArray("launch-after:1200:1") << 1;
    }
    void lateLauncher()
    {
        QFETCH(QByteArray, hello);
        QFETCH(int, holds);
#if defined(__SANITIZE_THREAD__)
        QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        // Each late launch costs its wait, a replacement's start and the
        // next launch: the import's own limit is not what is tried here.
        DecodeService::Budget::setImportStillMilliseconds(30000 * DecodeWire::kSlowdown);
        const QString mark = env->root() + QStringLiteral("/launches");
        qputenv("QUILLORA_STANDIN_MARK", QFile::encodeName(mark));
        qputenv("QUILLORA_STANDIN_HELLO", hello);
        // A path of its own: the stand-in at its usual path said a helper's
        // hello as a launcher before, for which its launchers are not used.
        const QString standin = env->root() + QStringLiteral("/launching-standin");
        QVERIFY(QFile::link(QStringLiteral(QUILLORA_STANDIN_HELPER), standin));
        DecodeService::setHelperPath(standin);
        QVector<FixtureEntry> entries;
        for (int i = 0; i < 12; ++i)
            entries.append({QByteArray("p") + QByteArray::number(100 + i) + ".png", "good " + QByteArray::number(i)});
        const QString path = env->root() + QStringLiteral("/book.cbz");
        QVERIFY(writeZip(path, entries));
        const QString outcome = importOutcome(*core, path, 60000 * DecodeWire::kSlowdown);
        DecodeService::Budget::setImportStillMilliseconds(kImportWall);
        qunsetenv("QUILLORA_STANDIN_MARK");
        QCOMPARE(outcome, QStringLiteral("ok"));
        QCOMPARE(books(), 1);
        // The launches were held as the row says.
        QCOMPARE(QFileInfo(mark).size(), qint64(holds));
        // Every child, ended or not, is a helper or launcher the program
        // knows: none it gave up on is left.
        const auto strays = [] {
            const QVector<pid_t> helpers = HelperProcess::pids();
            const QList<pid_t> launchers = Confinement::launchers();
            QStringList found;
            for (const auto &child : ChildProcess::ownChildren(true)) {
                if (!helpers.contains(pid_t(child.first)) && !launchers.contains(pid_t(child.first)))
                    found << QString::number(child.first);
            }
            return found;
        };
        QTRY_COMPARE(strays(), QStringList());
    }

    // A book imported before and imported again while its helper never
    // answers: quitting meanwhile takes at most 2 s, and leaves the book as
    // the first import stored it.
    void quitLeavesBookAsItWas()
    {
        const QString path = copyTestBook(QStringLiteral("pdf/outline.pdf"), QStringLiteral("again.pdf"));
        qputenv("QUILLORA_STANDIN_PAYLOAD", "pages:3");
        qputenv("QUILLORA_STANDIN_TEXT", "good");
        DecodeService::setHelperPath(QStringLiteral(QUILLORA_STANDIN_HELPER));
        QCOMPARE(importOutcome(*core, path), QStringLiteral("ok"));
        const auto stored = [] {
            QSqlQuery query(DatabaseConnection::database());
            QStringList rows;
            for (const QString &sql : {QStringLiteral("SELECT id, title, chapters_count FROM novel_info"),
                                       QStringLiteral("SELECT id, title FROM chapter_info ORDER BY id"),
                                       QStringLiteral("SELECT COUNT(*) FROM unified_paragraph")}) {
                if (!query.exec(sql))
                    return QStringList(QStringLiteral("failed: ") + sql);
                while (query.next())
                    rows << query.value(0).toString() + '|' + query.value(1).toString() + '|'
                            + query.value(2).toString();
            }
            return rows;
        };
        const QStringList before = stored();
        QCOMPARE(books(), 1);

        // Another edition in its place: nothing known of the first is used.
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append) && file.write("\n% another edition\n") > 0);
        file.close();
        qputenv("QUILLORA_STANDIN_PAYLOAD", "silent");
        qputenv("QUILLORA_STANDIN_TEXT", "silent");
        QString ended;
        connect(core.get(), &ApplicationCore::novelImportSucceeded, this, [&](const QString &m) { ended = m; });
        connect(core.get(), &ApplicationCore::novelImportFailed, this, [&](const QString &m) { ended = m; });
        core->importNovel(path);
        QTest::qWait(700);
        // It waits on the silent helper.
        QVERIFY2(ended.isEmpty(), qPrintable(ended));
        QElapsedTimer timer;
        timer.start();
        core.reset();
        QVERIFY2(timer.elapsed() < 2000 * DecodeWire::kSlowdown, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(stored(), before);
        QTRY_VERIFY_WITH_TIMEOUT(ChildProcess::ownChildren().isEmpty(), 5000 * DecodeWire::kSlowdown);
    }
};

QTEST_MAIN(TestHelperWaits)
#include "tst_helperwaits.moc"
