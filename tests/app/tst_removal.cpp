/*
 * Tests removing books and resetting the application: which rows and folders go, which foreign
 * folders a hand-edited data_dir never reaches, and what a later start finds after either task is
 * killed midway. For killed runs, the binary starts itself again through ChildProcess with
 * StopVariable set. main then runs runUntilStopped, which installs stopAt as
 * BookFolderStage::removalStep and sends SIGKILL when the named step is reached for the n-th time.
 * The parent snapshots rows with DbTestUtils::allRows and files with tree(), closes its database
 * for the child, then reopens and compares.
 */
#include "applicationcore.h"
#include "bookfolderstage.h"
#include "childprocess.h"
#include "logcapture.h"
#include "novelservice.h"
#include "chapterdao.h"
#include "chapterinfo.h"
#include "databaseconnection.h"
#include "keys.h"
#include "dbtestutils.h"
#include "importoutcome.h"
#include "noveldao.h"
#include "novelinfo.h"
#include "paths.h"
#include "readingrecorddao.h"
#include "readingrecordinfo.h"
#include "readprocessdao.h"
#include "readprocessinfo.h"
#include "testenvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int countRows(const QString &table, const QString &novelId)
{
    // novel_info is matched on its own id column; every other table is matched on novel_id.
    const QString column = table == QLatin1String("novel_info") ? QStringLiteral("id")
                                                                 : QStringLiteral("novel_id");
    return DbTestUtils::rowCount(table, column, novelId);
}

int rowsOfBook(const QString &novelId)
{
    // addBook puts one row in each of these four tables, so a whole book counts 4 and a removed
    // one counts 0.
    return countRows(QStringLiteral("novel_info"), novelId)
        + countRows(QStringLiteral("chapter_info"), novelId)
        + countRows(QStringLiteral("read_process_info"), novelId)
        + countRows(QStringLiteral("unified_paragraph"), novelId);
}

bool writeFile(const QString &path, const QByteArray &bytes = "x")
{
    // Parent folders are created first. The default content is the single byte "x". The result is
    // true only when every byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A book with every kind of row and a data folder holding a file.
NovelInfo *addBook(const QString &id, const QString &dataDir)
{
    // The caller owns the returned object. If the novel row cannot be inserted, it is returned
    // without any other rows or files.
    auto *novel = DbTestUtils::newNovel(id, id);
    novel->setDataDir(dataDir);
    if (!NovelDao().insert(novel))
        return novel;

    ChapterInfo chapter;
    chapter.setId(id + QStringLiteral("-c0"));
    chapter.setNovelId(id);
    chapter.setTitle(QStringLiteral("第一章"));
    chapter.setChapterIndex(0);
    // The vector holds a pointer to the stack chapter, which stays alive until batchInsert has
    // returned.
    QVector<ChapterInfo *> chapters{&chapter};
    ChapterDao().batchInsert(chapters);

    ReadProcessInfo process;
    process.setId(QStringLiteral("rp-") + id);
    process.setNovelId(id);
    process.setChapterId(chapter.id());
    process.setCreateTime(novel->createTime());
    process.setUpdateTime(novel->updateTime());
    ReadProcessDao().insert(&process);

    // The paragraph row is written with plain SQL. Its id "<id>-p0" is the one addWholeBook's
    // chunk refers to.
    QSqlQuery q(DatabaseConnection::database());
    q.prepare(QStringLiteral("INSERT INTO unified_paragraph (id, novel_id, chapter_id, para_index) "
                             "VALUES (:id, :nid, :cid, 0)"));
    q.bindValue(QStringLiteral(":id"), id + QStringLiteral("-p0"));
    q.bindValue(QStringLiteral(":nid"), id);
    q.bindValue(QStringLiteral(":cid"), chapter.id());
    q.exec();

    // With an empty dataDir no file is written anywhere. foreignFoldersSurvive relies on this
    // before it rewrites data_dir by hand.
    if (!dataDir.isEmpty())
        writeFile(dataDir + QStringLiteral("/cover.jpg"));
    return novel;
}

// Two 32-character hex ids shaped like book ids. removableDataDir uses the same id as its own
// folder name.
const QString BookId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString OtherId = QStringLiteral("fedcba9876543210fedcba9876543210");
// "<step>:<n>": a child process that removes the book and kills itself at
// the n-th time the removal reaches that step; "reset <step>:<n>" resets.
const char *const StopVariable = "QUILLORA_TEST_REMOVAL_STOP";

QString bookDir(const QString &id)
{
    // A book's own folder is its id, directly inside the data location.
    return Paths::dataLocation() + QLatin1Char('/') + id;
}

// Every entry below a folder, hidden ones too, with its bytes.
QMap<QString, QByteArray> tree(const QString &dir)
{
    // Maps each path relative to dir to its bytes. Entries that cannot be opened for reading, such
    // as folders, are recorded as "dir". Comparing two maps therefore catches any entry added,
    // removed or changed.
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        entries.insert(QDir(dir).relativeFilePath(path), file.open(QIODevice::ReadOnly) ? file.readAll() : "dir");
    }
    return entries;
}

