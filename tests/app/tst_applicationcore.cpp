/*
 * Exercises ApplicationCore and the services and DAOs beneath it, each test against a fresh
 * database that TestEnvironment opens in init and that cleanup removes. The core-level tests cover
 * several areas: the static instance pointer, the minute clock and its delay arithmetic, the
 * filter on the layout and render pools' signals, launchers started and ended around an opened
 * book, and file metadata. Service-level tests drive NovelService and ChapterService directly over
 * their DAOs and check stored rows through rowCount. A last test drives the core from QML and
 * checks that every object handed to JavaScript is destroyed once garbage is collected.
 */
#include "applicationcore.h"
#include "chapterdao.h"
#include "chapterinfo.h"
#include "chapterservice.h"
#include "childprocess.h"
#include "confinement.h"
#include "databaseconnection.h"
#include "dbtestutils.h"
#include "keys.h"
#include "logcapture.h"
#include "noveldao.h"
#include "novelinfo.h"
#include "novelservice.h"
#include "readprocessdao.h"
#include "readprocessinfo.h"
#include "testenvironment.h"
#include "transaction.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTimer>
#include <QtTest>

namespace {

NovelInfo *makeNovel(const QString &id, const QString &title)
{
    return DbTestUtils::newNovel(id, title);
}

// Builds a heap chapter that the caller owns. Its id is novelId, "-c" and the index, so book "n"
// at index 2 gives "n-c2". Its title number is index + 1, and its glyph count is 100 + index, so
// index 0 stores 100.
ChapterInfo *makeChapter(const QString &novelId, int index)
{
    auto *chapter = new ChapterInfo;
    chapter->setId(novelId + QStringLiteral("-c") + QString::number(index));
    chapter->setNovelId(novelId);
    chapter->setTitle(QStringLiteral("第%1章").arg(index + 1));
    chapter->setChapterIndex(index);
    chapter->setGlyphCount(100 + index);
    return chapter;
}

// Counts the objects it was shown and how many of them have been destroyed.
class LifeCounter : public QObject
{
    Q_OBJECT
public:
    int created = 0;
    int destroyed = 0;
    // Invokable so the QML script can pass it every list element. The lambda uses this counter as
    // its context object, so the connection goes away if the counter is destroyed first. Tracking
    // one object twice counts it twice.
    Q_INVOKABLE void track(QObject *object)
    {
        ++created;
        connect(object, &QObject::destroyed, this, [this] { ++destroyed; });
    }
};

using DbTestUtils::rowCount;

}

// Each private slot is a QtTest function, and init and cleanup run around every one, so no test
// sees rows written by another.
class TestApplicationCore : public QObject
{
    Q_OBJECT

private:
    // Owned; created by init and deleted by cleanup for every test function.
    TestEnvironment *m_env = nullptr;

private slots:
    void init()
    {
        m_env = new TestEnvironment;
        // A failing QVERIFY in init fails the test function about to run.
        QVERIFY(m_env->openDatabase());
    }

    void cleanup()
    {
        delete m_env;
        m_env = nullptr;
    }

    // instance() must be null with no core alive and point at the newest core after construction.
    // It becomes null again only when the core it points at is deleted.
    void instancePointerFollowsLifetime()
    {
        QCOMPARE(ApplicationCore::instance(), nullptr);
        auto *core = new ApplicationCore;
        QCOMPARE(ApplicationCore::instance(), core);
        // The pools are children, so QML-side lookups by type find them.
        QVERIFY(core->findChild<LayoutPool *>());
        QVERIFY(core->findChild<RenderPool *>());
        delete core;
        QCOMPARE(ApplicationCore::instance(), nullptr);

        // Each construction takes the pointer over; destroying an older core
        // leaves the newer one in place.
        auto *first = new ApplicationCore;
        auto *second = new ApplicationCore;
        QCOMPARE(ApplicationCore::instance(), second);
        delete first;
        QCOMPARE(ApplicationCore::instance(), second);
        delete second;
        QCOMPARE(ApplicationCore::instance(), nullptr);
    }

