#include "applicationcore.h"
#include "appconfig.h"
#include "bookidentity.h"
#include "bookfolderstage.h"
#include "decodeservice.h"
#include "cbrparser.h"
#include "chapterdao.h"
#include "chapterinfo.h"
#include "chapterservice.h"
#include "comicarchive.h"
#include "databaseconnection.h"
#include "deferredwrites.h"
#include "fontdao.h"
#include "logmanager.h"
#include "noveldao.h"
#include "novelinfo.h"
#include "novelservice.h"
#include "paragraphutils.h"
#include "pdfpageloader.h"
#include "readingrecorddao.h"
#include "readprocessdao.h"
#include "startupdeleterule.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QQmlEngine>
#include <QTime>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

std::atomic<ApplicationCore *> s_instance{nullptr};

// How long shutting down waits for the write lock (another process may hold it).
const int ExitFlushTimeoutMs = 10000;

// QML takes ownership of objects returned one by one, not of list elements.
template <typename T>
QList<QObject *> toQmlList(const QList<T *> &items)
{
    QList<QObject *> result;
    result.reserve(items.size());
    for (T *item : items) {
        QQmlEngine::setObjectOwnership(item, QQmlEngine::JavaScriptOwnership);
        result.append(item);
    }
    return result;
}

}

ApplicationCore::ApplicationCore(QObject *parent)
    : QObject(parent)
    , novelDao(new NovelDao(this))
    , chapterDao(new ChapterDao(this))
    , readProcessDao(new ReadProcessDao(this))
    , readingRecordDao(new ReadingRecordDao(this))
    , fontDao(new FontDao(this))
    , paragraphDao(new UnifiedParagraphDao(this))
    , chunkDao(new UnifiedChunkDao(this))
    , novelService(new NovelService(novelDao, chapterDao, readProcessDao, this))
    , chapterService(new ChapterService(chapterDao, paragraphDao, chunkDao, this))
    , appConfig(new AppConfig(this))
    , layoutPool(this)
    , renderPool(this)
{
    {
        QWriteLocker lock(&instanceLock());
        s_instance.store(this);
    }
    initAppTime();
    readingRecordDao->recoverDangling();
    // Before any import: the files of every book match its rows again.
    {
        // One reading of the stored ids for both sweeps.
        QSqlDatabase db = DatabaseConnection::database();
        StartupDeleteRule rule(db);
        BookFolderStage::settleAll(db, rule);
        CbrParser::cleanupOrphanedArchiveData(rule);
    }
    loadImportedFonts();

    workerPool.setMaxThreadCount(1);
    workerPool.setExpiryTimeout(-1);
    aheadPool.setMaxThreadCount(1);
    layoutPool.workerPool = &workerPool;
    layoutPool.renderPool = &renderPool;
    renderPool.threadPool = &workerPool;
    layoutPool.chapterProvider = [this](const QString &chapterId) {
        return loadChapterContent(sessionNovelId, chapterId);
    };
    connectPools();
    watchForResets();
    // From the moment the event loop has ended no wait on a helper holds the
    // program: the view's images and the core's tasks end at once.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [] { static const DecodeService::Quitting quitting; });
}

ApplicationCore::~ApplicationCore()
{
    // Nothing below waits on a helper, whatever the helper does: an image
    // request or an import under way ends its requests as unavailable, and
    // the import is abandoned, its transaction rolled back.
    const DecodeService::Quitting quitting;
    {
        // Waits for an image request under way on another thread; later ones
        // find no core.
        QWriteLocker lock(&instanceLock());
        ApplicationCore *self = this;
        s_instance.compare_exchange_strong(self, nullptr);
    }
    // Nothing a running task uses may go before the task has ended: queued
    // layout and render tasks are dropped and the running one is waited for
    // before the pools go.
    backgroundTasks.stop();
    workerPool.clear();
    workerPool.waitForDone();
    aheadPool.waitForDone();
    // What the reader wrote while an import held the lock goes in now, at
    // the latest: the import has ended above.
    if (!DeferredWrites::instance().flush(ExitFlushTimeoutMs))
        qWarning() << "[ApplicationCore] 退出前未能写入暂存数据:"
                   << DeferredWrites::instance().pendingCount();
}