// A book whose folder holds four entries and whose paragraph has a chunk.
NovelInfo *addWholeBook(const QString &id)
{
    // With addBook's cover.jpg, the folder's top level holds four entries: cover.jpg, book.epub,
    // images and zz.txt.
    NovelInfo *novel = addBook(id, bookDir(id));
    for (const char *name : {"book.epub", "images/p1.png", "images/p2.png", "zz.txt"})
        writeFile(bookDir(id) + QLatin1Char('/') + QLatin1String(name));
    // The chunk hangs off the paragraph "<id>-p0" rather than the book, so stoppedRemoval counts
    // it through para_id.
    DbTestUtils::execSql(QStringLiteral("INSERT INTO unified_chunk (id, para_id, chunk_index, text) "
                                        "VALUES ('%1-k0', '%1-p0', 0, 'x')").arg(id));
    return novel;
}

// Keeps the folder's entries from being deleted, or lets them be again:
// without write rights, or immutable for a process that has every right.
bool keepEntries(const QString &dir, bool keep)
{
    // For root, permission bits do not stop deletion, so the folder is made immutable with chattr
    // instead. A failing chattr returns false and the caller skips.
    if (::geteuid() == 0)
        return QProcess::execute(QStringLiteral("chattr"), {keep ? "+i" : "-i", dir}) == 0;
    // Owner read and execute are always set, and owner write only when releasing. Group and other
    // bits are cleared either way.
    return QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | (keep ? QFile::Permissions() : QFile::WriteOwner));
}

// Set by runUntilStopped and used only in the child process.
int s_stopsLeft = 0;
QByteArray s_stopStep;

void stopAt(const char *step)
{
    // Only calls naming the configured step count down. With "entry:3", the third call for "entry"
    // kills the process, and calls for other steps never do.
    if (s_stopStep == step && --s_stopsLeft == 0)
        ::kill(::getpid(), SIGKILL);
}

// Declared ahead because runUntilStopped calls it before its definition.
QVariant resetOutcome(ApplicationCore &core);