    // The clock's timeout is fired by hand instead of waiting up to a minute. The emitted HH:mm is
    // accepted if it matches either the time read just before or the time read just after, so
    // crossing a minute boundary during the call still passes.
    void minuteClockTicks()
    {
        ApplicationCore core;
        // Only direct children are searched, so timers owned by the pools or by deeper objects are
        // not counted.
        QList<QTimer *> clocks = core.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(clocks.size(), 1);
        QTimer *clock = clocks.first();
        QVERIFY(clock->isActive());
        // The first delay is whatever remains to the next minute, hence a range rather than an
        // exact value.
        QVERIFY(clock->interval() > 0 && clock->interval() <= 60000);

        QSignalSpy ticks(&core, &ApplicationCore::systemTimeUpdated);
        const QString before = QTime::currentTime().toString(QStringLiteral("HH:mm"));
        // Emitting the timeout signal through the meta-object runs the connected code
        // synchronously, so the spy holds its emission when the call returns.
        QVERIFY(QMetaObject::invokeMethod(clock, "timeout"));
        const QString after = QTime::currentTime().toString(QStringLiteral("HH:mm"));
        QCOMPARE(ticks.count(), 1);
        const QString shown = ticks.first().first().toString();
        QVERIFY2(shown == before || shown == after, qPrintable(shown));
        // The clock keeps running, aimed at the next whole minute.
        QVERIFY(clock->isActive());
        QVERIFY(clock->interval() > 0 && clock->interval() <= 60000);

        LogCapture log;
        // initAppTime logs one info line and adds a second direct-child timer rather than reusing
        // the first, taking the count from 1 to 2.
        core.initAppTime();
        QCOMPARE(log.lines(QtInfoMsg), QStringList{QStringLiteral("[ApplicationCore::initAppTime] 初始化应用时间")});
        clocks = core.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(clocks.size(), 2);
    }

    // With an empty database every query returns null or an empty list. Each one logs exactly one
    // info line naming its method and argument, in call order.
    void libraryQueriesOfUnknownBooks()
    {
        ApplicationCore core;
        LogCapture log;
        QCOMPARE(core.getNovelInfo(QStringLiteral("missing")), nullptr);
        QVERIFY(core.getChaptersByNovelId(QStringLiteral("missing")).isEmpty());
        QVERIFY(core.getChapterIdsByNovelId(QStringLiteral("missing")).isEmpty());
        QVERIFY(core.getNovelList().isEmpty());
        QCOMPARE(log.lines(QtInfoMsg),
                 (QStringList{QStringLiteral("[ApplicationCore::getNovelInfo] 查询小说信息： \"missing\""),
                              QStringLiteral("[ApplicationCore::getChaptersByNovelId] 查询小说的章节列表,小说id: \"missing\""),
                              QStringLiteral("[ApplicationCore::getChapterIdsByNovelId] 查询小说的章节编号列表,小说id: \"missing\""),
                              QStringLiteral("[ApplicationCore::getNovelList] 查询小说列表")}));
        // The metadata of a file offered for import is not logged.
        core.getFileMetadata(QStringLiteral("/nowhere/book.txt"));
        // The total stays at four, so getFileMetadata adds no captured message.
        QCOMPARE(log.count(), 4);
    }

    // Two books get identical rows and then one is removed, to show that removal reaches chapters,
    // paragraphs and chunks of that book and nothing of the other.
    void chapterServiceRemovesEveryRowOfTheBook()
    {
        ChapterDao chapters;
        UnifiedParagraphDao paragraphs;
        UnifiedChunkDao chunks;
        ChapterService service(&chapters, &paragraphs, &chunks);
        QVector<ChapterInfo *> owned;
        for (const QString &book : {QStringLiteral("gone"), QStringLiteral("kept")}) {
            QVector<ChapterInfo *> list{makeChapter(book, 0), makeChapter(book, 1)};
            owned += list;
            QVERIFY(service.replaceChapters(list, book));
            Paragraph paragraph;
            paragraph.kind = Paragraph::PlainTextBlock;
            TextChunk chunk;
            chunk.text = QStringLiteral("第一行\n第二行");
            paragraph.chunks = {chunk, chunk};
            // All paragraph and chunk inserts of one book run inside one Transaction, which must
            // commit before the next book starts.
            Transaction transaction(DatabaseConnection::database());
            for (ChapterInfo *chapter : list) {
                // Each chapter gets two paragraphs, and each returned paragraph id then gets both
                // chunks.
                const QVector<QString> ids = paragraphs.insertParagraphsLocked(book, chapter->id(), {paragraph, paragraph});
                QCOMPARE(ids.size(), 2);
                for (const QString &id : ids)
                    QVERIFY(chunks.insertChunks(id, paragraph.chunks));
            }
            QVERIFY(transaction.commit());
        }
        // The rows are already stored, so the chapter objects are freed before counting.
        qDeleteAll(owned);
        // 2 books × 2 chapters × 2 paragraphs × 2 chunks gives 16 chunk rows.
        QCOMPARE(rowCount(QStringLiteral("unified_chunk")), 16);

        QVERIFY(service.removeByNovelId(QStringLiteral("gone")));
        QCOMPARE(rowCount(QStringLiteral("chapter_info"), QStringLiteral("novel_id"), QStringLiteral("gone")), 0);
        QCOMPARE(rowCount(QStringLiteral("unified_paragraph"), QStringLiteral("novel_id"), QStringLiteral("gone")), 0);
        // No chunk is left behind without its paragraph.
        QCOMPARE(rowCount(QStringLiteral("unified_chunk")), 8);
        // Only the kept book's rows remain: 4 paragraphs and 2 chapters, alongside its 8 chunks.
        QCOMPARE(rowCount(QStringLiteral("unified_paragraph")), 4);
        QCOMPARE(rowCount(QStringLiteral("chapter_info")), 2);
        // Nothing left to remove is still a success.
        QVERIFY(service.removeByNovelId(QStringLiteral("gone")));
    }