QReadWriteLock &ApplicationCore::instanceLock()
{
    static QReadWriteLock lock;
    return lock;
}

ApplicationCore *ApplicationCore::instance()
{
    return s_instance.load();
}

void ApplicationCore::connectPools()
{
    connect(&renderPool, &RenderPool::inputQueueHasSpace, &layoutPool,
            &LayoutPool::onInputQueueHasSpace);
    connect(&layoutPool, &LayoutPool::layoutBatchDone, this, [this](qulonglong gen) {
        if (gen == generation)
            layoutPool.pump();
    });
    connect(&renderPool, &RenderPool::pageRendered, this,
            [this](const QString &chapterId, int pageIndex, qulonglong gen) {
                if (gen == generation)
                    emit poolPageRendered(chapterId, pageIndex);
            });
    connect(&renderPool, &RenderPool::picturesUnavailable, this, [this](qulonglong gen) {
        if (gen == generation)
            picturesUnavailable();
    });
    connect(&layoutPool, &LayoutPool::chapterLayoutReady, this,
            [this](const QString &chapterId, int pageCount, qulonglong gen) {
                if (gen == generation)
                    emit poolChapterLayoutReady(chapterId, pageCount);
            });
    connect(&layoutPool, &LayoutPool::startPageLocated, this,
            [this](const QString &chapterId, int pageIndex, qulonglong gen) {
                if (gen != generation)
                    return;
                startPageIndex = pageIndex;
                currentChapterId = chapterId;
                layoutPool.reportPageTurn(chapterId, pageIndex);
                renderPool.setCurrentPage(chapterId, pageIndex);
                layoutPool.pump();
                emit poolStartPageLocated(chapterId, pageIndex);
            });
}

int ApplicationCore::delayToNextMinute(int msecsOfDay)
{
    if (msecsOfDay < 0)
        return 60000;
    const int t = msecsOfDay;
    return ((t / 60000) * 60 + 60 - t / 1000) * 1000 - t % 1000;
}

void ApplicationCore::initAppTime()
{
    qInfo() << "[ApplicationCore::initAppTime] 初始化应用时间";
    auto *timer = new QTimer(this);
    // A precise timer never fires early, and the delay is recomputed at every
    // tick, so the clock cannot drift into showing the previous minute.
    timer->setTimerType(Qt::PreciseTimer);
    const auto nextDelay = [] {
        const QTime now = QTime::currentTime();
        return delayToNextMinute(now.isValid() ? now.msecsSinceStartOfDay() : -1);
    };
    connect(timer, &QTimer::timeout, this, [this, timer, nextDelay] {
        timer->start(nextDelay());
        emit systemTimeUpdated(QTime::currentTime().toString(QStringLiteral("HH:mm")));
    }, Qt::DirectConnection);
    timer->start(nextDelay());
}

void ApplicationCore::warmHelpers(const QString &novelId)
{
    // Only the book at hand's: a PDF's pages and a comic's are all
    // pictures, whose launcher starts now, off this thread, so that the first
    // page does not wait for a helper's libraries. Any other book starts one
    // when a chapter first shows a picture; text alone needs none. The
    // launchers of the book before go with it: each holds its libraries'
    // memory.
    QString type;
    if (!novelId.isEmpty()) {
        const std::unique_ptr<NovelInfo> novel(novelService->getNovelInfo(novelId));
        type = novel ? novel->fileType() : QString();
    }
    const bool pdf = type == QLatin1String("PDF");
    const bool comic = type.startsWith(QLatin1String("CB"));
    if (pdf)
        DecodeService::warm(DecodeWire::Kind::PdfPage);
    else
        DecodeService::cool(DecodeWire::Kind::PdfPage);
    if (comic)
        DecodeService::warm(DecodeWire::Kind::Picture);
    else
        DecodeService::cool(DecodeWire::Kind::Picture);
}

