/*
 * Tests how a file handed to the program from outside reaches ApplicationCore. openExternalFile
 * turns a path or file URL into a local path and a book id, then either offers the book for import
 * or opens it when the library holds that id, writing pending keys under BOOK_STATE in the
 * settings file. FileOpenFilter and handleOpenRequest pass a request on only from the event loop,
 * and drop it when no core exists at that moment. commandLineBook resolves a command-line
 * argument, and the real program is run with one to see it arrive. Each test gets a fresh
 * TestEnvironment with an open database from init, and cleanup restores the working folder before
 * deleting it.
 */
#include "applicationcore.h"
#include "childprocess.h"
#include "databaseconnection.h"
#include "dbtestutils.h"
#include "fileopenfilter.h"
#include "keys.h"
#include "noveldao.h"
#include "novelinfo.h"
#include "paths.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// What the settings file holds under BOOK_STATE (read from the file itself).
QString bookState(const QString &key)
{
    // A new QSettings object on each call reads the file, so the value is whatever the core had
    // written by the time of the call.
    QSettings settings(Paths::settingsFile(), QSettings::NativeFormat);
    return settings.value(QStringLiteral("BOOK_STATE/") + key).toString();
}

// Unlike bookState, this tells a key never written from one holding an empty string, which the
// tests need to prove a key absent.
bool hasBookState(const QString &key)
{
    QSettings settings(Paths::settingsFile(), QSettings::NativeFormat);
    return settings.contains(QStringLiteral("BOOK_STATE/") + key);
}

bool addNovel(const QString &id)
{
    // Only the id matters to the core's library lookup here; the NovelInfo is freed once the
    // insert's result is known.
    const std::unique_ptr<NovelInfo> novel(DbTestUtils::newNovel(id, QStringLiteral("书")));
    return NovelDao().insert(novel.get());
}

// Returns once the event loop has run every timer due within ms from now,
// however late a busy machine runs them: a timer of ms set after them fired.
bool timersDueWithin(int ms)
{
    // The lambda flips fired when the timer of ms runs; qWaitFor keeps the event loop turning
    // until then, giving up after 60 s.
    bool fired = false;
    QTimer::singleShot(ms, Qt::PreciseTimer, [&fired] { fired = true; });
    return QTest::qWaitFor([&fired] { return fired; }, 60000);
}

// Lets the test call the filter directly.
class ProbeFilter : public FileOpenFilter
{
public:
    using FileOpenFilter::eventFilter;
};

}

class TestFileOpen : public QObject
{
    Q_OBJECT

private:
    // Owned: made in init and deleted in cleanup, so no test sees another's settings or database.
    TestEnvironment *m_env = nullptr;
    // Restored in cleanup, because enterFolder changes the process's current folder for every
    // later test.
    QString m_startFolder;

    // Works in a folder of the test's own below its root.
    QString enterFolder(const QString &relative)
    {
        const QString folder = m_env->root() + QLatin1Char('/') + relative;
        // Empty when either making or entering the folder fails; callers check for it.
        return QDir().mkpath(folder) && QDir::setCurrent(folder) ? QDir::currentPath() : QString();
    }

    // Runs the real program with a QML root that quits once the core has
    // reported the hand-over (or after a long fallback delay).
    QString runApp(const QStringList &args)
    {
        {
            // The inner scope destroys the QSettings object, and with it writes the value to the
            // file, before the child process starts.
            QSettings settings(Paths::settingsFile(), QSettings::NativeFormat);
            settings.setValue(QStringLiteral("APP_SETTING/LOG_LEVEL"), 1);
        }
        // The QML root quits on either core signal, or after 20 s if neither comes; only the
        // child's log is kept.
        return ChildProcess::runApp(*m_env, QStringLiteral(APP_PATH),
                                    "import QtQuick 2.6\n"
                                    "import com.quillora.applicationcore 1.0\n"
                                    "Item {\n"
                                    "  ApplicationCore {\n"
                                    "    id: core\n"
                                    "    onExternalFileReady: core.quitApplication()\n"
                                    "    onExternalFileNeedsImport: core.quitApplication()\n"
                                    "  }\n"
                                    "  Timer { interval: 20000; running: true; onTriggered: core.quitApplication() }\n"
                                    "}\n",
                                    args)
            .log;
    }

private slots:
    void init()
    {
        m_startFolder = QDir::currentPath();
        m_env = new TestEnvironment;
        QVERIFY(m_env->openDatabase());
    }