    // The expected delay is 60000 minus the milliseconds already spent in the current minute, or a
    // whole minute when exactly on a boundary. For example, 12:34:56.789 is 56789 ms into its
    // minute, which leaves 3211. An invalid time also expects a whole minute.
    void delayToNextMinute_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<int>("delay");
        QTest::newRow("mid minute") << QTime(12, 34, 56, 789) << 3211;
        QTest::newRow("whole minute") << QTime(8, 0, 0, 0) << 60000;
        QTest::newRow("last millisecond of day") << QTime(23, 59, 59, 999) << 1;
        QTest::newRow("midnight") << QTime(0, 0, 0, 0) << 60000;
        QTest::newRow("invalid") << QTime() << 60000;
    }

    void delayToNextMinute()
    {
        QFETCH(QTime, time);
        QFETCH(int, delay);
        // An invalid time is passed as -1. Since only milliseconds since midnight go in, no real
        // clock is read, and the last millisecond of the day yields 1.
        QCOMPARE(ApplicationCore::delayToNextMinute(time.isValid() ? time.msecsSinceStartOfDay() : -1), delay);
    }

    // The pool signals are emitted directly, with a trailing generation. The core forwards only
    // those whose generation equals its current one, and drops that last argument.
    void poolSignalsOfOtherGenerationsAreDropped()
    {
        ApplicationCore core;
        auto *layout = core.findChild<LayoutPool *>();
        auto *render = core.findChild<RenderPool *>();
        QSignalSpy rendered(&core, &ApplicationCore::poolPageRendered);
        QSignalSpy ready(&core, &ApplicationCore::poolChapterLayoutReady);
        QSignalSpy located(&core, &ApplicationCore::poolStartPageLocated);

        // No book opened yet: the current generation is 0.
        emit render->pageRendered(QStringLiteral("c1"), 3, 1);
        emit layout->chapterLayoutReady(QStringLiteral("c1"), 9, 7);
        emit layout->startPageLocated(QStringLiteral("c1"), 2, 1);
        // Generation 1 against the core's 0: none of the three signals is forwarded.
        QCOMPARE(rendered.count() + ready.count() + located.count(), 0);

        emit render->pageRendered(QStringLiteral("c1"), 3, 0);
        emit layout->chapterLayoutReady(QStringLiteral("c1"), 9, 0);
        emit layout->startPageLocated(QStringLiteral("c1"), 2, 0);
        QCOMPARE(rendered.count(), 1);
        // The forwarded signals carry the chapter id and the number, without the generation.
        QCOMPARE(rendered.first(), (QList<QVariant>{QStringLiteral("c1"), 3}));
        QCOMPARE(ready.first(), (QList<QVariant>{QStringLiteral("c1"), 9}));
        QCOMPARE(located.first(), (QList<QVariant>{QStringLiteral("c1"), 2}));
    }

    // Opening a book never waits for its helper's libraries: the core
    // starts the launchers of the helpers its library's books need, and an
    // empty library's, whose first book is one to import, those of every
    // import.
    // No launcher starts with the program, whatever its library holds: a
    // book opened starts the launcher its pages need (a PDF's, a comic's;
    // any other book's starts with its first picture, text alone none),
    // and it leaves with the book.
    void startsTheLaunchersItsBooksNeed_data()
    {
        // types holds one file type per stored book, and opened is the type of the book to open,
        // empty for none. launched is the sorted list of executable names expected while that book
        // is open.
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QStringList>("launched");
        QTest::newRow("empty library") << QStringList() << QString() << QStringList();
        QTest::newRow("text alone, opened") << QStringList{"TXT"} << "TXT" << QStringList();
        QTest::newRow("a PDF, opened") << QStringList{"PDF"} << "PDF" << QStringList{"harbour-quillora-decode"};
        QTest::newRow("an EPUB, opened") << QStringList{"EPUB"} << "EPUB" << QStringList();
        QTest::newRow("a comic, opened") << QStringList{"CBZ"} << "CBZ" << QStringList{"harbour-quillora-picture"};
        QTest::newRow("a PDF, a comic and text, the text opened")
            << QStringList{"PDF", "CBZ", "TXT"} << "TXT" << QStringList();
        QTest::newRow("a PDF, a comic and text, the comic opened")
            << QStringList{"PDF", "CBZ", "TXT"} << "CBZ" << QStringList{"harbour-quillora-picture"};
    }
    void startsTheLaunchersItsBooksNeed()
    {
        QFETCH(QStringList, types);
        QFETCH(QString, opened);
        QFETCH(QStringList, launched);
#if defined(__SANITIZE_THREAD__)
        QSKIP("Under the thread sanitizer helpers start from nothing, without launchers.");
#endif
        // Maps each pid from Confinement::launchers to the file name its /proc exe link points at,
        // then sorts the names so that start order does not matter.
        const auto launchers = [] {
            QStringList found;
            // By the pids the program knows: a helper bears its launcher's
            // name for a moment after the fork.
            for (const pid_t pid : Confinement::launchers())
                found.append(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().section('/', -1));
            found.sort();
            return found;
        };
        // None left from before.
        Confinement::setLauncherIdleTime(0);
        QTRY_COMPARE(launchers(), QStringList());
        Confinement::setLauncherIdleTime(60000);
        NovelDao novels;
        // Books are stored as n0, n1 and so on in the order of types, which is how the opened
        // book's id is found below.
        for (int i = 0; i < types.size(); ++i) {
            QScopedPointer<NovelInfo> novel(makeNovel(QStringLiteral("n%1").arg(i), QStringLiteral("书")));
            novel->setFileType(types.at(i));
            QVERIFY(novels.insert(novel.data()));
        }
        ApplicationCore core;
        // The wait gives any launcher started at construction time a chance to appear before
        // asserting there is none.
        QTest::qWait(100);
        QCOMPARE(launchers(), QStringList());
        if (opened.isEmpty())
            return;
        // indexOf takes the first book of the opened type, so for PDF, CBZ, TXT with CBZ opened
        // the id is n1.
        const QString id = QStringLiteral("n%1").arg(types.indexOf(opened));
        // A stored chapter is inserted before opening, and opening must return a non-empty result.
        QScopedPointer<ChapterInfo> chapter(makeChapter(id, 0));
        ChapterDao chapters;
        QVERIFY(chapters.insert(chapter.data()));
        QVERIFY(!core.openBookForReading(id, chapter->id(), 0, -1.0f, 40, 0, 400, 600, "#000000", "#ffffff", "")
                     .isEmpty());
        QTRY_COMPARE(launchers(), launched);
        // None more come, and they leave with the book.
        QTest::qWait(100);
        QCOMPARE(launchers(), launched);
        core.closeBook();
        // After closeBook, the launchers must be gone within three times the core's linger time.
        QTRY_COMPARE_WITH_TIMEOUT(launchers(), QStringList(), ApplicationCore::LauncherLingerMs * 3);
    }

    // Saving the same id twice leaves one row holding the second save's title, with the cover
    // cleared and the update time changed.
    void saveNovelInsertsThenUpdates()
    {
        NovelDao novels;
        ChapterDao chapters;
        ReadProcessDao progress;
        NovelService service(&novels, &chapters, &progress);

        // ignoreMessage makes the warning for a null novel part of the check, since QtTest fails
        // the function if an ignored message never arrives.
        QTest::ignoreMessage(QtWarningMsg, "解析小说基本信息失败，NovelInfo 为空");
        QVERIFY(!service.saveNovel(nullptr));

        QScopedPointer<NovelInfo> first(makeNovel(QStringLiteral("n1"), QStringLiteral("旧标题")));
        first->setCoverPath(QStringLiteral("/covers/n1.jpg"));
        QVERIFY(service.saveNovel(first.data()));

        QScopedPointer<NovelInfo> again(makeNovel(QStringLiteral("n1"), QStringLiteral("新标题")));
        QVERIFY(service.saveNovel(again.data()));
        QCOMPARE(rowCount(QStringLiteral("novel_info")), 1);

        QScopedPointer<NovelInfo> stored(service.getNovelInfo(QStringLiteral("n1")));
        QVERIFY(stored);
        QCOMPARE(stored->title(), QStringLiteral("新标题"));
        // A re-import clears a cover the file no longer has.
        QVERIFY(stored->coverPath().isEmpty());
        // The stored update time must differ from this fixed value after saving.
        QVERIFY(stored->updateTime() != QStringLiteral("2020-01-01 00:00:00"));
        QVERIFY(!service.getNovelInfo(QStringLiteral("missing")));
    }

    // Reading is recorded twice for book b. Both writes must land in one read_process_info row
    // keyed by the md5 hex of the book id, which keeps its create time and takes the second call's
    // values. The reading also moves b ahead of a in the book list.
    void doReadingKeepsOneRowAndMovesBookFirst()
    {
        NovelDao novels;
        ChapterDao chapters;
        ReadProcessDao progress;
        NovelService service(&novels, &chapters, &progress);
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b")}) {
            QScopedPointer<NovelInfo> novel(makeNovel(id, id.toUpper()));
            QVERIFY(service.saveNovel(novel.data()));
        }
        QScopedPointer<ChapterInfo> chapter(makeChapter(QStringLiteral("b"), 0));
        { QVector<ChapterInfo *> one{chapter.data()}; QVERIFY(chapters.batchInsert(one)); }

        // The fourth and fifth arguments come back as lastPosition and lastProgressIndex, so the
        // second call's 90 and 95 replace 40 and 41.
        service.doReading(QStringLiteral("b"), chapter->id(), 0, 40, 41, 0.25f);
        QScopedPointer<ReadProcessInfo> firstPosition(service.getReadProcess(QStringLiteral("b")));
        QVERIFY(firstPosition);
        // On the first write the create and update times are equal.
        QCOMPARE(firstPosition->createTime(), firstPosition->updateTime());
        // The row's id follows from the book id alone.
        QCOMPARE(firstPosition->id(), md5Hex(QStringLiteral("b")));
        service.doReading(QStringLiteral("b"), chapter->id(), 0, 90, 95, -1.0f);
        QCOMPARE(rowCount(QStringLiteral("read_process_info")), 1);

        QScopedPointer<ReadProcessInfo> position(service.getReadProcess(QStringLiteral("b")));
        QVERIFY(position);
        QCOMPARE(position->id(), firstPosition->id());
        QCOMPARE(position->createTime(), firstPosition->createTime());
        QCOMPARE(position->lastPosition(), 90);
        QCOMPARE(position->lastProgressIndex(), qint64(95));

        const QList<NovelInfo *> list = service.getNovelList();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.first()->id(), QStringLiteral("b"));
        qDeleteAll(list);

        // Only the status and update time of the chapter change.
        const QList<ChapterInfo *> stored = chapters.queryByNovelId(QStringLiteral("b"));
        QCOMPARE(stored.size(), 1);
        // The chapter's status becomes 2, while its glyph count stays at the 100 that makeChapter
        // gave index 0.
        QCOMPARE(stored.first()->status(), 2);
        QCOMPARE(stored.first()->glyphCount(), 100);
        qDeleteAll(stored);

        QVERIFY(service.removeReadProcess(QStringLiteral("b")));
        // Removing an already removed position still reports success.
        QVERIFY(service.removeReadProcess(QStringLiteral("b")));
        QCOMPARE(rowCount(QStringLiteral("read_process_info")), 0);
    }

    // Chapters given in index order 2, 0, 1 come back sorted by chapterIndex. This runs with null
    // paragraph and chunk DAOs.
    void replaceChapters()
    {
        ChapterDao chapters;
        ChapterService service(&chapters, nullptr, nullptr);
        QVector<ChapterInfo *> list{makeChapter(QStringLiteral("n"), 2), makeChapter(QStringLiteral("n"), 0),
                                    makeChapter(QStringLiteral("n"), 1)};
        QVERIFY(service.replaceChapters(list, QStringLiteral("n")));
        const QList<ChapterInfo *> stored = service.getChaptersByNovelId(QStringLiteral("n"));
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored.at(0)->chapterIndex(), 0);
        QCOMPARE(stored.at(2)->chapterIndex(), 2);
        qDeleteAll(stored);
        // An empty list still deletes the old chapters, and reports failure.
        QVERIFY(!service.replaceChapters({}, QStringLiteral("n")));
        QCOMPARE(rowCount(QStringLiteral("chapter_info")), 0);
        // The original list objects are freed only after the calls that used them.
        qDeleteAll(list);
    }

    // A 1234-byte .epub reports type EPUB, its size, a valid modified time and its directory. A
    // path with no extension that does not exist reports an empty type, size 0 and an invalid
    // time.
    void fileMetadata()
    {
        ApplicationCore core;
        const QString dir = m_env->root() + QStringLiteral("/books");
        QDir().mkpath(dir);
        QFile file(dir + QStringLiteral("/book.epub"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1234, 'x'));
        file.close();

        QVariantMap meta = core.getFileMetadata(file.fileName());
        QCOMPARE(meta.value(QStringLiteral("type")).toString(), QStringLiteral("EPUB"));
        QCOMPARE(meta.value(QStringLiteral("size")).toLongLong(), 1234);
        QVERIFY(meta.value(QStringLiteral("modified")).toDateTime().isValid());
        QCOMPARE(meta.value(QStringLiteral("directory")).toString(), dir);

        meta = core.getFileMetadata(dir + QStringLiteral("/README"));
        QCOMPARE(meta.value(QStringLiteral("type")).toString(), QString());
        QCOMPARE(meta.value(QStringLiteral("size")).toLongLong(), 0);
        QVERIFY(!meta.value(QStringLiteral("modified")).toDateTime().isValid());
    }

    void listsHandedToQmlAreReleased()
    {
        {
            NovelDao novels;
            ChapterDao chapters;
            for (int i = 0; i < 3; ++i) {
                QScopedPointer<NovelInfo> novel(makeNovel(QStringLiteral("n%1").arg(i), QStringLiteral("T")));
                QVERIFY(novels.insert(novel.data()));
            }
            QScopedPointer<ChapterInfo> chapter(makeChapter(QStringLiteral("n0"), 0));
            { QVector<ChapterInfo *> one{chapter.data()}; QVERIFY(chapters.batchInsert(one)); }
        }
        // Registering the type lets the component's import and ApplicationCore element resolve.
        qmlRegisterType<ApplicationCore>("com.quillora.applicationcore", 1, 0, "ApplicationCore");
        QQmlEngine engine;
        LifeCounter counter;
        engine.rootContext()->setContextProperty(QStringLiteral("counter"), &counter);
        QQmlComponent component(&engine);
        component.setData("import QtQml 2.2\n"
                          "import com.quillora.applicationcore 1.0\n"
                          "QtObject {\n"
                          "  property var core: ApplicationCore {}\n"
                          "  function churn(n) {\n"
                          "    for (var i = 0; i < n; ++i) {\n"
                          "      var lists = [core.getNovelList(), core.getChaptersByNovelId('n0')];\n"
                          "      for (var l = 0; l < lists.length; ++l)\n"
                          "        for (var j = 0; j < lists[l].length; ++j)\n"
                          "          counter.track(lists[l][j]);\n"
                          "    }\n"
                          "  }\n"
                          "}\n",
                          QUrl());
        QScopedPointer<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        QMetaObject::invokeMethod(root.data(), "churn", Q_ARG(QVariant, 1000));
        // Three novels plus n0's one chapter give 4 objects per churn pass, so 1000 passes track
        // 4000 objects.
        QCOMPARE(counter.created, 4000);
        // Collection can leave objects waiting for deferred deletion, so each round collects,
        // delivers DeferredDelete events and waits. It stops after 20 rounds or once all 4000 are
        // destroyed.
        for (int round = 0; round < 20 && counter.destroyed < 4000; ++round) {
            engine.collectGarbage();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QTest::qWait(10);
        }
        QCOMPARE(counter.destroyed, 4000);
    }
};

QTEST_MAIN(TestApplicationCore)
#include "tst_applicationcore.moc"