void ApplicationCore::coolHelpersSoon()
{
    QTimer::singleShot(LauncherLingerMs, this, [this] { warmHelpers(bookAtHand); });
}

namespace {

// The book a picture's requests name to the helpers, as its loader names
// it: a PDF's or a comic archive's file, else the book's own key.
quint64 helperBook(const QString &novelId, const QString &pdfPath, const QString &source)
{
    QString file = pdfPath;
    if (file.isEmpty() && ComicArchive::isPageSource(source))
        file = (source.startsWith(QLatin1String("archive://")) ? ComicArchive::parseArchiveUrl(source)
                                                                : ComicArchive::parseZipUrl(source))
                   .containerPath;
    const QByteArray identity = file.isEmpty() ? QByteArray() : BookIdentity::ofPath(file);
    return identity.isEmpty() ? DecodeService::bookKey(novelId) : BookIdentity::key(identity);
}

}

QVector<Paragraph> ApplicationCore::loadChapterContent(const QString &novelId,
                                                       const QString &chapterId)
{
    QVector<QString> rowIds;
    QVector<Paragraph> paragraphs = paragraphDao->loadParagraphs(novelId, chapterId, &rowIds);
    if (paragraphs.isEmpty())
        return {};
    // A chapter that shows a picture gets a helper for its book started
    // before its layout, whatever other book's helpers are idle.
    for (const Paragraph &paragraph : qAsConst(paragraphs)) {
        if (!paragraph.imageId.isEmpty()) {
            bookShowsPictures = true;
            bookShowsPdfPages = paragraph.imageId.startsWith(QLatin1String("pdf://"));
            const PdfPageUrl url = PdfPageLoader::parsePdfUrl(paragraph.imageId);
            helpersBook = helperBook(novelId, bookShowsPdfPages ? url.path : QString(), paragraph.imageId);
            DecodeService::prepare(bookShowsPdfPages ? DecodeWire::Kind::PdfPage : DecodeWire::Kind::Picture,
                                   helpersBook);
            // The helper opens the book (its one slow step but the drawing)
            // while the chapter is laid out; the first page finds it open.
            if (bookShowsPdfPages && !bookOpenedAhead && url.valid) {
                bookOpenedAhead = true;
                aheadPool.start([url] { PdfPageLoader::pageSize(url.path, url.page, url.dpi); });
            }
            break;
        }
    }
    const auto chunks = chunkDao->loadChunks(novelId, chapterId);
    QVector<Paragraph> result;
    result.reserve(paragraphs.size());
    for (int i = 0; i < paragraphs.size(); ++i) {
        Paragraph &paragraph = paragraphs[i];
        auto found = chunks.constFind(rowIds.value(i));
        if (found != chunks.cend())
            paragraph.chunks = found.value();
        result += normalizeWhitespace(paragraph);
    }
    return result;
}

QObject *ApplicationCore::getNovelInfo(const QString &novelId)
{
    qInfo() << "[ApplicationCore::getNovelInfo] 查询小说信息：" << novelId;
    if (libraryGone())
        return nullptr;
    return novelService->getNovelInfo(novelId);
}

QList<QObject *> ApplicationCore::getNovelList()
{
    qInfo() << "[ApplicationCore::getNovelList] 查询小说列表";
    if (libraryGone())
        return {};
    return toQmlList(novelService->getNovelList());
}