    void cleanup()
    {
        QDir::setCurrent(m_startFolder);
        delete m_env;
        m_env = nullptr;
    }

    void openExternalFile_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("localPath");
        // File URLs are decoded to local paths, a capitalised scheme is passed on as given, and a
        // path to no file is still accepted.
        QTest::newRow("plain path") << "/home/user/b.txt" << "/home/user/b.txt";
        QTest::newRow("file URL") << "file:///home/user/b.txt" << "/home/user/b.txt";
        QTest::newRow("percent-encoded URL") << "file:///home/user/%E4%B9%A6%20x.epub"
                                             << QStringLiteral("/home/user/书 x.epub");
        QTest::newRow("scheme in capitals is kept") << "FILE:///home/user/b.txt"
                                                    << "FILE:///home/user/b.txt";
        QTest::newRow("path of no file") << "/nowhere/at/all.fb2" << "/nowhere/at/all.fb2";
    }

    void openExternalFile()
    {
        QFETCH(QString, given);
        QFETCH(QString, localPath);
        const QString id = md5Hex(localPath);

        // Not in the library: offered for import.
        {
            // A core of its own for each half, so each pair of spies counts only that half's
            // signals.
            ApplicationCore core;
            QSignalSpy ready(&core, &ApplicationCore::externalFileReady);
            QSignalSpy needsImport(&core, &ApplicationCore::externalFileNeedsImport);
            core.openExternalFile(given);
            QCOMPARE(ready.count(), 0);
            QCOMPARE(needsImport.count(), 1);
            // The import signal carries the local path first, then the id.
            QCOMPARE(needsImport.first(), (QList<QVariant>{localPath, id}));
            QCOMPARE(bookState(QStringLiteral("PENDING_IMPORT_PATH")), localPath);
            QCOMPARE(bookState(QStringLiteral("PENDING_IMPORT_NOVELID")), id);
            QVERIFY(!hasBookState(QStringLiteral("PENDING_OPEN_BOOK")));
        }

        // In the library: opened at once; the import keys of before stay.
        QVERIFY(addNovel(id));
        {
            ApplicationCore core;
            QSignalSpy ready(&core, &ApplicationCore::externalFileReady);
            QSignalSpy needsImport(&core, &ApplicationCore::externalFileNeedsImport);
            core.openExternalFile(given);
            QCOMPARE(needsImport.count(), 0);
            QCOMPARE(ready.count(), 1);
            QCOMPARE(ready.first().first().toString(), id);
            QCOMPARE(bookState(QStringLiteral("PENDING_OPEN_BOOK")), id);
            // The import keys written by the first half are still there: opening a known book does
            // not clear them.
            QCOMPARE(bookState(QStringLiteral("PENDING_IMPORT_PATH")), localPath);
        }
    }

    void fileOpenEventIsDeliveredLater_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("path") << "/home/user/b.txt";
        QTest::newRow("URL") << "file:///home/user/b.txt";
    }

    void fileOpenEventIsDeliveredLater()
    {
        QFETCH(QString, file);
        ApplicationCore core;
        QSignalSpy needsImport(&core, &ApplicationCore::externalFileNeedsImport);
        FileOpenFilter filter;
        // Installed only around sendEvent and removed before the event loop runs, so the later
        // delivery does not rest on the filter staying installed.
        qApp->installEventFilter(&filter);

        QFileOpenEvent event(file);
        // sendEvent returns true because the filter reports the open event as handled.
        QVERIFY(QCoreApplication::sendEvent(qApp, &event));
        qApp->removeEventFilter(&filter);
        // Nothing yet: the delivery waits for the event loop.
        QCOMPARE(needsImport.count(), 0);
        QVERIFY(!hasBookState(QStringLiteral("PENDING_IMPORT_PATH")));

        const QString path = QStringLiteral("/home/user/b.txt");
        // QTRY_COMPARE turns the event loop until the delivery lands; both rows end with the same
        // plain path.
        QTRY_COMPARE(bookState(QStringLiteral("PENDING_IMPORT_PATH")), path);
        QCOMPARE(bookState(QStringLiteral("PENDING_IMPORT_NOVELID")), md5Hex(path));
        QCOMPARE(needsImport.count(), 1);
    }

    void filterPassesOtherEventsAndSwallowsEmptyNames()
    {
        ApplicationCore core;
        QSignalSpy needsImport(&core, &ApplicationCore::externalFileNeedsImport);
        ProbeFilter filter;

        QEvent other(QEvent::User);
        // Events other than file opens are not swallowed.
        QVERIFY(!filter.eventFilter(&core, &other));
        QEvent show(QEvent::Show);
        QVERIFY(!filter.eventFilter(&core, &show));

        QFileOpenEvent empty{QString()};
        // An open event with no name is swallowed, yet the half-second wait shows nothing is ever
        // delivered for it.
        QVERIFY(filter.eventFilter(&core, &empty));
        QTest::qWait(500);
        QCOMPARE(needsImport.count(), 0);
        QVERIFY(!hasBookState(QStringLiteral("PENDING_IMPORT_PATH")));
    }

    void requestWaitsForTheCore()
    {
        // The core appears after the hand-off but before the delivery.
        handleOpenRequest(QStringLiteral("file:///tmp/late.txt"));
        // The request was handed off with no core; one made before the event loop turns still
        // receives it.
        auto *core = new ApplicationCore;
        QTRY_COMPARE(bookState(QStringLiteral("PENDING_IMPORT_PATH")), QStringLiteral("/tmp/late.txt"));
        delete core;
    }

    void requestWithoutCoreIsDropped()
    {
        handleOpenRequest(QStringLiteral("/tmp/early.txt"));
        // By the time this returns, the request's delivery time has passed with no core in
        // existence.
        QVERIFY(timersDueWithin(600));
        // A core made after the delivery time does not receive it.
        ApplicationCore core;
        QTest::qWait(100);
        QVERIFY(!hasBookState(QStringLiteral("PENDING_IMPORT_PATH")));

        // Nor does a core destroyed before the delivery leave anything behind.
        auto *gone = new ApplicationCore;
        handleOpenRequest(QStringLiteral("/tmp/gone.txt"));
        // Deleted before the event loop turns, so the delivery finds no core.
        delete gone;
        QVERIFY(timersDueWithin(600));
        QVERIFY(!hasBookState(QStringLiteral("PENDING_IMPORT_PATH")));
    }

    // "<here>" stands for the working folder, "start/here"; "link" there
    // leads to "away/target". opens: the folder of the file the path
    // reaches, as the shell would open it.
    void commandLineBookPath_data()
    {
        // Each book.epub written below holds its folder's last name, so reading the reached file
        // tells which folder the path led to.
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("book");
        QTest::addColumn<QString>("opens");
        QTest::newRow("relative") << "book.epub" << "<here>/book.epub" << "here";
        // No book.epub exists in that subfolder, so nothing is expected to open.
        QTest::newRow("in a subfolder") << QStringLiteral("书/第一卷.epub") << QStringLiteral("<here>/书/第一卷.epub") << "";
        QTest::newRow("dot") << "./book.epub" << "<here>/book.epub" << "here";
        QTest::newRow("parent") << "../book.epub" << "<here>/../book.epub" << "start";
        // Kept as spelt, the kernel follows link to away/target and then goes up to away; folding
        // "link/.." away as text would reach start/here instead.
        QTest::newRow("through a link") << "link/../book.epub" << "<here>/link/../book.epub" << "away";
        // "./" and doubled slashes go, but ".." after the link stays, so the path still reaches
        // away.
        QTest::newRow("dots and doubled slashes") << "./link//./../book.epub" << "<here>/link/../book.epub" << "away";
        QTest::newRow("absolute, as spelt") << "/home/user/./b//c.txt" << "/home/user/./b//c.txt" << "";
        QTest::newRow("file URL") << "file:///home/user/%E4%B9%A6.txt" << "file:///home/user/%E4%B9%A6.txt" << "";
        QTest::newRow("nothing") << "" << "" << "";
    }

    void commandLineBookPath()
    {
        QFETCH(QString, argument);
        QFETCH(QString, book);
        QFETCH(QString, opens);
        const QString here = enterFolder(QStringLiteral("start/here"));
        // Both folders are made, each by entering it, then the test returns to start/here.
        QVERIFY(!here.isEmpty() && !enterFolder(QStringLiteral("away/target")).isEmpty() && QDir::setCurrent(here));
        QVERIFY(QFile::link(m_env->root() + QStringLiteral("/away/target"), here + QStringLiteral("/link")));
        for (const QString folder : {"start/here", "start", "away"}) {
            QFile file(m_env->root() + '/' + folder + QStringLiteral("/book.epub"));
            // Writes "here", "start" and "away" into the three books.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(folder.section('/', -1).toLatin1()) > 0);
        }
        book.replace(QLatin1String("<here>"), here);
        QCOMPARE(commandLineBook(argument), book);
        QFile file(book);
        // When opens is empty the file may not exist; readAll on an unopened file gives an empty
        // string, matching it.
        QVERIFY(opens.isEmpty() || file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(file.readAll()), opens);
    }

    void commandLineBookReachesTheCore_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("inLibrary");
        QTest::addColumn<QString>("path");
        const QString book = QStringLiteral("/home/user/书.txt");
        QTest::newRow("URL of a new book") << "file:///home/user/%E4%B9%A6.txt" << false << book;
        QTest::newRow("path of a known book") << book << true << book;
        QTest::newRow("relative path of a new book")
            << QStringLiteral("user/书.txt") << false << QStringLiteral("<here>/user/书.txt");
    }

    void commandLineBookReachesTheCore()
    {
        QFETCH(QString, argument);
        QFETCH(bool, inLibrary);
        QFETCH(QString, path);
        // The program starts in the folder the test works in.
        path.replace(QLatin1String("<here>"), enterFolder(QStringLiteral("home")));
        const QString id = md5Hex(path);
        if (inLibrary)
            QVERIFY(addNovel(id));
        // The test's own connection is closed before the program runs in the same environment.
        TestEnvironment::closeDatabase();

        const QString log = runApp({argument});
        // The log quotes the path the core received, so this checks the resolved path, not the raw
        // argument.
        QVERIFY2(log.contains(QStringLiteral("[FileOpen] 外部打开: \"") + path + QLatin1Char('"')),
                 qPrintable(log));
        if (inLibrary) {
            QCOMPARE(bookState(QStringLiteral("PENDING_OPEN_BOOK")), id);
            // The environment is fresh for each row, so no import key can be left over from
            // another.
            QVERIFY(!hasBookState(QStringLiteral("PENDING_IMPORT_PATH")));
        } else {
            QCOMPARE(bookState(QStringLiteral("PENDING_IMPORT_PATH")), path);
            QCOMPARE(bookState(QStringLiteral("PENDING_IMPORT_NOVELID")), id);
            QVERIFY(!hasBookState(QStringLiteral("PENDING_OPEN_BOOK")));
        }
        // The delivery came after the event loop had started, i.e. after the
        // last start-up line.
        QVERIFY(log.indexOf(QStringLiteral("[FileOpen] 命令行参数:"))
                < log.indexOf(QStringLiteral("[FileOpen] 外部打开:")));
    }
};

QTEST_MAIN(TestFileOpen)
#include "tst_fileopen.moc"