// The child: removes the book (or, after "reset ", resets) and is killed at
// the step; 0 when the task ended without reaching it.
int runUntilStopped(QByteArray stop)
{
    // Set before any path or database is used, since QStandardPaths builds its locations from
    // these names.
    QCoreApplication::setOrganizationName(QStringLiteral("com.tivex"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-Quillora"));
    // For "reset entry:3", the six-character prefix is stripped, the step becomes "entry" and the
    // count becomes 3.
    const bool reset = stop.startsWith("reset ");
    stop = stop.mid(reset ? 6 : 0);
    s_stopStep = stop.left(stop.indexOf(':'));
    s_stopsLeft = stop.mid(stop.indexOf(':') + 1).toInt();
    // Exit codes 2, 3 and 4 tell apart a database failure, a missing book and a task that never
    // finished. The parent expects a crash and prints the code otherwise.
    if (!DatabaseConnection::openAndMigrate())
        return 2;
    ApplicationCore core;
    QScopedPointer<NovelInfo> book(NovelDao().queryById(BookId));
    if (!book)
        return 3;
    // From here on, every step the removal or reset reports passes through stopAt.
    BookFolderStage::removalStep = stopAt;
    if (reset)
        return resetOutcome(core).isValid() ? 0 : 4;
    core.removeNovel({book.data()});
    // Removal runs asynchronously, so the child waits up to 20 seconds for the folder to vanish.
    // If the step is reached first, SIGKILL ends the wait.
    return QTest::qWaitFor([] { return !QFileInfo::exists(bookDir(BookId)); }, 20000) ? 0 : 4;
}

// The reset's answer, invalid when none came. It is sent from a worker
// thread, so it is taken through a queued receiver rather than a signal spy.
QVariant resetOutcome(ApplicationCore &core)
{
    QVariant outcome;
    QObject receiver;
    // The answer arrives from a worker thread. The queued connection runs the lambda on this
    // thread while qWaitFor processes events.
    QObject::connect(&core, &ApplicationCore::applicationResetFinished, &receiver,
                     [&](bool success) { outcome = success; }, Qt::QueuedConnection);
    core.resetApplication();
    // Waits up to 30 seconds. Returns the bool as a QVariant, or an invalid QVariant when nothing
    // arrived.
    return QTest::qWaitFor([&] { return outcome.isValid(); }, 30000) ? outcome : QVariant();
}

}

class TestRemoval : public QObject
{
    Q_OBJECT

private:
    // A new environment is created for each test function in init() and deleted in cleanup().
    TestEnvironment *m_env = nullptr;

private slots:
    void init()
    {
        m_env = new TestEnvironment;
        QVERIFY(m_env->openDatabase());
        // Tests write book folders and fonts into the data location, so it must exist first.
        QVERIFY(QDir().mkpath(Paths::dataLocation()));
    }

    void cleanup()
    {
        delete m_env;
        m_env = nullptr;
    }

    void removesRowsAndFolders()
    {
        const QString data = Paths::dataLocation();
        QScopedPointer<NovelInfo> a(addBook(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), data + QStringLiteral("/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
        QScopedPointer<NovelInfo> b(addBook(QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), data + QStringLiteral("/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")));
        QScopedPointer<NovelInfo> kept(addBook(QStringLiteral("cccccccccccccccccccccccccccccccc"), data + QStringLiteral("/cccccccccccccccccccccccccccccccc")));
        // A fully added book has one row in each of the four counted tables.
        QCOMPARE(rowsOfBook(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")), 4);
        {
            ReadingRecordInfo record;
            record.setId(QStringLiteral("a_1"));
            record.setNovelId(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
            record.setStartYear(2024);
            record.setStartMonth(3);
            record.setStartDay(5);
            QVERIFY(ReadingRecordDao().insert(&record));
            // 7200 seconds of reading gives the 2 hours checked after the removal.
            QVERIFY(ReadingRecordDao().updateDuration(QStringLiteral("a_1"), 7200));
        }

        ApplicationCore core;
        // Two books go in one call, while the third stays as a control.
        core.removeNovel({a.data(), b.data()});
        // Removal is asynchronous. Once the second book's folder is gone, the first is checked
        // without waiting.
        QTRY_VERIFY(!QFileInfo::exists(data + QStringLiteral("/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")));
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
        QCOMPARE(rowsOfBook(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")), 0);
        QCOMPARE(rowsOfBook(QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")), 0);
        QCOMPARE(rowsOfBook(QStringLiteral("cccccccccccccccccccccccccccccccc")), 4);
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/cccccccccccccccccccccccccccccccc/cover.jpg")));
        // Sessions of a removed book keep counting.
        QCOMPARE(core.getTotalReadingHours(), 2);
        QCOMPARE(core.getMonthlyPerBookStats(2024, 3).size(), 1);
    }

    // data_dir values edited by hand (the database browser) that must never be
    // deleted; a real book after them shows when the task has passed them.
    void foreignFoldersSurvive_data()
    {
        QTest::addColumn<QString>("kind");
        // Each kind names a folder beside or above the data location that a hand-edited data_dir
        // could point at.
        QTest::newRow("outside the data location") << "outside";
        QTest::newRow("the data location itself") << "location";
        QTest::newRow("the data location with a trailing slash") << "location/";
        QTest::newRow("escape through ..") << "dotdot";
        QTest::newRow("sibling sharing the name prefix") << "sibling";
        QTest::newRow("symbolic link to the outside") << "symlink";
        QTest::newRow("relative path") << "relative";
    }

    void foreignFoldersSurvive()
    {
        QFETCH(QString, kind);
        const QString data = Paths::dataLocation();
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QVERIFY(writeFile(outside.path() + QStringLiteral("/precious.txt")));
        // Guarded files: one in a temporary folder outside, a font inside the data location, one
        // in a sibling named with the location's path plus "-other", and a link inside the
        // location pointing outside.
        QVERIFY(writeFile(data + QStringLiteral("/font/user.ttf")));
        const QString sibling = data + QStringLiteral("-other");
        QVERIFY(writeFile(sibling + QStringLiteral("/precious.txt")));
        QVERIFY(QFile::link(outside.path(), data + QStringLiteral("/link")));

        QString dataDir;
        QString guarded;
        if (kind == QLatin1String("outside")) {
            dataDir = outside.path();
            guarded = outside.path() + QStringLiteral("/precious.txt");
        } else if (kind.startsWith(QLatin1String("location"))) {
            // "location" is eight characters, so kind.mid(8) is empty or, for the trailing-slash
            // row, "/".
            dataDir = data + kind.mid(8);
            guarded = data + QStringLiteral("/font/user.ttf");
        } else if (kind == QLatin1String("dotdot")) {
            QVERIFY(QDir().mkpath(data + QStringLiteral("/x")));
            // From data/x, going up twice reaches the data location's parent, where the sibling
            // folder lives.
            dataDir = data + QStringLiteral("/x/../../") + QFileInfo(sibling).fileName();
            guarded = sibling + QStringLiteral("/precious.txt");
        } else if (kind == QLatin1String("sibling")) {
            dataDir = sibling;
            guarded = sibling + QStringLiteral("/precious.txt");
        } else if (kind == QLatin1String("symlink")) {
            dataDir = data + QStringLiteral("/link");
            guarded = outside.path() + QStringLiteral("/precious.txt");
        } else if (kind == QLatin1String("relative")) {
            // The relative "rel" resolves against the current directory, which is set inside the
            // outside folder. The directory is restored after the removal.
            QVERIFY(QDir::setCurrent(outside.path()));
            QVERIFY(QDir().mkpath(QStringLiteral("rel")));
            QVERIFY(writeFile(outside.path() + QStringLiteral("/rel/precious.txt")));
            dataDir = QStringLiteral("rel");
            guarded = outside.path() + QStringLiteral("/rel/precious.txt");
        }

        // The book is added without a folder so that addBook writes no cover into a guarded place.
        // Its row is then deleted and inserted again with the crafted data_dir.
        QScopedPointer<NovelInfo> crafted(addBook(QStringLiteral("crafted"), QString()));
        QVERIFY(NovelDao().remove(QStringLiteral("crafted")));
        crafted->setDataDir(dataDir);
        QVERIFY(NovelDao().insert(crafted.data()));
        const QString realDir = data + QStringLiteral("/dddddddddddddddddddddddddddddddd");
        QScopedPointer<NovelInfo> real(addBook(QStringLiteral("dddddddddddddddddddddddddddddddd"), realDir));

        ApplicationCore core;
        // A warning tagged with removeNovel is expected for the crafted row and must not fail the
        // test.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^\\[ApplicationCore::removeNovel\\] ")));
        core.removeNovel({crafted.data(), real.data()});
        // The real book comes after the crafted one, so its folder vanishing shows the task has
        // passed the crafted entry.
        QTRY_VERIFY(!QFileInfo::exists(realDir));
        QDir::setCurrent(QDir::tempPath());

        QVERIFY2(QFileInfo::exists(guarded), qPrintable(guarded));
        QVERIFY(QFileInfo::exists(data));
        // The crafted book's rows go even though its folder is left alone.
        QCOMPARE(rowsOfBook(QStringLiteral("crafted")), 0);
        // The link and the sibling are removed by hand here.
        QFile::remove(data + QStringLiteral("/link"));
        QDir(sibling).removeRecursively();
    }

    // Only the book's own folder, named by its id directly in the location.
    void removableDataDir_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("removable");
        const QString own = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTest::newRow("own folder") << own << true;
        QTest::newRow("own folder with a trailing slash") << own + "/" << true;
        QTest::newRow("own folder through ..") << "x/../" + own << true;
        QTest::newRow("the fonts folder") << "font" << false;
        QTest::newRow("the fonts folder through ..") << "x/../font" << false;
        QTest::newRow("another book's folder") << "fedcba9876543210fedcba9876543210" << false;
        QTest::newRow("inside the own folder") << own + "/images" << false;
        QTest::newRow("own name one level down") << "x/" + own << false;
        QTest::newRow("the location") << "" << false;
        QTest::newRow("missing folder") << "00000000000000000000000000000000" << false;
    }

    void removableDataDir()
    {
        QFETCH(QString, relative);
        QFETCH(bool, removable);
        const QString own = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTemporaryDir root;
        const QString location = root.path() + QStringLiteral("/loc");
        // Creates the own folder with images, the fonts folder, the own name one level down, and
        // another book's folder. The all-zero id is never created.
        for (const QString &dir : {own + "/images", QStringLiteral("font"), "x/" + own,
                                   QStringLiteral("fedcba9876543210fedcba9876543210")})
            QVERIFY(QDir().mkpath(location + QLatin1Char('/') + dir));
        // The result is the canonical location path, a slash and the id, or an empty string. For
        // "x/../<own>", this is the canonical loc/<own>.
        const QString result =
            NovelService::removableDataDir(location + QLatin1Char('/') + relative, own, location);
        QCOMPARE(result, removable ? QFileInfo(location).canonicalFilePath() + "/" + own : QString());
        // A row whose id is no book id removes nothing, whatever it names.
        QVERIFY(NovelService::removableDataDir(location + QStringLiteral("/font"), "font", location).isEmpty());
    }

    void oddListEntries()
    {
        const QString data = Paths::dataLocation();
        // A book whose folder is already gone, an object without the
        // properties and a null entry: rows go, nothing else is touched.
        QScopedPointer<NovelInfo> gone(addBook(QStringLiteral("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"), data + QStringLiteral("/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee")));
        // This folder is deleted beforehand to stand for a book whose folder is already gone.
        QVERIFY(QDir(data + QStringLiteral("/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee")).removeRecursively());
        QObject plain;
        QScopedPointer<NovelInfo> last(addBook(QStringLiteral("ffffffffffffffffffffffffffffffff"), data + QStringLiteral("/ffffffffffffffffffffffffffffffff")));
        // A folder that no book names, which must stay.
        QVERIFY(writeFile(data + QStringLiteral("/other/file")));

        ApplicationCore core;
        // An empty list is accepted and does nothing.
        core.removeNovel({});
        // The plain QObject and the null entry are passed over. The last book's folder vanishing
        // shows the task reached the end of the list.
        core.removeNovel({gone.data(), &plain, nullptr, last.data()});
        QTRY_VERIFY(!QFileInfo::exists(data + QStringLiteral("/ffffffffffffffffffffffffffffffff")));
        QCOMPARE(rowsOfBook(QStringLiteral("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee")), 0);
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/other/file")));
    }

    // Wherever a removal stops, the next start finds the book whole (rows,
    // files, no mark) or wholly gone.
    void stoppedRemoval_data()
    {
        QTest::addColumn<QByteArray>("stop");
        QTest::addColumn<bool>("gone");
        // Steps up to the commit leave the book whole. From the commit on, the next start must
        // finish the removal.
        QTest::newRow("before the mark") << QByteArray("locking:1") << false;
        QTest::newRow("after the mark") << QByteArray("marked:1") << false;
        QTest::newRow("amid the row deletes") << QByteArray("rows:1") << false;
        QTest::newRow("after the commit") << QByteArray("committed:1") << true;
        QTest::newRow("at the folder's first entry") << QByteArray("entry:1") << true;
        // The numbers count "entry" steps within the removal, so these rows stop at different
        // points inside the folder.
        QTest::newRow("at a middle entry") << QByteArray("entry:3") << true;
        QTest::newRow("at the mark, the last entry") << QByteArray("entry:5") << true;
        QTest::newRow("after the mark went") << QByteArray("unmarked:1") << true;
    }

    void stoppedRemoval()
    {
        QFETCH(QByteArray, stop);
        QFETCH(bool, gone);
        // A second book is added so the test can show that an interrupted removal never spills
        // onto its neighbour.
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        QScopedPointer<NovelInfo> other(addWholeBook(OtherId));
        const QStringList rows = DbTestUtils::allRows();
        const QMap<QString, QByteArray> files = tree(bookDir(BookId));
        const QMap<QString, QByteArray> otherFiles = tree(bookDir(OtherId));
        // The snapshots are taken first. The database is then closed so the child can open and
        // lock it.
        TestEnvironment::closeDatabase();

        // The child is this same test binary. main sees StopVariable and runs runUntilStopped
        // instead of the tests.
        const ChildRun run = ChildProcess::run(*m_env, QCoreApplication::applicationFilePath(), {},
                                               {QLatin1String(StopVariable) + QLatin1Char('=') + QLatin1String(stop)});
        // SIGKILL gives a crash exit. Any other result reports the child's exit code and log.
        QVERIFY2(run.status == QProcess::CrashExit, qPrintable(QString::number(run.exitCode) + run.log));
        // After reopening, a core is constructed and destroyed at once, standing in for the next
        // start before anything is compared.
        QVERIFY(m_env->openDatabase());
        { ApplicationCore nextStart; }

        if (gone) {
            // The chunk is counted through its paragraph id, "<id>-p0".
            QCOMPARE(rowsOfBook(BookId) + DbTestUtils::rowCount("unified_chunk", "para_id", BookId + "-p0"), 0);
            QVERIFY(!QFileInfo::exists(bookDir(BookId)));
        } else {
            // Everything is compared: every row in the database and every file of the book.
            QCOMPARE(DbTestUtils::allRows(), rows);
            QCOMPARE(tree(bookDir(BookId)), files);
        }
        // The other book keeps its four rows and its files in every case.
        QCOMPARE(rowsOfBook(OtherId), 4);
        QCOMPARE(tree(bookDir(OtherId)), otherFiles);
        // The reader's next save brings no position back for a removed book.
        ApplicationCore().doReading(BookId, BookId + QStringLiteral("-c0"), 0, 7, 7, 0.5f);
        QCOMPARE(countRows(QStringLiteral("read_process_info"), BookId), gone ? 0 : 1);
    }

    // Wherever a reset stops, the next start finds the library as it was or
    // both locations gone, and the start after that keeps a new library.
    void stoppedReset_data()
    {
        QTest::addColumn<QByteArray>("stop");
        QTest::addColumn<bool>("reset");
        // Stopping before the mark leaves the library. Once the mark is written, any later stop
        // ends in a full reset.
        QTest::newRow("before the mark") << QByteArray("marking:1") << false;
        QTest::newRow("after the mark") << QByteArray("marked:1") << true;
        QTest::newRow("after the database") << QByteArray("database:1") << true;
        // The "entry" counts run through configuration and data entries, so these rows stop inside
        // and between the two locations.
        QTest::newRow("amid the configuration") << QByteArray("entry:2") << true;
        QTest::newRow("between the locations") << QByteArray("entry:3") << true;
        QTest::newRow("at the last data entry") << QByteArray("entry:5") << true;
    }

    void stoppedReset()
    {
        QFETCH(QByteArray, stop);
        QFETCH(bool, reset);
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        QScopedPointer<NovelInfo> other(addWholeBook(OtherId));
        // A font and a settings file give both locations content to lose.
        QVERIFY(writeFile(Paths::dataLocation() + QStringLiteral("/font/user.ttf")));
        QVERIFY(writeFile(Paths::settingsFile()));
        const QStringList rows = DbTestUtils::allRows();
        const QMap<QString, QByteArray> files = tree(Paths::dataLocation());
        TestEnvironment::closeDatabase();

        const ChildRun run = ChildProcess::run(*m_env, QCoreApplication::applicationFilePath(), {},
                                               {QLatin1String(StopVariable) + "=reset " + QLatin1String(stop)});
        QVERIFY2(run.status == QProcess::CrashExit, qPrintable(QString::number(run.exitCode) + run.log));
        // Called as a start would call it, before the database is reopened.
        ApplicationCore::finishInterruptedReset();
        QCOMPARE(QFileInfo::exists(Paths::settingsFile()), !reset);
        // tree() of a missing folder is an empty map, so a reset case expects the data location
        // gone.
        QCOMPARE(tree(Paths::dataLocation()), reset ? decltype(files)() : files);
        QVERIFY(m_env->openDatabase());
        QCOMPARE(DbTestUtils::allRows() == rows, !reset);

        // A second start must keep a settings file written after the first. The mark must not
        // linger and delete the new library.
        QVERIFY(writeFile(Paths::settingsFile()));
        ApplicationCore::finishInterruptedReset();
        QVERIFY(QFileInfo::exists(Paths::settingsFile()));
    }

    // Another process holds the write lock past the busy timeout: nothing goes.
    void heldWriteLockKeepsTheBook()
    {
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        const QStringList rows = DbTestUtils::allRows();
        const QMap<QString, QByteArray> files = tree(bookDir(BookId));
        sqlite3 *holder = nullptr;
        // A second SQLite connection opened directly on the same file.
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(DatabaseConnection::databaseFilePath()).constData(), &holder,
                                 SQLITE_OPEN_READWRITE, nullptr),
                 SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once and holds it until the rollback below.
        QCOMPARE(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // The worker's busy timeout is lowered to 200 ms so the removal gives up quickly. It is
        // restored to the constant afterwards.
        DatabaseConnection::setWorkerBusyTimeout(200);
        {
            LogCapture log;
            ApplicationCore core;
            core.removeNovel({book.data()});
            // Waits for the removal's failure warning. The log capture and the core end at the
            // closing brace.
            QTRY_VERIFY(!log.lines(QtWarningMsg).filter(QStringLiteral("删除书籍记录失败")).isEmpty());
        }
        DatabaseConnection::setWorkerBusyTimeout(DatabaseConnection::WorkerBusyTimeoutMs);
        // The lock is released before the comparisons read the database.
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        QCOMPARE(DbTestUtils::allRows(), rows);
        QCOMPARE(tree(bookDir(BookId)), files);
    }

    void resetDeletesBothLocations()
    {
        QScopedPointer<NovelInfo> book(addBook(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), Paths::dataLocation() + QStringLiteral("/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
        QVERIFY(writeFile(Paths::dataLocation() + QStringLiteral("/font/user.ttf")));
        QVERIFY(writeFile(Paths::settingsFile()));
        QVERIFY(QFileInfo::exists(DatabaseConnection::databaseFilePath()));
        // Something beside the two locations stays.
        QVERIFY(writeFile(m_env->dataHome() + QStringLiteral("/neighbour.txt")));

        ApplicationCore core;
        QCOMPARE(resetOutcome(core), QVariant(true));
        // The session goes on with a new, empty library, which the next start has.
        QCOMPARE(tree(Paths::configLocation()).keys().filter(QRegularExpression("^db(/novel_info\\.db.*|/library-id)?$")),
                 tree(Paths::configLocation()).keys());
        QVERIFY(!QFileInfo::exists(Paths::dataLocation()));
        QVERIFY(QFileInfo::exists(m_env->dataHome() + QStringLiteral("/neighbour.txt")));
        QVERIFY(DbTestUtils::allRows().isEmpty());
        const QString path = m_env->root() + QStringLiteral("/after.txt");
        QVERIFY(writeFile(path, "第一章\n正文\n"));
        // Importing works on the new library, and the book is still there after reopening, under
        // the id md5Hex(path).
        QCOMPARE(importOutcome(core, path), QStringLiteral("ok"));
        TestEnvironment::closeDatabase();
        QVERIFY(m_env->openDatabase());
        QCOMPARE(countRows(QStringLiteral("novel_info"), md5Hex(path)), 1);
    }

    // What stands at the mark's path and is not a regular file stops the
    // reset before anything goes, and is left there, as it is at a start.
    void resetMarkPath_data()
    {
        QTest::addColumn<QString>("kind");
        // Four things that are not a plain file of their own stand at the mark's path.
        for (const char *kind : {"FIFO", "folder", "link", "hard link"})
            QTest::newRow(kind) << kind;
    }
    void resetMarkPath()
    {
        QFETCH(QString, kind);
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        QVERIFY(writeFile(Paths::settingsFile()));
        // cleanPath drops any trailing slash, so ".reset" joins the folder's name: /x/config
        // becomes /x/config.reset, beside the folder rather than inside it.
        const QString mark = QDir::cleanPath(Paths::configLocation()) + QStringLiteral(".reset");
        const QString target = m_env->root() + QStringLiteral("/target");
        QVERIFY(writeFile(target + QStringLiteral("/inner.txt"), "kept"));
        // The hard-link case makes the mark a regular file that shares target/inner.txt's contents
        // and inode.
        if (kind == "FIFO")
            QCOMPARE(::mkfifo(QFile::encodeName(mark).constData(), 0600), 0);
        else if (kind == "folder")
            QVERIFY(writeFile(mark + QStringLiteral("/inner.txt"), "kept"));
        else if (kind == "link")
            QVERIFY(QFile::link(target, mark));
        else
            QCOMPARE(::link(QFile::encodeName(target + "/inner.txt").constData(), QFile::encodeName(mark).constData()), 0);
        const QStringList rows = DbTestUtils::allRows();
        const QMap<QString, QByteArray> files = tree(Paths::dataLocation());
        // Snapshot of the mark's kind, compared after the failed reset and the next start.
        const QFileInfo before(mark);
        {
            ApplicationCore core;
            QCOMPARE(resetOutcome(core), QVariant(false));
        }
        // The start after the refused reset must not act on what stands at the mark's path either.
        ApplicationCore::finishInterruptedReset();
        QCOMPARE(DbTestUtils::allRows(), rows);
        QCOMPARE(tree(Paths::dataLocation()), files);
        QVERIFY(QFileInfo::exists(Paths::settingsFile()));
        QCOMPARE(QFileInfo(mark).isDir(), before.isDir());
        QCOMPARE(QFileInfo(mark).isSymLink(), before.isSymLink());
        // The link's and hard link's target keeps its content.
        QCOMPARE(tree(target).value("inner.txt"), QByteArray("kept"));
    }

    // A mark deletes only the library it was armed for. When a reset stops
    // after writing it, a second program's book in that library, or a
    // library made after its database went, and its books, stay.
    void resetMarkNamesItsLibrary_data()
    {
        QTest::addColumn<bool>("sameLibrary");
        QTest::newRow("a book imported since the arming") << true;
        QTest::newRow("a library made after the database went") << false;
    }
    void resetMarkNamesItsLibrary()
    {
        QFETCH(bool, sameLibrary);
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        QVERIFY(writeFile(Paths::settingsFile()));
        const QStringList rows = DbTestUtils::allRows();
        const QString mark = QDir::cleanPath(Paths::configLocation()) + QStringLiteral(".reset");
        TestEnvironment::closeDatabase();
        // The child stops right after writing the mark. The mark is then a regular file and the
        // library is still whole.
        const ChildRun run = ChildProcess::run(*m_env, QCoreApplication::applicationFilePath(), {},
                                               {QLatin1String(StopVariable) + "=reset marked:1"});
        QVERIFY2(run.status == QProcess::CrashExit, qPrintable(QString::number(run.exitCode) + run.log));
        QVERIFY(QFileInfo(mark).isFile());
        QVERIFY(m_env->openDatabase());
        QCOMPARE(DbTestUtils::allRows(), rows);

        // Deletes the database with its WAL and SHM files and the library id, so reopening makes a
        // new library.
        if (!sameLibrary) {
            TestEnvironment::closeDatabase();
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::remove(DatabaseConnection::databaseFilePath() + suffix);
            QVERIFY(QFile::remove(DatabaseConnection::libraryIdPath()));
            QVERIFY(m_env->openDatabase());
        }
        // The other book is added to whichever library is current now.
        QScopedPointer<NovelInfo> other(addWholeBook(OtherId));
        const QStringList kept = DbTestUtils::allRows();
        const QMap<QString, QByteArray> keptFiles = tree(Paths::dataLocation());
        TestEnvironment::closeDatabase();
        ApplicationCore::finishInterruptedReset();
        QVERIFY(!QFileInfo::exists(mark));
        // With the same library, every file is expected to stay. With a new library, only entries
        // under BookId's folder go.
        QMap<QString, QByteArray> expected = keptFiles;
        for (const QString &key : keptFiles.keys()) {   // only the armed library's book goes
            if (!sameLibrary && key.startsWith(BookId))
                expected.remove(key);
        }
        QCOMPARE(tree(Paths::dataLocation()), expected);
        QVERIFY(m_env->openDatabase());
        // The rows are those of the current library, untouched in both cases.
        QCOMPARE(DbTestUtils::allRows(), kept);
    }

    // A reset either empties the library or leaves it as it was, says which
    // and names what stood in its way; the next start finds what it said.
    void resetSaysWhatItDid_data()
    {
        QTest::addColumn<QString>("blocked");   // what cannot be deleted or written
        QTest::addColumn<bool>("emptied");
        QTest::addColumn<QString>("message");   // %1: the path in the way
        // Shared by both mark rows. %1 is replaced with the mark's path.
        const QString notPlain = QStringLiteral("重置失败，书库保持原样：%1 不是普通文件，请删除它后再重置");
        QTest::newRow("nothing") << "" << true << "应用已重置，书库已清空";
        QTest::newRow("the library's folder") << "db" << false << "重置失败，书库保持原样：无法删除书库文件 %1";
        QTest::newRow("a book's folder") << "book" << true << "应用已重置，书库已清空，但有些文件无法删除：%1";
        QTest::newRow("a folder at the mark") << "mark folder" << false << notPlain;
        QTest::newRow("a link at the mark") << "mark link" << false << notPlain;
    }
    void resetSaysWhatItDid()
    {
        QFETCH(QString, blocked);
        QFETCH(bool, emptied);
        QFETCH(QString, message);
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        QVERIFY(writeFile(Paths::settingsFile()));
        const QStringList rows = DbTestUtils::allRows();
        const QMap<QString, QByteArray> files = tree(Paths::dataLocation());
        const QString mark = QDir::cleanPath(Paths::configLocation()) + QStringLiteral(".reset");
        QString inTheWay;
        QString locked;
        // "db" blocks the database folder. "book" blocks the images folder inside the book's
        // folder. The mark rows put a folder or a link at the mark.
        if (blocked == "db") {
            inTheWay = DatabaseConnection::databaseFilePath();
            locked = QFileInfo(inTheWay).path();
        } else if (blocked == "book") {
            inTheWay = bookDir(BookId);
            locked = inTheWay + QStringLiteral("/images");
        } else if (blocked == "mark folder") {
            inTheWay = mark;
            QVERIFY(QDir().mkpath(mark));
        } else if (blocked == "mark link") {
            inTheWay = mark;
            QVERIFY(QFile::link(m_env->root() + QStringLiteral("/elsewhere"), mark));
        }
        // Without a way to keep entries, the blocked rows cannot be tested here.
        if (!locked.isEmpty() && !keepEntries(locked, true))
            QSKIP("no way here to keep a folder's entries from being deleted");
        QVariant outcome;
        QString said;
        {
            ApplicationCore core;
            // The message is read before the core is destroyed at the closing brace.
            outcome = resetOutcome(core);
            said = core.getResetMessage();
        }
        // Rights are given back before the comparisons and the later cleanup.
        if (!locked.isEmpty())
            QVERIFY(keepEntries(locked, false));
        // The outcome is true only with nothing blocked. The "book" row empties the library yet
        // reports false.
        QCOMPARE(outcome, QVariant(blocked.isEmpty()));
        // For example, the "book" row expects its template with %1 replaced by the book's folder
        // path.
        QCOMPARE(said, message.contains(QLatin1String("%1")) ? message.arg(inTheWay) : message);

        TestEnvironment::closeDatabase();
        // The next start must find the state the message described.
        ApplicationCore::finishInterruptedReset();
        QVERIFY(m_env->openDatabase());
        QCOMPARE(QFileInfo::exists(Paths::settingsFile()), !emptied);
        if (emptied) {
            QVERIFY(DbTestUtils::allRows().isEmpty());
        } else {
            QCOMPARE(DbTestUtils::allRows(), rows);
            QCOMPARE(tree(Paths::dataLocation()), files);
        }
    }

    // Another copy of the program resets the library this one has listed:
    // the listed books are gone and none opens, and the session goes on with
    // the new library.
    void resetByAnotherCopy_data()
    {
        QTest::addColumn<bool>("watched");   // false: found at the next read, before any event
        QTest::newRow("seen as it happens") << true;
        QTest::newRow("found when the library is read") << false;
    }
    void resetByAnotherCopy()
    {
        QFETCH(bool, watched);
        // The list is read once so the core has books listed. The returned objects are freed with
        // qDeleteAll.
        QScopedPointer<NovelInfo> book(addWholeBook(BookId));
        ApplicationCore core;
        QList<QObject *> listed = core.getNovelList();
        QCOMPARE(listed.size(), 1);
        qDeleteAll(listed);
        QSignalSpy gone(&core, &ApplicationCore::libraryResetElsewhere);
        // "never" matches no step, so the child completes the reset and exits 0.
        const ChildRun run = ChildProcess::run(*m_env, QCoreApplication::applicationFilePath(), {},
                                               {QLatin1String(StopVariable) + "=reset never:1"});
        QVERIFY2(run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(run.log));
        // Only the watched case waits for the signal. Otherwise the reads below come before any
        // event is processed.
        if (watched)
            QTRY_VERIFY(!gone.isEmpty());
        listed = core.getNovelList();
        QVERIFY(listed.isEmpty());
        QVERIFY(!core.getNovelInfo(BookId));
        QVERIFY(core.getChaptersByNovelId(BookId).isEmpty());
        QVERIFY(core.getChapterIdsByNovelId(BookId).isEmpty());
        QVERIFY(core.openBookForReading(BookId, BookId + QStringLiteral("-c0"), 0, -1.0f, 20, 0, 360, 480,
                                        QStringLiteral("#000000"), QStringLiteral("#ffffff"), QString())
                    .isEmpty());
        // The core must come to see the library as current, and by then the signal has been
        // emitted in both cases.
        QTRY_VERIFY(DatabaseConnection::libraryIsCurrent());
        QVERIFY(!gone.isEmpty());
        const QString path = m_env->root() + QStringLiteral("/after.txt");
        QVERIFY(writeFile(path, "第一章\n正文\n"));
        // The session keeps working: an import after the reset lands in the new library.
        QCOMPARE(importOutcome(core, path), QStringLiteral("ok"));
        listed = core.getNovelList();
        QCOMPARE(listed.size(), 1);
        qDeleteAll(listed);
    }

    void resetWithNothingThere()
    {
        TestEnvironment::closeDatabase();
        // Both locations are removed entirely, and the reset still reports success.
        QVERIFY(QDir(Paths::configLocation()).removeRecursively());
        QVERIFY(QDir(Paths::dataLocation()).removeRecursively());
        ApplicationCore core;
        QCOMPARE(resetOutcome(core), QVariant(true));
    }

    void resetReportsWhatItCouldNotDelete()
    {
        // A folder inside the data location whose entries cannot be deleted.
        const QString locked = Paths::dataLocation() + QStringLiteral("/locked");
        QVERIFY(writeFile(locked + QStringLiteral("/inner.txt")));
        if (!keepEntries(locked, true))
            QSKIP("no way here to keep a folder's entries from being deleted");

        ApplicationCore core;
        const QVariant outcome = resetOutcome(core);
        QVERIFY(keepEntries(locked, false));
        // The reset reports false because of the locked folder.
        QCOMPARE(outcome, QVariant(false));
        // The library went all the same: the session has a new one.
        QVERIFY(DbTestUtils::allRows().isEmpty());
        QVERIFY(!QFileInfo::exists(Paths::settingsFile()));
    }

    void emptyLocationIsRefused()
    {
        QTemporaryDir cwd;
        QVERIFY(writeFile(cwd.path() + QStringLiteral("/keep.txt")));
        QVERIFY(QDir::setCurrent(cwd.path()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("resetApplication")));
        // An empty path must be refused without touching the current directory's contents.
        const bool removed = ApplicationCore::removeLocation(QString());
        QDir::setCurrent(QDir::tempPath());
        QVERIFY(!removed);
        QVERIFY(QFileInfo::exists(cwd.path() + QStringLiteral("/keep.txt")));
        // A path that does not exist counts as removed.
        QVERIFY(ApplicationCore::removeLocation(cwd.path() + QStringLiteral("/missing")));
    }

    void destroyingTheCoreStopsItsTasks()
    {
        const QString data = Paths::dataLocation();
        QList<NovelInfo *> books;
        QList<QObject *> list;
        // Forty books give the removal enough work to still be running when the core is deleted.
        for (int i = 0; i < 40; ++i) {
            books << addBook(QStringLiteral("b%1").arg(i), data + QStringLiteral("/b%1").arg(i));
            list << books.last();
        }
        auto *core = new ApplicationCore;
        core->removeNovel(list);
        // Both tasks are started, and the core is deleted right away.
        core->resetApplication();
        delete core;
        qDeleteAll(books);

        // Once the core is gone nothing runs any more: the folders left stay.
        const QStringList left = QDir(data).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // The folders left at deletion must be unchanged 300 ms later.
        QTest::qWait(300);
        QCOMPARE(QDir(data).entryList(QDir::Dirs | QDir::NoDotAndDotDot), left);
    }
};

int main(int argc, char **argv)
{
    // Both the child and the tests need the application object. The child branch returns before
    // qExec, so no test function runs in the child.
    QGuiApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(StopVariable))
        return runUntilStopped(qgetenv(StopVariable));
    TestRemoval test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_removal.moc"