QList<QObject *> ApplicationCore::getChaptersByNovelId(const QString &novelId)
{
    qInfo() << "[ApplicationCore::getChaptersByNovelId] 查询小说的章节列表,小说id:" << novelId;
    if (libraryGone())
        return {};
    const quint64 epoch = listingEpoch();
    const QList<ChapterInfo *> chapters = chapterService->getChaptersByNovelId(novelId);
    QStringList ids;
    ids.reserve(chapters.size());
    for (const ChapterInfo *chapter : chapters)
        ids.append(chapter ? chapter->id() : QString(QLatin1String("")));
    rememberListedChapters(novelId, ids, epoch);
    return toQmlList(chapters);
}

QStringList ApplicationCore::getChapterIdsByNovelId(const QString &novelId)
{
    qInfo() << "[ApplicationCore::getChapterIdsByNovelId] 查询小说的章节编号列表,小说id:" << novelId;
    if (libraryGone())
        return {};
    const quint64 epoch = listingEpoch();
    const QStringList ids = chapterDao->queryIdsByNovelId(novelId);
    rememberListedChapters(novelId, ids, epoch);
    return ids;
}

// Taken before the list is read: an import or removal while it is read makes
// the remembered list stale.
quint64 ApplicationCore::listingEpoch()
{
    QMutexLocker lock(&contentStatsMutex);
    return contentStatsEpoch;
}

void ApplicationCore::rememberListedChapters(const QString &novelId, const QStringList &ids, quint64 epoch)
{
    QMutexLocker lock(&contentStatsMutex);
    listedChaptersBook = novelId;
    listedChapterIds = ids;
    listedChaptersEpoch = epoch;
}

QVariantMap ApplicationCore::getFileMetadata(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QVariantMap metadata;
    metadata.insert(QStringLiteral("type"), dot < 0 ? QString() : name.mid(dot + 1).toUpper());
    metadata.insert(QStringLiteral("size"), info.exists() ? info.size() : qint64(0));
    metadata.insert(QStringLiteral("modified"), info.exists() ? info.lastModified() : QDateTime());
    metadata.insert(QStringLiteral("directory"), info.absolutePath());
    return metadata;
}

void ApplicationCore::setAppConfigValue(const QString &group, const QString &key,
                                        const QVariant &value)
{
    qDebug() << "[ApplicationCore::setAppConfigValue] 存储应用设置值，(" << group << "," << key
             << "," << value << ")";
    appConfig->setValue(group, key, value);
}

QVariant ApplicationCore::getAppConfigValue(const QString &group, const QString &key,
                                            const QVariant &defaultValue)
{
    qDebug() << "[ApplicationCore::getAppConfigValue] 查询应用设置值，(" << group << "," << key
             << "," << defaultValue << ")";
    return appConfig->getValue(group, key, defaultValue);
}

QVariant ApplicationCore::getAppConfigValue(const QString &group, const QString &key)
{
    qDebug() << "[ApplicationCore::getAppConfigValue] 查询应用设置值，(" << group << "," << key
             << ")";
    return appConfig->getValue(group, key);
}

QStringList ApplicationCore::listAppConfigGroups()
{
    return appConfig->listGroups();
}

QVariantMap ApplicationCore::listAppConfigKeys(const QString &group)
{
    return appConfig->listKeys(group);
}

void ApplicationCore::removeAppConfigKey(const QString &group, const QString &key)
{
    appConfig->removeKey(group, key);
}

int ApplicationCore::getLogLevel()
{
    return LogManager::level();
}

void ApplicationCore::setLogLevel(int level)
{
    if (static_cast<unsigned>(level) > LogManager::Off) {
        qWarning() << "[ApplicationCore::setLogLevel] 无效的日志级别:" << level;
        return;
    }
    LogManager::setLevel(level);
    appConfig->setValue(QStringLiteral("APP_SETTING"), QStringLiteral("LOG_LEVEL"), level);
}

void ApplicationCore::quitApplication()
{
    qInfo() << "[ApplicationCore::quitApplication] 关闭应用";
    QCoreApplication::quit();
}
